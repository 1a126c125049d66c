// The pin, LED and port exports on simulated disks: the commands as the
// controller receives them, what they leave in controller memory and in
// the configuration copies, and their failures.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/cusb_device.h"
#include "packed.h"
#include "sim_fixture.h"
#include "transport/usb_walk.h"

namespace mivra {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Ini(const std::string& kind, const std::string& extra = "", int build = 2600) {
  return "[host]\nos_build = " + std::to_string(build) +
         "\nadmin = 1\nrelay = running\n"
         "[disk]\nletter = E\nkind = " + kind +
         "\ncapacity_mib = 64\nlun1 = none\n" + extra;
}

// Commands written as the controller logs them: "FD 00 00 10 43 ...".
std::string Hex(const std::vector<uint8_t>& cdb) {
  std::string s;
  char b[4];
  for (uint8_t x : cdb) {
    std::snprintf(b, sizeof b, s.empty() ? "%02X" : " %02X", x);
    s += b;
  }
  return s;
}

class Gpio : public SimHostTest {
 protected:
  void Start(const std::string& kind, const std::string& extra = "", int build = 2600) {
    Host(Ini(kind, extra, build));
    simhost::SetConsoleCapture(true);  // the hub walk prints the descriptors
    ASSERT_EQ(Detect(), 1u);
    ASSERT_EQ(V(g_currentDrive), 0u);
    Disk().ClearLog();
  }
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const simctl::LoggedCommand& c : Disk().Log()) out.push_back(Hex(c.cdb));
    return out;
  }
  // The GPIO data byte as the controller holds it (FD 17, byte 8 = 1 reads).
  uint8_t GpioData() {
    const uint8_t cdb[10] = {0xFD, 0x17, 0, 0, 0, 0, 0, 0, 1, 0};
    uint8_t b = 0xEE;
    EXPECT_EQ(Disk().Execute(0, cdb, 10, simctl::Direction::In, &b, 1).status, 0);
    return b;
  }
  void SetGpioData(uint8_t value) {
    const uint8_t cdb[10] = {0xFD, 0x17, 0, value};
    ASSERT_EQ(Disk().Execute(0, cdb, 10, simctl::Direction::None, nullptr, 0).status, 0);
    Disk().ClearLog();
  }
  void Fail(uint8_t subcode, int count = 1) {
    simctl::Fault f;
    f.opcode = 0xFD;
    f.subcode = subcode;
    f.count = count;
    Disk().InjectFault(f);
  }
  // A drive whose volume is gone: opening it fails for real.
  void LoseVolume() { std::memcpy(g_driveTable[0].driveName, "Q:", 3); }
  int OpenVolumes() { return simhost::OpenHandleCount(simhost::HandleKind::Volume); }
};

// Controller-memory commands: a 512-byte read of space 0, a one-byte write
// of space 1 with the value in byte 5.
const char kRead1043[] = "FD 00 00 10 43 00 00 02 00 00";
const char kRead1044[] = "FD 00 00 10 44 00 00 02 00 00";
std::string Write(uint16_t address, uint8_t value, uint8_t space = 1) {
  return Hex({0xFD, 0x00, space, uint8_t(address >> 8), uint8_t(address), value, 0, 0, 0, 0});
}
std::string ReadOne(uint16_t address, uint8_t space) {
  return Hex({0xFD, 0x00, space, uint8_t(address >> 8), uint8_t(address), 0, 0, 0, 1, 0});
}
const char kReadGpio[] = "FD 17 00 00 00 00 00 00 01 00";
std::string WriteGpio(uint8_t v) { return Hex({0xFD, 0x17, 0, v, 0, 0, 0, 0, 0, 0}); }

// ---- The GPIO pins ----------------------------------------------------------------

// They have no pins: nothing is sent, and a read answers 0 since it has no
// value to give.
TEST_F(Gpio, OlderControllersGetNoCommand) {
  for (const char* kind : {"3A4", "3A5", "3AB", "3AC"}) {
    SCOPED_TRACE(kind);
    Start(kind);
    uint8_t value = 0x77;
    EXPECT_EQ(Mivra_SetGPIOMode(handle_, 1, 0), 1u);
    EXPECT_EQ(Mivra_EnableGPIO(handle_), 1u);
    EXPECT_EQ(Mivra_ReadGPIOData(handle_, 1, &value), 0u);
    EXPECT_EQ(Mivra_WriteGPIOData(handle_, 1, 1), 1u);
    EXPECT_EQ(value, 0x77);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(OpenVolumes(), 0);
  }
}

TEST_F(Gpio, ModeSetsOrClearsThePinInBothModeRegisters) {
  struct Case {
    const char* kind;
    uint8_t pin, mode, before1043, before1044, after1043, after1044;
  } const cases[] = {
      {"3A6", 3, 0, 0x01, 0x80, 0x09, 0x88},
      {"3B9", 3, 0, 0x01, 0x80, 0x09, 0x88},
      {"3A6", 7, 2, 0xFF, 0x81, 0x7F, 0x01},
      {"3A6", 0, 1, 0x03, 0x02, 0x02, 0x02},
      {"3A6", 9, 0, 0x12, 0x34, 0x12, 0x34},  // no such pin: written back as read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " pin " + std::to_string(c.pin) + " mode " + std::to_string(c.mode));
    Start(c.kind);
    Disk().SetMemoryByte(0x1043, c.before1043);
    Disk().SetMemoryByte(0x1044, c.before1044);
    EXPECT_EQ(Mivra_SetGPIOMode(handle_, c.pin, c.mode), 1u);
    EXPECT_EQ(Disk().MemoryByte(0x1043), c.after1043);
    EXPECT_EQ(Disk().MemoryByte(0x1044), c.after1044);
    EXPECT_EQ(Sent(), (std::vector<std::string>{kRead1043, Write(0x1043, c.after1043), kRead1044,
                                                Write(0x1044, c.after1044)}));
    EXPECT_EQ(OpenVolumes(), 0);
  }
}

TEST_F(Gpio, EnableSetsBitTwoOfTheEnableRegister) {
  for (uint8_t before : {0x00, 0x21, 0x04}) {
    SCOPED_TRACE(int(before));
    Start("3A6");
    Disk().SetMemoryByte(0x1074, before);
    EXPECT_EQ(Mivra_EnableGPIO(handle_), 1u);
    EXPECT_EQ(Disk().MemoryByte(0x1070), before | 4);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"FD 00 00 10 74 00 00 02 00 00", Write(0x1070, before | 4)}));
  }
}

TEST_F(Gpio, DataBitsAreReadAndWrittenThroughTheDataCommand) {
  struct Case {
    uint8_t data, pin, value, written;
  } const writes[] = {
      {0x01, 3, 1, 0x09}, {0x09, 0, 0, 0x08}, {0x80, 7, 0, 0x00}, {0x00, 5, 2, 0x20},
      {0x5A, 8, 1, 0x5A},  // no such pin
  };
  Start("3A6");
  for (const Case& c : writes) {
    SCOPED_TRACE(std::to_string(c.pin) + "=" + std::to_string(c.value));
    SetGpioData(c.data);
    EXPECT_EQ(Mivra_WriteGPIOData(handle_, c.pin, c.value), 1u);
    EXPECT_EQ(Sent(), (std::vector<std::string>{kReadGpio, WriteGpio(c.written)}));
    EXPECT_EQ(GpioData(), c.written);
  }
  const struct {
    uint8_t data, pin, value;
  } reads[] = {{0x09, 3, 1}, {0x09, 2, 0}, {0x80, 7, 1}, {0xFF, 8, 0}};
  for (const auto& c : reads) {
    SCOPED_TRACE(std::to_string(c.data) + " pin " + std::to_string(c.pin));
    SetGpioData(c.data);
    uint8_t value = 0xEE;
    EXPECT_EQ(Mivra_ReadGPIOData(handle_, c.pin, &value), 1u);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(Sent(), std::vector<std::string>{kReadGpio});
  }
}

TEST_F(Gpio, AFailedCommandEndsWithZeroAndTheDriveClosed) {
  struct Case {
    const char* name;
    uint8_t subcode;
    size_t commandsSent;  // up to and including the failed one
    std::function<uint32_t(MivraHandle)> call;
  } const cases[] = {
      {"mode", 0x00, 1, [](MivraHandle h) { return Mivra_SetGPIOMode(h, 1, 0); }},
      {"enable", 0x00, 1, [](MivraHandle h) { return Mivra_EnableGPIO(h); }},
      {"read", 0x17, 1, [](MivraHandle h) { uint8_t v = 0xEE; return Mivra_ReadGPIOData(h, 1, &v); }},
      {"write", 0x17, 1, [](MivraHandle h) { return Mivra_WriteGPIOData(h, 1, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start("3A6");
    Disk().SetMemoryByte(0x1043, 0x40);
    SetGpioData(0x40);
    Fail(c.subcode);
    EXPECT_EQ(c.call(handle_), 0u);
    EXPECT_EQ(Disk().Log().size(), c.commandsSent);
    EXPECT_EQ(Disk().MemoryByte(0x1043), 0x40);
    EXPECT_EQ(GpioData(), 0x40);
    EXPECT_EQ(OpenVolumes(), 0);
  }
  // A failed data read leaves the host's value as it was.
  Start("3A6");
  SetGpioData(0x01);
  Fail(0x17, 2);
  uint8_t v = 0xEE;
  EXPECT_EQ(Mivra_ReadGPIOData(handle_, 0, &v), 0u);
  EXPECT_EQ(v, 0xEE);

  // The data write itself failing after a good read: the controller loses
  // power once the read is done.
  Start("3A6");
  SetGpioData(0x01);
  simctl::Fault cut;
  cut.kind = simctl::Fault::PowerCut;
  cut.count = 1;
  Disk().InjectFault(cut);
  EXPECT_EQ(Mivra_WriteGPIOData(handle_, 3, 1), 0u);
  ASSERT_FALSE(Disk().Log().empty());
  EXPECT_EQ(Hex(Disk().Log().front().cdb), kReadGpio);
  EXPECT_EQ(OpenVolumes(), 0);
}

// ---- Opening fails -----------------------------------------------------------------

TEST_F(Gpio, ADriveThatCannotBeOpenedLeavesErrorEight) {
  struct Case {
    const char* name;
    std::function<uint32_t(MivraHandle)> call;
    uint32_t result;
  } const cases[] = {
      {"mode", [](MivraHandle h) { return Mivra_SetGPIOMode(h, 1, 0); }, 0},
      {"enable", [](MivraHandle h) { return Mivra_EnableGPIO(h); }, 0},
      {"read", [](MivraHandle h) { uint8_t v; return Mivra_ReadGPIOData(h, 1, &v); }, 0},
      {"write", [](MivraHandle h) { return Mivra_WriteGPIOData(h, 1, 1); }, 0},
      {"led", [](MivraHandle h) { return Mivra_ChangeLEDOnOFF(h); }, 0},
      {"op led", [](MivraHandle h) { return Mivra_OPLEDMode(h, 0x20, 1); }, 0},
      {"port (export)", [](MivraHandle h) { return Mivra_EnableExternalPort(h, 0); }, 1},
      {"port (method)", [](MivraHandle) { return CUSBDevice().EnableExternalPort(0); }, 8},
  };
  for (const char* kind : {"3A5", "3A6"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + " " + c.name);
      Start(kind);
      LoseVolume();
      EXPECT_EQ(c.call(handle_), c.result);
      EXPECT_EQ(Mivra_GetLastError(handle_), 8u);
      EXPECT_TRUE(Disk().Log().empty());
      EXPECT_EQ(OpenVolumes(), 0);
    }
  }
}

// ---- The LED -----------------------------------------------------------------------

TEST_F(Gpio, LedToggleReachesBothConfigurationCopies) {
  struct Case {
    const char* kind;
    uint32_t ledAt;
  } const cases[] = {{"3A5", 0x37}, {"3A6", 0x19}, {"3B9", 0x19}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Start(c.kind);
    const DriveRecord& r = g_driveTable[0];
    const bool codeMark = IsCodeMarkKind(V(r.kind));
    const std::vector<uint32_t> copies =
        codeMark ? std::vector<uint32_t>{V(r.codeMarkPage0), V(r.codeMarkPage1)}
                 : std::vector<uint32_t>{0, Disk().FlashGeometry().blockSpan};
    const uint8_t before = Disk().ReadPage(copies[0])[c.ledAt];
    for (uint8_t expected : {uint8_t(before == 0x10 ? 0x00 : 0x10), before}) {
      EXPECT_EQ(Mivra_ChangeLEDOnOFF(handle_), 1u);
      for (uint32_t page : copies) EXPECT_EQ(Disk().ReadPage(page)[c.ledAt], expected) << page;
      // The controller and a new detection still take the rewritten copies.
      Disk().PowerCycle();
      ASSERT_EQ(Detect(), 1u);
      EXPECT_EQ(V(g_driveTable[0].kind), V(r.kind));
    }
    EXPECT_EQ(OpenVolumes(), 0);
  }
}

// A rewrite that failed is reported, and leaves the configuration the unit
// had.
TEST_F(Gpio, LedToggleFailureIsReported) {
  struct Case {
    const char* kind;
    uint32_t badBlock;  // the block whose erase the flash refuses; 0: none
    bool noCopy;        // a CodeMark unit whose copies are both gone
  } const cases[] = {{"3A5", 1, false}, {"3A6", 1, false}, {"3B9", 2, false}, {"3A6", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Start(c.kind);
    if (c.noCopy) {
      Disk().EraseFlashBlock(1);
      Disk().EraseFlashBlock(2);
      ASSERT_EQ(Detect(), 1u);
    } else {
      Disk().MarkBad(c.badBlock);
    }
    const std::string serial = g_driveTable[0].serialNumber;
    EXPECT_EQ(Mivra_ChangeLEDOnOFF(handle_), 0u);
    EXPECT_EQ(OpenVolumes(), 0);
    Disk().PowerCycle();
    ASSERT_EQ(Detect(), 1u);
    EXPECT_EQ(std::string(g_driveTable[0].serialNumber), serial);
  }
}

TEST_F(Gpio, LedCommandCarriesOperationAndParameter) {
  Start("3A6");
  EXPECT_EQ(Mivra_OPLEDMode(handle_, 0x20, 0x07), 1u);
  EXPECT_EQ(Sent(), std::vector<std::string>{"FD 20 00 00 00 00 00 00 07 00"});
  // The controller refusing the command is the method's answer.
  Disk().ClearLog();
  Fail(0x20);
  EXPECT_EQ(Mivra_OPLEDMode(handle_, 0x20, 0x01), 0u);
  EXPECT_EQ(Sent(), std::vector<std::string>{"FD 20 00 00 00 00 00 00 01 00"});
  EXPECT_EQ(OpenVolumes(), 0);
}

// ---- The external port ------------------------------------------------------------

// Firmware texts of a 3A6 with sub-kind 5 and 3 (INQUIRY byte 39).
const char kSub5[] = "firmware = 01060005Qzff-A6\n";
const char kSub3[] = "firmware = 01060003Qzff-A6\n";

TEST_F(Gpio, ExternalPortCommandsBySubKindModeAndPortState) {
  const std::string setBit5[] = {ReadOne(0x24, 2), Write(0x24, 0x01, 3)};
  const std::string setBit3[] = {ReadOne(0x23, 2), Write(0x23, 0x20, 3)};
  const std::string readState = ReadOne(0x1073, 0);
  const char fd20[] = "FD 20 00 00 00 00 00 00 00 00";
  struct Case {
    const char* name;
    const char* firmware;
    uint8_t mode, state, stateAfter;
    std::vector<std::string> sent;
  } const cases[] = {
      {"mode 0 sub 5", kSub5, 0, 0, 0, {setBit5[0], setBit5[1], "FD 0D 00 00 00 00 00 00 00 00"}},
      {"mode 1 sub 3", kSub3, 1, 0, 0, {setBit3[0], setBit3[1], "FD 0D 01 00 00 00 00 00 00 00"}},
      {"mode 1 sub 2", "", 1, 0, 0, {"FD 0D 01 00 00 00 00 00 00 00"}},
      {"mode 2 detached sub 5", kSub5, 2, 0x24, 0x6C,
       {readState, setBit5[0], setBit5[1], Write(0x1073, 0x2C), Write(0x1073, 0x6C), fd20}},
      {"mode 2 detached sub 3", kSub3, 2, 0x24, 0x6C,
       {readState, setBit3[0], setBit3[1], Write(0x1073, 0x2C), Write(0x1073, 0x6C)}},
      {"mode 2 attached sub 5", kSub5, 2, 0x6C, 0x6C, {readState, fd20}},
      {"mode 2 other sub 3", kSub3, 2, 0x2C, 0x2C, {readState}},
      {"mode 3 attached sub 5", kSub5, 3, 0x6C, 0x24,
       {readState, setBit5[0], setBit5[1], Write(0x1073, 0x24)}},
      {"mode 3 detached sub 5", kSub5, 3, 0x24, 0x24, {readState}},
      {"mode 4", kSub5, 4, 0x6C, 0x6C, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start("3A6", c.firmware);
    Disk().SetMemoryByte(0x1073, c.state);
    simhost::TakeUsbRequests();
    EXPECT_EQ(Mivra_EnableExternalPort(handle_, c.mode), 1u);
    EXPECT_EQ(Sent(), c.sent);
    EXPECT_EQ(Disk().MemoryByte(0x1073), c.stateAfter);
    EXPECT_TRUE(simhost::TakeUsbRequests().empty());  // no walk outside Windows 2000
    EXPECT_EQ(OpenVolumes(), 0);
  }
}

// A port register whose read failed is not written back: its other bits
// are unknown.  The port command still goes out.
TEST_F(Gpio, APortRegisterThatCannotBeReadIsNotWritten) {
  struct Case {
    const char* name;
    const char* firmware;
    uint8_t mode;
    std::vector<std::string> sent;
  } const cases[] = {
      {"mode 0 sub 5", kSub5, 0, {ReadOne(0x24, 2), "FD 0D 00 00 00 00 00 00 00 00"}},
      {"mode 1 sub 3", kSub3, 1, {ReadOne(0x23, 2), "FD 0D 01 00 00 00 00 00 00 00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start("3A6", c.firmware);
    Fail(0x00);
    EXPECT_EQ(Mivra_EnableExternalPort(handle_, c.mode), 1u);
    EXPECT_EQ(Sent(), c.sent);
    EXPECT_EQ(OpenVolumes(), 0);
  }
}

TEST_F(Gpio, DetachingOnWindows2000WalksAndPollsTheHubs) {
  Start("3A6", kSub5, 2195);
  std::memset(&g_usbDeviceTable, 0, sizeof g_usbDeviceTable);
  Disk().SetMemoryByte(0x1073, 0x6C);
  simhost::TakeUsbRequests();
  const uint64_t before = simhost::Now();
  EXPECT_EQ(Mivra_EnableExternalPort(handle_, 3), 1u);
  EXPECT_EQ(Disk().MemoryByte(0x1073), 0x24);
  EXPECT_GE(simhost::Now() - before, 5u);
  // The walk found the disk's port; three plain configuration requests follow.
  ASSERT_GT(g_usbDeviceTable.count, 0u);
  size_t plain = 0;
  for (const simhost::UsbDescriptorRequest& q : simhost::TakeUsbRequests())
    plain += q.wValue == 0x0200 && q.wLength == 255;
  EXPECT_EQ(plain, 3u * g_usbDeviceTable.count);
  EXPECT_EQ(Disk().Log().back().cdb, (Bytes{0xFD, 0x00, 0x01, 0x10, 0x73, 0x24, 0, 0, 0, 0}));
}

TEST_F(Gpio, SimGetDescriptorCountsTheTableAndSendsRounds) {
  Start("3A6");
  std::memset(&g_usbDeviceTable, 0, sizeof g_usbDeviceTable);
  simhost::TakeDebugOutput();
  EXPECT_EQ(Mivra_SimGetDescriptor(handle_, 0), 0u);
  EXPECT_TRUE(simhost::TakeDebugOutput().empty());
  // No walk yet: an empty table, nothing sent.
  EXPECT_EQ(Mivra_SimGetDescriptor(handle_, 2), 1u);
  std::vector<std::string> trace = simhost::TakeDebugOutput();
  EXPECT_EQ(trace, (std::vector<std::string>{"Device num = 0 \r\n", "Enter SendGetDescriptor !! \r\n"}));
  EXPECT_TRUE(simhost::TakeUsbRequests().empty());

  ASSERT_EQ(WalkHostControllers(), 1u);
  const uint32_t ports = g_usbDeviceTable.count;
  ASSERT_GT(ports, 0u);
  simhost::TakeUsbRequests();
  simhost::TakeDebugOutput();
  EXPECT_EQ(Mivra_SimGetDescriptor(handle_, 2), 1u);
  trace = simhost::TakeDebugOutput();
  EXPECT_TRUE(Traced(trace, "Device num = " + std::to_string(ports) + " \r\n"));
  EXPECT_EQ(simhost::TakeUsbRequests().size(), 2u * ports);
  EXPECT_TRUE(Disk().Log().empty());  // the drive is not opened
}

// ---- The hub page of the older controllers ----------------------------------------

class HubPage : public Gpio {
 protected:
  // Page 4 of block 0 and its copy at page 5 of block 1.
  std::vector<uint32_t> HubCopies() { return {4, Disk().FlashGeometry().blockSpan + 5}; }
};

TEST_F(HubPage, PortTypeBitsAndANewHubPageReachBothCopies) {
  Start("3A5");
  Bytes hub(Disk().FlashGeometry().pageSize);
  for (size_t i = 0; i < hub.size(); ++i) hub[i] = uint8_t(i * 7 + 3);
  hub[0x82] = 0x5A;
  const Bytes config = Disk().ReadPage(0);
  EXPECT_EQ(Mivra_UpdateHubPage(handle_, hub.data()), 1u);
  for (uint32_t page : HubCopies()) EXPECT_EQ(Disk().ReadPage(page), hub) << page;
  EXPECT_EQ(Mivra_ChangePortType(handle_), 1u);
  Bytes changed = hub;
  changed[0x82] = uint8_t((0x5A & 0xE5) | 0x20);
  for (uint32_t page : HubCopies()) EXPECT_EQ(Disk().ReadPage(page), changed) << page;
  // The configuration page went back as it was, and the disk is detected again.
  EXPECT_EQ(Disk().ReadPage(0), config);
  Disk().PowerCycle();
  EXPECT_EQ(Detect(), 1u);
  EXPECT_EQ(OpenVolumes(), 0);
}

TEST_F(HubPage, CodeMarkUnitsAreLeftAlone) {
  // Their flash blocks 0 and 1 hold no hub page; block 1 holds copy 0.
  for (const char* kind : {"3A6", "3B9"}) {
    SCOPED_TRACE(kind);
    Start(kind);
    const uint32_t copy0 = V(g_driveTable[0].codeMarkPage0);
    const Bytes before = Disk().ReadPage(copy0);
    Bytes hub(Disk().FlashGeometry().pageSize, 0x11);
    EXPECT_EQ(Mivra_ChangePortType(handle_), 0u);
    EXPECT_EQ(Mivra_UpdateHubPage(handle_, hub.data()), 0u);
    EXPECT_TRUE(Disk().Log().empty());
    EXPECT_EQ(Disk().ReadPage(copy0), before);
  }
}

// A unit that cannot be opened, a rewrite that fails and a missing page
// all answer 0.
TEST_F(HubPage, FailuresAreReported) {
  Start("3A5");
  LoseVolume();
  Bytes hub(Disk().FlashGeometry().pageSize, 0x11);
  EXPECT_EQ(Mivra_UpdateHubPage(handle_, hub.data()), 0u);
  EXPECT_EQ(Mivra_ChangePortType(handle_), 0u);
  EXPECT_TRUE(Disk().Log().empty());
  Start("3A5");
  Disk().MarkBad(1);  // the erase of block 1 fails
  EXPECT_EQ(Mivra_UpdateHubPage(handle_, hub.data()), 0u);
  EXPECT_EQ(Mivra_ChangePortType(handle_), 0u);
  // No page from the host: nothing is written.
  Start("3A5");
  EXPECT_EQ(Mivra_UpdateHubPage(handle_, nullptr), 0u);
  EXPECT_TRUE(Disk().Log().empty());
}

}  // namespace
}  // namespace mivra
