// The relay service's life cycle as a host sees it: Mivra_CreateCUSBDevice
// writes the relay program into the system directory and registers and
// starts the service for an administrator, the service manager runs it as a
// process of its own, and Mivra_RemoveService stops and deletes it.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Mivra.h"
#include "core/detection.h"
#include "platform/sim/sim_host.h"
#include "platform/win32.h"
#include "platform/win32_const.h"
#include "relay/lib/bin_res.h"
#include "relay/lib/relay_setup.h"
#include "temp_folder.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;

const std::string kStandIn = std::string(MIVRA_TEST_DATA) + "/stand_in_relay.sh";
const char kInstalled[] = "C:\\WINDOWS\\system32\\QZSCSI.EXE";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(in ? size_t(in.tellg()) : 0, '\0');
  in.seekg(0);
  in.read(&bytes[0], std::streamsize(bytes.size()));
  return bytes;
}

int Count(const std::vector<simhost::ServiceCall>& calls, const char* function,
          bool succeeded) {
  int n = 0;
  for (const simhost::ServiceCall& c : calls)
    n += c.function == function && c.succeeded == succeeded;
  return n;
}

bool ProcessAlive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// A host with a folder for C: (holding the system directory unless a test
// removes it) and its own run-time folder, so that tests running at the
// same time never share a service's status.
class RelayLife : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    fs::create_directories(SystemDir());
    fs::create_directories(root_ / "run");
    ::setenv("MIVRA_SIM_RUNTIME", (root_ / "run").c_str(), 1);
    simhost::SetConsoleCapture(true);  // the scans' dumps
  }
  void TearDown() override {
    simhost::SetConsoleCapture(false);
    simhost::TakeConsoleOutput();
    simhost::ConfigureDefault();  // ends a relay process still running
    ::unsetenv("MIVRA_SIM_RUNTIME");
  }

  fs::path SystemDir() const { return root_ / "C" / "WINDOWS" / "system32"; }
  fs::path Installed() const { return SystemDir() / "QZSCSI.EXE"; }

  void Host(const std::string& hostKeys, const std::string& program = kStandIn) {
    std::string ini = "[host]\nroot = " + root_.string() + "\nrelay_program = " + program +
                      "\n" + hostKeys;
    std::string error;
    ASSERT_TRUE(simhost::Configure(ini, &error)) << error;
    simhost::TakeServiceCalls();
  }

  // One handle created and destroyed, as a host starting up does.
  void CreateHandle() {
    MivraHandle h = Mivra_CreateCUSBDevice();
    ASSERT_NE(h, nullptr);
    Mivra_DestroyCUSBDevice(h);
  }

  void ExpectNothingRegistered() {
    EXPECT_EQ(simhost::Settings().relay, simhost::RelayState::Absent);
    std::vector<simhost::ServiceCall> calls = simhost::TakeServiceCalls();
    EXPECT_EQ(Count(calls, "CreateServiceA", true) + Count(calls, "CreateServiceA", false), 0);
    EXPECT_EQ(simhost::RelayProcessId(), -1);
  }

  // The service registered as the relay needs it, with the installed
  // program and that display name, and running.
  void ExpectRunningAs(const char* displayName) {
    const simhost::HostSettings& s = simhost::Settings();
    EXPECT_EQ(s.relay, simhost::RelayState::Running);
    EXPECT_EQ(s.relayDisplayName, displayName);
    EXPECT_EQ(s.relayBinaryPath, kInstalled);
    EXPECT_EQ(s.relayServiceType, win::SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(s.relayStartType, win::SERVICE_AUTO_START);
    EXPECT_EQ(s.relayErrorControl, win::SERVICE_ERROR_NORMAL);
    EXPECT_EQ(s.relayAccount, "");  // LocalSystem
  }

  // Asks the manager for the service's state, as an administrator's tool
  // does; with `stop`, stops it first and waits for STOPPED.  The last
  // state seen, 0 when the service cannot be opened.
  win::DWORD AskService(bool stop) {
    win::HMODULE advapi = win::LoadLibraryA("advapi32.DLL");
    auto proc = [&](const char* name) { return win::GetProcAddress(advapi, name); };
    auto open = reinterpret_cast<win::OpenSCManagerAFn>(proc("OpenSCManagerA"));
    auto openService = reinterpret_cast<win::OpenServiceAFn>(proc("OpenServiceA"));
    auto control = reinterpret_cast<win::ControlServiceFn>(proc("ControlService"));
    auto query = reinterpret_cast<win::QueryServiceStatusFn>(proc("QueryServiceStatus"));
    auto close = reinterpret_cast<win::CloseServiceHandleFn>(proc("CloseServiceHandle"));
    win::SC_HANDLE manager = open(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    win::SC_HANDLE service = openService(manager, "QZSCSI", win::SERVICE_ALL_ACCESS);
    win::SERVICE_STATUS status = {};
    if (!stop) {
      if (service) query(service, &status);
    } else if (control(service, win::SERVICE_CONTROL_STOP, &status)) {
      EXPECT_EQ(status.dwCurrentState, win::SERVICE_STOP_PENDING);
      for (int i = 0; i < 100 && status.dwCurrentState != win::SERVICE_STOPPED; ++i)
        EXPECT_TRUE(query(service, &status));
    }
    if (service) close(service);
    close(manager);
    win::FreeLibrary(advapi);
    return status.dwCurrentState;
  }
  win::DWORD StopService() { return AskService(true); }
  win::DWORD ServiceState() { return AskService(false); }

  TempFolder folder_{"mivra-relay-life"};
  const fs::path root_ = folder_.path();
};

TEST_F(RelayLife, AdministratorInstallsStartsAndRemoves) {
  Host("os_build = 2600\nadmin = 1\nrelay = absent\n");
  CreateHandle();

  // The program is the library's resource, byte for byte, and no temporary
  // copy is left beside it.
  EXPECT_EQ(ReadFile(Installed()), ReadFile(kStandIn));
  EXPECT_FALSE(fs::exists(SystemDir() / "QZSCSI.EXE.new"));
  const simhost::HostSettings& s = simhost::Settings();
  ExpectRunningAs("DRWV0");
  const int pid = simhost::RelayProcessId();
  EXPECT_TRUE(ProcessAlive(pid));
  // A fresh program means a fresh registration: the removal of an old one
  // (none here) comes before the creation.
  std::vector<simhost::ServiceCall> calls = simhost::TakeServiceCalls();
  EXPECT_EQ(Count(calls, "CreateServiceA", true), 1);
  EXPECT_EQ(Count(calls, "StartServiceA", true), 1);
  EXPECT_EQ(simhost::OpenHandleCount(simhost::HandleKind::Service), 0);
  EXPECT_EQ(simhost::OpenHandleCount(simhost::HandleKind::ServiceManager), 0);
  EXPECT_EQ(simhost::OpenHandleCount(simhost::HandleKind::Module), 0);

  // The next handle finds program and service in place: the creation is
  // refused once (no retry), the start has no effect.
  CreateHandle();
  calls = simhost::TakeServiceCalls();
  EXPECT_EQ(Count(calls, "CreateServiceA", false), 1);
  EXPECT_EQ(Count(calls, "StartServiceA", false), 1);
  EXPECT_EQ(simhost::RelayProcessId(), pid);

  // A plain user's detection finds it running.
  EXPECT_EQ(IsRelayServiceStopped(), 0u);

  MivraHandle h = Mivra_CreateCUSBDevice();
  Mivra_RemoveService(h);
  Mivra_DestroyCUSBDevice(h);
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_EQ(simhost::RelayProcessId(), -1);
  EXPECT_EQ(s.relay, simhost::RelayState::Absent);
  EXPECT_TRUE(fs::exists(Installed()));  // the program file stays
  EXPECT_EQ(IsRelayServiceStopped(), 1u);
}

TEST_F(RelayLife, WhoInstallsWhat) {
  struct Row {
    const char* keys;
    bool programPresent;
    bool written;      // the program is in the system directory afterwards
    bool registered;
  };
  const Row rows[] = {
      {"os_build = 2600\nadmin = 0\n", false, false, false},  // no write access
      {"os_build = 2600\nadmin = 0\n", true, true, false},    // advapi32 loaded, released
      {"os_build = 2195\nadmin = 1\n", true, true, true},     // present: install, start
      {"os_build = 0\nadmin = 1\n", false, false, false},     // Windows 98
      {"os_build = 3000\nadmin = 1\n", false, false, false},  // Windows ME
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.keys) + (row.programPresent ? "program present" : ""));
    std::error_code ec;
    fs::remove(Installed(), ec);
    if (row.programPresent) fs::copy_file(kStandIn, Installed());
    Host(std::string(row.keys) + "relay = absent\n");
    simhost::TakeDebugOutput();
    CreateHandle();
    EXPECT_EQ(fs::exists(Installed()), row.written);
    EXPECT_EQ(simhost::Settings().relay != simhost::RelayState::Absent, row.registered);
    std::vector<simhost::ServiceCall> calls = simhost::TakeServiceCalls();
    EXPECT_EQ(Count(calls, "CreateServiceA", true), row.registered ? 1 : 0);
    EXPECT_EQ(simhost::OpenHandleCount(simhost::HandleKind::Module), 0);
    EXPECT_EQ(simhost::UnloadedModuleCalls(), 0);
    if (!row.registered) {
      EXPECT_TRUE(calls.empty());
    }
  }
}

// A version pair of 1.2 or later asks for no update: with the program in
// place nothing is done; a missing program is written and registered all
// the same.
TEST_F(RelayLife, VersionPairDecidesWhetherAPresentProgramIsRegistered) {
  struct Row {
    uint16_t major, minor;
    bool programPresent;
    bool registered;
  };
  const Row rows[] = {
      {1, 0, true, true}, {1, 1, true, true}, {1, 2, true, false},
      {2, 0, true, false}, {1, 2, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.major) + "." + std::to_string(row.minor) +
                 (row.programPresent ? " present" : " absent"));
    std::error_code ec;
    fs::remove(Installed(), ec);
    if (row.programPresent) fs::copy_file(kStandIn, Installed());
    Host("os_build = 2600\nadmin = 1\nrelay = absent\n");
    SetupRelayService(row.major, row.minor);
    std::vector<simhost::ServiceCall> calls = simhost::TakeServiceCalls();
    EXPECT_EQ(Count(calls, "CreateServiceA", true), row.registered ? 1 : 0);
    if (!row.registered) {
      EXPECT_TRUE(calls.empty());
    }
    EXPECT_TRUE(fs::exists(Installed()));
  }
}

// The state query for a debugger: 0 on the 9x family and without a
// manager, else 1 once the service (present or not) was asked.
TEST_F(RelayLife, StateQueryAnswersWhetherTheManagerWasAsked) {
  struct Row {
    const char* keys;
    uint32_t answer;
    int queries;  // status queries made
  };
  const Row rows[] = {
      {"os_build = 0\nrelay = running\n", 0, 0},
      {"os_build = 2600\nrelay = running\n", 1, 1},
      {"os_build = 2600\nrelay = absent\n", 1, 0},  // the service cannot be opened
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.keys);
    Host(std::string("admin = 1\n") + row.keys, "none");
    ASSERT_TRUE(LoadServiceApi());
    EXPECT_EQ(QueryRelayServiceState(), row.answer);
    std::vector<simhost::ServiceCall> calls = simhost::TakeServiceCalls();
    EXPECT_EQ(Count(calls, "QueryServiceStatus", true), row.queries);
    EXPECT_EQ(simhost::OpenHandleCount(simhost::HandleKind::Service), 0);
    EXPECT_EQ(simhost::OpenHandleCount(simhost::HandleKind::ServiceManager), 0);
  }
}

// An administrator's installation that cannot put a whole program in place
// registers nothing and leaves no temporary file behind.
TEST_F(RelayLife, ProgramThatCannotBeWrittenRegistersNothing) {
  struct Row {
    const char* what;
    std::string program;                  // relay_program
    void (*prepare)(const fs::path& systemDir);
  };
  const Row rows[] = {
      {"no resource", "none", [](const fs::path&) {}},
      {"resource file missing", "/nonexistent/qzscsi", [](const fs::path&) {}},
      {"no system directory", kStandIn,
       [](const fs::path& dir) { fs::remove_all(dir); }},
      {"a folder in the program's place", kStandIn,
       [](const fs::path& dir) { fs::create_directories(dir / "QZSCSI.EXE"); }},
      {"a folder in the temporary file's place", kStandIn,
       [](const fs::path& dir) { fs::create_directories(dir / "QZSCSI.EXE.new"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::error_code ec;
    fs::remove_all(SystemDir(), ec);
    fs::create_directories(SystemDir());
    row.prepare(SystemDir());
    Host("os_build = 2600\nadmin = 1\nrelay = absent\n", row.program);
    CreateHandle();
    ExpectNothingRegistered();
    EXPECT_FALSE(fs::is_regular_file(Installed()));
    EXPECT_FALSE(fs::is_regular_file(SystemDir() / "QZSCSI.EXE.new"));
    // The host's current directory is back where it was.
    char dir[64];
    win::GetCurrentDirectoryA(sizeof dir, dir);
    EXPECT_STREQ(dir, "C:\\");
  }
}

TEST_F(RelayLife, ExtractionReplacesAnOlderLongerFileWhole) {
  Host("os_build = 2600\nadmin = 1\n");
  std::ofstream(Installed(), std::ios::binary) << std::string(100000, 'x');
  ASSERT_TRUE(win::SetCurrentDirectoryA("C:\\WINDOWS\\system32"));
  EXPECT_TRUE(ExtractBinResource("BINARYFILE", 101, "QZSCSI.EXE"));
  EXPECT_EQ(ReadFile(Installed()), ReadFile(kStandIn));
  // Only the resource the library carries is found.
  EXPECT_FALSE(ExtractBinResource("BINARYFILE", 102, "OTHER.EXE"));
  EXPECT_FALSE(ExtractBinResource("RCDATA", 101, "OTHER.EXE"));
  EXPECT_FALSE(fs::exists(SystemDir() / "OTHER.EXE"));
  EXPECT_EQ(GetExeLocation(), "C:\\WINDOWS\\system32");
}

// The waits on the service manager end: a deletion that never finishes, a
// start or a stop that stays pending.  The manager here keeps the states
// alone (no program file), so the pending states last as configured.
TEST_F(RelayLife, WaitsOnTheManagerAreBounded) {
  struct Row {
    const char* relay;
    int pendingQueries;
    int deletionPending;  // creations refused as marked for deletion
    void (*step)();
    const char* repeated;  // the call repeated 100 ms apart
    int calls;             // how often it was made
    int deletions;         // DeleteService calls
  };
  const Row rows[] = {
      {"absent", 0, 1000000, &InstallRelayService, "CreateServiceA", kCreateAttempts, 0},
      {"absent", 0, 2, &InstallRelayService, "CreateServiceA", 3, 0},
      {"stopped", 1000000, 0, &StartRelayService, "QueryServiceStatus", kStatusPolls, 0},
      {"running", 1000000, 0, &RemoveRelayService, "QueryServiceStatus", kStatusPolls, 1},
      // Three answers STOP_PENDING, the fourth STOPPED.
      {"running", 3, 0, &RemoveRelayService, "QueryServiceStatus", 4, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.relay) + " " + row.repeated + " " + std::to_string(row.calls));
    Host(std::string("os_build = 2600\nadmin = 1\nrelay = ") + row.relay +
             "\npending_queries = " + std::to_string(row.pendingQueries) + "\n",
         "none");
    simhost::Settings().deletionPending = row.deletionPending;
    ASSERT_TRUE(LoadServiceApi());
    const uint64_t before = simhost::Now();
    row.step();
    std::vector<simhost::ServiceCall> calls = simhost::TakeServiceCalls();
    int n = 0;
    for (const simhost::ServiceCall& c : calls) n += c.function == row.repeated;
    EXPECT_EQ(n, row.calls);
    EXPECT_GE(simhost::Now() - before, uint64_t(100) * (row.calls - 1));
    EXPECT_EQ(Count(calls, "DeleteService", true), row.deletions);
    EXPECT_EQ(simhost::OpenHandleCount(simhost::HandleKind::Service), 0);
  }
}

TEST_F(RelayLife, HostDescribedWithTheServiceRunningHasItsProcess) {
  Host("os_build = 2600\nadmin = 0\nrelay = running\n");
  EXPECT_TRUE(simhost::AwaitRelayRunning());
  const int pid = simhost::RelayProcessId();
  EXPECT_TRUE(ProcessAlive(pid));
  EXPECT_EQ(IsRelayServiceStopped(), 0u);
  // The host going away ends it.
  simhost::ConfigureDefault();
  EXPECT_FALSE(ProcessAlive(pid));
}

TEST_F(RelayLife, StopEndsTheProcessAndARestartRunsItAgain) {
  Host("os_build = 2600\nadmin = 1\nrelay = absent\n");
  CreateHandle();
  const int pid = simhost::RelayProcessId();
  ASSERT_TRUE(ProcessAlive(pid));
  // A stop alone: the process ends, the registration stays.
  EXPECT_EQ(StopService(), win::SERVICE_STOPPED);
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_EQ(simhost::Settings().relay, simhost::RelayState::Stopped);
  EXPECT_EQ(IsRelayServiceStopped(), 1u);
  // The next handle of an administrator starts it again.
  CreateHandle();
  EXPECT_TRUE(ProcessAlive(simhost::RelayProcessId()));
  EXPECT_EQ(IsRelayServiceStopped(), 0u);
}

// The whole life with the relay program of this build: installed and
// started by an administrator, it serves a plain user's detection and
// sector access in Pipe mode; stopped, the same user falls back to the bulk
// path and finds what the relay wrote; removed, it is gone.
TEST_F(RelayLife, PlainUserWorksThroughTheInstalledRelay) {
  Host("os_build = 2600\nadmin = 1\nrelay = absent\n"
       "[disk]\nletter = E\nkind = 3A5\nfirmware = QZ13\ncapacity_mib = 32\nlun1 = none\n"
       "image = " + (root_ / "e.img").string() + "\n",
       MIVRA_RELAY_PROGRAM);
  CreateHandle();
  EXPECT_EQ(ReadFile(Installed()), ReadFile(MIVRA_RELAY_PROGRAM));
  ASSERT_TRUE(ProcessAlive(simhost::RelayProcessId()));

  simhost::Settings().admin = false;
  MivraHandle h = Mivra_CreateCUSBDevice();
  ASSERT_NE(h, nullptr);
  simhost::TakeDebugOutput();
  ASSERT_EQ(Mivra_DeviceExist(h), 1u);
  EXPECT_EQ(g_transportMode, kModePipe);
  std::vector<uint8_t> data(1024), back(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
  ASSERT_EQ(Mivra_OpenLogicalDrive(h, 0), 1u);
  EXPECT_EQ(Mivra_WriteLogicalSectors(h, 0, 40, 2, data.data()), 1u);
  EXPECT_EQ(Mivra_ReadLogicalSectors(h, 0, 40, 2, back.data()), 1u);
  Mivra_CloseLogicalDrive(h, 0);
  EXPECT_EQ(back, data);
  // Nothing of this process opened a volume: the relay did.
  EXPECT_EQ(simhost::OpenHandleCount(simhost::HandleKind::Volume), 0);

  simhost::Settings().admin = true;
  EXPECT_EQ(StopService(), win::SERVICE_STOPPED);
  simhost::Settings().admin = false;
  ASSERT_EQ(Mivra_DeviceExist(h), 1u);
  EXPECT_EQ(g_transportMode, kModeBulk);
  std::fill(back.begin(), back.end(), 0);
  ASSERT_EQ(Mivra_OpenLogicalDrive(h, 0), 1u);
  EXPECT_EQ(Mivra_ReadLogicalSectors(h, 0, 40, 2, back.data()), 1u);
  Mivra_CloseLogicalDrive(h, 0);
  EXPECT_EQ(back, data);

  simhost::Settings().admin = true;
  Mivra_RemoveService(h);
  Mivra_DestroyCUSBDevice(h);
  EXPECT_EQ(simhost::Settings().relay, simhost::RelayState::Absent);
  EXPECT_EQ(simhost::RelayProcessId(), -1);
}

// The relay program as shipped installs itself when a user starts it with
// one or two arguments: run from a folder of C:, it copies its own file
// into the system directory and registers and starts the service under its
// own display name; a version pair of 1.2 leaves an installed program
// alone; three arguments end at once.  The service manager of this host
// sees what the program's did.
TEST_F(RelayLife, ProgramInstallsItself) {
  Host("os_build = 2600\nadmin = 1\nrelay = absent\n", "none");
  const fs::path tools = root_ / "C" / "TOOLS";
  fs::create_directories(tools);
  const fs::path program = tools / "QZSCSI.EXE";
  fs::copy_file(MIVRA_RELAY_PROGRAM, program);
  const std::string output = (root_ / "output.txt").string();
  auto run = [&](const fs::path& file, std::vector<std::string> args) {
    return simhost::RunProgram(file.string(), args, output);
  };
  const simhost::HostSettings& s = simhost::Settings();

  EXPECT_EQ(run(program, {"1", "1", "1"}), 0);
  EXPECT_FALSE(fs::exists(Installed()));
  EXPECT_EQ(s.relay, simhost::RelayState::Absent);
  EXPECT_EQ(simhost::RelayProcessId(), -1);

  // Nothing installed: the program's own file goes into place, the service
  // is created and started.
  EXPECT_EQ(run(program, {"1", "1"}), 0);
  EXPECT_EQ(ReadFile(output).rfind("GetFileVersionInfo failed - ", 0), 0u) << ReadFile(output);
  EXPECT_EQ(ReadFile(Installed()), ReadFile(program));
  ExpectRunningAs("DRWT3V0");
  EXPECT_EQ(ServiceState(), win::SERVICE_RUNNING);
  const int first = simhost::RelayProcessId();
  EXPECT_TRUE(ProcessAlive(first));

  // Installed, and no update asked for: nothing changes.
  const auto written = fs::last_write_time(Installed());
  EXPECT_EQ(run(program, {"1", "2"}), 0);
  EXPECT_EQ(ReadFile(output), "");
  EXPECT_EQ(simhost::RelayProcessId(), first);
  EXPECT_TRUE(ProcessAlive(first));
  EXPECT_EQ(s.relayDisplayName, "DRWT3V0");
  EXPECT_EQ(fs::last_write_time(Installed()), written);
  EXPECT_EQ(ServiceState(), win::SERVICE_RUNNING);

  // An update: the old service stopped and deleted, the program copied,
  // created and started again.  The same when the program that runs is the
  // installed file itself (which is then in place).
  for (const fs::path& file : {program, Installed()}) {
    SCOPED_TRACE(file.string());
    const int before = simhost::RelayProcessId();
    EXPECT_EQ(run(file, {"1", "1"}), 0);
    EXPECT_FALSE(ProcessAlive(before));
    EXPECT_TRUE(ProcessAlive(simhost::RelayProcessId()));
    EXPECT_NE(simhost::RelayProcessId(), before);
    EXPECT_EQ(s.relayDisplayName, "DRWT3V0");
    EXPECT_EQ(ServiceState(), win::SERVICE_RUNNING);
    EXPECT_EQ(ReadFile(Installed()), ReadFile(program));
  }

  // The service the program left is this host's to stop.
  EXPECT_EQ(StopService(), win::SERVICE_STOPPED);
  EXPECT_EQ(simhost::RelayProcessId(), -1);
}

// Run by a plain user, the program cannot copy its file into the system
// directory: it says why the installed program was not found, leaves the
// directory as it was and registers nothing.
TEST_F(RelayLife, ProgramThatCannotPlaceItselfRegistersNothing) {
  Host("os_build = 2600\nadmin = 0\nrelay = absent\n", "none");
  fs::create_directories(root_ / "C" / "TOOLS");
  const fs::path program = root_ / "C" / "TOOLS" / "QZSCSI.EXE";
  fs::copy_file(MIVRA_RELAY_PROGRAM, program);
  std::ofstream(SystemDir() / "other.dll") << "other";
  const std::string output = (root_ / "output.txt").string();

  EXPECT_EQ(simhost::RunProgram(program.string(), {"1", "1"}, output), 0);
  EXPECT_EQ(ReadFile(output).rfind("GetFileVersionInfo failed - ", 0), 0u) << ReadFile(output);
  std::vector<std::string> left;
  for (const fs::directory_entry& e : fs::directory_iterator(SystemDir()))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"other.dll"});
  EXPECT_EQ(ReadFile(SystemDir() / "other.dll"), "other");
  EXPECT_EQ(simhost::Settings().relay, simhost::RelayState::Absent);
  EXPECT_EQ(simhost::RelayProcessId(), -1);
  EXPECT_EQ(ServiceState(), 0u);  // no such service
}

}  // namespace
}  // namespace mivra
