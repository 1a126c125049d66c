// The bulk family: command wrappers through the descriptor tunnel, the USB
// hub walk and the bulk scan, on simulated hosts of a non-administrator
// whose relay service is stopped.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/diag.h"
#include "format_params.h"
#include "packed.h"
#include "platform/win32_usb.h"
#include "sim_fixture.h"
#include "volume_fixtures.h"
#include "transport/bulk.h"
#include "transport/command_blocks.h"
#include "transport/spti.h"
#include "transport/usb_walk.h"

namespace mivra {
namespace {

using simhost::UsbNode;

std::string HostIni(int build, int admin, const std::string& disks) {
  return "[host]\nos_build = " + std::to_string(build) + "\nadmin = " + std::to_string(admin) +
         "\nrelay = stopped\n" + disks;
}

const char kTwoDisks[] =
    "[disk]\nletter = E\nkind = 3A6\ncapacity_mib = 32\nlun1 = cdrom\nlun1_letter = F\n"
    "[disk]\nletter = G\nkind = 3B9\ncapacity_mib = 32\nlun1 = none\n";
const char kOneDisk[] = "[disk]\nletter = E\nkind = 3A6\ncapacity_mib = 32\nlun1 = none\n";



// The bytes that the tunnel pieces of a request log carry, transfer by
// transfer (a last piece ends one), and the descriptor types in order.
struct Tunnel {
  std::vector<std::vector<uint8_t>> transfers;
  std::vector<uint8_t> types;
  std::vector<uint16_t> reads;  // wLength of the F8h requests
};
Tunnel Decode(const std::vector<simhost::UsbDescriptorRequest>& requests) {
  Tunnel t;
  std::vector<uint8_t> open;
  for (const auto& r : requests) {
    const uint8_t type = uint8_t(r.wValue >> 8);
    t.types.push_back(type);
    if (type == 0xF8) {
      t.reads.push_back(r.wLength);
      continue;
    }
    if (type < 0xF0 || type > 0xF5) continue;
    const uint8_t b[4] = {uint8_t(r.wValue), uint8_t(r.wIndex), uint8_t(r.wIndex >> 8),
                          uint8_t(r.wLength)};
    const int count = type >= 0xF3 ? 4 : type - 0xEF;
    open.insert(open.end(), b, b + count);
    if (type <= 0xF3) {
      t.transfers.push_back(open);
      open.clear();
    }
  }
  return t;
}

class Bulk : public SimHostTest {
 protected:
  void SetUp() override {
    simhost::ResetUsbTree();
    g_isWin2000 = 0;  // a flag that only a Windows 2000 detection sets
    SimHostTest::SetUp();
    simhost::SetConsoleCapture(true);  // the walk's descriptor printout
  }
  void TearDown() override {
    simhost::SetConsoleCapture(false);
    simhost::TakeConsoleOutput();
    simhost::ResetUsbTree();
    g_isWin2000 = 0;
    SimHostTest::TearDown();
  }
  // A new simulated host, with the walk's descriptor printout kept from the
  // test output.
  void Host(const std::string& ini) {
    SimHostTest::Host(ini);
    simhost::SetConsoleCapture(true);
  }
  // A host of the disks, detected in bulk mode (or with the pass-through
  // family for an administrator); the logs start empty afterwards.
  void DetectOn(const std::string& disks, int build = 2600, int admin = 0) {
    Host(HostIni(build, admin, disks));
    ASSERT_EQ(Detect(), 1u);
    simhost::TakeUsbWrappers();
    simhost::TakeUsbRequests();
    for (simctl::Controller* c : simhost::Controllers()) c->ClearLog();
  }
  static int UsableRecords() {
    int n = 0;
    for (const DriveRecord& r : g_driveTable) n += IsUsable(r) ? 1 : 0;
    return n;
  }
};

TEST_F(Bulk, DetectionFillsTheRecordsAsThePassThroughScanDoes) {
  Host(HostIni(2600, 1, kTwoDisks));
  WriteFat16BootSector(Disk('E'), 0, 0x1111AAAA, "BULK       ");
  WriteIsoDescriptor(Disk('E'), 1, "BULKDISC");
  WriteFat16BootSector(Disk('G'), 0, 0x2222BBBB, "BULK       ");
  ASSERT_EQ(Detect(), 1u);
  ASSERT_EQ(g_transportMode, kModeSPTI);
  DriveRecord spti[kDriveCount];
  std::memcpy(spti, g_driveTable, sizeof spti);

  // The same disks for a user without rights whose relay service stopped.
  simhost::Settings().admin = false;
  simhost::Settings().relay = simhost::RelayState::Stopped;
  simhost::TakeDebugOutput();
  ASSERT_EQ(Detect(), 1u);
  const std::vector<std::string> trace = simhost::TakeDebugOutput();
  EXPECT_TRUE(Traced(trace, "BULKTrans mode\r\n"));
  EXPECT_TRUE(Traced(trace, "fntype = 3\r\n"));
  ASSERT_EQ(g_transportMode, kModeBulk);
  EXPECT_EQ(g_transport.GetFlashInfoEx, kBulkTransport.GetFlashInfoEx);

  ASSERT_EQ(UsableRecords(), 3);
  EXPECT_EQ(g_usbDeviceTable.count, 2u);
  for (int i = 0; i < kDriveCount; ++i) {
    SCOPED_TRACE(i);
    DriveRecord bulk = g_driveTable[i];
    if (!IsUsable(bulk)) continue;
    // The fields that only the bulk scan fills, and the write-protect
    // answer that the pass-through scan leaves out for these controllers.
    EXPECT_EQ(std::string(bulk.hubPath), std::string(g_usbDeviceTable.entries[i < 2 ? 0 : 1].HubPath));
    EXPECT_EQ(V(bulk.hubPort), i < 2 ? 1 : 2);
    // The CD-ROM unit answers as a write-protected medium.
    EXPECT_EQ(V(bulk.lastError), i == 1 ? kErrWriteProtected : kErrNotWriteProtected);
    std::memset(bulk.hubPath, 0, sizeof bulk.hubPath);
    bulk.hubPort = 0;
    bulk.lastError = spti[i].lastError;
    EXPECT_EQ(std::memcmp(&bulk, &spti[i], sizeof bulk), 0)
        << "kind " << std::hex << V(bulk.kind) << " name " << bulk.driveName;
  }
  // The letters come from the volume serial and the ISO label.
  EXPECT_TRUE(NamesEqualIgnoringCase(g_driveTable[0].driveName, "e:", 8));
  EXPECT_TRUE(NamesEqualIgnoringCase(g_driveTable[1].driveName, "f:", 8));
  EXPECT_TRUE(NamesEqualIgnoringCase(g_driveTable[2].driveName, "g:", 8));
  EXPECT_EQ(V(g_driveTable[1].lun), 1);
  EXPECT_EQ(simhost::OpenUsbHandleCount(), 0);
}

TEST_F(Bulk, SectorsGoThroughTheExportsToTheController) {
  DetectOn(kTwoDisks);
  ASSERT_EQ(Mivra_SetCurrentDriveNumber(handle_, 0), 1u);
  std::vector<uint8_t> out(3 * 512), in(3 * 512, 0);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7 + 1);

  ASSERT_EQ(Mivra_OpenLogicalDrive(handle_, 0), 1u);
  EXPECT_EQ(Mivra_WriteLogicalSectors(handle_, 0, 100, 3, out.data()), 1u);
  EXPECT_EQ(Mivra_ReadLogicalSectors(handle_, 0, 100, 3, in.data()), 1u);
  Mivra_CloseLogicalDrive(handle_, 0);
  EXPECT_EQ(in, out);
  std::vector<uint8_t> stored(512);
  Disk('E').ReadUnitSector(0, 102, stored.data());
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), out.begin() + 1024));

  // Whole-disk sectors.
  std::reverse(out.begin(), out.end());
  EXPECT_EQ(Mivra_WritePhysicalSectors(handle_, 40, 3, out.data()), 0u);  // a status byte
  Disk('E').ReadWholeSector(41, stored.data());
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), out.begin() + 512));
  std::fill(in.begin(), in.end(), 0);
  EXPECT_EQ(Mivra_ReadPhysicalSectors(handle_, 40, 3, in.data()), 1u);
  EXPECT_EQ(in, out);
  EXPECT_EQ(simhost::OpenUsbHandleCount(), 0);
}

TEST_F(Bulk, WrappersAsTheControllerReceivesThem) {
  DetectOn(kTwoDisks);
  static uint8_t data[65536];
  struct Row {
    const char* name;
    uint8_t drive;
    std::function<void(u8)> call;
    std::vector<uint8_t> cb;  // as sent, its length the block length
    uint32_t dataLength;
    uint8_t flags;
  };
  const Row rows[] = {
      {"ReadSectors", 0, [](u8 d) { g_transport.ReadSectors(0x1234, 8, data, 0, d); },
       {0x28, 0, 0, 0, 0x12, 0x34, 0, 0, 8, 0}, 4096, 0x80},
      {"WriteSectors 3A6", 0, [](u8 d) { g_transport.WriteSectors(7, 2, data, d); },
       {0xFD, 0x0F, 0, 0, 0, 7, 0, 0, 2, 0}, 1024, 0x00},
      {"WriteLogicalSectors", 2, [](u8 d) { g_transport.WriteLogicalSectors(7, 2, data, d); },
       {0x2A, 0, 0, 0, 0, 7, 0, 0, 2, 0}, 1024, 0x00},
      {"Inquiry on LUN 1", 1, [](u8 d) { g_transport.Inquiry(data, d); },
       {0x12, 0, 0, 0, 0x50, 0}, 80, 0x80},
      {"TestUnitReady", 0, [](u8 d) { g_transport.TestUnitReady(d); }, {0, 0, 0, 0, 0, 0}, 0, 0x80},
      {"GetFlashInfoEx", 0, [](u8 d) { g_transport.GetFlashInfoEx(data, d); },
       {0xF2, 0, 0, 0, 0x28, 0, 0, 0, 0, 0, 0, 0}, 33, 0x80},
      {"GetFlashInfo", 0, [](u8 d) { g_transport.GetFlashInfo(data, d); },
       {0xF2, 0, 0, 0, 0x28, 0, 0, 0, 0, 0, 0, 0}, 33, 0x80},
      {"ReadFlashID", 0, [](u8 d) { g_transport.ReadFlashID(data, d); }, {0xFD, 0x10, 0, 0, 0, 0}, 5, 0x80},
      {"SetDeviceNotReady", 0, [](u8 d) { g_transport.SetDeviceNotReady(d); },
       {0xF4, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0x80},
      {"LeaveRamLoad", 0, [](u8 d) { g_transport.LeaveRamLoad(3, d); }, {0xFD, 0x11, 3, 0, 0, 0}, 0, 0x80},
      {"FinishFormat", 0, [](u8 d) { g_transport.FinishFormat(d); }, {0xF5, 0, 0, 0, 0, 0}, 0, 0x80},
      {"EnterRamLoad", 0, [](u8 d) { g_transport.EnterRamLoad(2, d); }, {0xFD, 0x13, 2, 0, 0, 0}, 0, 0x80},
      {"TurnOnISP", 0, [](u8 d) { g_transport.TurnOnISP(data, d); }, {0xFD, 0x16, 0, 0, 0, 0}, 1, 0x80},
      {"RequestSense", 0, [](u8 d) { g_transport.RequestSense(data, d); }, {0x03, 0, 0, 0, 0, 0}, 18, 0x80},
      {"EraseBlock", 0, [](u8 d) { g_transport.EraseBlock(0x10203, d); },
       {0xFE, 0, 0, 1, 2, 3, 0, 0, 0, 0}, 1, 0x80},
      {"ModeSensePage2", 0, [](u8 d) { g_transport.ModeSensePage2(data, d); },
       {0x1A, 0, 2, 0, 0, 0, 0, 0, 0, 0}, 8, 0x80},
      {"ResetDisk", 0, [](u8 d) { g_transport.ResetDisk(d); },
       {0xFD, 0x07, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0x00},
      {"MarkBadBlock", 0, [](u8 d) { g_transport.MarkBadBlock(0x40, 1, d); },
       {0xFB, 0, 0, 0, 0, 0x40, 0, 0, 1, 0}, 0, 0x00},
      {"WriteGPIOData", 0, [](u8 d) { g_transport.WriteGPIOData(5, d); },
       {0xFD, 0x17, 0, 5, 0, 0, 0, 0, 0, 0}, 0, 0x00},
      {"SelectMedium", 0, [](u8 d) { g_transport.SelectMedium(1, 0, d); },
       {0xFC, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0, 0x80},
      {"GetWriteProtect", 0, [](u8 d) { g_transport.GetWriteProtect(d); }, {0x1A, 0, 2, 0, 0, 0}, 36, 0x80},
      {"ReadControllerMemory", 0, [](u8 d) { g_transport.ReadControllerMemory(0x4113, 0, 26, data, d); },
       {0xFD, 0, 0, 0x41, 0x13, 0, 0, 0, 26, 0}, 512, 0x80},
      {"WritePagesGuarded", 0, [](u8 d) { g_transport.WritePagesGuarded(0x300, 1, data, d); },
       {0xFA, kPageWriteGuard1, 0, 0, 3, 0, 0, 0, 1, kPageWriteGuard2}, V(g_driveTable[0].pageSize), 0x00},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.call(row.drive);
    const std::vector<simhost::UsbWrapper> w = simhost::TakeUsbWrappers();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].signature, 0x43425355u);
    EXPECT_EQ(w[0].tag, 0x831CAA58u);
    EXPECT_EQ(w[0].dataLength, row.dataLength);
    EXPECT_EQ(w[0].flags, row.flags);
    EXPECT_EQ(w[0].lun, g_driveTable[row.drive].lun);
    ASSERT_EQ(w[0].cbLength, row.cb.size());
    EXPECT_EQ(std::vector<uint8_t>(w[0].cb, w[0].cb + row.cb.size()), row.cb);
    EXPECT_TRUE(std::all_of(w[0].cb + row.cb.size(), w[0].cb + 16, [](uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(V(g_driveTable[1].lun), 1);
}

// The direction flag of every member that sends a wrapper: 00h for the
// family's output members (with or without data), 80h for all others.
TEST_F(Bulk, DirectionFlagOfEveryMember) {
  DetectOn(kOneDisk);
  static uint8_t data[65536];
  static uint8_t cdb[10] = {0x2A, 0, 0, 0, 0, 9, 0, 0, 1, 0};
  struct Row {
    const char* name;
    std::function<void()> call;
    uint8_t flags;
  };
  const Row rows[] = {
      {"Inquiry", [] { g_transport.Inquiry(data, 0); }, 0x80},
      {"ReadCapacity", [] { g_transport.ReadCapacity(data, 0); }, 0x80},
      {"TestUnitReady", [] { g_transport.TestUnitReady(0); }, 0x80},
      {"ReadSectors", [] { g_transport.ReadSectors(9, 1, data, 0, 0); }, 0x80},
      {"WriteSectors", [] { g_transport.WriteSectors(9, 1, data, 0); }, 0x00},
      {"GetHiddenArea2Info", [] { g_transport.GetHiddenArea2Info(data, 0); }, 0x80},
      {"ReadPhysicalSectors", [] { g_transport.ReadPhysicalSectors(9, 1, data, 0, 0); }, 0x80},
      {"WritePhysicalSectors", [] { g_transport.WritePhysicalSectors(9, 1, data, 0); }, 0x00},
      {"ReadSCSICMD", [] { g_transport.ReadSCSICMD(cdb, 10, 512, data, 0); }, 0x80},
      {"WriteSCSICMD", [] { g_transport.WriteSCSICMD(cdb, 10, 512, data, 0); }, 0x00},
      {"SetDeviceNotReady", [] { g_transport.SetDeviceNotReady(0); }, 0x80},
      {"SelectMedium", [] { g_transport.SelectMedium(0, 0, 0); }, 0x80},
      {"GetWriteProtect", [] { g_transport.GetWriteProtect(0); }, 0x80},
      {"ReadPages", [] { g_transport.ReadPages(0x300, 1, data, 0, 0); }, 0x80},
      {"ReadRedundantArea", [] { g_transport.ReadRedundantArea(0x300, data, 0, 0); }, 0x80},
      {"EraseBlock", [] { g_transport.EraseBlock(0x300, 0); }, 0x80},
      {"MarkBadBlock", [] { g_transport.MarkBadBlock(0x300, 1, 0); }, 0x00},
      {"WritePages", [] { g_transport.WritePages(0x300, 1, data, 0); }, 0x00},
      {"WritePagesGuarded", [] { g_transport.WritePagesGuarded(0x300, 1, data, 0); }, 0x00},
      {"GetLunNumber", [] { g_transport.GetLunNumber(0); }, 0x80},
      {"FinishFormat", [] { g_transport.FinishFormat(0); }, 0x80},
      {"GetCurrentMedium", [] { g_transport.GetCurrentMedium(0); }, 0x80},
      {"Read29", [] { g_transport.Read29(data, 0); }, 0x80},
      {"FinishBlockScan", [] { g_transport.FinishBlockScan(0); }, 0x80},
      {"TempSetWriteProtect", [] { g_transport.TempSetWriteProtect(0, 0); }, 0x80},
      {"ReadLogicalSectors", [] { g_transport.ReadLogicalSectors(9, 1, data, 0, 0); }, 0x80},
      {"WriteLogicalSectors", [] { g_transport.WriteLogicalSectors(9, 1, data, 0); }, 0x00},
      {"ResetDisk", [] { g_transport.ResetDisk(0); }, 0x00},
      {"ReadFlashID", [] { g_transport.ReadFlashID(data, 0); }, 0x80},
      {"ReadControllerMemory", [] { g_transport.ReadControllerMemory(0x4113, 0, 26, data, 0); }, 0x80},
      {"WriteControllerMemory, no data",
       [] { g_transport.WriteControllerMemory(0x4113, 7, 0, 0, 0, data, 0); }, 0x00},
      {"WriteControllerMemory, 8 bytes",
       [] { g_transport.WriteControllerMemory(0x4113, 0, 0, 0, 8, data, 0); }, 0x00},
      {"ModeSensePage2", [] { g_transport.ModeSensePage2(data, 0); }, 0x80},
      {"GetFlashInfoEx", [] { g_transport.GetFlashInfoEx(data, 0); }, 0x80},
      {"TurnOnISP", [] { g_transport.TurnOnISP(data, 0); }, 0x80},
      {"EnterRamLoad", [] { g_transport.EnterRamLoad(0, 0); }, 0x80},
      {"LeaveRamLoad", [] { g_transport.LeaveRamLoad(0, 0); }, 0x80},
      {"RequestSense", [] { g_transport.RequestSense(data, 0); }, 0x80},
      {"ReadGPIOData", [] { g_transport.ReadGPIOData(data, 0); }, 0x80},
      {"WriteGPIOData", [] { g_transport.WriteGPIOData(1, 0); }, 0x00},
      {"OPLEDMode", [] { g_transport.OPLEDMode(1, 0, 0); }, 0x00},
      {"EjectMedium", [] { g_transport.EjectMedium(0); }, 0x00},
      {"LoadMedium", [] { g_transport.LoadMedium(0); }, 0x00},
      {"SendFD20", [] { g_transport.SendFD20(0); }, 0x00},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.call();
    const std::vector<simhost::UsbWrapper> w = simhost::TakeUsbWrappers();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back().flags, row.flags);
  }
}

// Only a status wrapper with the status signature and this command's tag
// tells how the command ended; any other fails the command, so a device
// answering out of step never reads as "passed".
TEST_F(Bulk, StatusWrapperMustMatch) {
  DetectOn(kOneDisk);
  static uint8_t data[65536];
  const simhost::UsbStatusFault faults[] = {simhost::UsbStatusFault::None,
                                            simhost::UsbStatusFault::Signature,
                                            simhost::UsbStatusFault::Tag};
  for (simhost::UsbStatusFault f : faults) {
    SCOPED_TRACE(int(f));
    const bool good = f == simhost::UsbStatusFault::None;
    simhost::SetUsbStatusFault(f);
    EXPECT_EQ(g_transport.ReadLogicalSectors(0, 1, data, 0, 0), good ? 1u : 0u);
    simhost::SetUsbStatusFault(f);
    EXPECT_EQ(g_transport.WritePages(0x300, 1, data, 0), good ? 0u : 2u);
    simhost::SetUsbStatusFault(f);
    EXPECT_EQ(g_transport.TestUnitReady(0), good ? 0u : 1u);
  }
}

TEST_F(Bulk, TunnelPiecesAndReadSizes) {
  DetectOn(kOneDisk);
  // The wrapper of READ(10) of 8 sectors at LBA 12345678h on LUN 0.
  static uint8_t data[131072];
  g_transport.ReadSectors(0x12345678, 8, data, 0, 0);
  Tunnel t = Decode(simhost::TakeUsbRequests());
  const std::vector<uint8_t> wrapper = {0x55, 0x53, 0x42, 0x43, 0x58, 0xAA, 0x1C, 0x83, 0x00, 0x10,
                                        0x00, 0x00, 0x80, 0x00, 0x0A, 0x28, 0x00, 0x12, 0x34, 0x56,
                                        0x78, 0x00, 0x00, 0x08, 0x00, 0, 0, 0, 0, 0, 0};
  ASSERT_FALSE(t.transfers.empty());
  EXPECT_EQ(t.transfers[0], wrapper);
  const std::vector<uint8_t> pieces(t.types.begin(), t.types.begin() + 8);
  EXPECT_EQ(pieces, (std::vector<uint8_t>{0xF5, 0xF4, 0xF4, 0xF4, 0xF4, 0xF4, 0xF4, 0xF2}));

  struct Row {
    uint32_t length;
    std::vector<uint16_t> reads;  // data reads, then the status wrapper
  };
  const Row rows[] = {
      {131070, {65535, 65535, 13}},
      {65536, {65535, 1, 13}},
      {512, {512, 13}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(g_transport.ReadSCSICMD(cdb, 10, row.length, data, 0), 1u);
    EXPECT_EQ(Decode(simhost::TakeUsbRequests()).reads, row.reads);
  }
  // Sector and page reads go in reads of at most 4096 bytes.
  g_transport.ReadSectors(0, 20, data, 0, 0);
  EXPECT_EQ(Decode(simhost::TakeUsbRequests()).reads,
            (std::vector<uint16_t>{4096, 4096, 2048, 13}));

  // Data out: a first and a last piece at the least.
  struct Out {
    uint32_t length;
    std::vector<uint8_t> dataTypes;
    uint32_t result;
  };
  const Out outs[] = {
      {5, {0xF5, 0xF0}, 1},
      {8, {0xF5, 0xF3}, 1},
      {9, {0xF5, 0xF4, 0xF0}, 1},
      {3, {}, 0},  // no framing for 1 to 4 bytes: refused, nothing sent
  };
  for (const Out& o : outs) {
    SCOPED_TRACE(o.length);
    uint8_t cdb[10] = {0xFD, 0x00, 0x01, 0x40, 0x00, 0, 3, 0, uint8_t(o.length), 0};
    EXPECT_EQ(g_transport.WriteSCSICMD(cdb, 10, o.length, data, 0), o.result);
    t = Decode(simhost::TakeUsbRequests());
    if (o.dataTypes.empty()) {
      EXPECT_TRUE(t.types.empty());
      continue;
    }
    ASSERT_GE(t.types.size(), 8 + o.dataTypes.size());
    EXPECT_EQ(std::vector<uint8_t>(t.types.begin() + 8, t.types.begin() + 8 + o.dataTypes.size()),
              o.dataTypes);
    ASSERT_EQ(t.transfers.size(), 2u);
    EXPECT_EQ(t.transfers[1], std::vector<uint8_t>(data, data + o.length));
  }
  // A caller block longer than the wrapper's 16 bytes is refused.
  uint8_t longCdb[17] = {0x12};
  EXPECT_EQ(g_transport.ReadSCSICMD(longCdb, 17, 36, data, 0), 0u);
  EXPECT_TRUE(simhost::TakeUsbRequests().empty());
}

TEST_F(Bulk, ResultsOfTheMembers) {
  DetectOn(kOneDisk);
  static uint8_t data[4096];
  // TestUnitReady answers the status byte itself.
  EXPECT_EQ(g_transport.TestUnitReady(0), 0u);
  simctl::Fault notReady;
  notReady.opcode = 0x00;
  Disk().InjectFault(notReady);
  EXPECT_EQ(g_transport.TestUnitReady(0), 1u);

  // The GetFlashInfo slot takes 12 bytes of the 33 that GetFlashInfoEx
  // hands over.
  uint8_t ex[33] = {};
  ASSERT_EQ(g_transport.GetFlashInfoEx(ex, 0), 1u);
  uint8_t info[16];
  std::memset(info, 0xEE, sizeof info);
  ASSERT_EQ(g_transport.GetFlashInfo(info, 0), 1u);
  EXPECT_EQ(std::memcmp(info, ex, 12), 0);
  EXPECT_EQ(info[12], 0xEE);

  // Page writes answer a status byte: 0 passed, 2 failed.
  const uint32_t page = 20 * g_driveTable[0].blockSpan;
  EXPECT_EQ(g_transport.EraseBlock(page, 0), 0u);
  std::memset(data, 0x5A, sizeof data);
  EXPECT_EQ(g_transport.WritePages(page, 1, data, 0), 0u);
  EXPECT_EQ(Disk().ReadPage(page)[0], 0x5A);
  simctl::Fault fault;
  fault.opcode = 0xFA;
  Disk().InjectFault(fault);
  EXPECT_EQ(g_transport.WritePages(page + 1, 1, data, 0), 2u);

  struct Failed {
    const char* name;
    uint8_t opcode;
    std::function<u32()> call;
    u32 failure;
    bool flag;  // sets the command error bit
  };
  const Failed rows[] = {
      {"EraseBlock", 0xFE, [&] { return g_transport.EraseBlock(page, 0); }, 0xFF, false},
      {"GetLunNumber", 0xF3, [] { return g_transport.GetLunNumber(0); }, 0xFF, false},
      {"GetCurrentMedium", 0xF6, [] { return g_transport.GetCurrentMedium(0); }, 0xFF, false},
      {"GetWriteProtect", 0x1A, [] { return g_transport.GetWriteProtect(0); }, 0xFF, false},
      {"ModeSensePage2", 0x1A, [] { return g_transport.ModeSensePage2(data, 0); }, 0xFF, true},
      {"ReadPhysicalSectors", 0xFD, [] { return g_transport.ReadPhysicalSectors(0, 1, data, 0, 0); }, 0, true},
      {"ReadPages", 0xF8, [&] { return g_transport.ReadPages(page, 1, data, 0, 0); }, 0, true},
      {"WriteSectors", 0xFD, [] { return g_transport.WriteSectors(0, 1, data, 0); }, 2, false},
      {"ReadCapacity", 0x25, [] { return g_transport.ReadCapacity(data, 0); }, 0, false},
  };
  for (const Failed& row : rows) {
    SCOPED_TRACE(row.name);
    g_driveTable[0].errorFlags = 0;
    simctl::Fault f;
    f.opcode = row.opcode;
    Disk().InjectFault(f);
    EXPECT_EQ(row.call(), row.failure);
    EXPECT_EQ((V(g_driveTable[0].errorFlags) & kErrorFlagCommand) != 0, row.flag);
  }
}

TEST_F(Bulk, FailedTransfersFailTheCommand) {
  struct Row {
    const char* name;
    std::function<void(simctl::Controller&)> arrange;
    bool recovers;  // the next command passes
  };
  const Row rows[] = {
      {"stalled status", [](simctl::Controller&) { simhost::InjectStatusFault(0, simhost::StatusFault::Stall); }, true},
      {"short status", [](simctl::Controller&) { simhost::InjectStatusFault(0, simhost::StatusFault::Short, 6); }, true},
      {"request never reaches the firmware",
       [](simctl::Controller& c) {
         simctl::Fault f;
         f.opcode = 0x28;
         f.kind = simctl::Fault::RequestFailed;
         c.InjectFault(f);
       },
       true},
      {"check condition",
       [](simctl::Controller& c) {
         simctl::Fault f;
         f.opcode = 0x28;
         c.InjectFault(f);
       },
       true},
      {"hub that cannot be opened", [](simctl::Controller&) { std::strcpy(g_driveTable[0].hubPath, "\\\\.\\USB#gone"); }, false},
      {"record without a hub", [](simctl::Controller&) { std::memset(g_driveTable[0].hubPath, 0, 512); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DetectOn(kOneDisk);
    std::vector<uint8_t> sector(512);
    row.arrange(Disk());
    EXPECT_EQ(g_transport.ReadLogicalSectors(0, 1, sector.data(), 0, 0), 0u);
    EXPECT_EQ(g_transport.ReadLogicalSectors(0, 1, sector.data(), 0, 0), row.recovers ? 1u : 0u);
    EXPECT_EQ(simhost::OpenUsbHandleCount(), 0);
  }
}

// ---- The hub walk ---------------------------------------------------------------------

std::vector<uint8_t> WithInterface(uint8_t cls, uint8_t sub, uint8_t iConfiguration = 0) {
  return {9, 2, 25, 0, 1, 1, iConfiguration, 0x80, 50, 9, 4, 0, 0, 1, cls, sub, 0x50, 0,
          7, 5, 0x81, 2, 0, 2, 0};
}

TEST_F(Bulk, WalkEntersMassStoragePortsOnly) {
  Host(HostIni(2600, 0, kOneDisk));
  UsbNode hid = simhost::UsbDeviceNode({9, 2, 34, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 3, 1, 1, 0,
                                        9, 0x21, 0x10, 0x01, 0, 1, 0x22, 0x3F, 0, 7, 5, 0x81, 3, 8, 0, 10});
  UsbNode composite = simhost::UsbDeviceNode(
      {9, 2, 41, 0, 2, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 3, 1, 1, 0, 7, 5, 0x81, 3, 8, 0, 10,
       9, 4, 1, 0, 2, 8, 6, 0x50, 0, 7, 5, 0x82, 2, 0, 2, 0});
  composite.serial = "COMPOSITE-SERIAL-0001";
  UsbNode sub2 = simhost::UsbDeviceNode(WithInterface(8, 2));
  UsbNode sub5 = simhost::UsbDeviceNode(WithInterface(8, 5));
  UsbNode otherIndex = simhost::UsbDeviceNode(WithInterface(8, 6));
  otherIndex.serialIndex = 5;
  UsbNode configIndex3 = simhost::UsbDeviceNode(WithInterface(8, 6, 3));
  configIndex3.serialIndex = 5;
  UsbNode unknownDescriptor = simhost::UsbDeviceNode(
      {9, 2, 30, 0, 1, 1, 0, 0x80, 50, 5, 0x24, 1, 2, 3, 9, 4, 0, 0, 0, 8, 6, 0x50, 0, 200, 0x30, 1});
  UsbNode noConfiguration = simhost::UsbDeviceNode(WithInterface(8, 6));
  noConfiguration.configurationFails = true;

  simhost::UsbHostController hc;
  hc.rootHub = simhost::UsbHubNode({UsbNode(), hid, composite, sub2, sub5, otherIndex,
                                    configIndex3, unknownDescriptor, noConfiguration,
                                    simhost::UsbDiskNode(0)});
  simhost::SetUsbTree({hc});
  simhost::TakeConsoleOutput();
  simhost::TakeDebugOutput();
  EXPECT_EQ(WalkHostControllers(), 1u);
  const std::string console = simhost::TakeConsoleOutput();
  const std::vector<std::string> trace = simhost::TakeDebugOutput();

  struct Entry {
    uint8_t port;
    std::string serial;
  };
  const std::vector<Entry> expected = {
      {3, "COMPOSITE-SERI"}, {6, ""}, {7, "CONFIGURATION-"}, {8, "SIMSERIAL0.8"}, {10, "SIMSERIAL0.10"}};
  ASSERT_EQ(g_usbDeviceTable.count, expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const USBDeviceEntry& e = g_usbDeviceTable.entries[i];
    SCOPED_TRACE(int(e.PortIndex));
    EXPECT_EQ(e.PortIndex, expected[i].port);
    EXPECT_EQ(std::string(e.Serial, strnlen(e.Serial, 14)), expected[i].serial);
    EXPECT_EQ(e.Depth, 0);
    EXPECT_EQ(e.ParentPort, 1);
    EXPECT_EQ(e.PortCount, 10);
    EXPECT_EQ(std::string(e.HubPath), "\\\\.\\USB#ROOT_HUB#4&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}");
  }
  EXPECT_TRUE(Traced(trace, "**++++[Port1]"));
  EXPECT_TRUE(Traced(trace, " Port[1] = (0)"));  // a port without a device
  EXPECT_TRUE(Traced(trace, "**++[Other Device]"));
  EXPECT_TRUE(Traced(trace, "PortIndex=3"));
  EXPECT_TRUE(Traced(trace, "\r\n**[HCD]"));
  EXPECT_TRUE(Traced(trace, " = COMPOSITE-SERIAL-0001"));
  EXPECT_NE(console.find("\n bDescriptorType 21 = HID Descriptor"), std::string::npos);
  EXPECT_NE(console.find("\nUnknown descriptor with Length = 05H and Type = 24H\n05 24 01 02 03 "),
            std::string::npos);
  // A descriptor running past the bytes that came back ends the walk.
  EXPECT_NE(console.find("Length = c8H and Type = 30H\nc8 30 01 \n"), std::string::npos);
  EXPECT_NE(console.find(" *** ERROR *** Configuration Descriptor not returned. ErrorCode = 31\n"),
            std::string::npos);
  EXPECT_EQ(simhost::OpenUsbHandleCount(), 0);
}

// A port whose connection information does not come back shows no device:
// it never repeats the device of the port before it.
TEST_F(Bulk, APortWithoutConnectionInformationIsNotEntered) {
  Host(HostIni(2600, 0, kTwoDisks));
  UsbNode failing = simhost::UsbDiskNode(1);
  failing.connectionInfoFails = true;
  simhost::UsbHostController hc;
  hc.rootHub = simhost::UsbHubNode({simhost::UsbDiskNode(0), failing});
  simhost::SetUsbTree({hc});
  simhost::TakeConsoleOutput();
  simhost::TakeDebugOutput();
  EXPECT_EQ(WalkHostControllers(), 1u);
  EXPECT_NE(simhost::TakeConsoleOutput().find(
                " *** ERROR *** Node connection information not returned\n"),
            std::string::npos);
  EXPECT_TRUE(Traced(simhost::TakeDebugOutput(), " Port[2] = (0)"));
  ASSERT_EQ(g_usbDeviceTable.count, 1u);
  EXPECT_EQ(g_usbDeviceTable.entries[0].PortIndex, 1);
  EXPECT_EQ(g_usbDeviceTable.entries[1].HubPath[0], 0);
}

// The table holds 26 devices; the ports after that are walked and not
// entered.
TEST_F(Bulk, TheDeviceTableTakesTwentySixDevices) {
  Host(HostIni(2600, 0, ""));
  std::vector<UsbNode> ports(kUsbDeviceEntries + 2, simhost::UsbDeviceNode(WithInterface(8, 6)));
  simhost::UsbHostController hc;
  hc.rootHub = simhost::UsbHubNode(std::move(ports));
  simhost::SetUsbTree({hc});
  EXPECT_EQ(WalkHostControllers(), 1u);
  ASSERT_EQ(int(g_usbDeviceTable.count), kUsbDeviceEntries);
  for (int i = 0; i < kUsbDeviceEntries; ++i) EXPECT_EQ(g_usbDeviceTable.entries[i].PortIndex, i + 1);
  EXPECT_TRUE(Traced(simhost::TakeDebugOutput(), "PortIndex=28"));
  EXPECT_EQ(simhost::OpenUsbHandleCount(), 0);
}

TEST_F(Bulk, HubsBelowTheRootHub) {
  Host(HostIni(2600, 0, "[disk]\nletter = E\nkind = 3A6\ncapacity_mib = 32\nlun1 = none\n"
                        "[disk]\nletter = G\nkind = 3A6\ncapacity_mib = 32\nlun1 = none\n"));
  // Hubs nested n deep below the root hub, the disk on the last one's port 2.
  auto nested = [](int depth, UsbNode leaf) {
    UsbNode node = std::move(leaf);
    for (int i = 0; i < depth; ++i) node = simhost::UsbHubNode({UsbNode(), node});
    return node;
  };
  struct Row {
    const char* name;
    UsbNode onPort1;
    int entries;         // devices entered
    uint8_t depth;       // of the first entry
    uint8_t port, parentPort;
  };
  const Row rows[] = {
      {"one hub", nested(1, simhost::UsbDiskNode(1)), 2, 1, 2, 1},
      {"four hubs: the stack's depth", nested(4, simhost::UsbDiskNode(1)), 2, 4, 2, 2},
      {"five hubs: deeper than the stack", nested(5, simhost::UsbDiskNode(1)), 1, 0, 2, 1},
      {"a hub name that is too long",
       simhost::UsbHubNode({simhost::UsbDiskNode(1)}, "USB#" + std::string(300, 'x')), 1, 0, 2, 1},
      {"a hub name of 252 characters",
       simhost::UsbHubNode({simhost::UsbDiskNode(1)}, "USB#" + std::string(248, 'y')), 2, 1, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    simhost::UsbHostController hc;
    hc.rootHub = simhost::UsbHubNode({row.onPort1, simhost::UsbDiskNode(0)});
    simhost::SetUsbTree({hc});
    simhost::TakeDebugOutput();
    g_transport = kBulkTransport;
    ASSERT_EQ(ScanDevicesBulk(), 1u);
    ASSERT_EQ(int(g_usbDeviceTable.count), row.entries);
    EXPECT_EQ(g_usbDeviceTable.entries[0].Depth, row.depth);
    EXPECT_EQ(UsableRecords(), row.entries);
    EXPECT_EQ(g_usbDeviceTable.entries[0].PortIndex, row.port);
    EXPECT_EQ(g_usbDeviceTable.entries[0].ParentPort, row.parentPort);
    if (row.entries == 2) {
      // The disk below the hubs answers through its own hub.
      std::vector<uint8_t> sector(512, 0);
      Disk('G').WriteUnitSector(0, 5, std::vector<uint8_t>(512, 0x77).data());
      EXPECT_EQ(g_transport.ReadLogicalSectors(5, 1, sector.data(), 0, 0), 1u);
      EXPECT_EQ(sector[0], 0x77);
    }
    EXPECT_TRUE(Traced(simhost::TakeDebugOutput(), "**++++++[HUB]"));
    EXPECT_EQ(simhost::OpenUsbHandleCount(), 0);
  }
}

TEST_F(Bulk, WindowsTwoThousandAlsoListsHostControllerInterfaces) {
  struct Row {
    int build;
    bool byName, listed;
    uint32_t entries;
  };
  const Row rows[] = {
      {2195, true, true, 2},    // the same controller by name and through its interface
      {2195, false, true, 1},
      {2195, true, false, 1},
      {2600, true, true, 1},    // XP: names only
      {2600, false, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.build << " " << row.byName << row.listed);
    Host(HostIni(row.build, 0, kOneDisk));
    g_isWin2000 = 0;
    simhost::UsbHostController hc;
    hc.rootHub = simhost::UsbHubNode({simhost::UsbDiskNode(0)});
    hc.byName = row.byName;
    hc.listed = row.listed;
    simhost::SetUsbTree({hc});
    EXPECT_EQ(Detect(), row.entries ? 1u : 0u);  // whether a drive was found
    EXPECT_EQ(g_transportMode, kModeBulk);
    EXPECT_EQ(g_usbDeviceTable.count, row.entries);
    EXPECT_EQ(UsableRecords(), int(row.entries));
    EXPECT_EQ(simhost::OpenUsbHandleCount(), 0);
  }
}

TEST_F(Bulk, ScanKeepsNoRecordOfADroppedUnit) {
  // A disk whose flash ID does not come back is dropped; the next disk, if
  // any, takes its record.
  struct Row {
    char failing;
    int usable;
    uint8_t firstPort;
  };
  const Row rows[] = {{'E', 1, 2}, {'G', 2, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failing);
    Host(HostIni(2600, 0, kTwoDisks));
    simctl::Fault f;
    f.opcode = 0xFD;
    f.subcode = 0x10;
    Disk(row.failing).InjectFault(f);
    Detect();
    EXPECT_EQ(UsableRecords(), row.usable);
    EXPECT_EQ(V(g_driveTable[0].hubPort), row.firstPort);
    for (int i = row.usable; i < kDriveCount; ++i) EXPECT_EQ(V(g_driveTable[i].hubPath[0]), 0) << i;
  }

  // Without host controllers the table stays empty and so do the records.
  simhost::SetUsbTree({});
  EXPECT_EQ(ScanDevicesBulk(), 1u);
  EXPECT_EQ(g_usbDeviceTable.count, 0u);
  EXPECT_EQ(UsableRecords(), 0);
}

TEST_F(Bulk, PlainDescriptorRequestsToEveryPort) {
  DetectOn(kTwoDisks);
  EXPECT_EQ(SendGetDescriptor(2), 1u);
  const auto requests = simhost::TakeUsbRequests();
  ASSERT_EQ(requests.size(), 4u);
  const uint32_t ports[] = {1, 2, 1, 2};
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].port, ports[i]);
    EXPECT_EQ(requests[i].wValue, 0x0200);
    EXPECT_EQ(requests[i].wIndex, 0);
    EXPECT_EQ(requests[i].wLength, 255);
    EXPECT_TRUE(requests[i].succeeded);
  }
  EXPECT_EQ(simhost::OpenUsbHandleCount(), 0);
}

TEST_F(Bulk, InternalOperations) {
  DetectOn(kOneDisk);
  DriveRecord& r = g_driveTable[0];
  std::memset(r.flashId, 0, sizeof r.flashId);
  ASSERT_EQ(LoadFlashIDBulk(r, 0), 1u);
  EXPECT_NE(r.flashId[0], 0);
  uint8_t status = 0xEE;
  EXPECT_EQ(TryEraseBlockBulk(30 * r.blockSpan, &status, 0), 1u);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(simhost::TakeUsbWrappers().back().cbLength, 6);
  EXPECT_EQ(TestWritePattern4Bulk(), 0u);
  std::vector<uint8_t> s(512);
  Disk().ReadUnitSector(0, 4, s.data());
  EXPECT_EQ(s[0], 0x55);
  EXPECT_EQ(s[1], 0xAA);
  EXPECT_EQ(TestWriteZerosBulk(), 0u);
  Disk().ReadUnitSector(0, 4, s.data());
  EXPECT_EQ(s[1], 0);
  // The test read: READ(10) of 4 sectors at LBA 0 of record 0's unit.
  simhost::TakeUsbWrappers();
  EXPECT_EQ(TestReadBulk(), 0u);
  const std::vector<simhost::UsbWrapper> w = simhost::TakeUsbWrappers();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].cb[0], 0x28);
  EXPECT_EQ(w[0].lun, V(r.lun));
  EXPECT_EQ(GetBE32(w[0].cb + 2), 0u);
  EXPECT_EQ(w[0].cb[8], 4);
  EXPECT_EQ(w[0].dataLength, 4u * V(r.blockLength));
}

// The bulk scan reads every kind but the 3A6 as a 3B9 and finds no
// configuration block on an older kind.  Format and USBDiskPartition must
// then write nothing at all: their CodeMark path would run on a device that
// holds no CodeMark copy.  A blank disk's record has no letter, so neither
// request finds the drive again; a disk that holds a volume gets its letter
// from the volume serial, and the requests must still refuse it with error
// 8.  Judged by every whole-disk sector, the pages of the configuration
// blocks and the commands the controller received.
TEST_F(Bulk, AnOlderKindWithAVolumeIsNotFormattedInBulkMode) {
  for (const char* older : {"3A5", "3A4", "3AB"}) {
    SCOPED_TRACE(older);
    Host(HostIni(2600, 0, std::string("[disk]\nletter = E\nkind = ") + older +
                              "\ncapacity_mib = 32\nlun1 = none\nsecure_mib = 4\npassword = pw\n"));
    WriteFat16BootSector(Disk('E'), 0, 0x12345678, "OLD        ");
    ASSERT_EQ(Detect(), 1u);
    ASSERT_EQ(g_transportMode, kModeBulk);
    ASSERT_EQ(Mivra_SetCurrentDriveNumber(handle_, 0), 1u);
    uint16_t kind = 0, subKind = 0;
    Mivra_GetDeviceKind(handle_, &kind, &subKind);
    EXPECT_EQ(kind, 0x3B9);
    char letter[4] = {};
    Mivra_GetDriveLetter(handle_, 1, letter);
    EXPECT_STREQ(letter, "E");   // found by the volume serial
    simctl::Controller& d = Disk('E');
    auto bytes = [&] {
      std::vector<uint8_t> all;
      std::vector<uint8_t> s(512);
      for (uint32_t i = 0; i < d.WholeDiskSectors() + simctl::kHiddenArea2Sectors; ++i) {
        d.ReadWholeSector(i, s.data());
        all.insert(all.end(), s.begin(), s.end());
      }
      const simctl::Geometry& g = d.FlashGeometry();
      for (uint32_t block = 0; block < 4; ++block)
        for (uint32_t page = 0; page < g.pagesPerBlock; ++page) {
          const std::vector<uint8_t> p = d.ReadPage(block * g.blockSpan + page);
          all.insert(all.end(), p.begin(), p.end());
        }
      return all;
    };
    const std::vector<uint8_t> before = bytes();
    d.ClearLog();
    FormatParams p = LayoutFormat(24, 8, "new");
    EXPECT_EQ(Mivra_Format(handle_, &p), 1u);
    EXPECT_EQ(Mivra_GetLastError(handle_), uint32_t(kErrDeviceNotOpened));
    EXPECT_EQ(Mivra_USBDiskPartition(handle_, &p), 7u);
    EXPECT_EQ(Mivra_GetLastError(handle_), uint32_t(kErrDeviceNotOpened));
    for (const simctl::LoggedCommand& cmd : d.Log()) {
      const uint8_t op = cmd.cdb[0];
      EXPECT_FALSE(op == 0x2A || op == 0xFA || op == 0xFB || op == 0xFE || op == 0xF5 ||
                   (op == 0xFD && cmd.cdb[1] == 0x0F))
          << std::hex << int(op);
    }
    EXPECT_TRUE(bytes() == before);
  }
}

}  // namespace
}  // namespace mivra
