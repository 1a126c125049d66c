// Sector access, command pass-through and the device queries, through the
// pass-through family down to the simulated controller.
#include <cstring>
#include <string>
#include <vector>

#include <cstdio>
#include <cstdlib>

#include "api/cusb_device.h"
#include "core/diag.h"
#include "packed.h"
#include "sim_fixture.h"
#include "test_bytes.h"

namespace mivra {
namespace {

const char kTwoDiskUnits[] =
    "[host]\nos_build = 2600\nadmin = 1\nrelay = running\n"
    "[disk]\nletter = E\nkind = 3A5\nfirmware = QZ13\ncapacity_mib = 64\n"
    "lun1 = disk\nlun1_letter = F\nlun1_mib = 8\n";

class SectorAccess : public SimHostTest {
 protected:
  void SetUp() override {
    Host(kTwoDiskUnits);
    DetectAndSelect();
  }
  // The opcodes (and for FD the sub-codes) logged since the last clear.
  std::vector<std::vector<uint8_t>> Commands() {
    std::vector<std::vector<uint8_t>> out;
    for (const simctl::LoggedCommand& c : Disk().Log()) out.push_back(c.cdb);
    return out;
  }
};

TEST_F(SectorAccess, LogicalSectorsOfBothUnitsLandInTheControllersStore) {
  for (uint8_t lun : {0, 1}) {
    SCOPED_TRACE(int(lun));
    std::vector<uint8_t> data = Pattern(3 * 512, lun);
    ASSERT_EQ(Mivra_OpenLogicalDrive(handle_, lun), 1u);
    EXPECT_EQ(Mivra_WriteLogicalSectors(handle_, lun, 20, 3, data.data()), 1u);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(Mivra_ReadLogicalSectors(handle_, lun, 20, 3, back.data()), 1u);
    EXPECT_EQ(Mivra_CloseLogicalDrive(handle_, lun), 1u);
    EXPECT_EQ(back, data);
    std::vector<uint8_t> stored(512);
    Disk().ReadUnitSector(lun, 21, stored.data());
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), data.begin() + 512));
  }
  // The two units are different areas of the disk.
  std::vector<uint8_t> unit0(512), unit1(512);
  Disk().ReadUnitSector(0, 20, unit0.data());
  Disk().ReadUnitSector(1, 20, unit1.data());
  EXPECT_NE(unit0, unit1);
}

TEST_F(SectorAccess, AnyOtherLunSelectsThePartnerAndNoPartnerSendsNothing) {
  std::vector<uint8_t> data = Pattern(512, 9), back(512);
  ASSERT_EQ(Mivra_OpenLogicalDrive(handle_, 2), 1u);
  EXPECT_EQ(Mivra_WriteLogicalSectors(handle_, 2, 5, 1, data.data()), 1u);
  Mivra_CloseLogicalDrive(handle_, 2);
  Disk().ReadUnitSector(1, 5, back.data());
  EXPECT_EQ(back, data);

  Host("[host]\nos_build = 2600\nadmin = 1\nrelay = running\n"
       "[disk]\nletter = E\nkind = 3A5\nlun1 = none\n");
  ASSERT_EQ(Detect(), 1u);
  Disk().ClearLog();
  EXPECT_EQ(Mivra_OpenLogicalDrive(handle_, 1), 0u);
  EXPECT_EQ(Mivra_ReadLogicalSectors(handle_, 1, 0, 1, back.data()), 0u);
  EXPECT_TRUE(Disk().Log().empty());
}

TEST_F(SectorAccess, CountsAboveOneCommandGoOutInPieces) {
  std::vector<uint8_t> data = Pattern(300 * 512, 1), back(data.size());
  Mivra_OpenLogicalDrive(handle_, 0);
  Disk().ClearLog();
  EXPECT_EQ(Mivra_WriteLogicalSectors(handle_, 0, 100, 300, data.data()), 1u);
  EXPECT_EQ(Mivra_ReadLogicalSectors(handle_, 0, 100, 300, back.data()), 1u);
  Mivra_CloseLogicalDrive(handle_, 0);
  EXPECT_EQ(back, data);
  std::vector<std::vector<uint8_t>> cmds = Commands();
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[0][8], 255);
  EXPECT_EQ(GetBE32(&cmds[1][2]), 100u + 255);
  EXPECT_EQ(cmds[1][8], 45);
}

TEST_F(SectorAccess, PhysicalSectorsAddressTheWholeDisk) {
  std::vector<uint8_t> data = Pattern(2 * 512, 4), back(data.size());
  // 3A5 sub-kind 3 writes whole-disk sectors with FD 0F.
  EXPECT_EQ(Mivra_WritePhysicalSectors(handle_, 1000, 2, data.data()), 0u);
  std::vector<uint8_t> stored(512);
  Disk().ReadWholeSector(1001, stored.data());
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), data.begin() + 512));
  EXPECT_EQ(Mivra_ReadPhysicalSectors(handle_, 1000, 2, back.data()), 1u);
  EXPECT_EQ(back, data);
  EXPECT_EQ(simhost::OpenHandleCount(), 0);
}

TEST_F(SectorAccess, PhysicalReadJudgesItsOwnRead) {
  std::vector<uint8_t> back(512);
  simctl::Fault fault;
  fault.opcode = 0xFD;
  fault.subcode = 0x0E;
  Disk().InjectFault(fault);
  EXPECT_EQ(Mivra_ReadPhysicalSectors(handle_, 0, 1, back.data()), 0u);
  EXPECT_EQ(Mivra_ReadPhysicalSectors(handle_, 0, 1, back.data()), 1u);
  // An earlier failure of another command does not fail a good read, and
  // stays recorded for those who read the flag.
  g_driveTable[g_currentDrive].errorFlags |= kErrorFlagCommand;
  EXPECT_EQ(Mivra_ReadPhysicalSectors(handle_, 0, 1, back.data()), 1u);
  EXPECT_NE(V(g_driveTable[g_currentDrive].errorFlags) & kErrorFlagCommand, 0u);
}

TEST_F(SectorAccess, WriteProtectedUnitAnswersStatusFive) {
  Host(std::string(kTwoDiskUnits) + "write_protect = 1\n");
  ASSERT_EQ(Detect(), 1u);
  EXPECT_EQ(Mivra_GetLastError(handle_), uint32_t(kErrWriteProtected));
  std::vector<uint8_t> data = Pattern(512, 2);
  EXPECT_EQ(Mivra_WritePhysicalSectors(handle_, 10, 1, data.data()), 5u);
  Mivra_OpenLogicalDrive(handle_, 0);
  EXPECT_EQ(Mivra_WriteLogicalSectors(handle_, 0, 10, 1, data.data()), 0u);
  Mivra_CloseLogicalDrive(handle_, 0);
}

TEST_F(SectorAccess, WritableUnitRecordsNotWriteProtected) {
  EXPECT_EQ(Mivra_GetLastError(handle_), uint32_t(kErrNotWriteProtected));
}

TEST_F(SectorAccess, FailedOpenIsAFailedWrite) {
  std::strcpy(g_driveTable[g_currentDrive].driveName, "q:");
  std::vector<uint8_t> data(512);
  EXPECT_EQ(Mivra_WritePhysicalSectors(handle_, 0, 1, data.data()), 2u);
  EXPECT_EQ(Mivra_ReadPhysicalSectors(handle_, 0, 1, data.data()), 0u);
  EXPECT_EQ(Mivra_ResetDisk(handle_), 0u);
  EXPECT_EQ(Mivra_GetLastError(handle_), uint32_t(kErrDeviceNotOpened));
}

TEST_F(SectorAccess, HostCommandBlocks) {
  uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
  uint8_t data[64] = {};
  ASSERT_EQ(Mivra_OpenDrive(handle_), 1u);
  EXPECT_EQ(Mivra_ReadSCSICMD(handle_, inquiry, 6, 36, data), 1u);
  EXPECT_EQ(data[0] & 0x1F, 0);
  // Short replies go through the buffered block.
  uint8_t lunCmd[6] = {0xF3, 0, 0, 0, 0, 0};
  uint8_t lun[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(Mivra_ReadSCSICMD(handle_, lunCmd, 6, 1, lun), 1u);
  EXPECT_EQ(lun[0], 0);
  EXPECT_EQ(lun[1], 0xEE);
  uint8_t unknown[10] = {0xC7};
  EXPECT_EQ(Mivra_ReadSCSICMD(handle_, unknown, 10, 8, data), 0u);
  // A block longer than 16 bytes or empty is refused before it goes out.
  Disk().ClearLog();
  uint8_t longCdb[20] = {0x12};
  EXPECT_EQ(Mivra_ReadSCSICMD(handle_, longCdb, 17, 8, data), 0u);
  EXPECT_EQ(Mivra_WriteSCSICMD(handle_, longCdb, 0, 8, data), 0u);
  EXPECT_TRUE(Disk().Log().empty());
  EXPECT_EQ(Mivra_CloseDrive(handle_), 1u);
  // Nothing goes out on a closed drive.
  EXPECT_EQ(V(g_driveTable[g_targetDrive].handle), 0u);
  EXPECT_EQ(Mivra_ReadSCSICMD(handle_, inquiry, 6, 36, data), 0u);
  EXPECT_TRUE(Disk().Log().empty());
}

TEST_F(SectorAccess, ResetGoesToTheCurrentDrive) {
  Disk().ClearLog();
  EXPECT_EQ(Mivra_ResetDisk(handle_), 1u);
  ASSERT_EQ(Disk().Log().size(), 1u);
  EXPECT_EQ(Disk().Log()[0].cdb[0], 0xFD);
  EXPECT_EQ(Disk().Log()[0].cdb[1], 0x07);
}

TEST_F(SectorAccess, QueriesAnswerFromTheRecord) {
  uint16_t kind = 0, subKind = 0;
  Mivra_GetDeviceKind(handle_, &kind, &subKind);
  EXPECT_EQ(kind, 0x3A5);
  EXPECT_EQ(subKind, 3);
  char fw[8];
  Mivra_GetFwVersion(handle_, fw);
  EXPECT_EQ(std::string(fw), "QZ13");
  uint32_t total = 0, pub = 0, secure = 0, secureStart = 1, lun1Start = 1;
  Mivra_GetTotalSectorNum(handle_, &total);
  Mivra_GetPublicSectorNum(handle_, &pub);
  Mivra_GetSecureSectorNum(handle_, &secure);
  Mivra_GetStartOfArea(handle_, &secureStart, &lun1Start);
  const DriveRecord& r = g_driveTable[g_currentDrive];
  EXPECT_EQ(total, V(r.totalSectors) - V(r.reservedSectors));
  EXPECT_EQ(V(r.totalSectors), Disk().WholeDiskSectors());
  EXPECT_EQ(V(r.lun1Start), Disk().Lun1Start());
  EXPECT_EQ(secureStart, 0u);  // no secure area
  EXPECT_EQ(lun1Start, V(r.lun1Start));
  EXPECT_EQ(pub, V(r.secureStart) - V(r.reservedSectors));
  EXPECT_EQ(secure, 0u);
  char letter[8] = "xx", partner[8] = "xx";
  Mivra_GetDriveLetter(handle_, 1, letter);
  Mivra_GetLUNDriveLetter(handle_, 1, partner);
  EXPECT_EQ(std::string(letter), "E");
  EXPECT_EQ(std::string(partner), "F");
  EXPECT_EQ(Mivra_GetDeviceState(handle_), 4u);  // a LUN1 area exists
}

class RecordQueries : public SimHostTest {
 protected:
  void SetUp() override {
    SimHostTest::SetUp();
    ClearDriveTable();
    DriveRecord& r = g_driveTable[0];
    r.mediaMarker = kMarkerRemovable;
    RebuildDriveLists();
  }
  DriveRecord& R() { return g_driveTable[0]; }
};

TEST_F(RecordQueries, AreaSizes) {
  struct Row { uint32_t total, secure, lun1, reserved, pub, sec, secStartOut, lun1StartOut; };
  const Row rows[] = {
      {1000, 1000, 1000, 10, 990, 0, 0, 0},     // no areas at all
      {1000, 600, 800, 0, 600, 200, 600, 800},  // public, secure and LUN1
      {1000, 600, 1000, 0, 600, 400, 600, 0},   // secure up to the end
      {1000, 600, 1200, 0, 600, 400, 600, 0},   // LUN1 start past the end
      {1000, 800, 800, 5, 795, 0, 0, 800},      // LUN1 only
  };
  for (const Row& row : rows) {
    R().totalSectors = row.total;
    R().secureStart = row.secure;
    R().lun1Start = row.lun1;
    R().reservedSectors = row.reserved;
    uint32_t pub, sec, a = 9, b = 9;
    Mivra_GetPublicSectorNum(handle_, &pub);
    Mivra_GetSecureSectorNum(handle_, &sec);
    Mivra_GetStartOfArea(handle_, &a, &b);
    EXPECT_EQ(pub, row.pub) << row.secure << "/" << row.lun1;
    EXPECT_EQ(sec, row.sec) << row.secure << "/" << row.lun1;
    EXPECT_EQ(a, row.secStartOut);
    EXPECT_EQ(b, row.lun1StartOut);
  }
}

TEST_F(RecordQueries, FlashToleranceWithAndWithoutGeometry) {
  uint16_t spare = 7, perZone = 7;
  Mivra_GetFlashTolerance(handle_, &spare, &perZone);  // empty geometry: no division
  EXPECT_EQ(spare, 0);
  EXPECT_EQ(perZone, 0);
  R().blocksPerZone = 1000;
  R().chipCount = 1;
  R().zonesPerChip = 2;
  R().blockSpanCopy = 64;
  R().totalSectors = 2 * 64 * 990;
  Mivra_GetFlashTolerance(handle_, &spare, &perZone);
  EXPECT_EQ(perZone, 1024);
  EXPECT_EQ(spare, 1024 - 990);
  R().flashType = 0x73;
  Mivra_GetFlashTolerance(handle_, &spare, &perZone);
  EXPECT_EQ(spare, 0);
  EXPECT_EQ(perZone, 0);
}

TEST_F(RecordQueries, StringsStayInsideTheirFields) {
  std::memset(R().deviceString, 'D', sizeof R().deviceString);
  std::memset(R().password, 'P', sizeof R().password);
  char out[128];
  std::memset(out, 0, sizeof out);
  Mivra_GetDeviceString(handle_, out);
  EXPECT_EQ(std::string(out), std::string(47, 'D'));
  std::memset(R().serialNumber, 'S', 14);
  Mivra_GetSerialNumber(handle_, out);
  EXPECT_EQ(std::string(out), std::string(14, 'S'));
  char letter[4] = "zz";
  Mivra_GetDriveLetter(handle_, 0, letter);  // no partner
  EXPECT_EQ(std::string(letter), "");
}

TEST_F(RecordQueries, StaleCurrentDriveAnswers128WithoutIO) {
  g_currentDrive = 5;  // a record that is not usable
  Disk().ClearLog();
  EXPECT_EQ(Mivra_GetDeviceState(handle_), 128u);
  EXPECT_TRUE(Disk().Log().empty());
}

TEST_F(RecordQueries, FindDriveByName) {
  std::strcpy(g_driveTable[3].driveName, "g:");
  EXPECT_EQ(CUSBDevice::FindDriveByName("G:"), 3);
  EXPECT_EQ(CUSBDevice::FindDriveByName(""), 0xFF);  // matches no empty name
  EXPECT_EQ(CUSBDevice::FindDriveByName("h:"), 0xFF);
}

TEST_F(RecordQueries, OSIVersionWordFromAFile) {
  // Files live in the simulated host's folder: C:\ is ROOT/C.
  char tmpl[] = "/tmp/mivra-osi-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  Host("[host]\nos_build = 2600\nroot = " + root + "\n");
  std::string dir = root + "/C";
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  FILE* f = std::fopen((dir + "/osi.bin").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const uint8_t bytes[13] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x5A};
  std::fwrite(bytes, 1, sizeof bytes, f);
  std::fclose(f);
  uint32_t word = 0;
  char path[] = "C:\\osi.bin";
  EXPECT_EQ(Mivra_GetOSIVersion(handle_, path, &word), 1u);
  EXPECT_EQ(word, 0x5Au);
  char missing[] = "C:\\none.bin";
  word = 7;
  EXPECT_EQ(Mivra_GetOSIVersion(handle_, missing, &word), 0u);
  EXPECT_EQ(word, 7u);
  std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
}  // namespace mivra
