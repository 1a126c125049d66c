// The ASPI family on simulated Windows 98 / ME hosts: loading, the scan by
// host adapter, target and LUN, the requests as the manager receives them,
// and sectors through the exports down to the controller.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/diag.h"
#include "packed.h"
#include "platform/win32_aspi.h"
#include "sim_fixture.h"
#include "volume_fixtures.h"
#include "transport/aspi.h"
#include "transport/command_blocks.h"

namespace mivra {
namespace {

// A 98 / ME / XP host with the disks given as [disk] sections.
std::string HostIni(int build, const std::string& disks, const std::string& hostKeys = "") {
  // `hostKeys` goes in before `disks` because the first [disk] line ends the [host] section; a key
  // placed after it would belong to the disk. Each extra key brings its own newline, as in "aspi =
  // 0\n".
  return "[host]\nos_build = " + std::to_string(build) + "\nadmin = 1\nrelay = absent\n" +
         hostKeys + disks;
}

// Two units, a disk at E and a CD-ROM at F. The letters differ from those of kCisDisk, so that the
// two texts can be joined into one host with two disks.
const char kCodeMarkDisk[] =
    "[disk]\nletter = E\nkind = 3A6\ncapacity_mib = 64\nlun1 = cdrom\nlun1_letter = F\n";
const char kCisDisk[] =
    "[disk]\nletter = G\nkind = 3A5\nfirmware = QZ13\ncapacity_mib = 32\nlun1 = disk\n"
    "lun1_letter = H\nlun1_mib = 8\n";
// One unit and nothing behind LUN 1, so record 0 is the whole result of a scan. It shares the
// letter E with kCodeMarkDisk, so the two are not meant for the same host.
const char kPlainCisDisk[] = "[disk]\nletter = E\nkind = 3A5\ncapacity_mib = 32\nlun1 = none\n";



// Fixture for the ASPI tests. The loaded manager and g_driveTable outlive a single call, so each
// test sets up its own host and TearDown unloads the manager.
class Aspi : public SimHostTest {
 protected:
  // Configures the host, writes boot sectors into the disk units of the
  // letters given and detects.
  uint32_t DetectOn(const std::string& ini, const std::string& bootLetters) {
    // The host has to exist before the boot sectors are written, because they go straight into the
    // units of its simulated controllers; detection comes last so that it finds them.
    Configure(ini);
    // Each disk unit gets its own volume serial, since detection tells the drive letters apart by
    // it. For "EFGH" with a CD-ROM at F, E gets 0x1000, G 0x1001 and H 0x1002; the CD-ROM takes
    // none.
    uint32_t serial = 0x1000;
    for (char letter : bootLetters) {
      simhost::UnitStatus unit = simhost::Unit(letter);
      if (unit.controller->UnitIsCdrom(unit.lun))
        WriteIsoDescriptor(*unit.controller, unit.lun, "SIMDISC");
      else
        WriteFat16BootSector(*unit.controller, unit.lun, serial++);
    }
    return Detect();
  }
  // A new host keeps what the family prints.
  void Configure(const std::string& ini) {
    Host(ini);
    simhost::SetConsoleCapture(true);
  }
  // Taking the output also empties it, so a test can call this just to discard earlier text and
  // then compare what a single step prints.
  std::string Console() { return simhost::TakeConsoleOutput(); }
  void TearDown() override {
    // The manager is unloaded before the base class takes the fixture down, so that a module
    // reference does not pass from one test to the next.
    UnloadASPI();
    SimHostTest::TearDown();
  }
};

// The first byte at which two records differ, or -1.
int FirstDifference(const DriveRecord& a, const DriveRecord& b) {
  // The records are compared as raw bytes, so a field added to DriveRecord is covered without a
  // change here. The offset returned tells which field differs when an expectation of -1 fails.
  const uint8_t* x = reinterpret_cast<const uint8_t*>(&a);
  const uint8_t* y = reinterpret_cast<const uint8_t*>(&b);
  for (size_t i = 0; i < sizeof(DriveRecord); ++i)
    if (x[i] != y[i]) return int(i);
  return -1;
}

TEST_F(Aspi, NineXDetectionFillsTheRecordsAsXPDoes) {
  // `units` is the number of usable records expected and `drives` the value of g_driveCount. They
  // differ because a disk with two units fills two records but counts as one drive: two such disks
  // give 4 and 2.
  struct Row { int build; std::string disks, bootLetters; int units, drives; };
  const Row rows[] = {
      {0, kCodeMarkDisk, "EF", 2, 1},
      {3000, kCisDisk, "GH", 2, 1},
      {0, std::string(kCodeMarkDisk) + kCisDisk, "EFGH", 4, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.build);
    SCOPED_TRACE(row.disks);
    // The pass-through detection on build 2600 runs first as the reference. Its table is copied at
    // once, because the next detection fills the same g_driveTable.
    ASSERT_EQ(DetectOn(HostIni(2600, row.disks), row.bootLetters), 1u);
    DriveRecord xp[kDriveCount];
    std::memcpy(xp, g_driveTable, sizeof xp);

    // DetectOn starts its serials again at 0x1000, so the same letters get the same serials as in
    // the reference run and the drive names can be compared too.
    ASSERT_EQ(DetectOn(HostIni(row.build, row.disks), row.bootLetters), 1u);
    std::vector<std::string> trace = simhost::TakeDebugOutput();
    EXPECT_TRUE(Traced(trace, "OS version = " + std::to_string(row.build) + " \r\n"));
    EXPECT_TRUE(Traced(trace, "fntype = 0\r\n"));
    EXPECT_TRUE(Traced(trace, "ASPI mode\r\n"));
    EXPECT_EQ(g_driveCount, row.drives);
    for (int i = 0; i < kDriveCount; ++i) {
      SCOPED_TRACE(i);
      DriveRecord& r = g_driveTable[i];
      // Records past the last unit must not be usable, or callers would take a leftover of the
      // earlier detection for a device.
      if (i >= row.units) {
        EXPECT_FALSE(IsUsable(r));
        continue;
      }
      // Disks sit on adapter 0, target = their section, LUN = their unit.
      const int disk = row.disks == kCisDisk ? 0 : i / 2;
      EXPECT_EQ(r.haId, 0);
      // With both disks present, record 3 belongs to target 3 / 2 = 1 and LUN 3 % 2 = 1, the
      // second unit of the second [disk] section.
      EXPECT_EQ(r.targetId, disk);
      EXPECT_EQ(r.aspiLun, i % 2);
      // Everything else equals the pass-through detection's record, the
      // drive letters found by volume serial included.
      DriveRecord expected = xp[i];
      // The fields that depend on the transport are copied from the actual record into the
      // expected one, which takes them out of the comparison. A difference in another byte still
      // shows.
      expected.haId = r.haId;
      expected.targetId = r.targetId;
      expected.aspiLun = r.aspiLun;
      expected.handle = r.handle;
      expected.lunCopy = r.lunCopy;  // the scan of the older kinds keeps lun only
      EXPECT_EQ(FirstDifference(expected, r), -1);
      EXPECT_TRUE(IsUsable(r));
    }
  }
}

TEST_F(Aspi, DriveLettersAreFoundByVolumeSerial) {
  // F is left out of the boot letters, so its CD-ROM has no descriptor to be matched by. Its
  // record is still there, with an empty drive name, and still counts towards its disk.
  ASSERT_EQ(DetectOn(HostIni(0, std::string(kCodeMarkDisk) + kCisDisk), "EGH"), 1u);
  EXPECT_EQ(std::string(g_driveTable[0].driveName), "E:");
  EXPECT_EQ(std::string(g_driveTable[1].driveName), "");  // an empty CD-ROM: no label
  EXPECT_EQ(std::string(g_driveTable[2].driveName), "G:");
  EXPECT_EQ(std::string(g_driveTable[3].driveName), "h:");  // named as the pairing names it
  EXPECT_EQ(g_driveCount, 2);
}

TEST_F(Aspi, SectorsRoundTripThroughTheExports) {
  ASSERT_EQ(DetectOn(HostIni(0, kCisDisk), "GH"), 1u);
  ASSERT_EQ(Mivra_SetCurrentDriveNumber(handle_, 0), 1u);
  simctl::Controller& c = Disk('G');
  for (uint8_t lun : {0, 1}) {
    SCOPED_TRACE(int(lun));
    std::vector<uint8_t> data(3 * 512), back(data.size()), stored(512);
    // Adding the LUN makes the data of the two units differ, so the bytes left by the first round
    // cannot pass for those of the second.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + lun);
    ASSERT_EQ(Mivra_OpenLogicalDrive(handle_, lun), 1u);
    EXPECT_EQ(Mivra_WriteLogicalSectors(handle_, lun, 40, 3, data.data()), 1u);
    EXPECT_EQ(Mivra_ReadLogicalSectors(handle_, lun, 40, 3, back.data()), 1u);
    Mivra_CloseLogicalDrive(handle_, lun);
    EXPECT_EQ(back, data);
    // This reads from the controller itself, past the transport, so that a write and a read with
    // the same addressing mistake cannot agree with each other. Sector 42 is the third of 40 to
    // 42, hence the offset 2 x 512 = 1024.
    c.ReadUnitSector(lun, 42, stored.data());
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), data.begin() + 1024));
  }
  std::vector<uint8_t> data(2 * 512, 0x5C), back(data.size()), stored(512);
  // Byte 700 lies in the second sector (700 - 512 = 188), so the two sectors differ and a swapped
  // or repeated one would be noticed.
  data[700] = 1;
  // The physical write answers 0 when it succeeds, while the logical write above and the reads
  // answer 1. A caller must not test them alike.
  EXPECT_EQ(Mivra_WritePhysicalSectors(handle_, 2000, 2, data.data()), 0u);
  c.ReadWholeSector(2001, stored.data());
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), data.begin() + 512));
  EXPECT_EQ(Mivra_ReadPhysicalSectors(handle_, 2000, 2, back.data()), 1u);
  EXPECT_EQ(back, data);

  // A failed read is a failed read, through the command error flag.
  simctl::Fault fault;
  // FD 0E is the block that ReadPhysicalSectors sends. Naming the subcode as well keeps the fault
  // away from other FD commands.
  fault.opcode = 0xFD;
  fault.subcode = 0x0E;
  c.InjectFault(fault);
  EXPECT_EQ(Mivra_ReadPhysicalSectors(handle_, 2000, 1, back.data()), 0u);
  // The text has to match exactly, which also shows that the successful transfers before it
  // printed nothing.
  EXPECT_EQ(Console(), "Read sector error \n");
}

TEST_F(Aspi, ScanAndLoadingStatus) {
  struct Row {
    const char* name;
    std::string ini;
    // Runs after the host is configured and before detection, so that the changed settings apply
    // to the host under test.
    std::function<void()> before;  // changes to the simulated manager
    uint32_t status;
    std::string console;  // what the loading printed
  };
  const std::string disk = kCodeMarkDisk;
  // The status is 0 when a unit was found, 1 when the manager could not be loaded or made ready, 2
  // when the scan ended with no unit to use, and 4 when the host adapter did not answer. The
  // adapter setting is a bit mask, so 1 silences adapter 0.
  const Row rows[] = {
      {"ready", HostIni(0, disk), [] {}, 0, ""},
      {"no unit", HostIni(0, ""), [] {}, 2, ""},
      {"only a sequential unit", HostIni(3000, kPlainCisDisk),
       [] { simhost::Settings().aspiSequentialTargets = 1; }, 2, ""},
      {"adapter 0 silent", HostIni(0, disk), [] { simhost::Settings().aspiSilentAdapters = 1; }, 4,
       ""},
      {"no manager", HostIni(0, disk, "aspi = 0\n"), [] {}, 1,
       "LoadLibrary:\nWNASPI32.DLL not found. Error : 126\n"},
      {"Windows 95 has one", HostIni(950, disk), [] {}, 0, ""},
      {"old manager", HostIni(0, disk), [] { simhost::Settings().aspiSupportStatus = 0xE1; }, 1,
       "Old ASPI manager. \n"},
      {"real mode", HostIni(0, disk), [] { simhost::Settings().aspiSupportStatus = 0xE2; }, 1,
       "ASPI for Windows does not support real mode. \n"},
      {"no ASPI", HostIni(0, disk), [] { simhost::Settings().aspiSupportStatus = 0xE3; }, 1,
       "Could not find the ASPI manager. \n"},
      {"other status", HostIni(0, disk), [] { simhost::Settings().aspiSupportStatus = 0xE8; }, 1,
       "Error initializing ASPI. ASPI status code : 0xe8\n"},
      {"no event", HostIni(0, disk), [] { simhost::Settings().eventCreateFailures = 1; }, 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Configure(row.ini);
    row.before();
    // Discards what was printed so far, so that the text compared below comes from the detection.
    Console();
    // DetectDevices is called directly because its status tells the reasons apart. Mind the sense:
    // it answers 0 on success, whereas Detect answers 1.
    EXPECT_EQ(DetectDevices(g_driveTable), row.status);
    std::string printed = Console();
    // The expected text is compared as a prefix, so output that follows it is accepted. A row with
    // an empty text therefore asserts nothing about the console.
    EXPECT_EQ(printed.substr(0, row.console.size()), row.console);
    if (row.status == 1) {
      // Nothing was scanned, and the family sends nothing afterwards.
      EXPECT_EQ(simhost::OpenHandleCount(simhost::HandleKind::Module), 0);
      for (const DriveRecord& r : g_driveTable) EXPECT_FALSE(IsUsable(r));
      uint8_t buffer[512];
      // A transport call after a failed load has to fail by itself. The count of calls into an
      // unloaded module, checked next, shows that it did not go through a stale entry point.
      EXPECT_EQ(g_transport.ReadLogicalSectors(0, 1, buffer, 0, 0), 0u);
      EXPECT_EQ(simhost::UnloadedModuleCalls(), 0);
    }
  }
}

TEST_F(Aspi, TheManagerStaysLoadedOnceAcrossDetections) {
  Configure(HostIni(0, kCodeMarkDisk));
  // Each detection loads the manager again, so it must also give back the reference of the one
  // before. Otherwise a single UnloadASPI would not bring the count to zero below.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(DetectDevices(g_driveTable), 0u);
  EXPECT_EQ(simhost::OpenHandleCount(simhost::HandleKind::Module), 1);
  UnloadASPI();  // one reference was left
  EXPECT_EQ(simhost::OpenHandleCount(simhost::HandleKind::Module), 0);
}

// A later detection whose loading fails finds no drive: the records and
// lists of the earlier one are gone.
TEST_F(Aspi, AFailedReloadEmptiesTheTableAndTheLists) {
  ASSERT_EQ(DetectOn(HostIni(0, kCodeMarkDisk), "E"), 1u);
  ASSERT_NE(V(g_driveCount), 0u);
  // The manager is made to fail after a good detection, so the table and the unit lists hold
  // entries that the second detection has to clear.
  simhost::Settings().aspiSupportStatus = 0xE3;
  EXPECT_EQ(Detect(), 0u);
  EXPECT_EQ(V(g_driveCount), 0u);
  EXPECT_EQ(V(g_diskUnitCount), 0u);
  EXPECT_EQ(V(g_cdromUnitCount), 0u);
  for (const DriveRecord& r : g_driveTable) EXPECT_FALSE(IsUsable(r));
  uint8_t buffer[512];
  EXPECT_EQ(Mivra_ReadLogicalSectors(handle_, 0, 0, 1, buffer), 0u);
}

TEST_F(Aspi, AFailedAdapterLeavesItsTextInTheNextRecord) {
  Configure(HostIni(0, kCodeMarkDisk));
  simhost::Settings().aspiAdapters = 3;
  // The setting is a bit mask: 2 is bit 1, which silences adapter 1 and leaves adapters 0 and 2
  // answering.
  simhost::Settings().aspiSilentAdapters = 2;  // adapter 1
  EXPECT_EQ(DetectDevices(g_driveTable), 0u);
  // The disk's two units on adapter 0 took records 0 and 1, so the message lands in record 2, the
  // next free one. That record holds text but no device, so callers must go by IsUsable and not by
  // a filled deviceString.
  EXPECT_EQ(std::string(g_driveTable[2].deviceString), "Host adapter number 1: inquiry failed.");
  EXPECT_FALSE(IsUsable(g_driveTable[2]));
  // Every adapter's targets 0..7 and LUNs 0 and 1 are asked, no more.
  int asked[3] = {};
  Configure(HostIni(0, kCodeMarkDisk));
  simhost::Settings().aspiAdapters = 3;
  // Empties the request log first, so that the count covers this scan alone.
  simhost::TakeAspiRequests();
  DetectDevices(g_driveTable);
  for (const simhost::AspiRequest& q : simhost::TakeAspiRequests())
    if (q.command == win::aspi::SC_GET_DEV_TYPE) ++asked[0];
  // Three adapters with 8 targets and 2 LUNs each make 48 device type requests.
  EXPECT_EQ(asked[0], 3 * 8 * 2);
}

TEST_F(Aspi, DroppedUnitsLeaveNoUsableRecord) {
  // The flash information cannot be read: the unit is identified, then dropped.
  Configure(HostIni(0, kPlainCisDisk));
  simctl::Fault fault;
  // F2 is the command behind GetFlashInfo. Its failure comes after the unit was recognised, so the
  // scan has to take back a record it had begun to fill, and it ends as if no unit were there.
  fault.opcode = 0xF2;
  Disk().InjectFault(fault);
  EXPECT_EQ(DetectDevices(g_driveTable), 2u);
  for (const DriveRecord& r : g_driveTable) EXPECT_FALSE(IsUsable(r));
}

TEST_F(Aspi, RequestsCarryTheFamilysFlagsSenseLengthsAndBlocks) {
  ASSERT_EQ(DetectOn(HostIni(0, kPlainCisDisk), "E"), 1u);
  simctl::Controller& c = Disk();
  // Sized for Read29, which brings 4096 bytes; the rows share this buffer.
  uint8_t buffer[4096] = {};
  // A READ(10) block with its numbers in big-endian order: sector 9 in bytes 2 to 5 and a count of
  // 1 in bytes 7 and 8. WriteSCSICMD sends the same block, as the direction comes from the method
  // called and not from the opcode.
  uint8_t hostBlock[16] = {0x28, 0, 0, 0, 0, 9, 0, 0, 1, 0};
  struct Row {
    const char* name;
    std::function<void()> call;
    // The flags are the ASPI event notification bit 0x40 plus a direction, 0x08 for data in or
    // 0x10 for data out: 0x48 and 0x50. Commands without data mostly carry a direction as well, so
    // it cannot be worked out from dataLength.
    uint8_t flags, sense;
    // Comparing whole vectors checks the block's length too, so a 6-byte command sent as 10 bytes
    // fails even when the extra bytes are zero.
    std::vector<uint8_t> cdb;  // as the controller received it (its length too)
    uint32_t dataLength;
  };
  // Addresses go out high byte first: 0x10203 becomes 0, 1, 2, 3 in bytes 2 to 5, and page 0x400
  // becomes 0, 0, 4, 0. The rows run in order on one device and its state carries over, so
  // EjectMedium stands near the end with LoadMedium after it. What the calls return is not checked
  // here.
  const Row rows[] = {
      {"TestUnitReady", [] { g_transport.TestUnitReady(0); }, 0x40, 14, {0, 0, 0, 0, 0, 0}, 0},
      {"GetWriteProtect", [] { g_transport.GetWriteProtect(0); }, 0x48, 14,
       {0x1A, 0, 0, 0, 0, 0}, 36},
      {"GetFlashInfo", [&] { g_transport.GetFlashInfo(buffer, 0); }, 0x48, 14,
       {0xF2, 0, 0, 0, 0x0C, 0}, 12},
      {"GetFlashInfoEx", [&] { g_transport.GetFlashInfoEx(buffer, 0); }, 0x48, 14,
       {0xF2, 0, 0, 0, 0x21, 0}, 33},
      {"ReadFlashID", [&] { g_transport.ReadFlashID(buffer, 0); }, 0x48, 14,
       {0xFD, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}, 5},
      {"FinishBlockScan", [] { g_transport.FinishBlockScan(0); }, 0x48, 14,
       {0xF7, 0, 0, 0, 0, 0}, 0},
      {"Read29", [&] { g_transport.Read29(buffer, 0); }, 0x48, 14,
       {0x29, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4096},
      {"SetDeviceNotReady", [] { g_transport.SetDeviceNotReady(0); }, 0x48, 14,
       {0xF4, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"LeaveRamLoad", [] { g_transport.LeaveRamLoad(3, 0); }, 0x48, 14,
       {0xFD, 0x11, 3, 0, 0, 0}, 0},
      {"WriteGPIOData", [] { g_transport.WriteGPIOData(9, 0); }, 0x50, 14,
       {0xFD, 0x17, 0, 9, 0, 0, 0, 0, 0, 0}, 0},
      {"EraseBlock", [] { g_transport.EraseBlock(0x400, 0); }, 0x48, 0,
       {0xFE, 0, 0, 0, 4, 0, 0, 0, 0, 0}, 1},
      {"MarkBadBlock", [] { g_transport.MarkBadBlock(0x400, 1, 0); }, 0x48, 24,
       {0xFB, 0, 0, 0, 4, 0, 0, 0, 1, 0}, 0},
      {"WritePages", [&] { g_transport.WritePages(0x400, 1, buffer, 0); }, 0x50, 24,
       {0xFA, 0, 0, 0, 4, 0, 0, 0, 1, 0}, V(g_driveTable[0].pageSize)},
      {"SendFD03", [] { SendFD03ASPI(0); }, 0x48, 14, {0xFD, 0x03, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"RequestSense", [&] { g_transport.RequestSense(buffer, 0); }, 0x48, 0,
       {0x03, 0, 0, 0, 0, 0}, 18},
      {"WriteControllerMemory", [] { g_transport.WriteControllerMemory(0x10, 1, 0, 0, 0, nullptr, 0); },
       0x50, 14, {0xFD, 0, 0, 0, 0x10, 1, 0, 0, 0, 0}, 0},
      {"ReadControllerMemory", [&] { g_transport.ReadControllerMemory(0x10, 0, 4, buffer, 0); },
       0x48, 14, {0xFD, 0, 0, 0, 0x10, 0, 0, 0, 4, 0}, 512},
      {"Inquiry", [&] { g_transport.Inquiry(buffer, 0); }, 0x48, 14, {0x12, 0, 0, 0, 0x50, 0}, 80},
      {"ReadCapacity", [&] { g_transport.ReadCapacity(buffer, 0); }, 0x48, 14,
       {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8},
      {"ReadSectors", [&] { g_transport.ReadSectors(9, 2, buffer, 0, 0); }, 0x48, 14,
       {0x28, 0, 0, 0, 0, 9, 0, 0, 2, 0}, 1024},
      {"WriteSectors (whole-disk form on this unit)",
       [&] { g_transport.WriteSectors(9, 2, buffer, 0); }, 0x50, 14,
       {0xFD, 0x0F, 0, 0, 0, 9, 0, 0, 2, 0}, 1024},
      {"GetHiddenArea2Info", [&] { g_transport.GetHiddenArea2Info(buffer, 0); }, 0x48, 14,
       {0xFD, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0}, 8},
      {"ReadPhysicalSectors", [&] { g_transport.ReadPhysicalSectors(0x10203, 1, buffer, 0, 0); },
       0x48, 14, {0xFD, 0x0E, 0, 1, 2, 3, 0, 0, 1, 0}, 512},
      {"WritePhysicalSectors", [&] { g_transport.WritePhysicalSectors(9, 1, buffer, 0); }, 0x50, 14,
       {0xFD, 0x0F, 0, 0, 0, 9, 0, 0, 1, 0}, 512},
      {"ReadSCSICMD", [&] { g_transport.ReadSCSICMD(hostBlock, 10, 512, buffer, 0); }, 0x48, 14,
       {0x28, 0, 0, 0, 0, 9, 0, 0, 1, 0}, 512},
      {"WriteSCSICMD", [&] { g_transport.WriteSCSICMD(hostBlock, 10, 512, buffer, 0); }, 0x50, 14,
       {0x28, 0, 0, 0, 0, 9, 0, 0, 1, 0}, 512},
      {"SelectMedium", [] { g_transport.SelectMedium(1, 2, 0); }, 0x48, 14,
       {0xFC, 0, 0, 0, 0, 0, 0, 2, 1, 0}, 0},
      {"ReadPages", [&] { g_transport.ReadPages(0x400, 1, buffer, 0, 0); }, 0x48, 14,
       {0xF8, 0, 0, 0, 4, 0, 0, 0, 1, 0}, V(g_driveTable[0].pageSize)},
      {"ReadRedundantArea", [&] { g_transport.ReadRedundantArea(0x400, buffer, 0, 0); }, 0x48, 14,
       {0xF9, 0, 0, 0, 4, 0, 0, 0, 0, 0}, 16},
      {"WritePagesGuarded", [&] { g_transport.WritePagesGuarded(0x400, 1, buffer, 0); }, 0x50, 24,
       {0xFA, kPageWriteGuard1, 0, 0, 4, 0, 0, 0, 1, kPageWriteGuard2},
       V(g_driveTable[0].pageSize)},
      {"GetLunNumber", [] { g_transport.GetLunNumber(0); }, 0x48, 14, {0xF3, 0, 0, 0, 0, 0}, 1},
      {"FinishFormat", [] { g_transport.FinishFormat(0); }, 0x48, 14, {0xF5, 0, 0, 0, 0, 0}, 0},
      {"GetCurrentMedium", [] { g_transport.GetCurrentMedium(0); }, 0x48, 14,
       {0xF6, 0, 0, 0, 0, 0}, 1},
      {"TempSetWriteProtect", [] { g_transport.TempSetWriteProtect(0, 0); }, 0x48, 14,
       {0xF1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"ReadLogicalSectors", [&] { g_transport.ReadLogicalSectors(9, 1, buffer, 0, 0); }, 0x48, 14,
       {0x28, 0, 0, 0, 0, 9, 0, 0, 1, 0}, 512},
      {"WriteLogicalSectors", [&] { g_transport.WriteLogicalSectors(9, 1, buffer, 0); }, 0x50, 14,
       {0x2A, 0, 0, 0, 0, 9, 0, 0, 1, 0}, 512},
      {"ResetDisk", [] { g_transport.ResetDisk(0); }, 0x48, 14,
       {0xFD, 0x07, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"WriteControllerMemory, 8 bytes",
       [&] { g_transport.WriteControllerMemory(0x4113, 0, 1, 0, 8, buffer, 0); }, 0x50, 14,
       {0xFD, 0, 1, 0x41, 0x13, 0, 0, 0, 8, 0}, 8},
      {"ModeSensePage2", [&] { g_transport.ModeSensePage2(buffer, 0); }, 0x48, 14,
       {0x1A, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}, 8},
      {"TurnOnISP", [&] { g_transport.TurnOnISP(buffer, 0); }, 0x48, 14, {0xFD, 0x16, 0, 0, 0, 0}, 1},
      {"EnterRamLoad", [] { g_transport.EnterRamLoad(2, 0); }, 0x48, 14, {0xFD, 0x13, 2, 0, 0, 0}, 0},
      {"ReadGPIOData", [&] { g_transport.ReadGPIOData(buffer, 0); }, 0x48, 14,
       {0xFD, 0x17, 0, 0, 0, 0, 0, 0, 1, 0}, 1},
      {"OPLEDMode", [] { g_transport.OPLEDMode(0x1A, 4, 0); }, 0x50, 14,
       {0xFD, 0x1A, 0, 0, 0, 0, 0, 0, 4, 0}, 0},
      {"SendFD20", [] { g_transport.SendFD20(0); }, 0x50, 14, {0xFD, 0x20, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"EjectMedium", [] { g_transport.EjectMedium(0); }, 0x50, 14, {0x1B, 2, 2, 2, 2, 2, 2, 2, 2, 2}, 0},
      {"LoadMedium", [] { g_transport.LoadMedium(0); }, 0x50, 14, {0x1B, 3, 3, 3, 3, 3, 3, 3, 3, 3}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both logs are emptied before each call, the controller's and the manager's, so that what
    // they hold afterwards belongs to this row.
    c.ClearLog();
    simhost::TakeAspiRequests();
    row.call();
    std::vector<simhost::AspiRequest> requests = simhost::TakeAspiRequests();
    // Exactly one request: the family adds neither a retry nor a separate REQUEST SENSE of its
    // own. The assertion also guards the index used below.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command, win::aspi::SC_EXEC_SCSI_CMD);
    EXPECT_EQ(requests[0].flags, row.flags);
    EXPECT_EQ(requests[0].senseLength, row.sense);
    ASSERT_EQ(c.Log().size(), 1u);
    EXPECT_EQ(c.Log()[0].cdb, row.cdb);
    EXPECT_EQ(c.Log()[0].dataLength, row.dataLength);
  }
}

TEST_F(Aspi, WriteSectorsFormFollowsKindAndSubKind) {
  ASSERT_EQ(DetectOn(HostIni(0, kPlainCisDisk), "E"), 1u);
  struct Row { uint16_t kind, subKind; uint8_t opcode, sub; };
  // The rows stand on both sides of each switch: 3A5 changes to the whole-disk form between
  // subKind 0 and 1, and 3A4 between 4 and 5. 3AB keeps WRITE(10) even with subKind 9, and 3A6
  // uses the whole-disk form already at 0.
  const Row rows[] = {
      {kKind3A5, 0, 0x2A, 0x00}, {kKind3A5, 1, 0xFD, 0x0F}, {kKind3A4, 4, 0x2A, 0x00},
      {kKind3A4, 5, 0xFD, 0x0F}, {kKind3AC, 1, 0xFD, 0x0F}, {kKind3AB, 9, 0x2A, 0x00},
      {kKind3A6, 0, 0xFD, 0x0F},
  };
  // Just the record is altered; the simulated device stays a 3A5. The form must therefore follow
  // from the record's fields and not from asking the device.
  DriveRecord& r = g_driveTable[0];
  r.blockLength = 2048;  // a WRITE(10) sector is the unit's; FD 0F's is 512
  std::vector<uint8_t> data(2 * 2048, 0x33);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.kind << " " << row.subKind);
    r.kind = row.kind;
    r.subKind = row.subKind;
    Disk().ClearLog();
    g_transport.WriteSectors(10, 2, data.data(), 0);
    ASSERT_EQ(Disk().Log().size(), 1u);
    const simctl::LoggedCommand& sent = Disk().Log()[0];
    EXPECT_EQ(sent.cdb[0], row.opcode);
    EXPECT_EQ(sent.cdb[1], row.sub);
    // Two sectors are 2 x 2048 = 4096 bytes as WRITE(10) and 2 x 512 = 1024 bytes as FD 0F,
    // whatever the record's blockLength says.
    EXPECT_EQ(sent.dataLength, row.opcode == 0x2A ? 4096u : 1024u);
  }
}

TEST_F(Aspi, ResultConventions) {
  ASSERT_EQ(DetectOn(HostIni(0, kPlainCisDisk), "E"), 1u);
  simctl::Controller& c = Disk();
  // A `sub` of -1 is for opcodes that have no subcode to match. An injected fault is spent by the
  // command it hits, so each expected failure needs its own call.
  auto inject = [&](uint8_t opcode, int sub, simctl::Fault::Kind kind) {
    simctl::Fault f;
    f.opcode = opcode;
    f.subcode = sub;
    f.kind = kind;
    c.InjectFault(f);
  };
  uint8_t data[1024] = {};
  // Writes: 0 good, 2 failed, 5 write-protected (sense byte 2 = 7).
  EXPECT_EQ(g_transport.WritePhysicalSectors(100, 1, data, 0), 0u);
  inject(0xFD, 0x0F, simctl::Fault::CheckCondition);
  // A refusal by the device and a request that never went through give the same 2; just the
  // write-protect sense is told apart, as 5.
  EXPECT_EQ(g_transport.WritePhysicalSectors(100, 1, data, 0), 2u);
  inject(0xFD, 0x0F, simctl::Fault::RequestFailed);
  EXPECT_EQ(g_transport.WritePhysicalSectors(100, 1, data, 0), 2u);
  c.SetWriteProtected(true);
  EXPECT_EQ(g_transport.WritePhysicalSectors(100, 1, data, 0), 5u);
  // The answer is the write-protect bit of the MODE SENSE reply, 0x80, and not 1, so callers
  // should test for nonzero.
  EXPECT_EQ(g_transport.GetWriteProtect(0), 0x80u);
  c.SetWriteProtected(false);
  EXPECT_EQ(g_transport.GetWriteProtect(0), 0u);

  // One-byte replies: 0xFF when the request did not go through.
  EXPECT_EQ(g_transport.GetLunNumber(0), 0u);
  inject(0xF3, -1, simctl::Fault::RequestFailed);
  // 0 is a valid LUN number, so a failure needs a value of its own.
  EXPECT_EQ(g_transport.GetLunNumber(0), 0xFFu);
  EXPECT_EQ(g_transport.EraseBlock(0x800, 0), 0u);
  inject(0xFE, -1, simctl::Fault::RequestFailed);
  EXPECT_EQ(g_transport.EraseBlock(0x800, 0), 0xFFu);  // not "erased"

  // Page reads set the command error flag; the reads print their text.
  DriveRecord& r = g_driveTable[0];
  // Cleared first, so that the bit found afterwards was set by this read.
  r.errorFlags = 0;
  inject(0xF8, -1, simctl::Fault::CheckCondition);
  g_transport.ReadPages(0, 1, data, 0, 0);
  EXPECT_NE(V(r.errorFlags) & kErrorFlagCommand, 0u);
  inject(0xF9, -1, simctl::Fault::CheckCondition);
  // Drops whatever the page read printed, as the next comparison is exact.
  Console();
  g_transport.ReadRedundantArea(0, data, 0, 0);
  EXPECT_EQ(Console(), "Read redundant sector error \n");
  inject(0x28, -1, simctl::Fault::CheckCondition);
  g_transport.ReadSectors(0, 1, data, 0, 0);
  EXPECT_EQ(Console(), "Read sector error \n");
  // A dump flag prints what a read brought.
  g_transport.ReadRedundantArea(0, data, 1, 0);
  EXPECT_FALSE(Console().empty());

  // Host command blocks: at most 16 bytes.
  uint8_t inquiry[16] = {0x12, 0, 0, 0, 36, 0};
  uint8_t reply[36] = {};
  EXPECT_EQ(g_transport.ReadSCSICMD(inquiry, 6, 36, reply, 0), 1u);
  EXPECT_EQ(reply[0], 0);  // direct access
  EXPECT_NE(reply[8], 0);
  c.ClearLog();
  // A length of 17 is refused before anything is sent, as the empty log shows; going on would read
  // past the 16-byte array.
  EXPECT_EQ(g_transport.ReadSCSICMD(inquiry, 17, 36, reply, 0), 0u);
  EXPECT_TRUE(c.Log().empty());
}

TEST_F(Aspi, TestUnitReadyAnswers) {
  ASSERT_EQ(DetectOn(HostIni(0, kPlainCisDisk), "E"), 1u);
  EXPECT_EQ(g_transport.TestUnitReady(0), 0u);
  simhost::Settings().aspiUnitAttentions = 1;  // a bus reset
  // The pending unit attention is reported once, as 1, and is used up by that; the next call finds
  // the unit ready. A caller should therefore ask again before it gives up on a unit.
  EXPECT_EQ(g_transport.TestUnitReady(0), 1u);
  EXPECT_EQ(g_transport.TestUnitReady(0), 0u);
  EXPECT_EQ(g_transport.EjectMedium(0), 1u);
  EXPECT_EQ(g_transport.TestUnitReady(0), 99u);  // not ready, medium not present
  EXPECT_EQ(g_transport.LoadMedium(0), 1u);
  EXPECT_EQ(g_transport.TestUnitReady(0), 0u);

  // The scan polls through a reset's answer.
  Configure(HostIni(0, kPlainCisDisk));
  simhost::Settings().aspiUnitAttentions = 1;
  EXPECT_EQ(DetectDevices(g_driveTable), 0u);
  EXPECT_TRUE(IsUsable(g_driveTable[0]));
  // The counter at zero shows that the scan really met the attention and went on, and did not just
  // find the unit ready.
  EXPECT_EQ(simhost::Settings().aspiUnitAttentions, 0);
}

TEST_F(Aspi, ARequestThatNeverCompletesIsAbortedAfterABoundedWait) {
  ASSERT_EQ(DetectOn(HostIni(0, kPlainCisDisk), "E"), 1u);
  simhost::Settings().aspiHung = true;
  const uint64_t start = simhost::Now();
  uint8_t data[512];
  EXPECT_EQ(g_transport.ReadLogicalSectors(0, 1, data, 0, 0), 0u);
  // The time is that of the simulated clock. The lower bound shows that the request was given its
  // full wait before being abandoned.
  EXPECT_GE(simhost::Now() - start, kAspiCompletionWaitMs);
  std::vector<simhost::AspiRequest> requests = simhost::TakeAspiRequests();
  ASSERT_FALSE(requests.empty());
  // Until a request completes, its block and data buffer are still in the manager's use. The abort
  // has to be sent before the call returns, because `data` belongs to the caller.
  EXPECT_EQ(requests.back().command, win::aspi::SC_ABORT_SRB);
  simhost::Settings().aspiHung = false;
  // The same read works once the manager answers again, so an aborted request leaves the transport
  // usable.
  EXPECT_EQ(g_transport.ReadLogicalSectors(0, 1, data, 0, 0), 1u);
}

TEST_F(Aspi, AFormatRescanLiftsTheTemporaryWriteProtection) {
  for (uint16_t request : {uint16_t(0x0F00), uint16_t(0)}) {
    SCOPED_TRACE(request);
    // Each round starts on a fresh host, so the protection set in the first cannot decide the
    // second.
    ASSERT_EQ(DetectOn(HostIni(0, kPlainCisDisk), "E"), 1u);
    g_transport.TempSetWriteProtect(1, 0);
    ASSERT_TRUE(Disk().WriteProtected());
    // The request is left in the record of the earlier detection. The rescan has to act on it
    // although it fills that same table anew: with 0x0F00 the protection is gone afterwards, with
    // 0 it stays.
    g_driveTable[0].formatRequest = request;
    EXPECT_EQ(DetectDevices(g_driveTable), 0u);
    EXPECT_EQ(Disk().WriteProtected(), request == 0);
  }
}

TEST_F(Aspi, InternalOperations) {
  ASSERT_EQ(DetectOn(HostIni(0, kPlainCisDisk), "E"), 1u);
  Disk().ClearLog();
  const u32 sent = SendFD03ASPI(0);
  ASSERT_EQ(Disk().Log().size(), 1u);
  // The result has to follow the status the controller logged, whichever it is; the test does not
  // rely on the device accepting the command.
  EXPECT_EQ(sent, Disk().Log()[0].status == 0 ? 1u : 0u);
  EXPECT_EQ(std::string(GetTimeoutASPI(0)), "30");  // the manager's own time-out
  EXPECT_EQ(std::string(SetTimeoutASPI(0, 45)), "45");
  EXPECT_EQ(std::string(GetTimeoutASPI(0)), "45");
  // The disk sits at target 0, so pointing the record at target 7 makes the requests go to an
  // address where nothing answers. The time-out calls then return a message in place of the
  // number.
  g_driveTable[0].targetId = 7;  // no unit there
  EXPECT_EQ(std::string(GetTimeoutASPI(0)), "Get Device error.");
  EXPECT_EQ(std::string(SetTimeoutASPI(0, 5)), "Set Device error.");
  EXPECT_EQ(SendFD03ASPI(0), 0u);  // nothing answers there

  struct Row { u32 first, last; const char* text; u32 result; };
  // Positions count from 1 and both ends are included, so 2 to 4 of "ABCDEF" is "BCD". The result
  // is `last` cut to the length of the source: 5 to 10 copies "EF" and gives 6. A range that is
  // empty or starts past the end copies nothing, yet gives its result by the same rule.
  const Row rows[] = {
      {2, 4, "BCD", 4}, {1, 1, "A", 1}, {5, 4, "", 4}, {5, 10, "EF", 6}, {7, 9, "", 6},
  };
  for (const Row& row : rows) {
    char target[16];
    // The target is filled with 'x' so that the terminating zero has to come from CopySubstring;
    // without it the string compared below would run on into the filling.
    std::memset(target, 'x', sizeof target);
    EXPECT_EQ(CopySubstring("ABCDEF", target, row.first, row.last), row.result);
    EXPECT_EQ(std::string(target), row.text);
  }
}

}  // namespace
}  // namespace mivra
