// Drive letters by volume serial and ISO label, partner units and display
// lines.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/diag.h"
#include "core/drive_letters.h"
#include "packed.h"
#include "sim_fixture.h"
#include "transport/spti.h"

namespace mivra {
namespace {

enum class Layout { Fat12, Fat16, Fat32, MbrFat16, BootSectorLookingLikeMbr, IsoPvd, Empty };

// Writes a small volume structure of the given layout into a unit.
void WriteVolume(simctl::Controller& c, uint8_t lun, Layout layout, uint32_t serial,
                 const char* label) {
  const uint32_t size = c.UnitSectorSize(lun);
  std::vector<uint8_t> s(size, 0);
  auto bootSector = [&](bool fat32) {
    std::fill(s.begin(), s.end(), 0);
    s[0] = 0xEB; s[1] = 0x3C; s[2] = 0x90;
    s[11] = 0x00; s[12] = 0x02;  // 512 bytes per sector
    s[13] = 4; s[14] = 1; s[16] = 2;
    if (fat32) {
      s[36] = 8;
      PutLE32(&s[67], serial);
      std::memcpy(&s[71], label, std::strlen(label));
    } else {
      s[22] = 8;
      PutLE32(&s[39], serial);
      std::memcpy(&s[43], label, std::strlen(label));
    }
    s[510] = 0x55; s[511] = 0xAA;
  };
  switch (layout) {
    case Layout::Fat12:
      bootSector(false);
      s[22] = 2;  // a small FAT
      std::memcpy(&s[54], "FAT12   ", 8);
      c.WriteUnitSector(lun, 0, s.data());
      break;
    case Layout::Fat16: bootSector(false); c.WriteUnitSector(lun, 0, s.data()); break;
    case Layout::Fat32: bootSector(true); c.WriteUnitSector(lun, 0, s.data()); break;
    case Layout::MbrFat16:
      bootSector(false);
      c.WriteUnitSector(lun, 63, s.data());
      std::fill(s.begin(), s.end(), 0);
      s[446] = 0x80; s[447] = 1; s[448] = 1; s[450] = 0x06;
      PutLE32(&s[454], 63);
      PutLE32(&s[458], 1000);
      s[510] = 0x55; s[511] = 0xAA;
      c.WriteUnitSector(lun, 0, s.data());
      break;
    case Layout::BootSectorLookingLikeMbr:
      bootSector(false);
      s[447] = 1; s[448] = 1;
      PutLE32(&s[454], 63);  // would point at an empty sector
      c.WriteUnitSector(lun, 0, s.data());
      break;
    case Layout::IsoPvd:
      s[0] = 1;
      std::memcpy(&s[1], "CD001", 5);
      s[6] = 1;
      std::memset(&s[40], ' ', 32);
      std::memcpy(&s[40], label, std::strlen(label));
      c.WriteUnitSector(lun, 16, s.data());
      break;
    case Layout::Empty:
      break;
  }
}

// The scans of the families that reach devices below Windows leave the
// records without names.  This stand-in opens each unit by the letter the
// test knows, as such a family would reach it, so the matching can be
// checked against what is really on the simulated volumes.
std::map<int, std::string> g_unitLetters;
u32 OpenByKnownLetter(u8 drive) { return OpenDeviceByNameSPTI(drive, g_unitLetters[drive].c_str()); }

class DriveLetters : public SimHostTest {
 protected:
  // Detects, then forgets every record's name and matches the letters anew.
  void MatchAfresh() {
    g_unitLetters.clear();
    for (int i = 0; i < kDriveCount; ++i) {
      if (!IsUsable(g_driveTable[i])) continue;
      g_unitLetters[i] = std::string(g_driveTable[i].driveName, 2);
      std::memset(g_driveTable[i].driveName, 0, 8);
      std::memset(g_driveTable[i].partnerDriveName, 0, 8);
    }
    g_transport.OpenDevice = OpenByKnownLetter;
    EXPECT_EQ(MapDriveLetters(), 1u);
    g_transport = kSptiTransport;
  }
  std::string Name(int i) { return std::string(g_driveTable[i].driveName); }
};

const char kTwoDevices[] =
    "[host]\nos_build = 2600\nadmin = 1\nrelay = absent\n"
    "[disk]\nletter = E\nkind = 3A5\ncapacity_mib = 32\nlun1 = cdrom\nlun1_letter = F\n"
    "[disk]\nletter = G\nkind = 3AC\ncapacity_mib = 32\nlun1 = none\n";

TEST_F(DriveLetters, VolumesAreFoundBySerialAndIsoLabel) {
  struct Row { Layout e, g; };
  const Row rows[] = {
      {Layout::Fat16, Layout::Fat32},
      {Layout::Fat12, Layout::Fat16},
      {Layout::MbrFat16, Layout::Fat16},
      {Layout::BootSectorLookingLikeMbr, Layout::MbrFat16},
  };
  for (const Row& row : rows) {
    Host(kTwoDevices);
    WriteVolume(Disk('E'), 0, row.e, 0x1111AAAA, "PUBLIC");
    WriteVolume(Disk('E'), 1, Layout::IsoPvd, 0, "SIMDISC");
    WriteVolume(Disk('G'), 0, row.g, 0x2222BBBB, "OTHER");
    ASSERT_EQ(Detect(), 1u);
    ASSERT_EQ(g_driveCount, 2);
    MatchAfresh();
    EXPECT_EQ(Name(0), "e:");
    EXPECT_EQ(Name(1), "f:");  // the CD-ROM unit by its ISO label
    EXPECT_EQ(Name(2), "g:");
    EXPECT_EQ(simhost::OpenHandleCount(), 0);
  }
}

TEST_F(DriveLetters, UnitsWithoutVolumeOrLabelMatchNothing) {
  Host(kTwoDevices);
  WriteVolume(Disk('G'), 0, Layout::Fat16, 0x2222BBBB, "OTHER");
  ASSERT_EQ(Detect(), 1u);
  MatchAfresh();
  EXPECT_EQ(Name(0), "");  // no boot sector: serial 0, and no ISO descriptor either
  EXPECT_EQ(Name(1), "");  // an empty CD-ROM has no label to match
  EXPECT_EQ(Name(2), "g:");
}

TEST_F(DriveLetters, SameSerialTwiceGivesTheHigherLetter) {
  Host(kTwoDevices);
  WriteVolume(Disk('E'), 0, Layout::Fat16, 0x5555, "A");
  WriteVolume(Disk('G'), 0, Layout::Fat32, 0x5555, "B");
  ASSERT_EQ(Detect(), 1u);
  MatchAfresh();
  EXPECT_EQ(Name(0), "g:");
  EXPECT_EQ(Name(2), "g:");
}

TEST_F(DriveLetters, FindsTheFirstKoLDisk) {
  Host("[host]\nos_build = 2600\nadmin = 1\n"
       "[disk]\nletter = E\nkind = 3A5\nlun1 = none\n"
       "[disk]\nletter = G\nkind = 3AB\nlun1 = cdrom\nlun1_letter = H\n");
  g_transport = kSptiTransport;
  ClearDriveTable();
  char name[8] = {};
  FindKoLDrive(name);
  EXPECT_EQ(std::string(name), "g:");
  EXPECT_EQ(simhost::OpenHandleCount(), 0);
  for (const DriveRecord& r : g_driveTable) EXPECT_EQ(r.driveName[0], 0);
}

TEST_F(DriveLetters, DetectionNamesAndPairsUnits) {
  Host(kTwoDevices);
  WriteVolume(Disk('E'), 0, Layout::Fat16, 0x1111AAAA, "PUBLIC");
  ASSERT_EQ(Detect(), 1u);
  EXPECT_EQ(Name(0), "E:");
  EXPECT_EQ(std::string(g_driveTable[0].partnerDriveName), "F:");
  EXPECT_EQ(std::string(g_driveTable[1].partnerDriveName), "e:");
  EXPECT_EQ(std::string(g_driveTable[2].partnerDriveName), "");
  char line[64];
  Mivra_SetCurrentDriveNumber(handle_, 0);
  Mivra_GetDeviceString(handle_, line);
  std::string text = line;
  EXPECT_NE(text.find(" ( E ) ( F )   "), std::string::npos) << text;
  Mivra_SetCurrentDriveNumber(handle_, 1);
  Mivra_GetDeviceString(handle_, line);
  text = line;
  EXPECT_NE(text.find(" ( G ) " + std::string(8, ' ')), std::string::npos) << text;
}

u32 NeverReady(u8) { return 2; }
int g_reads;
u32 CountingRead(u32, u16, u8*, u32, u8) { return ++g_reads, 1; }

TEST_F(DriveLetters, AUnitThatStaysNotReadyIsGivenUpAfterABoundedWait) {
  ClearDriveTable();
  g_driveTable[0].mediaMarker = kMarkerRemovable;
  g_driveTable[0].blockLength = 512;
  g_transport = kUnselectedTransport;
  g_transport.TestUnitReady = NeverReady;
  g_transport.ReadSectors = CountingRead;
  g_transportMode = kModeBulk;  // a family whose ready answer is 0
  g_reads = 0;
  const uint64_t start = simhost::Now();
  EXPECT_EQ(ReadVolumeSerial(0), 0u);
  char label[33] = {};
  EXPECT_EQ(ReadISOVolumeLabel(label, 0), 1u);
  EXPECT_EQ(label[0], 0);
  EXPECT_EQ(g_reads, 0);
  EXPECT_EQ(simhost::Now() - start, uint64_t(2 * kReadyPollLimit * 100));
  g_transportMode = kModeSPTI;
}

class Pairing : public testing::Test {
 protected:
  void SetUp() override { ClearDriveTable(); }
  static DriveRecord& Unit(int i, const char* name, uint8_t lun, const char* serial,
                           uint8_t marker = kMarkerRemovable) {
    DriveRecord& r = g_driveTable[i];
    r.mediaMarker = marker;
    r.lun = lun;
    std::strcpy(r.driveName, name);
    std::strncpy(r.serialNumber, serial, 14);
    return r;
  }
  static std::string Partner(int i) { return g_driveTable[i].partnerDriveName; }
};

TEST_F(Pairing, TwoBlankDevicesWithOneSerialAreNotCrossPaired) {
  Unit(0, "e:", 0, "01234567890123");
  Unit(1, "f:", 1, "01234567890123");
  Unit(2, "g:", 0, "01234567890123");
  Unit(3, "h:", 1, "01234567890123");
  PairLUNDrives();
  EXPECT_EQ(Partner(0), "f:");
  EXPECT_EQ(Partner(1), "e:");
  EXPECT_EQ(Partner(2), "h:");
  EXPECT_EQ(Partner(3), "g:");
}

TEST_F(Pairing, RulesOfAPair) {
  Unit(0, "e:", 0, "AB123");
  Unit(1, "f:", 1, "ab123");                      // serials compare without case
  Unit(2, "g:", 0, "SER2", kMarkerFixed);
  Unit(3, "h:", 1, "SER2", kMarkerRemovable);     // different media: never paired
  Unit(4, "i:", 0, "SER3");
  Unit(5, "j:", 0, "SER3");                       // two LUN-0 units are no pair
  Unit(25, "z:", 1, "SER4");
  Unit(24, "y:", 0, "SER4");                      // records beyond the letter count too
  PairLUNDrives();
  EXPECT_EQ(Partner(0), "f:");
  EXPECT_EQ(Partner(2), "");
  EXPECT_EQ(Partner(3), "");
  EXPECT_EQ(Partner(4), "");
  EXPECT_EQ(Partner(5), "");
  EXPECT_EQ(Partner(24), "z:");
}

TEST_F(Pairing, DisplayLines) {
  struct Row { const char* partner; uint32_t sectors; const char* suffix; };
  const Row rows[] = {
      {"f:", 2048000, " ( E ) ( F )   1000MB"},
      {"", 2048000, " ( E )         1000MB"},
      {"f:", 131072000, " ( E ) ( F )   64000MB"},
      {"f:", 134217728, " ( E ) ( F )   0MB"},
  };
  for (const Row& row : rows) {
    ClearDriveTable();
    DriveRecord& r = Unit(0, "e:", 0, "S");
    std::strcpy(r.partnerDriveName, row.partner);
    r.totalSectors = row.sectors;
    std::memcpy(r.deviceString, "VENDOR01  PRODUCT_0123456X", 26);
    std::memset(r.password, 'P', sizeof r.password);
    BuildDriveDisplayNames();
    std::string expected = std::string("VENDOR01  PRODUCT_0123456X") + row.suffix;
    if (expected.size() > 47) expected.resize(47);  // the field keeps its terminator
    EXPECT_EQ(std::string(r.deviceString), expected);
    EXPECT_EQ(std::string(r.password, 15), std::string(15, 'P'));
    EXPECT_EQ(std::string(r.driveName), "E:");
  }
  ClearDriveTable();
  DriveRecord& noLetter = Unit(3, "", 0, "S");
  std::memcpy(noLetter.deviceString, "V  P", 4);
  BuildDriveDisplayNames();
  EXPECT_EQ(std::string(noLetter.deviceString), "V  P");
}

TEST_F(Pairing, InternalLookups) {
  Unit(0, "e:", 0, "S");
  Unit(1, "f:", 1, "S");
  std::strcpy(g_driveTable[0].partnerDriveName, "f:");
  std::strcpy(g_driveTable[1].partnerDriveName, "e:");
  EXPECT_EQ(FindDriveByLetter("f:"), 1);
  EXPECT_EQ(FindDriveByLetter("F:"), kNoDrive);  // exact compare
  SelectDrivePair("F:");
  EXPECT_EQ(g_pairLun0Drive, 0);
  EXPECT_EQ(g_pairOtherDrive, 1);
  g_driveTable[0].partnerDriveName[0] = 'F';     // as the display names leave it
  SelectDrivePair("e:");
  EXPECT_EQ(g_pairLun0Drive, 0);
  EXPECT_EQ(g_pairOtherDrive, kNoDrive);
}

}  // namespace
}  // namespace mivra
