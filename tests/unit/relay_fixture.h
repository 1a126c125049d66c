// The relay service for a test: its pipe server on a thread of the test
// process (sharing the simulated host, so that the test sees what reached
// the controllers), or the relay program as a process of its own started as
// the simulated service manager starts it.  Each test gets a run-time folder
// of its own, so that relays of tests running side by side never meet.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/host_state.h"
#include "platform/win32_const.h"
#include "platform/win32_pipe.h"
#include "relay/service/pipe_server.h"
#include "sim_fixture.h"
#include "temp_folder.h"
#include "test_bytes.h"
#include "transport/pipe_protocol.h"

extern char** environ;

namespace mivra {

// Message helpers for talking to a relay directly.
struct PipeMessages {
  static std::unique_ptr<PipeRequest> Request(uint8_t letter, uint8_t dataIn, uint8_t method,
                                              uint32_t dataLength, std::vector<uint8_t> cdb) {
    std::unique_ptr<PipeRequest> q(new PipeRequest());
    std::memset(q.get(), 0, sizeof *q);
    q->DrvLetter = letter;
    q->DataIn = dataIn;
    q->Method = method;
    q->DataLen = dataLength;
    if (!cdb.empty()) std::memcpy(q->Cdb, cdb.data(), cdb.size());
    return q;
  }
  static std::vector<uint8_t> Rw10(uint8_t opcode, uint32_t lba, uint16_t count) {
    return {opcode, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
            0, uint8_t(count >> 8), uint8_t(count), 0};
  }
  static std::vector<uint8_t> Control(uint8_t letter, uint8_t op) {
    std::vector<uint8_t> m(kPipeControlSize, 0);
    std::memcpy(m.data(), "_QZ_ST", 6);
    m[0] = letter;
    m[6] = op;
    return m;
  }
};

// One transaction with whatever serves the pipe name; the reply as the call
// left it.
struct Transaction {
  bool called = false;
  win::DWORD error = 0;
  win::DWORD read = 0;
  std::unique_ptr<PipeReply> reply{new PipeReply()};
};

inline Transaction Call(const void* message, size_t size) {
  Transaction t;
  std::memset(t.reply.get(), 0, sizeof *t.reply);
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(message),
                            static_cast<const uint8_t*>(message) + size);
  t.called = win::CallNamedPipeA(kRelayPipeName, copy.data(), win::DWORD(size), t.reply.get(),
                                 sizeof *t.reply, &t.read, 5000) != 0;
  t.error = t.called ? 0 : win::GetLastError();
  return t;
}

inline Transaction Call(const std::vector<uint8_t>& message) {
  return Call(message.data(), message.size());
}
inline Transaction Call(const PipeRequest& q, size_t size = sizeof(PipeRequest)) {
  return Call(&q, size);
}

// A test on a simulated host with a run-time folder of its own.
class RelayHostTest : public SimHostTest {
 protected:
  void SetUp() override {
    setenv("MIVRA_SIM_RUNTIME", runtime_.path().c_str(), 1);
    SimHostTest::SetUp();
  }
  void TearDown() override {
    StopThread();
    SimHostTest::TearDown();
    unsetenv("MIVRA_SIM_RUNTIME");
  }

  // The pipe server on a thread of this process, with the stop event made
  // first as the service entry makes it.  The two threads take turns at
  // the simulated host: this one holds it except while it blocks in a pipe
  // call, the server except while it waits.
  void StartThread() {
    ASSERT_TRUE(relay::MakeServerStopEvent());
    simhost::LockHost();
    running_ = false;
    server_ = std::thread([this] {
      simhost::LockHost();
      char name[] = "QZSCSI";
      char* argv[] = {name, nullptr};
      static std::atomic<bool>* running;
      running = &running_;
      relay::ServerHooks hooks = {
          [](uint32_t state, uint32_t, uint32_t) {
            if (state == win::SERVICE_RUNNING) *running = true;
            return true;
          },
          [](const char*) {}};
      relay::RunPipeServer(1, argv, hooks);
      simhost::UnlockHost();
    });
    while (!running_) {
      simhost::HostLockRelease released;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void StopThread() {
    if (!server_.joinable()) return;
    relay::SignalServerStop();
    simhost::UnlockHost();
    server_.join();
    // The next test's simulated host does not know this host's handles.
    relay::ForgetServerStopEvent();
  }

  TempFolder runtime_;
  std::thread server_;
  std::atomic<bool> running_{false};
};

// The relay program as a process of its own, started as the simulated
// service manager starts a service: MIVRA_SIM_SERVICE names it, the host
// file and the run-time folder are those of the test.  Stopped with the
// stop control (SIGTERM).
class RelayProcess {
 public:
  // Starts it; false when it stopped or did not report RUNNING within a
  // few seconds.
  bool Start(const std::string& hostFile, const std::string& runtime, const std::string& log) {
    // The relay's frames are checked after they returned too: a pipe
    // operation left pending on a server's stack is caught when it ends.
    std::vector<std::string> env = {"ASAN_OPTIONS=detect_stack_use_after_return=1"};
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("MIVRA_SIM_", 0) == 0) continue;
      if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
        env[0] += ":" + entry.substr(13);
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("MIVRA_SIM_HOST=" + hostFile);
    env.push_back("MIVRA_SIM_RUNTIME=" + runtime);
    env.push_back("MIVRA_SIM_SERVICE=QZSCSI");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string program = MIVRA_RELAY_PROGRAM;
    char* argv[] = {&program[0], nullptr};
    status_ = runtime + "/QZSCSI.status";
    std::remove(status_.c_str());  // an earlier relay's last report
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    for (int i = 0; i < 2000; ++i) {
      if (State() == win::SERVICE_RUNNING) return true;
      if (State() == win::SERVICE_STOPPED) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The last status line's state, 0 before the first report.
  uint32_t State() const { return Field(0); }
  uint32_t ExitCode() const { return Field(1); }

  // Sends the stop control and waits for the process; its exit status.
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  ~RelayProcess() { Stop(); }

 private:
  uint32_t Field(int n) const {
    std::ifstream in(status_);
    uint32_t v[5] = {};
    in >> v[0] >> v[1] >> v[2] >> v[3] >> v[4];
    return in ? v[n] : 0;
  }

  pid_t pid_ = 0;
  std::string status_;
};

}  // namespace mivra
