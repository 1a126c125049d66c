// The MBR writer and the FAT formatter, judged from the sectors the
// simulated controller stored: dosfstools' fsck.fat checks each volume, and
// the MBR entry and boot-sector fields are read back directly.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/diag.h"
#include "packed.h"
#include "unit_volume_tools.h"
#include "platform/win32.h"
#include "sim_fixture.h"
#include "volume/fat_format.h"

namespace mivra {
namespace {

const char kFsck[] = "/usr/sbin/fsck.fat";

// The boot-sector fields as a reader of the volume sees them.
struct Bpb {
  uint16_t bytesPerSector, reserved, rootEntries, total16, fat16, sectorsPerTrack, heads;
  uint8_t sectorsPerCluster, fats, media, driveNumber, extSignature;
  uint32_t hidden, total32, fat32, rootCluster, volumeId;
  uint16_t fsInfo, backup;
  std::string label, typeText, oem;
  bool signature, isFat32;

  explicit Bpb(const std::vector<uint8_t>& s) {
    bytesPerSector = GetLE16(&s[11]);
    sectorsPerCluster = s[13];
    reserved = GetLE16(&s[14]);
    fats = s[16];
    rootEntries = GetLE16(&s[17]);
    total16 = GetLE16(&s[19]);
    media = s[21];
    fat16 = GetLE16(&s[22]);
    sectorsPerTrack = GetLE16(&s[24]);
    heads = GetLE16(&s[26]);
    hidden = GetLE32(&s[28]);
    total32 = GetLE32(&s[32]);
    isFat32 = fat16 == 0;
    size_t ext = isFat32 ? 64 : 36;   // drive number, then 0, 0x29, ID, label, type
    fat32 = isFat32 ? GetLE32(&s[36]) : 0;
    rootCluster = isFat32 ? GetLE32(&s[44]) : 0;
    fsInfo = isFat32 ? GetLE16(&s[48]) : 0;
    backup = isFat32 ? GetLE16(&s[50]) : 0;
    driveNumber = s[ext];
    extSignature = s[ext + 2];
    volumeId = GetLE32(&s[ext + 3]);
    label.assign(reinterpret_cast<const char*>(&s[ext + 7]), 11);
    typeText.assign(reinterpret_cast<const char*>(&s[ext + 18]), 8);
    oem.assign(reinterpret_cast<const char*>(&s[3]), 8);
    signature = s[510] == 0x55 && s[511] == 0xAA;
  }
  uint32_t Total() const { return total16 ? total16 : total32; }
  uint32_t FatSize() const { return isFat32 ? fat32 : fat16; }
  // Sectors from the boot sector to cluster 2.
  uint32_t DataOffset() const {
    return reserved + fats * FatSize() + (rootEntries * 32 + bytesPerSector - 1) / bytesPerSector;
  }
};

// Runs fsck.fat with the options on an image file.
ToolResult RunFsck(const std::string& path, const char* options) {
  return RunTool(std::string(kFsck) + " " + options + " " + path);
}

class FatFormat : public SimHostTest {
 protected:
  // A 3A6 disk (whole-disk sector writes) with a LUN-1 disk unit.
  void Start(uint32_t capacityMiB, uint32_t secureMiB = 0) {
    Host("[host]\nos_build = 2600\nadmin = 1\nrelay = running\n"
         "[disk]\nletter = E\nkind = 3A6\nlun1 = disk\nlun1_letter = F\nlun1_mib = 8\n"
         "capacity_mib = " + std::to_string(capacityMiB) + "\nsecure_mib = " +
         std::to_string(secureMiB) + "\n");
    DetectAndSelect();
    drive_ = uint8_t(g_currentDrive);
    R().specialCase = 0xFF;
    ASSERT_NE(g_transport.OpenDevice(drive_), 0u);
    opened_ = true;
  }
  void TearDown() override {
    if (opened_) g_transport.CloseDevice(drive_);
    SimHostTest::TearDown();
  }
  DriveRecord& R() { return g_driveTable[drive_]; }

  std::vector<uint8_t> Sector(uint32_t lba) {
    std::vector<uint8_t> s(512);
    Disk().ReadWholeSector(lba, s.data());
    return s;
  }
  // Leaves garbage where a volume's boot region, FATs and root go, so that
  // only a formatter that clears them passes the check.
  void Scribble(uint32_t first, uint32_t count) {
    std::vector<uint8_t> s(512);
    for (uint32_t i = 0; i < count; ++i) {
      for (size_t k = 0; k < s.size(); ++k) s[k] = uint8_t(0xE5 ^ (k * 7 + i));
      Disk().WriteWholeSector(first + i, s.data());
    }
  }

  // Copies a volume into an image file (the sectors up to the root
  // directory's end and the scribbled ones; the rest of the area is zero on
  // the disk and stays a hole) and runs fsck.fat -n -v on it.
  ToolResult Fsck(uint32_t first, uint32_t sectors) {
    ToolResult r;
    if (access(kFsck, X_OK) != 0) {
      ADD_FAILURE() << kFsck << " is missing: run tools/setup.sh (it installs dosfstools)";
      return r;
    }
    Bpb b(Sector(first));
    uint64_t copy = uint64_t(b.DataOffset()) + 64 * uint64_t(b.sectorsPerCluster) + kScribbled;
    if (copy > sectors) copy = sectors;
    char path[] = "/tmp/mivra_fat_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0) return r;
    std::vector<uint8_t> s(512);
    for (uint32_t i = 0; i < copy; ++i) {
      Disk().ReadWholeSector(first + i, s.data());
      EXPECT_EQ(pwrite64(fd, s.data(), 512, off64_t(i) * 512), 512);
    }
    EXPECT_EQ(ftruncate64(fd, off64_t(sectors) * 512), 0);
    close(fd);
    r = RunFsck(path, "-n -v");
    unlink(path);
    return r;
  }

  // Checks the volume at [first, first + sectors) with fsck.fat.
  void ExpectCleanVolume(uint32_t first, uint32_t sectors, const char* fatBits) {
    ToolResult f = Fsck(first, sectors);
    EXPECT_EQ(f.status, 0) << f.output;
    EXPECT_NE(f.output.find(fatBits), std::string::npos) << f.output;
    EXPECT_EQ(f.output.find("arning"), std::string::npos) << f.output;
  }

  static constexpr uint32_t kScribbled = 1024;
  uint8_t drive_ = 0;
  bool opened_ = false;
};

// ---- FAT type and cluster size by volume size ------------------------------

struct SizeCase {
  uint8_t type;
  uint32_t sectors;
  uint16_t clusterBytes;
  uint8_t result;
  const char* typeText;    // expected file-system type text
  uint8_t spc;
};

const SizeCase kSizeCases[] = {
    {2, 4084, 0, 0, "FAT12   ", 1},      // FAT16 request below 4,085 sectors
    {0, 4085, 0, 0, "FAT12   ", 1},
    {2, 4100, 0, 0, "FAT12   ", 2},      // too few clusters for FAT16
    {2, 20000, 0, 0, "FAT16   ", 1},
    {0, 65526, 0, 0, "FAT16   ", 1},
    {2, 65527, 0, 0, "FAT16   ", 2},
    {0, 65527, 0, 3, nullptr, 0},        // FAT32 by size, too small for FAT32
    {2, 65535, 0, 0, "FAT16   ", 2},     // size in the 16-bit field
    {2, 65536, 0, 0, "FAT16   ", 2},     // size in the 32-bit field
    {2, 131052, 0, 0, "FAT16   ", 2},
    {2, 131053, 0, 0, "FAT16   ", 4},
    {2, 4193664, 0, 0, "FAT16   ", 64},
    {2, 4193665, 0, 0, "FAT16   ", 128},
    {2, 8387328, 0, 0, "FAT16   ", 128},
    // No FAT16 cluster size holds the volume: FAT32, so that a disk of just
    // under or exactly 4 GiB still gets a file system.
    {2, 8387329, 0, 0, "FAT32   ", 8},
    {2, 8388607, 0, 0, "FAT32   ", 8},
    {2, 8388608, 0, 0, "FAT32   ", 8},   // a FAT16 request this large writes FAT32
    {3, 66600, 0, 3, nullptr, 0},
    {0, 66601, 0, 0, "FAT32   ", 1},
    {3, 68015, 0, 0, "FAT32   ", 1},   // boot region aligned to one sector
    {3, 532480, 0, 0, "FAT32   ", 1},
    {3, 532481, 0, 0, "FAT32   ", 8},
    {3, 16777216, 0, 0, "FAT32   ", 8},
    {3, 16777217, 0, 0, "FAT32   ", 16},
    {2, 100000, 4096, 0, "FAT16   ", 8}, // cluster size given
    {1, 100000, 32768, 0, "FAT12   ", 64},
    {2, 100000, 1536, 3, nullptr, 0},    // not a power of two
    {2, 100000, 256, 3, nullptr, 0},     // below one sector
    {3, 100000, 512, 0, "FAT32   ", 1},
    {7, 100000, 0, 3, nullptr, 0},       // no such type
    {1, 20, 0, 3, nullptr, 0},           // no room for the FATs and root
};

TEST_F(FatFormat, SizeSelectsTypeAndClusterSize) {
  Start(8400);
  const uint32_t first = 2048;
  for (const SizeCase& c : kSizeCases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + ", " + std::to_string(c.sectors) +
                 " sectors, cluster bytes " + std::to_string(c.clusterBytes));
    Scribble(first, kScribbled);
    std::vector<uint8_t> before = Sector(first);
    Disk().ClearLog();
    ASSERT_EQ(FormatFAT(c.type, c.clusterBytes, "MY USB DISK", drive_, 0, first, c.sectors),
              c.result);
    if (c.result != 0) {
      EXPECT_TRUE(Disk().Log().empty());   // nothing written
      EXPECT_EQ(Sector(first), before);
      continue;
    }
    Bpb b(Sector(first));
    EXPECT_EQ(b.typeText, c.typeText);
    EXPECT_EQ(+b.sectorsPerCluster, +c.spc);
    EXPECT_EQ(b.bytesPerSector, 512);
    EXPECT_EQ(b.fats, 2);
    EXPECT_EQ(b.media, 0xF8);
    EXPECT_EQ(b.driveNumber, 0x80);
    EXPECT_EQ(b.extSignature, 0x29);
    EXPECT_EQ(b.oem, "MSWIN4.1");
    EXPECT_TRUE(b.signature);
    EXPECT_EQ(b.label, "MY USB DISK");
    EXPECT_EQ(b.Total(), c.sectors);
    EXPECT_GE(b.reserved, 1);
    if (b.isFat32) {
      EXPECT_EQ(b.total16, 0);
      EXPECT_EQ(b.rootEntries, 0);
      EXPECT_EQ(b.rootCluster, 2u);
      EXPECT_EQ(b.fsInfo, 1);
      EXPECT_EQ(b.backup, 6);
      EXPECT_EQ(b.heads, 255);
      // Without MBR: hidden sectors 16, 63 sectors per track.
      EXPECT_EQ(b.hidden, 16u);
      EXPECT_EQ(b.sectorsPerTrack, 63);
      // The boot sectors and their backup lie inside the boot region.
      EXPECT_GE(b.reserved, 9);
      EXPECT_LE(b.reserved, 40);
      // Data area spc sectors before a multiple of 32 from the area's start.
      EXPECT_EQ((b.DataOffset() + b.sectorsPerCluster) % 32, 0u);
    } else {
      EXPECT_EQ(b.rootEntries, 512);
      EXPECT_EQ(b.total16 != 0, c.sectors < 0x10000);
      EXPECT_EQ(b.hidden, 0u);
      EXPECT_EQ(b.sectorsPerTrack, 63);
      EXPECT_LE(b.reserved, 32);
      if (std::string(c.typeText) == "FAT16   ") {
        EXPECT_EQ(b.heads, 255);
        EXPECT_EQ(b.DataOffset() % 32, 0u);
      } else {
        EXPECT_EQ(b.reserved, 1);
        EXPECT_EQ(b.heads, 16);
      }
    }
    std::string type = c.typeText;
    const char* bits = type == "FAT12   " ? "12 bit" : type == "FAT16   " ? "16 bit" : "32 bit";
    ExpectCleanVolume(first, c.sectors, bits);
  }
}

// Cluster sizes beyond the volumes above: other sector sizes and types.
TEST(ChooseSectorsPerCluster, StaysWithinSixtyFourKilobyteClusters) {
  struct Row { uint8_t type; uint32_t sectors, bytesPerSector, maxClusters; uint8_t spc; };
  const Row rows[] = {
      {kFat16, 65526u * 32, 2048, 65526, 32},        // 64 KB clusters
      {kFat16, 65526u * 32 + 1, 2048, 65526, 0xFF},  // would need 128 KB
      {kFat12, 4086, 4096, 4085, 2},
      {kFat16, 65526u * 128 + 1, 512, 65526, 0xFF},
      {kFat32, 66600, 512, 4177918, 0},
      {kFat32, 67108865, 512, 4177918, 64},
      {9, 100000, 512, 100, 1},
  };
  for (const Row& r : rows)
    EXPECT_EQ(+ChooseSectorsPerCluster(r.type, r.sectors, r.bytesPerSector, r.maxClusters),
              +r.spc)
        << int(r.type) << " " << r.sectors << " " << r.bytesPerSector;
}

// ---- MBR -----------------------------------------------------------------------

struct MbrCase {
  uint8_t marker, specialCase;
  uint32_t areaSectors, start, size;
  uint8_t chs[3];   // bytes 0x1C3..0x1C5
};

const MbrCase kMbrCases[] = {
    {kMarkerRemovable, 0xFF, 1000000, 32, 999968, {0x0F, 0xE0, 0x9F}},
    {kMarkerFixed, 0, 4000000, 63, 3999937, {0xFE, 0x3F, 0xF7}},
    {kMarkerRemovable, 1, 1000000, 32, 999967, {0x0F, 0xE0, 0x9F}},
    {kMarkerFixed, 0, 100000, 63, 99937, {0x0F, 0x3F, 0x61}},
    {kMarkerRemovable, 0, 0xFC000, 63, 0xFC000 - 63, {0xFE, 0x3F, 0x3F}},
    {kMarkerRemovable, 0, 20, 32, 0, {0x0F, 0xE0, 0xFE}},   // smaller than its start
};

TEST_F(FatFormat, MbrEntryFollowsAreaSizeAndMarker) {
  Start(2048);
  for (const MbrCase& c : kMbrCases) {
    SCOPED_TRACE(std::to_string(c.areaSectors));
    R().mediaMarker = c.marker;
    R().specialCase = c.specialCase;
    WriteMBR(0, c.areaSectors, drive_);
    std::vector<uint8_t> s = Sector(0);
    EXPECT_EQ(s[0x1BE], 0x80);
    EXPECT_EQ(s[0x1BF], 1);
    EXPECT_EQ(s[0x1C0], 1);
    EXPECT_EQ(s[0x1C1], 0);
    EXPECT_EQ(s[0x1C2], 0x06);
    EXPECT_EQ(s[0x1C3], c.chs[0]);
    EXPECT_EQ(s[0x1C4], c.chs[1]);
    EXPECT_EQ(s[0x1C5], c.chs[2]);
    EXPECT_EQ(GetLE32(&s[0x1C6]), c.start);
    EXPECT_EQ(GetLE32(&s[0x1CA]), c.size);
    EXPECT_EQ(GetLE32(&s[0x1B8]), 0u);
    EXPECT_TRUE(std::all_of(&s[0x1CE], &s[0x1FE], [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(s[0x1FE], 0x55);
    EXPECT_EQ(s[0x1FF], 0xAA);
  }
}

TEST_F(FatFormat, MbrIsNotWrittenThroughALun1Record) {
  Start(64);
  uint8_t lun1 = kNoDrive;
  for (int i = 0; i < kDriveCount; ++i)
    if (IsUsable(g_driveTable[i]) && g_driveTable[i].lun == 1) lun1 = uint8_t(i);
  ASSERT_NE(lun1, kNoDrive);
  Disk().ClearLog();
  WriteMBR(0, 100000, lun1);
  EXPECT_TRUE(Disk().Log().empty());
}

TEST_F(FatFormat, VolumeInsideTheMbrPartitionIsAligned) {
  // The fixed-disk example: P = 63, n = 3,999,937, FAT16 with 64-sector
  // clusters, 245 sectors per FAT, 23 reserved, data at sector 608.
  Start(2048);
  R().mediaMarker = kMarkerFixed;
  Scribble(63, kScribbled);
  WriteMBR(0, 4000000, drive_);
  ASSERT_EQ(FormatFAT(2, 0, "MY USB DISK", drive_, 1, 0, 12345), 0);
  Bpb b(Sector(63));
  EXPECT_EQ(b.typeText, "FAT16   ");
  EXPECT_EQ(b.sectorsPerCluster, 64);
  EXPECT_EQ(b.fat16, 245);
  EXPECT_EQ(b.reserved, 23);
  EXPECT_EQ(63 + b.DataOffset(), 608u);
  EXPECT_EQ(b.hidden, 63u);
  EXPECT_EQ(b.sectorsPerTrack, 63);
  EXPECT_EQ(b.heads, 255);
  EXPECT_EQ(b.total16, 0);
  EXPECT_EQ(b.total32, 3999937u);
  ExpectCleanVolume(63, 3999937, "16 bit");

  // FAT32 in a removable partition: hidden sectors and sectors per track
  // are the partition's start; the data area counts from sector 0.
  R().mediaMarker = kMarkerRemovable;
  WriteMBR(0, 1000000, drive_);
  ASSERT_EQ(FormatFAT(3, 0, "", drive_, 1, 0, 0), 0);
  Bpb f(Sector(32));
  EXPECT_TRUE(f.isFat32);
  EXPECT_EQ(f.hidden, 32u);
  EXPECT_EQ(f.sectorsPerTrack, 32);
  EXPECT_EQ((32 + f.DataOffset() + f.sectorsPerCluster) % 32, 0u);
  EXPECT_EQ(f.label, "NO NAME    ");
  // No label, no label entry: the root is empty.
  std::vector<uint8_t> emptyRoot = Sector(32 + f.DataOffset());
  EXPECT_TRUE(std::all_of(emptyRoot.begin(), emptyRoot.end(), [](uint8_t v) { return v == 0; }));
  ExpectCleanVolume(32, 999968, "32 bit");
}

TEST_F(FatFormat, Fat32BootRegionAndFirstEntries) {
  Start(512);
  const uint32_t first = 4096;
  ASSERT_EQ(FormatFAT(3, 0, "DATA", drive_, 0, first, 600000), 0);
  Bpb b(Sector(first));
  EXPECT_EQ(b.label, "DATA       ");
  std::vector<uint8_t> info = Sector(first + 1);
  EXPECT_EQ(GetLE32(&info[0]), 0x41615252u);
  EXPECT_EQ(GetLE32(&info[0x1E4]), 0x61417272u);
  EXPECT_EQ(GetLE32(&info[0x1E8]), 0xFFFFFFFFu);
  EXPECT_EQ(GetLE32(&info[0x1EC]), 3u);
  EXPECT_EQ(GetLE32(&info[0x1FC]), 0xAA550000u);
  std::vector<uint8_t> third = Sector(first + 2);
  EXPECT_EQ(GetLE32(&third[0x1FC]), 0xAA550000u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(Sector(first + 6 + i), Sector(first + i)) << i;
  ExpectCleanVolume(first, 600000, "32 bit");
  // The label also stands as the root's first entry, the rest of it empty.
  std::vector<uint8_t> root = Sector(first + b.DataOffset());
  EXPECT_EQ(std::string(root.begin(), root.begin() + 11), "DATA       ");
  EXPECT_EQ(root[11], 0x08);
  EXPECT_NE(GetLE16(&root[24]), 0);   // the date it was written
  EXPECT_TRUE(std::all_of(root.begin() + 32, root.end(), [](uint8_t v) { return v == 0; }));
  for (uint32_t copy = 0; copy < 2; ++copy) {
    std::vector<uint8_t> fat = Sector(first + b.reserved + copy * b.fat32);
    EXPECT_EQ(GetLE32(&fat[0]), 0x0FFFFFF8u);
    EXPECT_EQ(GetLE32(&fat[4]), 0x0FFFFFFFu);
    EXPECT_EQ(GetLE32(&fat[8]), 0x0FFFFFFFu);
    EXPECT_TRUE(std::all_of(fat.begin() + 12, fat.end(), [](uint8_t v) { return v == 0; }));
  }
}

TEST_F(FatFormat, SpecialCaseShortensTheVolumeAndShiftsItsData) {
  Start(128);
  R().specialCase = 5;
  const uint32_t first = 8192, area = 100000;
  ASSERT_EQ(FormatFAT(2, 0, "MY USB DISK", drive_, 0, first, area), 0);
  Bpb b(Sector(first));
  EXPECT_EQ(b.Total(), area - 5);
  EXPECT_EQ((b.DataOffset() + 5) % 32, 0u);
  ExpectCleanVolume(first, area - 5, "16 bit");

  // An area smaller than the special case holds no volume.
  Disk().ClearLog();
  EXPECT_EQ(FormatFAT(2, 0, "X", drive_, 0, first, 4), 3);
  EXPECT_TRUE(Disk().Log().empty());
}

TEST_F(FatFormat, VolumeIdIsSeededWithTheSecond) {
  Start(64);
  using namespace std::chrono;
  auto now = [] {
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  };
  int64_t before = now();
  ASSERT_EQ(FormatFAT(2, 0, "A", drive_, 0, 1000, 20000), 0);
  ASSERT_EQ(FormatFAT(2, 0, "B", drive_, 0, 30000, 20000), 0);
  int64_t after = now();
  uint32_t ids[2] = {Bpb(Sector(1000)).volumeId, Bpb(Sector(30000)).volumeId};
  for (uint32_t id : ids) {
    bool matched = false;
    for (int64_t second = before / 1000; second <= after / 1000; ++second) {
      std::srand(unsigned(second));
      uint32_t high = uint32_t(std::rand());
      uint32_t low = uint32_t(std::rand());
      matched = matched || id - ((high << 16) + low) < 1000;
    }
    EXPECT_TRUE(matched) << std::hex << id;
  }
}

// ---- The three areas of a drive ----------------------------------------------

TEST_F(FatFormat, PartitionsFormatEachAreaAndWindowsReadsThem) {
  Start(128, 16);
  DriveRecord& r = R();
  r.requestedSecureStart = Disk().SecureStart();
  r.requestedLun1Start = Disk().Lun1Start();
  const uint32_t secure = Disk().SecureStart(), lun1 = Disk().Lun1Start();
  const uint32_t total = V(r.totalSectors), publicSectors = secure - V(r.reservedSectors);
  ASSERT_LT(secure, lun1);
  ASSERT_LT(lun1, total);
  simhost::TakeDebugOutput();
  EXPECT_EQ(FormatPartitions(2, 0, "MY USB DISK", 1, drive_), 0);
  std::vector<std::string> traces = simhost::TakeDebugOutput();
  char line[80];
  std::vector<std::string> expected = {"Format public partition "};
  std::snprintf(line, sizeof line, "StartAddr = %X, BlockNum = %X", 0u, publicSectors);
  expected.push_back(line);
  expected.push_back("Format security partition ");
  std::snprintf(line, sizeof line, "StartAddr = %X, BlockNum = %X", secure, lun1 - secure);
  expected.push_back(line);
  expected.push_back("Format LUN1 partition ");
  std::snprintf(line, sizeof line, "StartAddr = %X, BlockNum = %X", lun1, total - lun1);
  expected.push_back(line);
  EXPECT_EQ(traces, expected);

  std::vector<uint8_t> m = Sector(0);
  uint32_t p = GetLE32(&m[0x1C6]);
  EXPECT_EQ(p, 32u);
  EXPECT_EQ(GetLE32(&m[0x1CA]), publicSectors - 32);
  ExpectCleanVolume(p, publicSectors - 32, "16 bit");
  ExpectCleanVolume(secure, lun1 - secure, "16 bit");
  ExpectCleanVolume(lun1, total - lun1, "16 bit");

  // Windows finds the serial and label that were written, on each unit.
  struct Unit { const char* root; uint8_t medium; uint32_t bootSector; };
  for (const Unit& u : {Unit{"E:\\", 0, p}, Unit{"F:\\", 0, lun1}, Unit{"E:\\", 1, secure}}) {
    SCOPED_TRACE(std::string(u.root) + " medium " + std::to_string(u.medium));
    Disk().SetCurrentMedium(u.medium);
    char label[32] = {}, fs[16] = {};
    win::DWORD serial = 0;
    ASSERT_TRUE(win::GetVolumeInformationA(u.root, label, sizeof label, &serial, nullptr,
                                           nullptr, fs, sizeof fs));
    EXPECT_EQ(std::string(label), "MY USB DISK");
    EXPECT_EQ(serial, Bpb(Sector(u.bootSector)).volumeId);
  }
}

TEST_F(FatFormat, PartitionsSkipAreasThatDoNotExistOrAreLeftAlone) {
  Start(128);
  DriveRecord& r = R();
  const uint32_t lun1 = Disk().Lun1Start();
  r.requestedSecureStart = lun1;   // no secure area
  r.requestedLun1Start = lun1;
  Scribble(lun1, 1);
  std::vector<uint8_t> lun1Before = Sector(lun1);
  simhost::TakeDebugOutput();
  FormatPartitions(2, 0, "MY USB DISK", 6, drive_);   // LUN1 left unformatted
  std::vector<std::string> traces = simhost::TakeDebugOutput();
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0], "Format public partition ");
  EXPECT_EQ(Sector(lun1), lun1Before);

  // No LUN1 area: the public area takes the whole disk.
  r.requestedSecureStart = V(r.totalSectors);
  r.requestedLun1Start = V(r.totalSectors);
  FormatPartitions(2, 0, "MY USB DISK", 1, drive_);
  EXPECT_EQ(simhost::TakeDebugOutput().size(), 2u);
  EXPECT_EQ(GetLE32(&Sector(0)[0x1CA]), V(r.totalSectors) - V(r.reservedSectors) - 32);
  EXPECT_EQ(Sector(lun1), lun1Before);   // inside the public data area, never written

  // Boundaries that end before they start leave a public area of no
  // sectors: nothing is written, and the volume at sector 0 stays.
  r.requestedSecureStart = 10;
  r.requestedLun1Start = 5;
  r.reservedSectors = 20;
  const std::vector<uint8_t> mbr = Sector(0);
  Disk().ClearLog();
  FormatPartitions(2, 0, "MY USB DISK", 4, drive_);
  for (const simctl::LoggedCommand& c : Disk().Log())
    EXPECT_FALSE(c.cdb[0] == 0xFD && c.cdb[1] == 0x0F) << GetBE32(&c.cdb[2]);
  EXPECT_EQ(Sector(0), mbr);
}

// ---- A sweep of area sizes, straight into a sparse image file -----------------

// A drive whose sectors are an image file: the MBR (when one is written at
// sector 0) is kept apart, and every other sector lands in the file
// relative to the partition's start, so that the file holds exactly the
// volume fsck.fat is to check.  Writes of zeros into the freshly emptied
// file are skipped, so an 8 GiB volume costs only its metadata.
class FormatSweep : public testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/mivra_sweep_XXXXXX";
    fd_ = mkstemp(path);
    ASSERT_GE(fd_, 0);
    path_ = path;
    saved_ = g_transport;
    g_transport.WriteSectors = &FormatSweep::Write;
    g_transport.ReadPhysicalSectors = &FormatSweep::Read;
    record_ = g_driveTable[0];
    DriveRecord& r = g_driveTable[0];
    std::memset(&r, 0, sizeof r);
    r.kind = kKind3A6;   // its sector write addresses whole-disk sectors
    r.mediaMarker = kMarkerRemovable;
    r.blockLength = 512;
    r.specialCase = 0xFF;
    r.totalSectors = 0xFFFFFFFF;   // a disk that holds every area of the sweep
  }
  void TearDown() override {
    g_transport = saved_;
    g_driveTable[0] = record_;
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }

  // Empties the image for a volume of `sectors` sectors (the MBR apart).
  void Reset(uint32_t sectors) {
    ASSERT_EQ(ftruncate64(fd_, 0), 0);
    ASSERT_EQ(ftruncate64(fd_, off64_t(sectors) * 512), 0);
    std::memset(mbr_, 0, sizeof mbr_);
    mbrWritten_ = false;
    outside_ = 0;
  }
  static uint32_t Base() { return mbrWritten_ ? GetLE32(mbr_ + 0x1C6) : 0; }
  static uint32_t Write(uint32_t lba, uint16_t count, uint8_t* buffer, uint8_t) {
    if (mbrWritten_ == false && lba == 0 && count == 1 && buffer[0x1FE] == 0x55 &&
        GetLE32(buffer + 0x1C6) != 0) {
      std::memcpy(mbr_, buffer, 512);
      mbrWritten_ = true;
      return 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* s = buffer + i * 512;
      if (lba + i < Base() || uint64_t(lba + i - Base()) >= sectors_) {
        ++outside_;
        continue;
      }
      if (std::all_of(s, s + 512, [](uint8_t v) { return v == 0; })) continue;
      if (pwrite64(fd_, s, 512, off64_t(lba + i - Base()) * 512) != 512) ++outside_;
    }
    return 0;
  }
  static uint32_t Read(uint32_t lba, uint16_t count, uint8_t* buffer, uint32_t, uint8_t) {
    if (mbrWritten_ && lba == 0 && count == 1) {
      std::memcpy(buffer, mbr_, 512);
      return 0;
    }
    for (uint32_t i = 0; i < count; ++i)
      if (pread64(fd_, buffer + i * 512, 512, off64_t(lba + i - Base()) * 512) != 512)
        std::memset(buffer + i * 512, 0, 512);
    return 0;
  }

  static int fd_;
  static uint8_t mbr_[512];
  static bool mbrWritten_;
  static uint64_t sectors_;
  static uint32_t outside_;   // sectors written outside the volume
  std::string path_;
  TransportOps saved_{};
  DriveRecord record_{};
};
int FormatSweep::fd_ = -1;
uint8_t FormatSweep::mbr_[512];
bool FormatSweep::mbrWritten_ = false;
uint64_t FormatSweep::sectors_ = 0;
uint32_t FormatSweep::outside_ = 0;

// Area sizes from 1 MiB to 8 GiB in uneven steps, and the sizes where a
// FAT16 size formula alone comes out a few entries short.
std::vector<uint32_t> SweepSizes() {
  std::vector<uint32_t> sizes = {14 * 2048, 30 * 2048};
  for (double mib = 1; mib <= 8192; mib *= 1.47)
    sizes.push_back(uint32_t(mib * 2048) + uint32_t(sizes.size() * 37 % 211));
  sizes.push_back(4096u * 2048);   // too large for any FAT16 cluster size
  sizes.push_back(8192u * 2048);
  return sizes;
}

TEST_F(FormatSweep, EveryVolumeIsCleanForFsck) {
  ASSERT_EQ(access(kFsck, X_OK), 0) << kFsck << " is missing: run tools/setup.sh (it installs dosfstools)";
  uint32_t formatted = 0;
  for (uint32_t area : SweepSizes()) {
    for (uint8_t type = 0; type <= 3; ++type) {
      for (bool useMbr : {false, true}) {
        SCOPED_TRACE("area " + std::to_string(area) + " sectors, type " +
                     std::to_string(type) + (useMbr ? ", with MBR" : ", without MBR"));
        // The volume: the partition the MBR gives (sectors per track 32
        // below 0xFC000 sectors on a removable drive, else 63), or the area.
        uint32_t start = useMbr ? (area < 0xFC000 ? 32 : 63) : 0;
        sectors_ = area - start;
        Reset(uint32_t(sectors_));
        uint8_t result;
        if (useMbr) {
          WriteMBR(0, area, 0);
          ASSERT_TRUE(mbrWritten_);
          ASSERT_EQ(GetLE32(mbr_ + 0x1CA), sectors_);
          result = FormatFAT(type, 0, "MY USB DISK", 0, 1, 0, 0);
        } else {
          result = FormatFAT(type, 0, "MY USB DISK", 0, 0, 0, area);
        }
        if (result == kFormatNoGeometry) continue;   // no cluster size fits this type
        ASSERT_EQ(result, kFormatWritten);
        ++formatted;
        EXPECT_EQ(outside_, 0u);
        ToolResult f = RunFsck(path_, "-n");
        EXPECT_EQ(f.status, 0) << f.output;
        // Only the version line, the free-cluster count of FAT32's FSInfo
        // (left uncounted) and the summary of an empty volume.
        std::istringstream lines(f.output);
        std::string line;
        while (std::getline(lines, line)) {
          bool expected = line.rfind("fsck.fat ", 0) == 0 ||
                          line.rfind("Free cluster summary uninitialized", 0) == 0 ||
                          line.rfind(path_ + ": 1 files, ", 0) == 0;   // the label entry
          EXPECT_TRUE(expected) << line << "\n" << f.output;
        }
      }
    }
  }
  EXPECT_GT(formatted, 100u);
}

}  // namespace
}  // namespace mivra
