// A simulated Windows host for a test: described by INI text, with the
// library's process-wide state reset around each test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Mivra.h"
#include "core/detection.h"
#include "core/drive_table.h"
#include "platform/sim/sim_host.h"
#include "transport/transport_ops.h"

namespace mivra {

class SimHostTest : public testing::Test {
 protected:
  void SetUp() override { Host(simhost::DefaultDescription()); }
  void TearDown() override {
    if (handle_) Mivra_DestroyCUSBDevice(handle_);
    handle_ = nullptr;
    g_transport = kUnselectedTransport;
    simhost::ConfigureDefault();
  }

  // Replaces the simulated host and the library's state.
  void Host(const std::string& ini) {
    std::string error;
    ASSERT_TRUE(simhost::Configure(ini, &error)) << error;
    ClearDriveTable();
    RebuildDriveLists();
    g_currentDrive = 0;
    g_targetDrive = 0;
    g_relayServiceStopped = 0;
    // Set once for a process's life by a detection on Windows ME or 2000:
    // a new host is another Windows.
    g_isWinME = 0;
    g_isWin2000 = 0;
    g_transport = kUnselectedTransport;
    simhost::TakeDebugOutput();
    if (!handle_) handle_ = Mivra_CreateCUSBDevice();
  }

  // Runs Mivra_DeviceExist and answers it.
  uint32_t Detect() { return Mivra_DeviceExist(handle_); }

  // Detects the host's disks and makes drive 0 the current one.
  void DetectAndSelect() {
    ASSERT_EQ(Detect(), 1u);
    ASSERT_EQ(Mivra_SetCurrentDriveNumber(handle_, 0), 1u);
  }

  // Replaces the simulated host, then detects it and selects drive 0.
  void Start(const std::string& ini) {
    Host(ini);
    if (HasFatalFailure()) return;
    DetectAndSelect();
  }

  simctl::Controller& Disk(char letter = 'E') {
    simctl::Controller* c = simhost::ControllerAt(letter);
    EXPECT_NE(c, nullptr) << letter;
    return *c;
  }

  // The command blocks of one opcode (and sub-code) that the controller
  // behind `letter` received since its log was last cleared.
  std::vector<std::vector<uint8_t>> Sent(uint8_t opcode, int subcode = -1, char letter = 'E') {
    std::vector<std::vector<uint8_t>> out;
    for (const simctl::LoggedCommand& c : Disk(letter).Log())
      if (c.cdb[0] == opcode && (subcode < 0 || c.cdb[1] == subcode)) out.push_back(c.cdb);
    return out;
  }

  // Runs `work` with drive 0 opened through the transport, as the device
  // methods bracket their commands, and answers its result.
  template <class Work>
  auto Opened(Work work) -> decltype(work()) {
    EXPECT_NE(g_transport.OpenDevice(0), 0u);
    struct Close {
      ~Close() { g_transport.CloseDevice(0); }
    } close;
    return work();
  }

  // From now on the unit refuses the page writes into page addresses
  // [from, to) (one flash block, say), at most `times` of them, until
  // RefuseNoWrites.
  void RefuseWritesIn(uint32_t from, uint32_t to, int times = -1) {
    Refusal& r = TheRefusal();
    r = {from, to, times, &Disk(), g_transport.WritePages};
    g_transport.WritePages = [](u32 page, u16 count, u8* data, u8 drive) {
      Refusal& now = TheRefusal();
      if (page >= now.from && page < now.to && now.times != 0) {
        if (now.times > 0) --now.times;
        simctl::Fault fault;
        fault.opcode = 0xFA;
        now.unit->InjectFault(fault);
      }
      return now.write(page, count, data, drive);
    };
  }
  void RefuseNoWrites() { g_transport.WritePages = TheRefusal().write; }

  static bool Traced(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  }

  MivraHandle handle_ = nullptr;

 private:
  struct Refusal {
    uint32_t from, to;
    int times;
    simctl::Controller* unit;
    u32 (*write)(u32, u16, u8*, u8);
  };
  static Refusal& TheRefusal() {
    static Refusal r = {};
    return r;
  }
};

}  // namespace mivra
