// File copy, ISO image, AutoRun.inf and volume label methods, through the
// exports on simulated disks; results are judged from the controller's
// store, from isoinfo and from the host folder.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/change_setting_params.h"
#include "api/cusb_device.h"
#include "core/diag.h"
#include "packed.h"
#include "unit_volume_tools.h"
#include "platform/win32.h"
#include "platform/win32_const.h"
#include "sim_fixture.h"
#include "temp_folder.h"
#include "volume/fat_format.h"
#include "volume/format_job.h"
#include "volume/iso_tree.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;
using simctl::LoggedCommand;

std::string Pattern(size_t size, uint8_t seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = char(i * 7 + i / 512 + seed);
  return s;
}

std::string ReadHostFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Files : public SimHostTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    fs::create_directories(HostC() / "src");
    simhost::SetConsoleCapture(true);  // the copier's report
  }
  void TearDown() override {
    simhost::SetConsoleCapture(false);
    SimHostTest::TearDown();
  }

  fs::path HostC() const { return fs::path(root_) / "C"; }

  // One disk at E: described by `disk` (INI keys of the [disk] section).
  void Start(const std::string& disk) {
    Host("[host]\nroot = " + root_ + "\n[disk]\nletter = E\n" + disk);
    DetectAndSelect();
    drive_ = uint8_t(g_currentDrive);
  }
  DriveRecord& Rec() { return g_driveTable[drive_]; }

  // Formats every area of the drive (FAT16) at its present boundaries.
  void FormatAll() {
    DriveRecord& r = Rec();
    r.requestedSecureStart = r.secureStart;
    r.requestedLun1Start = r.lun1Start;
    ASSERT_NE(g_transport.OpenDevice(drive_), 0u);
    FormatPartitions(kFat16, 0, "", 0, drive_);
    g_transport.CloseDevice(drive_);
  }

  std::vector<uint8_t> Sector(uint32_t lba) {
    std::vector<uint8_t> s(512);
    Disk().ReadWholeSector(lba, s.data());
    return s;
  }

  // First sector of the root directory of the FAT16 volume of an area.
  uint32_t RootOf(uint32_t areaStart) {
    std::vector<uint8_t> s = Sector(areaStart);
    uint32_t boot = areaStart;
    if (s[0] != 0xEB && s[0x1BF] == 1) boot += GetLE32(&s[0x1C6]);
    s = Sector(boot);
    return boot + GetLE16(&s[14]) + s[16] * GetLE16(&s[22]);
  }

  // The root directory's short entries' names (11 bytes each).
  std::vector<std::string> RootNames(uint32_t areaStart) {
    std::vector<std::string> names;
    std::vector<uint8_t> s = Sector(RootOf(areaStart));
    for (int i = 0; i < 16 && s[i * 32]; ++i)
      if (s[i * 32 + 11] != 0x0F) names.emplace_back(reinterpret_cast<char*>(&s[i * 32]), 11);
    return names;
  }

  std::vector<LoggedCommand> Writes() {
    std::vector<LoggedCommand> w;
    for (const LoggedCommand& c : Disk().Log())
      if (c.cdb[0] == 0x2A || (c.cdb[0] == 0xFD && c.cdb[1] == 0x0F)) w.push_back(c);
    return w;
  }

  TempFolder folder_{"mivra_files"};
  const std::string root_ = folder_.path();
  uint8_t drive_ = 0;
};

uint32_t Lba(const LoggedCommand& c) { return GetBE32(&c.cdb[2]); }
uint16_t Count(const LoggedCommand& c) { return GetBE16(&c.cdb[7]); }

// ---- CopyFile --------------------------------------------------------------

TEST_F(Files, CopyFileFillsTheSelectedAreasThatExist) {
  struct Case {
    const char* disk;
    uint8_t mask;
    bool pub, secure, lun1;
    std::vector<std::string> traces;
  } cases[] = {
      {"kind = 3A6\nlun1 = none\ncapacity_mib = 64\nsecure_mib = 8\n", 1, true, false, false,
       {"Format public partition "}},
      {"kind = 3A6\nlun1 = disk\nlun1_mib = 8\ncapacity_mib = 64\n", 6, false, false, true,
       {"Format LUN1 partition "}},
      {"kind = 3A6\nlun1 = disk\nlun1_mib = 8\ncapacity_mib = 64\nsecure_mib = 8\n", 7, true,
       true, true,
       {"Format public partition ", "Format security partition ", "Format LUN1 partition "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk + std::string(" mask ") + std::to_string(c.mask));
    Start(c.disk);
    std::ofstream(HostC() / "src" / "HELLO.TXT") << "hi";
    FormatAll();
    simhost::TakeDebugOutput();
    char folder[] = "C:\\src";
    EXPECT_EQ(Mivra_CopyFile(handle_, c.mask, folder), 1u);
    std::vector<std::string> traces;
    for (const std::string& t : simhost::TakeDebugOutput())
      if (t.rfind("Format ", 0) == 0) traces.push_back(t);
    EXPECT_EQ(traces, c.traces);
    const DriveRecord& r = Rec();
    const std::vector<std::string> hello = {"HELLO   TXT"};
    EXPECT_EQ(RootNames(0) == hello, c.pub);
    if (V(r.secureStart) != V(r.lun1Start)) {
      EXPECT_EQ(RootNames(r.secureStart) == hello, c.secure);
    }
    if (V(r.lun1Start) != V(r.totalSectors)) {
      EXPECT_EQ(RootNames(r.lun1Start) == hello, c.lun1);
    }
  }
}

TEST_F(Files, CopyFileReportsAreasItCouldNotFillAndDrivesItCouldNotOpen) {
  Start("kind = 3A6\nlun1 = none\ncapacity_mib = 32\n");
  char folder[] = "C:\\src";
  // Nothing formatted: the copy finds no FAT volume.
  EXPECT_EQ(Mivra_CopyFile(handle_, 1, folder), 0u);
  g_currentDrive = 20;  // an empty record: the drive cannot be opened
  EXPECT_EQ(Mivra_CopyFile(handle_, 1, folder), 0u);
  EXPECT_EQ(Mivra_GetLastError(handle_), uint32_t(kErrDeviceNotOpened));
}

// ---- BuildISO --------------------------------------------------------------

struct IsoBlock {
  ISOBuildParams p;
  char labelRoom[64];
};

TEST_F(Files, BuildISOWritesAnImageThatIsoinfoReads) {
  ASSERT_EQ(access("/usr/bin/isoinfo", X_OK), 0);
  Start("kind = 3A6\nlun1 = none\ncapacity_mib = 16\n");
  std::ofstream(HostC() / "src" / "readme.txt") << "hello";
  fs::create_directories(HostC() / "out");
  IsoBlock b{};
  std::strcpy(b.p.sourceFolder, "C:\\src");
  std::strcpy(b.p.isoFileName, "disc.iso");
  std::strcpy(b.p.volumeLabel, "MYDISC");
  char out[] = "C:\\out\\";
  ASSERT_EQ(Mivra_BuildISO(handle_, out, &b), 1u);
  EXPECT_EQ(V(Rec().progressLimit), 100);
  const std::string image = (HostC() / "out" / "disc.iso").string();
  ToolResult info = RunTool("/usr/bin/isoinfo -d -i " + image);
  const std::string& d = info.output;
  EXPECT_EQ(info.status, 0) << d;
  EXPECT_NE(d.find("Volume id: MYDISC"), std::string::npos) << d;
  std::string l = RunTool("/usr/bin/isoinfo -J -l -i " + image).output;
  EXPECT_NE(l.find("readme.txt"), std::string::npos) << l;
}

TEST_F(Files, BuildISORefusesMissingNamesAndOverlongPaths) {
  Start("kind = 3A6\nlun1 = none\ncapacity_mib = 16\n");
  const std::string longFolder = "C:\\" + std::string(250, 'a') + "\\";
  struct Case {
    const char* what;
    std::string folder, source, name;
  } cases[] = {
      {"no image name", "C:\\", "C:\\src", ""},
      {"no source", "C:\\", "", "disc.iso"},
      {"path over 259", longFolder, "C:\\src", "disc.iso"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IsoBlock b{};
    std::strcpy(b.p.sourceFolder, c.source.c_str());
    std::strcpy(b.p.isoFileName, c.name.c_str());
    std::vector<char> folder(c.folder.begin(), c.folder.end());
    folder.push_back('\0');
    Rec().progress = 7;
    EXPECT_EQ(Mivra_BuildISO(handle_, folder.data(), &b), 0u);
    EXPECT_EQ(V(Rec().progress), 0);
  }
  // A name field without terminator is not taken as a name.
  IsoBlock b{};
  std::strcpy(b.p.sourceFolder, "C:\\src");
  std::memset(b.p.isoFileName, 'x', sizeof b.p.isoFileName);
  char out[] = "C:\\";
  EXPECT_EQ(Mivra_BuildISO(handle_, out, &b), 0u);
}

// An image built into its own source folder, the output folder named with
// ".", "..", a trailing dot or blank, or from the current directory: each
// build leaves the older image out, so the image never holds itself and
// its size stays the same build after build.
TEST_F(Files, BuildISOLeavesTheOlderImageOutOfItsOwnSource) {
  Start("kind = 3A6\nlun1 = none\ncapacity_mib = 16\n");
  std::ofstream(HostC() / "src" / "a.txt") << "0123456789";
  fs::create_directories(HostC() / "src" / "sub");
  std::ofstream(HostC() / "src" / "sub" / "b.txt") << "b";
  struct Case {
    const char* current;  // the current directory
    const char* folder;
    const char* name;
    const char* source;
  } cases[] = {
      {"C:\\", "C:\\src\\.\\", "disc.iso", "C:\\src"},
      {"C:\\", "C:\\src\\sub\\..\\", "disc.iso", "C:\\src"},
      {"C:\\", "C:\\other\\..\\SRC\\", "disc.iso", "C:\\src"},
      {"C:\\", "C:\\src\\", "disc.iso. ", "C:\\src"},
      {"C:\\", "C:\\src.\\", "disc.iso", "C:\\src\\"},
      {"C:\\", "src\\", "disc.iso", "C:\\src"},
      {"C:\\src\\sub", "..\\", "disc.iso", "\\src\\sub\\.."},
      {"C:\\src", "", "disc.iso", "."},
  };
  const fs::path image = HostC() / "src" / "disc.iso";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + "|" + c.name + "|" + c.source);
    ASSERT_TRUE(win::SetCurrentDirectoryA(c.current));
    fs::remove(image);
    for (int build = 0; build < 3; ++build) {
      SCOPED_TRACE("build " + std::to_string(build + 1));
      IsoBlock b{};
      std::strcpy(b.p.sourceFolder, c.source);
      std::strcpy(b.p.isoFileName, c.name);
      std::strcpy(b.p.volumeLabel, "SELF");
      std::vector<char> folder(c.folder, c.folder + std::strlen(c.folder) + 1);
      ASSERT_EQ(Mivra_BuildISO(handle_, folder.data(), &b), 1u);
      ASSERT_TRUE(fs::exists(image));
      // Sectors 0-18, two trees of two folders with their path tables,
      // two file sectors and 154 closing sectors.
      EXPECT_EQ(fs::file_size(image), 183u * 2048);
      const std::string listing = MustRun("bsdtar -tf '" + image.string() + "'");
      EXPECT_EQ(listing, ".\nsub\na.txt\nsub/b.txt\n");
      const std::string iso = MustRun("/usr/bin/isoinfo -f -i '" + image.string() + "'");
      EXPECT_EQ(iso.find("DISC"), std::string::npos) << iso;
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(HostC() / "src"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "disc.iso", "sub"}));
  }
}

// ---- UpdateISOFileOfCDROMDriver ---------------------------------------------

class ImageWrite : public Files {
 protected:
  // A CD-ROM unit of 1 MiB (2048 sectors of 512 bytes).
  void StartCdrom(const char* kind, const std::string& more = "") {
    Start(std::string("kind = ") + kind + "\nlun1 = cdrom\nlun1_mib = 1\ncapacity_mib = 32\n" + more);
    Rec().specialCase = 0xFF;
  }
  uint32_t CdSectors() { return V(Rec().totalSectors) - V(Rec().lun1Start); }
  void Image(size_t size, uint8_t seed = 1) {
    std::ofstream(HostC() / "img.bin", std::ios::binary) << Pattern(size, seed);
  }
  uint32_t Update() {
    Disk().ClearLog();
    char path[] = "C:\\img.bin";
    return Mivra_UpdateISOFileOfCDROMDriver(handle_, path);
  }
  // The CD-ROM unit's first `size` bytes.
  std::string CdBytes(size_t size) {
    std::string out;
    std::vector<uint8_t> s(2048);
    for (uint32_t i = 0; out.size() < size; ++i) {
      Disk().ReadUnitSector(1, i, s.data());
      out.append(reinterpret_cast<char*>(s.data()), 2048);
    }
    return out.substr(0, size);
  }
};

TEST_F(ImageWrite, ImagesUpToTheAreaAreWrittenLargerOnesRefused) {
  // 3A6 writes through WriteSectors, 3AC of sub-kind 1 through
  // WritePhysicalSectors; both address whole-disk sectors.
  struct Case {
    const char* kind;
    uint16_t subKind;
    int64_t sizeFromArea;  // bytes beyond n x 512 (0: exactly the area)
    size_t fixedSize;      // used when nonzero
    uint32_t status;
  } cases[] = {
      {"3A6", 0, 0, 0, 0},
      {"3A6", 0, 1, 0, 5},
      {"3AC", 1, 0, 0, 0},
      {"3AC", 1, 1, 0, 5},
      {"3AC", 1, 0, 100000, 0},
      {"3A6", 0, 0, 513, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " size " + std::to_string(c.fixedSize) + "+" +
                 std::to_string(c.sizeFromArea));
    StartCdrom(c.kind);
    Rec().subKind = c.subKind;
    const size_t size = c.fixedSize ? c.fixedSize : size_t(CdSectors()) * 512 + c.sizeFromArea;
    Image(size);
    const std::string before = CdBytes(4096);
    EXPECT_EQ(Update(), 1u);
    EXPECT_EQ(Mivra_GetLastError(handle_), c.status);
    if (c.status == 0) {
      EXPECT_TRUE(CdBytes(size) == Pattern(size, 1));
    } else {
      EXPECT_TRUE(Writes().empty());
      EXPECT_TRUE(CdBytes(4096) == before);
    }
  }
}

TEST_F(ImageWrite, PiecesOf64KBGoToConsecutiveSectors) {
  StartCdrom("3A6");
  Image(100000);
  Update();
  std::vector<LoggedCommand> w = Writes();
  ASSERT_EQ(w.size(), 2u);
  const uint32_t first = V(Rec().lun1Start);
  EXPECT_EQ(Lba(w[0]), first);
  EXPECT_EQ(Count(w[0]), 128);
  EXPECT_EQ(Lba(w[1]), first + 128);
  EXPECT_EQ(Count(w[1]), 68);
}

TEST_F(ImageWrite, StartAndCommandFollowTheController) {
  struct Case {
    const char* kind;
    uint16_t subKind;
    uint8_t specialCase;
    uint32_t requestedOffset;  // requested CD-ROM start: lun1Start + this (0: none)
    bool vendorWrite;          // FD 0F rather than WRITE(10)
    int32_t shift;             // expected start minus the CD-ROM area's first sector
    bool readsSectorZero;
  } cases[] = {
      {"3AC", 1, 0xFF, 0, true, 0, false},
      {"3AC", 0, 0xFF, 0, true, 0, false},  // WRITE(10) kinds: the whole-disk write
      {"3AB", 0, 2, 0, true, 2, false},
      {"3AB", 0, 0, 16, true, 0, false},
      {"3A6", 0, 0xFF, 0, true, 0, true},  // its WriteSectors is FD 0F
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " sub " + std::to_string(c.subKind) + " special " +
                 std::to_string(c.specialCase));
    StartCdrom(c.kind);
    Rec().subKind = c.subKind;
    Rec().specialCase = c.specialCase;
    const uint32_t lun1 = V(Rec().lun1Start);
    Rec().requestedLun1Start = c.requestedOffset ? lun1 + c.requestedOffset : 0;
    Image(1024);
    Update();
    std::vector<LoggedCommand> w = Writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].cdb[0] == 0xFD, c.vendorWrite);
    EXPECT_EQ(Lba(w[0]), lun1 + c.requestedOffset + c.shift);
    bool readZero = false;
    for (const LoggedCommand& l : Disk().Log())
      if (l.cdb[0] == 0xFD && l.cdb[1] == 0x0E && Lba(l) == 0) readZero = true;
    EXPECT_EQ(readZero, c.readsSectorZero);
  }
}

// The CD-ROM area's start as the record holds it: a stored layout
// request's start, else the detected one.  A request that left the layout
// unknown, a start of 0 and one inside the secure area name no CD-ROM
// area: nothing is written, status 5, also for the writes after the first.
TEST_F(ImageWrite, OnlyAKnownCdromAreaTakesTheImage) {
  constexpr int64_t kNone = INT64_MIN;
  struct Case {
    const char* what;
    int64_t requestedOffset;   // requested CD-ROM start minus the detected one
    int64_t detectedStart;     // -1: as detected
    int64_t expectedOffset;    // where the image lands, from the detected start
  } cases[] = {
      {"no request", 0, -1, 0},
      {"stored request", 64, -1, 64},
      {"stored request, earlier start", -64, -1, -64},
      {"layout left unknown", kNone, -1, kNone},
      {"detected start 0", 0, 0, kNone},
      {"detected start inside the secure area", 0, -2, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartCdrom("3A6");   // whole-disk sector writes
    const uint32_t lun1 = V(Rec().lun1Start);
    if (c.detectedStart == 0) Rec().lun1Start = 0;
    if (c.detectedStart == -2) Rec().lun1Start = V(Rec().secureStart) - 8;
    if (c.requestedOffset == kNone) {
      Rec().requestedLun1Start = kLayoutUnknown;
      Rec().requestedSecureStart = kLayoutUnknown;
    } else if (c.requestedOffset) {
      Rec().requestedLun1Start = uint32_t(int64_t(lun1) + c.requestedOffset);
      Rec().requestedSecureStart = uint32_t(int64_t(lun1) + c.requestedOffset);
    }
    // A write that fails on its file first: its status hides nothing from
    // the writes after it.
    char missing[] = "C:\\none.bin";
    Mivra_UpdateISOFileOfCDROMDriver(handle_, missing);
    EXPECT_EQ(Mivra_GetLastError(handle_), 4u);
    Image(1024);
    for (int write = 0; write < 2; ++write) {
      SCOPED_TRACE("write " + std::to_string(write + 1));
      Update();
      std::vector<LoggedCommand> w = Writes();
      if (c.expectedOffset == kNone) {
        EXPECT_EQ(Mivra_GetLastError(handle_), 5u);
        EXPECT_TRUE(w.empty());
        continue;
      }
      EXPECT_EQ(Mivra_GetLastError(handle_), 0u);
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(int64_t(Lba(w[0])), int64_t(lun1) + c.expectedOffset);
    }
  }
}

// The room for the image is counted from where the write starts: a special
// case that moves the start leaves that many sectors fewer.
TEST_F(ImageWrite, TheSizeIsCheckedFromTheAdjustedStart) {
  struct Case {
    uint8_t specialCase;
    int32_t sectorsFromArea;   // image size: the area's sectors plus this
    uint32_t status;
  } cases[] = {
      {0xFF, 0, 0},
      {2, 0, 5},
      {2, -2, 0},
      {1, -3, 0},
      {1, -2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("special case " + std::to_string(c.specialCase) + ", area " +
                 std::to_string(c.sectorsFromArea));
    StartCdrom("3A6");
    Rec().specialCase = c.specialCase;
    Image(size_t(int64_t(CdSectors()) + c.sectorsFromArea) * 512);
    Update();
    EXPECT_EQ(Mivra_GetLastError(handle_), c.status);
    for (const LoggedCommand& w : Writes())
      EXPECT_LE(Lba(w) + Count(w), V(Rec().totalSectors));
    if (c.status) {
      EXPECT_TRUE(Writes().empty());
    }
  }
}

// The image lands in the CD-ROM area, readable through the CD-ROM unit,
// on every kind and whichever medium the LUN-0 unit shows: where the
// sector write is WRITE(10), which reaches only the shown medium, the
// vendor whole-disk write carries it.  Nothing outside the area changes,
// and the room is counted up to the disk's end.
TEST_F(ImageWrite, TheImageLandsInTheCdromAreaWhicheverMediumIsShown) {
  struct Case {
    const char* kind;
    uint16_t subKind;
  } cases[] = {
      {"3A4", 4}, {"3A4", 5}, {"3A5", 0}, {"3AB", 0}, {"3AC", 0}, {"3AC", 1}, {"3A6", 0},
  };
  constexpr size_t kImage = 70000;  // two pieces, the last one partial
  for (const Case& c : cases) {
    for (uint8_t medium = 0; medium < 2; ++medium) {
      SCOPED_TRACE(std::string(c.kind) + " sub " + std::to_string(c.subKind) + " medium " +
                   std::to_string(medium));
      StartCdrom(c.kind, "secure_mib = 4\n");
      Rec().subKind = c.subKind;
      Disk().SetCurrentMedium(medium);
      const uint32_t lun1 = V(Rec().lun1Start), total = V(Rec().totalSectors);
      std::vector<uint8_t> before(size_t(lun1) * 512);
      for (uint32_t i = 0; i < lun1; ++i) Disk().ReadWholeSector(i, &before[size_t(i) * 512]);
      Image(kImage, uint8_t(medium + 3));
      EXPECT_EQ(Update(), 1u);
      EXPECT_EQ(Mivra_GetLastError(handle_), 0u);
      std::vector<LoggedCommand> w = Writes();
      ASSERT_EQ(w.size(), 2u);
      EXPECT_EQ(w[0].cdb[0], 0xFD);
      EXPECT_EQ(Lba(w[0]), lun1);
      EXPECT_TRUE(CdBytes(kImage) == Pattern(kImage, uint8_t(medium + 3)));
      std::vector<uint8_t> after(before.size());
      for (uint32_t i = 0; i < lun1; ++i) Disk().ReadWholeSector(i, &after[size_t(i) * 512]);
      EXPECT_TRUE(after == before);

      Image(size_t(total - lun1) * 512 + 1);
      Update();
      EXPECT_EQ(Mivra_GetLastError(handle_), 5u);
      EXPECT_TRUE(Writes().empty());
    }
  }
}

TEST_F(ImageWrite, FailuresLeaveTheirStatus) {
  StartCdrom("3A6");
  Image(4096);
  struct Case {
    const char* what;
    const char* path;
    bool failWrite;
    bool unopened;
    uint32_t status;
  } cases[] = {
      {"missing file", "C:\\none.bin", false, false, 4},
      {"failed write", "C:\\img.bin", true, false, 8},
      {"drive not opened", "C:\\img.bin", false, true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t saved = g_currentDrive;
    if (c.failWrite) {
      simctl::Fault f;
      f.opcode = 0xFD;
      f.subcode = 0x0F;
      f.kind = simctl::Fault::CheckCondition;
      Disk().InjectFault(f);
    }
    if (c.unopened) g_currentDrive = 20;
    std::vector<char> path(c.path, c.path + std::strlen(c.path) + 1);
    EXPECT_EQ(Mivra_UpdateISOFileOfCDROMDriver(handle_, path.data()), 1u);
    EXPECT_EQ(Mivra_GetLastError(handle_), c.status);
    g_currentDrive = saved;
  }
}

// ---- CreateInf ---------------------------------------------------------------

TEST_F(Files, CreateInfWritesTheAutorunText) {
  Start("kind = 3A6\nlun1 = none\ncapacity_mib = 16\n");
  fs::create_directories(HostC() / "out");
  // An earlier read-only AutoRun.inf is replaced.
  win::HANDLE old = win::CreateFileA("C:\\out\\AutoRun.inf", win::GENERIC_WRITE, 0, nullptr,
                                     win::CREATE_ALWAYS, 0, 0);
  ASSERT_NE(old, win::INVALID_HANDLE_VALUE);
  win::CloseHandle(old);
  ASSERT_TRUE(win::SetFileAttributesA("C:\\out\\AutoRun.inf", win::FILE_ATTRIBUTE_READONLY));
  const std::string longFolder = "C:\\" + std::string(250, 'b') + "\\";
  struct Case {
    const char* what;
    std::string folder, command;
    uint32_t result;
  } cases[] = {
      {"host folder", "C:\\out\\", "setup.exe", 1},
      {"empty command", "C:\\out\\", "", 0},
      {"path over 259", longFolder, "setup.exe", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> folder(c.folder.begin(), c.folder.end()), command(c.command.begin(),
                                                                         c.command.end());
    folder.push_back('\0');
    command.push_back('\0');
    EXPECT_EQ(Mivra_CreateInf(handle_, folder.data(), command.data()), c.result);
  }
  EXPECT_EQ(ReadHostFile(HostC() / "out" / "AutoRun.inf"),
            std::string("[autorun]\r\nshellexecute=setup.exe"));
  // The text was written beside the old file first; nothing else is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(HostC() / "out"), fs::directory_iterator()), 1);

  // When no new file can be made beside it, the old AutoRun.inf stays.
  for (int n = 0; n < 10; ++n)
    fs::create_directories(HostC() / "out" / ("AutoRun.~" + std::to_string(n)));
  char folder[] = "C:\\out\\", other[] = "other.exe";
  EXPECT_EQ(Mivra_CreateInf(handle_, folder, other), 0u);
  EXPECT_EQ(ReadHostFile(HostC() / "out" / "AutoRun.inf"),
            std::string("[autorun]\r\nshellexecute=setup.exe"));
  EXPECT_FALSE(fs::exists(HostC() / std::string(250, 'b')));
}

// An empty folder is the current directory, and a relative one is taken
// from it.
TEST_F(Files, CreateInfWritesIntoTheCurrentDirectory) {
  Start("kind = 3A6\nlun1 = none\ncapacity_mib = 16\n");
  fs::create_directories(HostC() / "out");
  struct Case {
    const char* current;
    const char* folder;
    const char* command;
    fs::path written;
  } cases[] = {
      {"C:\\", "", "setup.exe", HostC() / "AutoRun.inf"},
      {"C:\\out", "", "menu.exe", HostC() / "out" / "AutoRun.inf"},
      {"C:\\out", "..\\src\\", "src.exe", HostC() / "src" / "AutoRun.inf"},
      {"C:\\out", "\\", "root.exe", HostC() / "AutoRun.inf"},
      {"C:\\out", "C:", "drive.exe", HostC() / "out" / "AutoRun.inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current) + "|" + c.folder);
    ASSERT_TRUE(win::SetCurrentDirectoryA(c.current));
    std::vector<char> folder(c.folder, c.folder + std::strlen(c.folder) + 1);
    std::vector<char> command(c.command, c.command + std::strlen(c.command) + 1);
    EXPECT_EQ(Mivra_CreateInf(handle_, folder.data(), command.data()), 1u);
    EXPECT_EQ(ReadHostFile(c.written), std::string("[autorun]\r\nshellexecute=") + c.command);
  }
  // Nothing but the three AutoRun.inf files was left behind.
  for (const fs::path& folder : {HostC(), HostC() / "out", HostC() / "src"})
    for (const auto& e : fs::directory_iterator(folder))
      EXPECT_TRUE(e.is_directory() || e.path().filename() == "AutoRun.inf") << e.path();
}

// AutoRun.inf in the root of a unit's volume: the simulated host writes it
// into the FAT volume on the disk, where mtools reads it back.
TEST_F(Files, CreateInfWritesTheAutorunFileOntoTheUnit) {
  Start("kind = 3A6\nlun1 = none\ncapacity_mib = 16\n");
  FormatAll();
  const std::vector<uint8_t> mbr = Sector(0);
  const uint32_t first = GetLE32(&mbr[0x1C6]), sectors = GetLE32(&mbr[0x1CA]);
  const std::string image = root_ + "/public.img";
  auto inf = [&] { return MustRun("mtype -i " + image + " ::AutoRun.inf"); };
  char folder[] = "E:\\";
  char first_command[] = "setup.exe";
  char second_command[] = "menu\\start.exe /q";
  ASSERT_EQ(Mivra_CreateInf(handle_, folder, first_command), 1u);
  DumpUnit(Disk(), 0, first, sectors, image);
  ExpectCleanFat(image);
  EXPECT_EQ(inf(), std::string("[autorun]\r\nshellexecute=setup.exe"));

  // A read-only AutoRun.inf from before is replaced.
  ASSERT_TRUE(win::SetFileAttributesA("E:\\AutoRun.inf", win::FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(Mivra_CreateInf(handle_, folder, second_command), 1u);
  DumpUnit(Disk(), 0, first, sectors, image);
  ExpectCleanFat(image);
  EXPECT_EQ(inf(), std::string("[autorun]\r\nshellexecute=menu\\start.exe /q"));
  const std::string listing = MustRun("mdir -a -i " + image + " ::");
  EXPECT_EQ(listing.find("AUTORUN  INF"), listing.rfind("AUTORUN  INF")) << listing;  // one entry

  // While Windows mounts the unit again, there is no root to write into.
  simhost::SetDriveLetterAbsentUntil('E', simhost::Now() + 1000);
  EXPECT_EQ(Mivra_CreateInf(handle_, folder, first_command), 0u);
}

// ---- ChangeVolumeID -------------------------------------------------------------

class Label : public Files {
 protected:
  void SetUp() override {
    Files::SetUp();
    Start("kind = 3A6\nlun1 = none\ncapacity_mib = 64\nsecure_mib = 8\n");
    Rec().specialCase = 0xFF;
  }
  std::vector<uint8_t> RootEntry(uint32_t areaStart, int index = 0) {
    std::vector<uint8_t> s = Sector(RootOf(areaStart));
    return std::vector<uint8_t>(s.begin() + index * 32, s.begin() + index * 32 + 32);
  }
  std::string Name(const std::vector<uint8_t>& e) { return std::string(e.begin(), e.begin() + 11); }
};

TEST_F(Label, TheFirstSelectedAreaGetsTheLabelEntry) {
  FormatAll();
  struct Case {
    uint8_t mask;
    const char* label;
    bool pub, secure;
    const char* trace;
    std::string expected;
  } cases[] = {
      {3, "PUBLIC", true, false, "Change public partition VolID", "PUBLIC     "},
      {2, "FOURTEEN_CHARS", false, true, "Change security partition VolID", "FOURTEEN_CH"},
      {1, "", true, false, "Change public partition VolID", "           "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<uint8_t> pubBefore = RootEntry(0), secBefore = RootEntry(Rec().secureStart);
    std::vector<char> label(c.label, c.label + std::strlen(c.label) + 1);
    simhost::TakeDebugOutput();
    win::SYSTEMTIME now;
    win::GetLocalTime(&now);
    CUSBDevice device;
    EXPECT_EQ(device.ChangeVolumeID(c.mask, label.data()), 1u);
    EXPECT_TRUE(Traced(simhost::TakeDebugOutput(), c.trace));
    const std::vector<uint8_t> e = c.pub ? RootEntry(0) : RootEntry(Rec().secureStart);
    EXPECT_EQ(Name(e), c.expected);
    EXPECT_EQ(e[11], 0x08);
    EXPECT_EQ(GetLE16(&e[24]), (now.wYear - 1980) * 512 + now.wMonth * 32 + now.wDay);
    EXPECT_EQ(GetLE16(&e[22]) >> 5, now.wHour * 64u + now.wMinute);
    EXPECT_EQ(c.pub ? RootEntry(Rec().secureStart) : RootEntry(0), c.pub ? secBefore : pubBefore);
  }
  // The export selects the public area.
  char label[] = "EXPORTED";
  EXPECT_EQ(Mivra_ChangeVolumeID(handle_, label), 1u);
  EXPECT_EQ(Name(RootEntry(0)), "EXPORTED   ");
}

TEST_F(Label, AFat32RootIsFoundThroughItsRootCluster) {
  ASSERT_NE(g_transport.OpenDevice(drive_), 0u);
  ASSERT_EQ(FormatFAT(kFat32, 512, "", drive_, 0, Rec().secureStart,
                      V(Rec().lun1Start) - V(Rec().secureStart)),
            kFormatWritten);
  g_transport.CloseDevice(drive_);
  char label[] = "SECURE32";
  EXPECT_EQ(CUSBDevice().ChangeVolumeID(2, label), 1u);
  std::vector<uint8_t> boot = Sector(Rec().secureStart);
  const uint32_t root = V(Rec().secureStart) + GetLE16(&boot[14]) + boot[16] * GetLE32(&boot[36]) +
                        (GetLE32(&boot[44]) - 2) * boot[13];
  std::vector<uint8_t> s = Sector(root);
  EXPECT_EQ(std::string(s.begin(), s.begin() + 11), "SECURE32   ");
}

TEST_F(Label, FilesInTheRootKeepTheirEntries) {
  std::ofstream(HostC() / "src" / "HELLO.TXT") << "hi";
  FormatAll();
  char folder[] = "C:\\src";
  ASSERT_EQ(Mivra_CopyFile(handle_, 1, folder), 1u);
  char label[] = "AFTER";
  EXPECT_EQ(Mivra_ChangeVolumeID(handle_, label), 1u);
  std::vector<std::string> names = RootNames(0);
  EXPECT_EQ(names, (std::vector<std::string>{"HELLO   TXT", "AFTER      "}));
  // A second label replaces the first one in place.
  char again[] = "AGAIN";
  EXPECT_EQ(Mivra_ChangeVolumeID(handle_, again), 1u);
  EXPECT_EQ(RootNames(0), (std::vector<std::string>{"HELLO   TXT", "AGAIN      "}));
}

TEST_F(Label, NothingIsWrittenWithoutAFatVolumeOrLabel) {
  FormatAll();
  std::vector<uint8_t> zero(512, 0);
  Disk().WriteWholeSector(Rec().secureStart, zero.data());  // the secure volume is gone
  struct Case {
    const char* what;
    uint8_t mask;
    bool withLabel;
    uint32_t result;
    bool traced;
  } cases[] = {
      {"no area bit", 0x08, true, 0, false},
      {"no FAT volume", 2, true, 0, true},
      {"no label", 1, false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Disk().ClearLog();
    simhost::TakeDebugOutput();
    char label[] = "X";
    EXPECT_EQ(CUSBDevice().ChangeVolumeID(c.mask, c.withLabel ? label : nullptr), c.result);
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(Traced(simhost::TakeDebugOutput(), "Can't find FAT system"), c.traced);
  }
  g_currentDrive = 20;
  char label[] = "X";
  EXPECT_EQ(Mivra_ChangeVolumeID(handle_, label), 0u);
  EXPECT_EQ(Mivra_GetLastError(handle_), uint32_t(kErrDeviceNotOpened));
}

// ---- Labels on volumes that mkfs.fat and mtools made -------------------------------

// A volume image made by mkfs.fat, loaded into the public area from sector
// 0 on, and judged with mtools and fsck.fat once the library changed it.
struct MadeVolume {
  const char* mkfs;      // options of mkfs.fat
  uint32_t kib;
  int files;             // F1.TXT .. Fn.TXT, one short entry each
};

class MadeLabel : public Label {
 protected:
  using Made = MadeVolume;

  std::string Image() const { return root_ + "/volume.img"; }
  std::string In(const std::string& tool, const std::string& arguments) const {
    return tool + " -i " + Image() + " " + arguments;
  }

  // A fresh disk holding the volume.
  void Load(const Made& m) {
    Start("kind = 3A6\nlun1 = none\ncapacity_mib = 64\nsecure_mib = 8\n");
    Rec().specialCase = 0xFF;
    made_ = m;
    fs::remove(Image());
    MustRun("/usr/sbin/mkfs.fat -C " + std::string(m.mkfs) + " -S 512 " + Image() + " " +
            std::to_string(m.kib));
    const fs::path files = fs::path(root_) / "files";
    fs::remove_all(files);
    fs::create_directories(files);
    for (int i = 1; i <= m.files; ++i)
      std::ofstream(files / ("F" + std::to_string(i) + ".TXT")) << "file " << i;
    if (m.files) MustRun(In("mcopy", (files / "*").string() + " ::/"));
    LoadUnit(Disk(), 0, 0, Image());
    before_ = ReadFileBytes(Image());
    Disk().ClearLog();
  }
  // The volume as the unit holds it now, back in the image file.
  std::string Dump() {
    DumpUnit(Disk(), 0, 0, made_.kib * 2, Image());
    return ReadFileBytes(Image());
  }
  // The sectors of the volume that differ from what mkfs.fat and mtools left.
  std::vector<uint32_t> ChangedSectors() {
    const std::string now = Dump();
    std::vector<uint32_t> changed;
    for (size_t i = 0; i * 512 < now.size(); ++i)
      if (now.compare(i * 512, 512, before_, i * 512, 512) != 0) changed.push_back(uint32_t(i));
    return changed;
  }
  // The label as mtools reads it from the volume (empty for none).
  std::string MtoolsLabel() {
    std::string out = MustRun(In("mlabel", "-s ::"));
    const std::string lead = " Volume label is ";
    const size_t at = out.find(lead);
    if (at == std::string::npos) return "";
    out = out.substr(at + lead.size());
    return out.substr(0, out.find_last_not_of(" \n") + 1);
  }
  size_t MtoolsFiles() {
    const std::string out = MustRun(In("mdir", "-b ::/"));
    return size_t(std::count(out.begin(), out.end(), '\n'));
  }
  uint32_t Change(const char* label) {
    std::vector<char> text(label, label + std::strlen(label) + 1);
    return Mivra_ChangeVolumeID(handle_, text.data());
  }

  Made made_;
  std::string before_;
};

constexpr uint32_t kFat16Root = 4 + 2 * 32;  // mkfs.fat -F 16 of 16 MiB: 4 reserved, FATs of 32

struct PlaceCase {
  const char* name;
  MadeVolume made;
  const char* mlabelFirst;   // a label that mtools sets before, or null
  uint32_t result;
  int changedRootSectors;    // besides the boot sector(s)
  uint32_t labelIndex;       // the label's entry in the changed root sector
  bool beyondFirstSector;    // that sector is not the root's first
};

// The label entry, or a free one, is looked for in the whole root folder;
// what mkfs.fat and mtools wrote stays, and fsck.fat finds nothing to mend.
TEST_F(MadeLabel, TheWholeRootFolderIsSearchedForTheLabelsEntry) {
  const PlaceCase cases[] = {
      {"FAT16 whose first root sector is full", {"-F 16", 16384, 20}, nullptr, 1, 1, 4, true},
      {"FAT32 whose root runs on in a second cluster", {"-F 32 -s 1", 36864, 20}, nullptr, 1, 1, 4,
       true},
      {"FAT16 whose label entry is in the second sector", {"-F 16", 16384, 20}, "OLDLABEL", 1, 1, 4,
       true},
      // mkfs.fat rounds the root up to 64 entries (4 sectors), all taken.
      {"FAT16 without a label or room in its root", {"-F 16 -r 16", 16384, 64}, nullptr, 0, 0, 0,
       false},
  };
  for (const PlaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Load(c.made);
    if (c.mlabelFirst) {
      MustRun(In("mlabel", std::string("::") + c.mlabelFirst));
      LoadUnit(Disk(), 0, 0, Image());
      before_ = ReadFileBytes(Image());
    }
    const std::string boot = before_.substr(0, 512);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(boot.data());
    const bool fat32 = GetLE16(b + 0x16) == 0;
    // FAT32's root begins with cluster 2, the first behind the FATs.
    const uint32_t firstRoot = fat32 ? GetLE16(b + 14) + b[16] * GetLE32(b + 36) : kFat16Root;

    EXPECT_EQ(Change("NewLabel"), c.result);
    std::vector<uint32_t> changed = ChangedSectors();
    if (c.result == 0) {
      EXPECT_TRUE(changed.empty());
      EXPECT_TRUE(Writes().empty());
      continue;
    }
    ExpectCleanFat(Image());
    EXPECT_EQ(MtoolsLabel(), "NEWLABEL");
    EXPECT_EQ(MtoolsFiles(), size_t(c.made.files));
    // The boot sector (and FAT32's backup at sector 6) carry the label too.
    std::vector<uint32_t> boots = {0};
    if (fat32) boots.push_back(6);
    for (uint32_t b : boots) {
      EXPECT_EQ(Dump().substr(b * 512 + (fat32 ? 0x47 : 0x2B), 11), "NEWLABEL   ") << b;
      changed.erase(std::remove(changed.begin(), changed.end(), b), changed.end());
    }
    ASSERT_EQ(int(changed.size()), c.changedRootSectors);
    const std::string now = Dump();
    const std::string entry = now.substr(changed[0] * 512 + c.labelIndex * 32, 12);
    EXPECT_EQ(entry, std::string("NEWLABEL   \x08", 12));
    if (!fat32) {
      EXPECT_EQ(changed[0], firstRoot + 1);
    }
    EXPECT_EQ(changed[0] != firstRoot, c.beyondFirstSector);
    // Only the label's entry of that sector changed.
    for (uint32_t i = 0; i < 16; ++i) {
      if (i == c.labelIndex) continue;
      EXPECT_EQ(now.compare(changed[0] * 512 + i * 32, 32, before_, changed[0] * 512 + i * 32, 32),
                0)
          << "entry " << i;
    }
  }
}

struct TextRuleCase {
  std::string label;
  uint32_t result;
  std::string stored;       // the root entry's 11 bytes
  bool judged;              // fsck.fat finds nothing to mend
};

// Labels are taken as Windows takes them: a-z upper-cased, bytes from 0x80
// as given, and a label with a byte FAT does not take refused with nothing
// written.  An empty label gives the entry of 11 blanks.
TEST_F(MadeLabel, LabelsAreTakenAsWindowsTakesThem) {
  std::vector<TextRuleCase> cases = {
      {"lower", 1, "LOWER      ", true},
      {"Mixed 1-2_x", 1, "MIXED 1-2_X", true},
      // fsck.fat 4.2 calls any byte from 0x80 in a label invalid; Windows
      // keeps them as given.
      {"\xC4\xE9t\xE9", 1, "\xC4\xE9T\xE9       ", false},
      {"", 1, "           ", false},
      {"           ", 1, "           ", false},  // blanks only: the empty label
      {"PADDED   ", 1, "PADDED     ", true},
      {" lead", 0, "", false},
      {"A\x01" "B", 0, "", false},
      {"A\x1F", 0, "", false},
      {"A\x7F", 0, "", false},
  };
  for (char c : std::string("\"*+,./:;<=>?[\\]|")) cases.push_back({std::string("A") + c + "B", 0, "", false});
  for (const TextRuleCase& c : cases) {
    SCOPED_TRACE("label \"" + c.label + "\"");
    Load({"-F 16", 16384, 3});
    EXPECT_EQ(Change(c.label.c_str()), c.result);
    if (c.result == 0) {
      EXPECT_TRUE(Writes().empty());
      EXPECT_TRUE(ChangedSectors().empty());
      continue;
    }
    const std::string now = Dump();
    EXPECT_EQ(now.substr(kFat16Root * 512 + 3 * 32, 12), c.stored + "\x08");
    EXPECT_EQ(now.substr(0x2B, 11), c.stored == "           " ? "NO NAME    " : c.stored);
    if (c.judged) {
      ExpectCleanFat(Image());
    }
  }
}

// ChangeSetting's public label takes the same rules: an empty field gives
// the entry of 11 blanks and the settings are written; a label that FAT
// does not take ends the method with 0 before anything is written.
TEST_F(MadeLabel, ChangeSettingsLabelsFollowTheSameRules) {
  struct Case {
    const char* label;
    uint32_t result;
    const char* stored;
  } cases[] = {{"", 1, "           "}, {"usb key", 1, "USB KEY    "}, {"usb.key", 0, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Load({"-F 16", 16384, 3});
    ChangeSettingParams p = {};
    p.mask = kSetPublicLabel | kSetSettingA;
    p.settingA = 0x21;
    std::strncpy(p.publicLabel, c.label, sizeof p.publicLabel);
    EXPECT_EQ(Mivra_ChangeSetting(handle_, &p), c.result);
    const bool configured = !Sent(0xFA).empty() || !Sent(0xFE).empty();
    EXPECT_EQ(configured, c.result == 1);
    if (!c.stored) {
      EXPECT_TRUE(Writes().empty());
      EXPECT_TRUE(ChangedSectors().empty());
      continue;
    }
    EXPECT_EQ(Dump().substr(kFat16Root * 512 + 3 * 32, 12), std::string(c.stored) + "\x08");
  }
}

// A refused write and a power cut at any command: the result is 0, the
// error code is left alone, and nothing outside the label's entry and the
// boot sector's label changed.
TEST_F(MadeLabel, ARefusedWriteOrAPowerCutChangesNothingElse) {
  const MadeVolume made = {"-F 16", 16384, 20};
  Load(made);
  ASSERT_EQ(Change("WHOLE"), 1u);
  const size_t commands = Disk().Log().size();
  const std::string whole = Dump();
  auto expectOnlyTargets = [&](const std::string& now) {
    for (size_t i = 0; i * 512 < now.size(); ++i) {
      if (now.compare(i * 512, 512, before_, i * 512, 512) == 0) continue;
      if (i == 0) {
        EXPECT_EQ(now.compare(0, 0x2B, before_, 0, 0x2B), 0);
        EXPECT_EQ(now.compare(0x2B + 11, 512 - 0x2B - 11, before_, 0x2B + 11, 512 - 0x2B - 11), 0);
      } else {
        EXPECT_EQ(i, kFat16Root + 1u);
        // The label's name and attribute (its time may differ).
        EXPECT_EQ(now.compare(i * 512 + 4 * 32, 12, whole, i * 512 + 4 * 32, 12), 0);
        EXPECT_EQ(now.compare(i * 512, 4 * 32, before_, i * 512, 4 * 32), 0);
        EXPECT_EQ(now.compare(i * 512 + 5 * 32, 512 - 5 * 32, before_, i * 512 + 5 * 32, 512 - 5 * 32), 0);
      }
    }
  };
  {
    SCOPED_TRACE("the first write refused");
    Load(made);
    simctl::Fault f;
    f.opcode = 0xFD;
    f.subcode = 0x0F;
    Disk().InjectFault(f);
    EXPECT_EQ(Change("WHOLE"), 0u);
    EXPECT_EQ(Mivra_GetLastError(handle_), 0u);
    EXPECT_TRUE(ChangedSectors().empty());
  }
  for (size_t n = 0; n < commands; ++n) {
    SCOPED_TRACE("power cut after command " + std::to_string(n));
    Load(made);
    simctl::Fault cut;
    cut.kind = simctl::Fault::PowerCut;
    cut.count = int(n);
    Disk().InjectFault(cut);
    EXPECT_EQ(Change("WHOLE"), 0u);
    EXPECT_EQ(Mivra_GetLastError(handle_), 0u);
    Disk().PowerCycle();
    expectOnlyTargets(Dump());
    EXPECT_EQ(MtoolsFiles(), 20u);
  }
}

}  // namespace
}  // namespace mivra
