// Detection and transport selection on simulated hosts.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "packed.h"
#include "sim_fixture.h"
#include "temp_folder.h"
#include "transport/aspi.h"

namespace mivra {
namespace {

using Detection = SimHostTest;

std::string HostIni(int build, int admin, int guest, const char* relay, bool advapi = true) {
  return "[host]\nos_build = " + std::to_string(build) + "\nadmin = " + std::to_string(admin) +
         "\nguest = " + std::to_string(guest) + "\nrelay = " + relay +
         (advapi ? "" : "\nadvapi32 = 0") +
         "\n[disk]\nletter = E\nkind = 3A6\ncapacity_mib = 64\nlun1 = cdrom\nlun1_letter = F\n";
}

TEST_F(Detection, ModeFollowsVersionRightsAndRelay) {
  struct Row {
    int build, admin, guest;
    const char* relay;
    bool advapi;
    uint32_t mode;
    const char* line;
    uint32_t stopped;  // g_relayServiceStopped afterwards
  };
  const Row rows[] = {
      {2600, 1, 0, "absent", true, 1, "SPTI mode\r\n", 1},
      {2600, 0, 0, "running", true, 2, "QZSCSI mode\r\n", 0},
      {2600, 0, 0, "stopped", true, 3, "BULKTrans mode\r\n", 1},
      {2600, 0, 0, "absent", true, 3, "BULKTrans mode\r\n", 1},
      {2195, 0, 0, "running", true, 2, "QZSCSI mode\r\n", 0},
      {6000, 0, 0, "stopped", true, 1, "SPTI mode\r\n", 0},   // Vista: no relay query
      {7601, 0, 0, "stopped", true, 1, "SPTI mode\r\n", 0},   // later NT behaves like Vista
      {2600, 0, 1, "stopped", true, 2, "QZSCSI mode\r\n", 0},  // a guest is not queried
      {2600, 1, 0, "running", false, 2, "QZSCSI mode\r\n", 0},  // no advapi32: no rights
      {0, 0, 0, "absent", true, 0, "ASPI mode\r\n", 0},
      {3000, 0, 0, "absent", true, 0, "ASPI mode\r\n", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.build << " admin " << row.admin << " guest "
                                    << row.guest << " relay " << row.relay);
    Host(HostIni(row.build, row.admin, row.guest, row.relay, row.advapi));
    Detect();
    std::vector<std::string> trace = simhost::TakeDebugOutput();
    EXPECT_TRUE(Traced(trace, "fntype = " + std::to_string(row.mode) + "\r\n"));
    EXPECT_TRUE(Traced(trace, row.line));
    EXPECT_TRUE(Traced(trace, "OS version = " + std::to_string(row.build) + " \r\n") ||
                row.build == 7601);
    EXPECT_EQ(g_relayServiceStopped, row.stopped);
    EXPECT_EQ(Traced(trace, "Guest mode\r\n"), row.guest == 1);
  }
}

TEST_F(Detection, WindowsMeIsFoldedIntoTheNineXFamily) {
  Host(HostIni(3000, 0, 0, "absent"));
  EXPECT_EQ(DetectDevices(g_driveTable), 0u);
  EXPECT_EQ(g_osCode, 0u);
  EXPECT_EQ(g_isWinME, 1u);
  EXPECT_EQ(g_transportMode, kModeASPI);
  Host("[host]\nos_build = 3000\naspi = 0\n[disk]\nletter = E\nkind = 3A6\n");
  EXPECT_EQ(DetectDevices(g_driveTable), 1u);  // ASPI cannot be loaded
}

TEST_F(Detection, OsCodes) {
  struct Row { int build; uint32_t code; bool windows95Line; };
  const Row rows[] = {
      {950, 0, true},       // Windows 95 OSR2
      {0, 0, false},        // Windows 98
      {3000, 3000, false},  // Windows ME: folded into 0 by the callers only
      {1381, 1381, true},   // NT 4.0 prints the line all the same
      {2195, 2195, false},  {2600, 2600, false}, {3790, 3790, false},
      {6000, 6000, false},  {6001, 6001, false},
      {7601, kOsCodeVista, false}, {10240, kOsCodeVista, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.build);
    Host(HostIni(row.build, 1, 0, "absent"));
    simhost::SetConsoleCapture(true);
    simhost::TakeConsoleOutput();
    EXPECT_EQ(GetOSCode(), row.code);
    EXPECT_EQ(simhost::TakeConsoleOutput() == "Microsoft Windows 95 ", row.windows95Line);
    simhost::SetConsoleCapture(false);
  }
}

TEST_F(Detection, WindowsTwoThousandIsRemembered) {
  Host(HostIni(2195, 1, 0, "absent"));
  EXPECT_EQ(GetOSCode(), 2195u);
  EXPECT_EQ(g_isWin2000, 1u);
}

TEST_F(Detection, AdministratorAndGuestAnswers) {
  Host(HostIni(2600, 1, 0, "absent"));
  EXPECT_EQ(Mivra_IsUserAdmin(), 1u);
  EXPECT_EQ(IsUserGuest(), 0u);
  Host(HostIni(2600, 0, 1, "absent"));
  EXPECT_EQ(Mivra_IsUserAdmin(), 0u);
  EXPECT_EQ(IsUserGuest(), 1u);
  Host(HostIni(0, 0, 0, "absent"));  // the 9x family answers 1 to both
  EXPECT_EQ(Mivra_IsUserAdmin(), 1u);
  EXPECT_EQ(IsUserGuest(), 1u);
  Host(HostIni(2600, 1, 0, "absent", false));
  simhost::TakeDebugOutput();
  EXPECT_EQ(Mivra_IsUserAdmin(), 0u);
  EXPECT_TRUE(Traced(simhost::TakeDebugOutput(), "LoadLibrary: advapi32.DLL not found"));
}

TEST_F(Detection, PipeModeScansThroughThePassThroughScan) {
  Host(HostIni(2600, 0, 0, "running"));
  Detect();
  EXPECT_EQ(g_transportMode, kModePipe);
  EXPECT_NE(g_transport.ScanDevices, kUnselectedTransport.ScanDevices);
  EXPECT_NE(reinterpret_cast<void*>(g_transport.ScanDevices),
            reinterpret_cast<void*>(g_transport.Inquiry));
}

TEST_F(Detection, DiskWithCdromUnitGivesTwoRecordsOneDrive) {
  Host(simhost::DefaultDescription());
  EXPECT_EQ(Detect(), 1u);
  ASSERT_TRUE(IsUsable(g_driveTable[0]));
  ASSERT_TRUE(IsUsable(g_driveTable[1]));
  EXPECT_FALSE(IsUsable(g_driveTable[2]));
  EXPECT_EQ(g_driveTable[0].lun, 0);
  EXPECT_EQ(g_driveTable[1].lun, 1);
  EXPECT_EQ(g_driveTable[1].peripheralType, 5);
  EXPECT_EQ(g_driveCount, 1);
  EXPECT_EQ(g_driveList[0], 0);
  EXPECT_EQ(g_cdromUnitCount, 1);
  EXPECT_EQ(g_cdromUnitList[0], 1);
  EXPECT_EQ(std::string(g_driveTable[0].driveName, 2), "E:");
  EXPECT_EQ(std::string(g_driveTable[1].driveName, 2), "f:");
  EXPECT_EQ(simhost::OpenHandleCount(), 0) << "the scan leaves no volume open";
}

TEST_F(Detection, NoDrivesWithoutFlashDisks) {
  Host("[host]\nos_build = 2600\nadmin = 1\n");
  EXPECT_EQ(Detect(), 0u);
  EXPECT_EQ(Mivra_GetNumberOfDrive(handle_), 0);
  EXPECT_EQ(Mivra_SetCurrentDriveNumber(handle_, 0), 0u);
  for (const DriveRecord& r : g_driveTable) EXPECT_FALSE(IsUsable(r));
}

TEST_F(Detection, UnknownControllerIsSkippedAndTheNextTakesItsRecord) {
  Host("[host]\nos_build = 2600\nadmin = 1\n"
       "[disk]\nletter = D\nkind = 3A5\nfirmware = XY13\nlun1 = none\n"
       "[disk]\nletter = G\nkind = 3A5\nlun1 = none\n");
  EXPECT_EQ(Detect(), 1u);
  EXPECT_EQ(g_driveCount, 1);
  EXPECT_EQ(std::string(g_driveTable[0].driveName, 2), "G:");
  EXPECT_FALSE(IsUsable(g_driveTable[1]));
}

TEST_F(Detection, SlotsBeforeAnyDetectionFailCleanly) {
  g_transport = kUnselectedTransport;
  g_driveTable[0].mediaMarker = kMarkerRemovable;
  uint8_t buffer[512] = {};
  EXPECT_EQ(Mivra_ResetDisk(handle_), 0u);
  EXPECT_EQ(Mivra_GetLastError(handle_), uint32_t(kErrDeviceNotOpened));
  EXPECT_EQ(Mivra_ReadPhysicalSectors(handle_, 0, 1, buffer), 0u);
  EXPECT_EQ(Mivra_WritePhysicalSectors(handle_, 0, 1, buffer), 2u);
  EXPECT_EQ(Mivra_OpenDrive(handle_), 0u);
  EXPECT_EQ(Mivra_ReadSCSICMD(handle_, buffer, 6, 8, buffer), 0u);
  EXPECT_EQ(Mivra_GetDeviceState(handle_), 0u);
  EXPECT_EQ(Disk().Log().size(), 0u);
}

}  // namespace
}  // namespace mivra

namespace mivra {
namespace {

// A unit is accepted only with the sector size hosts size their buffers
// from: 512 bytes on a disk unit, 2048 on a CD-ROM unit.  A device reporting
// another one through READ CAPACITY leaves no usable record, in every
// family's scan, so no sector export can put more bytes into a host buffer
// than count x that size.
class ReportedBlockLength : public SimHostTest {
 protected:
  void TearDown() override {
    UnloadASPI();
    SimHostTest::TearDown();
  }
};

TEST_F(ReportedBlockLength, OnlyTheServedLengthsAreAccepted) {
  const std::string xpAdmin = "[host]\nos_build = 2600\nadmin = 1\nrelay = absent\n";
  const std::string nineX = "[host]\nos_build = 0\nadmin = 1\nrelay = absent\n";
  const std::string xpUser = "[host]\nos_build = 2600\nadmin = 0\nrelay = stopped\n";
  const std::string older =
      "[disk]\nletter = E\nkind = 3A5\nfirmware = QZ13\ncapacity_mib = 32\nlun1 = cdrom\n";
  const std::string codeMark = "[disk]\nletter = E\nkind = 3A6\ncapacity_mib = 64\nlun1 = cdrom\n";
  struct HostRow {
    const char* name;
    std::string ini;
    bool lun1AfterLun0 = false;  // the bulk scan reaches LUN 1 only through LUN 0's record
  };
  const HostRow hosts[] = {
      {"pass-through, older", xpAdmin + older}, {"pass-through, CodeMark", xpAdmin + codeMark},
      {"ASPI, older", nineX + older},           {"ASPI, CodeMark", nineX + codeMark},
      {"bulk, CodeMark", xpUser + codeMark, true},
  };
  struct Row {
    uint32_t reported;  // 0: the device's own answer
    bool disk, cdrom;   // which units stay usable
  };
  const Row rows[] = {{0, true, true}, {512, true, false}, {2048, false, true}, {4096, false, false}};
  for (const HostRow& host : hosts) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(host.name) + ", " + std::to_string(row.reported));
      Host(host.ini);
      if (row.reported) {
        simctl::Fault f;
        f.opcode = 0x25;
        f.count = 1000;
        f.kind = simctl::Fault::PatchReply;
        f.patchOffset = 4;
        f.patch = {uint8_t(row.reported >> 24), uint8_t(row.reported >> 16),
                   uint8_t(row.reported >> 8), uint8_t(row.reported)};
        Disk().InjectFault(f);
      }
      Detect();
      bool disk = false, cdrom = false;
      for (const DriveRecord& r : g_driveTable) {
        if (!IsUsable(r)) continue;
        EXPECT_EQ(V(r.blockLength), r.peripheralType == 5 ? 2048u : 512u);
        (r.peripheralType == 5 ? cdrom : disk) = true;
      }
      EXPECT_EQ(disk, row.disk);
      EXPECT_EQ(cdrom, row.cdrom && (row.disk || !host.lun1AfterLun0));
    }
  }
}

}  // namespace
}  // namespace mivra

namespace mivra {
namespace {

// Disks of 4 GiB and 16 GiB in image files reach the library with their
// whole size, and a sector near the end written through the library is
// read back by another process that names the same image.
TEST_F(Detection, LargeImageDisksKeepTheirLastSectorsAcrossProcesses) {
  for (uint32_t mib : {4096u, 16384u}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    TempFolder folder{"mivra_large_disk"};
    const std::string ini = "[host]\nos_build = 2600\nadmin = 1\n[disk]\nletter = E\nkind = 3A6\n"
                            "lun1 = none\ncapacity_mib = " + std::to_string(mib) +
                            "\nimage = " + folder.File("disk.img") + "\n";
    Host(ini);
    DetectAndSelect();
    uint32_t total = 0;
    Mivra_GetTotalSectorNum(handle_, &total);
    EXPECT_EQ(total, mib * 2048);
    const uint32_t lba = mib * 2048 - 8;
    std::vector<uint8_t> sector(512);
    for (size_t i = 0; i < sector.size(); ++i) sector[i] = uint8_t(i * 11 + mib);
    ASSERT_EQ(Mivra_WritePhysicalSectors(handle_, lba, 1, sector.data()), 0u);   // 0: written
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      simhost::Configure(ini);
      MivraHandle h = Mivra_CreateCUSBDevice();
      std::vector<uint8_t> back(512);
      const bool found = Mivra_DeviceExist(h) && Mivra_SetCurrentDriveNumber(h, 0) &&
                         Mivra_ReadPhysicalSectors(h, lba, 1, back.data());
      _exit(!found ? 2 : back == sector ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
}  // namespace mivra
