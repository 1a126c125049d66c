// Volumes whose MBR, boot sector or FAT lie: the copier, the volume-label
// changer and the simulated host's volume reader must stay inside the area
// that holds the volume whatever the structures claim, and end on damaged
// chains.  Judged by the disk itself: every sector outside the area is
// compared before and after.
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "api/cusb_device.h"
#include "core/diag.h"
#include "packed.h"
#include "platform/win32.h"
#include "platform/win32_const.h"
#include "sim_fixture.h"
#include "temp_folder.h"
#include "volume/fat_format.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;

struct Area {
  uint8_t bit;
  uint32_t first, end;   // drive sectors [first, end)
};

class HostileVolume : public SimHostTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    fs::create_directories(fs::path(root_) / "C" / "src" / "DIR");
    std::ofstream(fs::path(root_) / "C" / "src" / "SAME.TXT") << std::string(1500, 'n');
    std::ofstream(fs::path(root_) / "C" / "src" / "DIR" / "IN.TXT") << "inside";
    std::ofstream(fs::path(root_) / "C" / "src" / "A long name.txt") << "long";
    simhost::SetConsoleCapture(true);
    Host("[host]\nroot = " + root_ +
         "\n[disk]\nletter = E\nkind = 3A6\ncapacity_mib = 24\nsecure_mib = 8\n"
         "lun1 = disk\nlun1_mib = 4\nlun1_letter = F\n");
    DetectAndSelect();
    drive_ = uint8_t(g_currentDrive);
    DriveRecord& r = g_driveTable[drive_];
    r.specialCase = 0xFF;
    r.requestedSecureStart = r.secureStart;
    r.requestedLun1Start = r.lun1Start;
    const uint32_t publicEnd = V(r.secureStart) - V(r.reservedSectors);
    areas_ = {{1, 0, publicEnd},
              {2, V(r.secureStart), V(r.lun1Start)},
              {4, V(r.lun1Start), V(r.totalSectors)}};
    ASSERT_LT(areas_[1].first, areas_[1].end);
    ASSERT_LT(areas_[2].first, areas_[2].end);
    // Public FAT16 behind an MBR, secure FAT32, LUN1 FAT16.
    ASSERT_NE(g_transport.OpenDevice(drive_), 0u);
    WriteMBR(0, publicEnd, drive_);
    ASSERT_EQ(FormatFAT(kFat16, 2048, "", drive_, 1, 0, 0), kFormatWritten);
    ASSERT_EQ(FormatFAT(kFat32, 512, "", drive_, 0, areas_[1].first, areas_[1].end - areas_[1].first),
              kFormatWritten);
    ASSERT_EQ(FormatFAT(kFat16, 512, "", drive_, 0, areas_[2].first, areas_[2].end - areas_[2].first),
              kFormatWritten);
    g_transport.CloseDevice(drive_);
    // Every volume already holds the tree once, so that a second copy meets
    // existing names and chains.
    char folder[] = "C:\\src";
    ASSERT_EQ(Mivra_CopyFile(handle_, 7, folder), 1u);
    // The host's file calls read both units' volumes.
    for (const char* path : {"E:\\DIR\\IN.TXT", "F:\\SAME.TXT"})
      ASSERT_NE(win::GetFileAttributesA(path), win::INVALID_FILE_ATTRIBUTES) << path;
    pristine_ = Snapshot();
  }
  void TearDown() override {
    simhost::SetConsoleCapture(false);
    SimHostTest::TearDown();
  }

  // Every 512-byte sector of the disk, hidden area 2 included.
  std::vector<uint8_t> Snapshot() {
    const uint32_t n = Disk().WholeDiskSectors() + simctl::kHiddenArea2Sectors;
    std::vector<uint8_t> all(size_t(n) * 512);
    for (uint32_t i = 0; i < n; ++i) Disk().ReadWholeSector(i, &all[size_t(i) * 512]);
    return all;
  }

  // Fails for every sector outside `area` that differs from the pristine
  // disk, then puts the whole disk back as it was.
  void ExpectOnlyInside(const Area& area, const std::string& what) {
    const uint32_t n = Disk().WholeDiskSectors() + simctl::kHiddenArea2Sectors;
    std::vector<uint8_t> s(512);
    int outside = 0;
    for (uint32_t i = 0; i < n; ++i) {
      Disk().ReadWholeSector(i, s.data());
      const uint8_t* was = &pristine_[size_t(i) * 512];
      if (std::memcmp(s.data(), was, 512) == 0) continue;
      if ((i < area.first || i >= area.end) && outside++ < 3)
        ADD_FAILURE() << what << ": sector " << i << " outside [" << area.first << ", " << area.end
                      << ") changed";
      Disk().WriteWholeSector(i, was);
    }
  }

  std::vector<uint8_t> Sector(uint32_t lba) {
    std::vector<uint8_t> s(512);
    Disk().ReadWholeSector(lba, s.data());
    return s;
  }
  void Put(uint32_t lba, const std::vector<uint8_t>& s) { Disk().WriteWholeSector(lba, s.data()); }

  // The boot sector of an area's volume as formatted.
  uint32_t BootOf(const Area& a) {
    return a.bit == 1 ? GetLE32(&pristine_[0x1C6]) : a.first;
  }
  // Changes one little-endian field of a sector.
  void Patch(uint32_t lba, uint32_t offset, uint32_t width, uint32_t value) {
    std::vector<uint8_t> s = Sector(lba);
    for (uint32_t i = 0; i < width; ++i) s[offset + i] = uint8_t(value >> (8 * i));
    Put(lba, s);
  }

  // What a program does with the volume through the host's file calls:
  // every folder listed, every file read; on `writable` a file created,
  // written and one replaced.
  void HostFileCalls(char writable) {
    for (char letter : {'E', 'F'}) {
      const std::string root = std::string(1, letter) + ":\\";
      std::vector<std::string> folders = {root};
      for (size_t i = 0; i < folders.size() && i < 8; ++i) {
        win::WIN32_FIND_DATAA found;
        win::HANDLE search = win::FindFirstFileA((folders[i] + "*").c_str(), &found);
        if (search == win::INVALID_HANDLE_VALUE) continue;
        do {
          const std::string name = found.cFileName;
          if (name == "." || name == "..") continue;
          if (found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) {
            folders.push_back(folders[i] + name + "\\");
            continue;
          }
          win::HANDLE file = win::CreateFileA((folders[i] + name).c_str(), win::GENERIC_READ,
                                              win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING,
                                              win::FILE_ATTRIBUTE_NORMAL, 0);
          if (file == win::INVALID_HANDLE_VALUE) continue;
          char data[4096];
          win::DWORD got = 0;
          for (int n = 0; n < 4 && win::ReadFile(file, data, sizeof data, &got, nullptr) && got; ++n) {
          }
          win::CloseHandle(file);
        } while (win::FindNextFileA(search, &found));
        win::FindClose(search);
      }
      if (letter != writable) continue;
      for (const char* name : {"NEW.TXT", "SAME.TXT"}) {
        win::HANDLE file = win::CreateFileA((root + name).c_str(), win::GENERIC_WRITE, 0, nullptr,
                                            win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, 0);
        if (file == win::INVALID_HANDLE_VALUE) continue;
        const std::string text(3000, 'w');
        win::DWORD put = 0;
        win::WriteFile(file, text.data(), win::DWORD(text.size()), &put, nullptr);
        win::CloseHandle(file);
      }
    }
  }

  bool AnyWrite() {
    for (const simctl::LoggedCommand& c : Disk().Log())
      if (c.cdb[0] == 0x2A || (c.cdb[0] == 0xFD && c.cdb[1] == 0x0F)) return true;
    return false;
  }

  TempFolder folder_{"mivra_hostile"};
  const std::string root_ = folder_.path();
  uint8_t drive_ = 0;
  std::vector<Area> areas_;
  std::vector<uint8_t> pristine_;
};

// The lies that the copier and the label changer once followed out of their
// area or into an unbounded buffer.
TEST_F(HostileVolume, ClaimsBeyondTheAreaAreRefusedWithoutAWrite) {
  const Area pub = areas_[0], secure = areas_[1], lun1 = areas_[2];
  const uint32_t disk = Disk().WholeDiskSectors();
  struct Case {
    const char* what;
    int area;                 // index in areas_
    uint32_t offset, width;   // boot sector field
    uint32_t value;           // 0xFFFFFFFF: computed below
    bool copy;                // CopyFile, else ChangeVolumeID
  };
  const uint32_t pubBoot = BootOf(pub);
  const uint32_t pubSectors = GetLE32(&pristine_[size_t(pubBoot) * 512 + 0x20]) +
                              GetLE16(&pristine_[size_t(pubBoot) * 512 + 0x13]);
  const uint32_t pubFat = GetLE16(&pristine_[size_t(pubBoot) * 512 + 0x16]);
  // Reserved counts that move the public root into the secure area, into
  // the LUN1 area and past the disk into hidden area 2.
  auto reservedTo = [&](uint32_t target) { return target - pubBoot - 2 * pubFat; };
  // A FAT size that puts an area's root (the data area) at `target`.
  auto fatSizeTo = [&](const Area& a, uint32_t target) {
    const uint32_t boot = BootOf(a);
    return (target - boot - GetLE16(&pristine_[size_t(boot) * 512 + 0x0E])) / 2;
  };
  const Case cases[] = {
      {"FAT32 FAT size 0x800001", 1, 0x24, 4, 0x800001, true},
      {"FAT32 FAT size 0x600000", 1, 0x24, 4, 0x600000, true},
      {"FAT32 root cluster beyond the volume", 1, 0x2C, 4, 0x0FFFFFF0, true},
      {"public FAT16 total beyond the public area", 0, 0x20, 4,
       pubSectors + (pub.end - pubBoot - pubSectors) + 189, true},
      {"public FAT16 total wrapping 32 bits", 0, 0x20, 4, 0xFFFFFFFF - pubBoot + 1, true},
      {"label: root in the secure area", 0, 0x0E, 2, reservedTo(secure.first + 5) & 0xFFFF, false},
      {"label: FAT32 FAT size into the LUN1 area", 1, 0x24, 4,
       fatSizeTo(secure, lun1.first + 4), false},
      {"label: LUN1 FAT size past the disk", 2, 0x16, 2, fatSizeTo(lun1, disk + 10), false},
  };
  char folder[] = "C:\\src";
  char label[] = "HOSTILE";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Area& a = areas_[size_t(c.area)];
    uint32_t boot = BootOf(a);
    if (c.offset == 0x20) Patch(boot, 0x13, 2, 0);   // the 32-bit total counts
    Patch(boot, c.offset, c.width, c.value);
    Disk().ClearLog();
    if (c.copy)
      EXPECT_EQ(Mivra_CopyFile(handle_, a.bit, folder), 0u);
    else
      EXPECT_EQ(CUSBDevice().ChangeVolumeID(a.bit, label), 0u);
    EXPECT_FALSE(AnyWrite());
    ExpectOnlyInside(a, c.what);
  }
}

TEST_F(HostileVolume, AMissingSecureAreaGetsNoLabel) {
  DriveRecord& r = g_driveTable[drive_];
  r.secureStart = r.lun1Start;   // as detected on a drive without one
  Disk().ClearLog();
  char label[] = "NOSECURE";
  EXPECT_EQ(CUSBDevice().ChangeVolumeID(2, label), 0u);
  EXPECT_FALSE(AnyWrite());
}

// The formatter takes the partition from the MBR at the area's start: one
// that a failed MBR write left behind may not lead it past the disk.
TEST_F(HostileVolume, AnMbrPartitionBeyondTheDiskIsNotFormatted) {
  const uint32_t disk = Disk().WholeDiskSectors();
  Patch(0, 0x1C6, 4, disk - 100);
  Patch(0, 0x1CA, 4, 50000);
  Disk().ClearLog();
  ASSERT_NE(g_transport.OpenDevice(drive_), 0u);
  EXPECT_EQ(FormatFAT(kFat16, 0, "", drive_, 1, 0, 0), kFormatNoGeometry);
  g_transport.CloseDevice(drive_);
  EXPECT_FALSE(AnyWrite());
}

// The host's own FAT reader (Windows' file calls on the drive letter)
// mounts no volume whose structures wrap or overrun its unit.
TEST_F(HostileVolume, TheHostMountsNoVolumeBeyondItsUnit) {
  const uint32_t boot = BootOf(areas_[0]);
  const uint32_t unitSectors = Disk().UnitSectors(0);
  struct Case {
    const char* what;
    std::vector<std::array<uint32_t, 3>> patches;   // offset, width, value
  } cases[] = {
      {"FAT size that wraps the root's sector", {{0x16, 2, 0}, {0x24, 4, 0x80000000}}},
      {"total beyond the unit", {{0x13, 2, 0}, {0x20, 4, unitSectors - boot + 1000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& p : c.patches) Patch(boot, p[0], p[1], p[2]);
    win::SetLastError(0);
    EXPECT_EQ(win::GetFileAttributesA("E:\\SAME.TXT"), win::INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(win::GetLastError(), win::ERROR_UNRECOGNIZED_VOLUME);
    ExpectOnlyInside(areas_[0], c.what);
  }
}

TEST_F(HostileVolume, CyclicChainsEnd) {
  const Area secure = areas_[1];
  const uint32_t boot = BootOf(secure);
  const std::vector<uint8_t> b = Sector(boot);
  const uint32_t fat = boot + GetLE16(&b[0x0E]);
  const uint32_t rootCluster = GetLE32(&b[0x2C]);
  // The FAT32 root's chain points back at itself, and its cluster is full:
  // the walk to the first free entry must end.
  const uint32_t rootSector = fat + 2 * GetLE32(&b[0x24]) + (rootCluster - 2) * b[0x0D];
  std::vector<uint8_t> full(512, 'X');
  for (int i = 0; i < 16; ++i) full[i * 32 + 11] = 0x20;
  Put(rootSector, full);
  Patch(fat + rootCluster * 4 / 512, rootCluster * 4 % 512, 4, rootCluster);
  char folder[] = "C:\\src";
  EXPECT_EQ(Mivra_CopyFile(handle_, 2, folder), 0u);
  ExpectOnlyInside(secure, "root cycle");
}

// A FAT12 volume whose chains lie: an entry pointing back at its own
// cluster, at a reserved or bad-cluster value, beyond the volume, or at
// cluster 0 or 1.  A second copy over the damaged chains (names it meets
// again: a file to replace, a folder to join) ends and stays inside the
// area.
TEST_F(HostileVolume, Fat12ChainsThatLieEnd) {
  const Area lun1 = areas_[2];
  ASSERT_NE(g_transport.OpenDevice(drive_), 0u);
  ASSERT_EQ(FormatFAT(kFat12, 4096, "", drive_, 0, lun1.first, lun1.end - lun1.first), kFormatWritten);
  g_transport.CloseDevice(drive_);
  char folder[] = "C:\\src";
  ASSERT_EQ(Mivra_CopyFile(handle_, 4, folder), 1u);
  pristine_ = Snapshot();
  const std::vector<uint8_t> b = Sector(lun1.first);
  ASSERT_EQ(std::string(b.begin() + 0x36, b.begin() + 0x3B), "FAT12");
  const uint32_t fat = lun1.first + GetLE16(&b[0x0E]);
  // Entry c of FAT 1 (the first clusters' entries lie in its first sector).
  auto setEntry = [&](uint32_t c, uint32_t value) {
    std::vector<uint8_t> s = Sector(fat);
    uint8_t* p = &s[c * 3 / 2];
    const uint16_t pair = uint16_t(p[0] | p[1] << 8);
    const uint16_t set = c % 2 ? uint16_t((pair & 0x000F) | (value & 0xFFF) << 4)
                               : uint16_t((pair & 0xF000) | (value & 0xFFF));
    p[0] = uint8_t(set);
    p[1] = uint8_t(set >> 8);
    Put(fat, s);
  };
  for (uint32_t cluster = 2; cluster <= 6; ++cluster)
    for (uint32_t value : {cluster, 0xFF7u, 0xFF0u, 0xFF6u, 1u, 2u}) {
      SCOPED_TRACE("entry " + std::to_string(cluster) + " = " + std::to_string(value));
      setEntry(cluster, value);
      Mivra_CopyFile(handle_, 4, folder);
      ExpectOnlyInside(lun1, "FAT12 chain");
    }
}

// Mutated MBRs, boot sectors and FATs, from fixed seeds.
TEST_F(HostileVolume, MutatedStructuresStayInsideTheirArea) {
  struct Field {
    uint32_t offset, width;
  };
  const Field bootFields[] = {{0x0B, 2}, {0x0D, 1}, {0x0E, 2}, {0x10, 1}, {0x11, 2},
                              {0x13, 2}, {0x16, 2}, {0x20, 4}, {0x24, 4}, {0x2C, 4},
                              {0x30, 2}, {0x1BE, 1}, {0x1BF, 1}, {0x1C6, 4}};
  const Field mbrFields[] = {{0x1BE, 1}, {0x1BF, 1}, {0x1C6, 4}, {0x1CA, 4}, {0x1CE, 1},
                             {0x1D6, 4}, {0x1FE, 2}};
  const uint32_t disk = Disk().WholeDiskSectors();
  char folder[] = "C:\\src";
  char label[] = "MUTANT";
  for (uint32_t seed = 1; seed <= 48; ++seed) {
    std::mt19937 rng(seed);
    const Area& a = areas_[rng() % 3];
    const uint32_t boot = BootOf(a);
    const uint32_t areaSectors = a.end - a.first;
    auto value = [&]() -> uint32_t {
      const uint32_t picks[] = {0,           1,          2,          0x80,        0xFF,
                                0xFFFF,      0x10000,    areaSectors - 1, areaSectors,
                                areaSectors + 1, disk,   0x600000,   0x800001,    0x7FFFFFFF,
                                0xFFFFFFFF,  uint32_t(rng())};
      return picks[rng() % (sizeof picks / sizeof picks[0])];
    };
    std::string what = "seed " + std::to_string(seed) + " area " + std::to_string(a.bit) + ":";
    for (uint32_t m = 1 + rng() % 3; m; --m) {
      const uint32_t kind = rng() % 4;
      if (kind == 0 && a.bit == 1) {
        const Field& f = mbrFields[rng() % (sizeof mbrFields / sizeof mbrFields[0])];
        Patch(0, f.offset, f.width, value());
        what += " mbr@" + std::to_string(f.offset);
      } else if (kind <= 1) {
        const Field& f = bootFields[rng() % (sizeof bootFields / sizeof bootFields[0])];
        Patch(boot, f.offset, f.width, value());
        what += " boot@" + std::to_string(f.offset);
      } else if (kind == 2) {
        // A FAT entry among the first clusters (the root's, the copied
        // files' and folders'), pointing anywhere or back at itself.
        const std::vector<uint8_t> b(&pristine_[size_t(boot) * 512], &pristine_[size_t(boot) * 512 + 512]);
        const bool fat32 = GetLE16(&b[0x16]) == 0;
        const uint32_t width = fat32 ? 4 : 2;
        const uint32_t cluster = 2 + rng() % 12;
        const uint32_t v = rng() % 3 == 0 ? cluster : value();
        Patch(boot + GetLE16(&b[0x0E]) + cluster * width / 512, cluster * width % 512, width, v);
        what += " fat[" + std::to_string(cluster) + "]";
      } else {
        // Random bytes of the first root or FAT sectors.
        const uint32_t lba = boot + 1 + rng() % 40;
        std::vector<uint8_t> s = Sector(lba);
        for (int i = 0; i < 8; ++i) s[rng() % 512] = uint8_t(rng());
        Put(lba, s);
        what += " bytes@" + std::to_string(lba - boot);
      }
    }
    SCOPED_TRACE(what);
    Mivra_CopyFile(handle_, a.bit, folder);
    CUSBDevice().ChangeVolumeID(a.bit, label);
    for (const char* root : {"E:\\", "F:\\"}) {
      char name[32], fs[16];
      win::DWORD serial = 0;
      win::GetVolumeInformationA(root, name, sizeof name, &serial, nullptr, nullptr, fs, sizeof fs);
    }
    HostFileCalls(a.bit == 1 ? 'E' : a.bit == 4 ? 'F' : 0);
    ExpectOnlyInside(a, what);
  }
}

}  // namespace
}  // namespace mivra
