// The simulated host's file calls on a flash unit's letter: they read
// volumes that mkfs.fat and mtools wrote into the unit, what they write
// passes fsck.fat and reads back with mtools, and they fail as Windows does
// while the unit is not mounted.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "platform/win32_const.h"
#include "platform/win32_shell.h"
#include "sim_fixture.h"
#include "temp_folder.h"
#include "unit_volume_tools.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;
using namespace win;

std::string Pattern(size_t size, uint8_t seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = char(i * 13 + i / 700 + seed);
  return s;
}

// A FAT layout that mkfs.fat makes: its options and size.
struct Layout {
  const char* name;
  const char* mkfs;       // options of mkfs.fat
  uint32_t kib;
  uint32_t at;            // unit sector of the boot sector: 0, or behind an MBR
};

const Layout kLayouts[] = {
    {"FAT12 at sector 0", "-F 12", 2048, 0},
    {"FAT16 behind an MBR", "-F 16", 16384, 63},
    {"FAT32 with one sector per cluster", "-F 32 -s 1", 36864, 0},
};

class SimVolumeFiles : public SimHostTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    fs::create_directories(root_ + "/C/src");
    Host("[host]\nroot = " + root_ + "\n[disk]\nletter = E\nlun1 = none\ncapacity_mib = 64\n");
  }
  void TearDown() override {
    SimHostTest::TearDown();
  }

  std::string Image() const { return root_ + "/volume.img"; }

  // A fresh volume image of the layout, with what `fill` puts into it
  // (mtools commands on `::` of the image).
  void Make(const Layout& l, const std::vector<std::string>& fill = {}) {
    fs::remove(Image());
    MustRun("/usr/sbin/mkfs.fat -C " + std::string(l.mkfs) + " -S 512 " + Image() + " " +
            std::to_string(l.kib));
    for (const std::string& command : fill) MustRun(command);
    layout_ = l;
  }
  std::string In(const std::string& tool, const std::string& arguments) const {
    return tool + " -i " + Image() + " " + arguments;
  }
  // Puts the image into E:, behind an MBR when the layout says so.
  void Load() {
    if (layout_.at) {
      std::vector<uint8_t> mbr(512, 0);
      mbr[446] = 0x80;
      mbr[450] = 0x06;
      const uint32_t sectors = layout_.kib * 2;
      std::memcpy(&mbr[454], &layout_.at, 4);
      std::memcpy(&mbr[458], &sectors, 4);
      mbr[510] = 0x55;
      mbr[511] = 0xAA;
      Disk().WriteUnitSector(0, 0, mbr.data());
    }
    LoadUnit(Disk(), 0, layout_.at, Image());
  }
  // The volume as E: holds it now, back in the image file.
  void Dump() { DumpUnit(Disk(), 0, layout_.at, layout_.kib * 2, Image()); }

  void HostFile(const std::string& name, const std::string& bytes) {
    std::ofstream(root_ + "/C/" + name, std::ios::binary) << bytes;
  }

  static std::vector<std::string> Names(const char* pattern, DWORD* error = nullptr) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA(pattern, &data);
    if (error) *error = GetLastError();
    if (search == INVALID_HANDLE_VALUE) return names;
    do names.push_back(data.cFileName);
    while (FindNextFileA(search, &data));
    FindClose(search);
    return names;
  }
  // The whole file through CreateFileA and ReadFile in pieces of 4096.
  static bool ReadAll(const char* name, std::string* out) {
    HANDLE f = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
    if (f == INVALID_HANDLE_VALUE) return false;
    out->clear();
    char buffer[4096];
    DWORD n = 0;
    bool ok;
    while ((ok = ReadFile(f, buffer, sizeof buffer, &n, nullptr) != 0) && n) out->append(buffer, n);
    CloseHandle(f);
    return ok;
  }
  static bool WriteAll(const char* name, DWORD disposition, const std::string& bytes) {
    HANDLE f = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, 0);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    const bool ok = WriteFile(f, bytes.data(), DWORD(bytes.size()), &n, nullptr) && n == bytes.size();
    CloseHandle(f);
    return ok;
  }

  TempFolder folder_{"mivra_volume_files"};
  const std::string root_ = folder_.path();
  Layout layout_{};
};

TEST_F(SimVolumeFiles, ReadsTheVolumesThatMtoolsWrote) {
  const std::string big = Pattern(70000, 3);
  HostFile("src/BIG.BIN", big);
  HostFile("src/HELLO.TXT", "hello, volume");
  HostFile("src/inner.txt", "inside");
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    Host("[host]\nroot = " + root_ + "\n[disk]\nletter = E\nlun1 = none\ncapacity_mib = 64\n");
    const std::string src = root_ + "/C/src/";
    Make(l, {In("mcopy", src + "HELLO.TXT " + src + "BIG.BIN ::"),
             In("mcopy", src + "inner.txt '::Long name here.txt'"), In("mmd", "::SUB"),
             In("mcopy", src + "inner.txt ::SUB/INNER.TXT"), In("mattrib", "+r +h ::HELLO.TXT"),
             In("mlabel", "::VOLNAME")});
    Load();

    DWORD error;
    EXPECT_EQ(Names("E:\\*.*", &error),
              (std::vector<std::string>{"HELLO.TXT", "BIG.BIN", "Long name here.txt", "SUB"}));
    EXPECT_EQ(Names("e:\\*.TXT"), (std::vector<std::string>{"HELLO.TXT", "Long name here.txt"}));
    EXPECT_EQ(Names("E:\\SUB\\*"), (std::vector<std::string>{".", "..", "INNER.TXT"}));
    EXPECT_TRUE(Names("E:\\*.EXE", &error).empty());
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);

    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA("E:\\long name here.txt", &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    FindClose(search);
    EXPECT_STREQ(data.cFileName, "Long name here.txt");
    EXPECT_EQ(data.nFileSizeLow, 6u);
    EXPECT_NE(std::string(data.cAlternateFileName), "");

    std::string got;
    ASSERT_TRUE(ReadAll("E:\\BIG.BIN", &got));
    EXPECT_EQ(got, big);
    ASSERT_TRUE(ReadAll("E:\\Long Name Here.TXT", &got));
    EXPECT_EQ(got, "inside");
    ASSERT_TRUE(ReadAll("E:\\sub\\inner.txt", &got));
    EXPECT_EQ(got, "inside");
    EXPECT_EQ(GetFileAttributesA("E:\\HELLO.TXT") &
                  (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY),
              FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(GetFileAttributesA("E:\\SUB") & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);

    // A copy to the host folder is the file, with its attributes.
    fs::remove(root_ + "/C/BACK.BIN");
    ASSERT_TRUE(CopyFileA("E:\\BIG.BIN", "C:\\BACK.BIN", 1));
    EXPECT_EQ(ReadFileBytes(root_ + "/C/BACK.BIN"), big);
    EXPECT_FALSE(CopyFileA("E:\\BIG.BIN", "C:\\BACK.BIN", 1));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(simhost::OpenHandleCount(), 0);
  }
}

TEST_F(SimVolumeFiles, WhatItWritesPassesFsckAndReadsBackWithMtools) {
  const std::string boot = Pattern(50000, 9);
  HostFile("src/BOOT.BIN", boot);
  HostFile("src/OLD.TXT", Pattern(9000, 1));
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    Host("[host]\nroot = " + root_ + "\n[disk]\nletter = E\nlun1 = none\ncapacity_mib = 64\n");
    const std::string src = root_ + "/C/src/";
    Make(l, {In("mcopy", src + "OLD.TXT ::OLD.TXT"), In("mcopy", src + "OLD.TXT ::KEEP.TXT"),
             In("mmd", "::SUB")});
    Load();

    ASSERT_TRUE(CopyFileA("C:\\src\\BOOT.BIN", "E:\\BOOT.BIN", 0));
    ASSERT_TRUE(SetFileAttributesA("E:\\BOOT.BIN", GetFileAttributesA("E:\\BOOT.BIN") | 7));
    // The deleted file's clusters are free for the next ones.
    ASSERT_TRUE(DeleteFileA("E:\\OLD.TXT"));
    ASSERT_TRUE(WriteAll("E:\\AutoRun.inf", CREATE_NEW, "[autorun]\r\nshellexecute=setup.exe"));
    ASSERT_TRUE(WriteAll("E:\\KEEP.TXT", CREATE_ALWAYS, "short now"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(WriteAll("E:\\msdos.sys", CREATE_NEW, std::string(";SYS\n\0", 6)));
    // More entries than one cluster of a folder holds make it grow.
    for (int i = 0; i < 20; ++i) {
      const std::string name = "E:\\SUB\\F" + std::to_string(i) + ".DAT";
      ASSERT_TRUE(WriteAll(name.c_str(), CREATE_NEW, Pattern(size_t(600 * i), uint8_t(i)))) << name;
    }
    // Appending at the end and writing past it (the gap reads as zeros).
    HANDLE f = CreateFileA("E:\\KEEP.TXT", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD n;
    EXPECT_EQ(SetFilePointer(f, 0, nullptr, FILE_END), 9u);
    ASSERT_TRUE(WriteFile(f, "+tail", 5, &n, nullptr));
    EXPECT_EQ(SetFilePointer(f, 4000, nullptr, FILE_BEGIN), 4000u);
    ASSERT_TRUE(WriteFile(f, "end", 3, &n, nullptr));
    CloseHandle(f);
    // Round trip back to the host.
    ASSERT_TRUE(CopyFileA("E:\\BOOT.BIN", "C:\\BOOT.BAK", 0));
    EXPECT_EQ(ReadFileBytes(root_ + "/C/BOOT.BAK"), boot);
    EXPECT_EQ(simhost::OpenHandleCount(), 0);

    Dump();
    ExpectCleanFat(Image());
    EXPECT_EQ(MustRun(In("mtype", "::BOOT.BIN")), boot);
    EXPECT_EQ(MustRun(In("mtype", "::AutoRun.inf")), "[autorun]\r\nshellexecute=setup.exe");
    EXPECT_EQ(MustRun(In("mtype", "::SUB/F19.DAT")), Pattern(600 * 19, 19));
    const std::string keep = "short now+tail" + std::string(4000 - 14, '\0') + "end";
    EXPECT_EQ(MustRun(In("mtype", "::KEEP.TXT")), keep);
    const std::string listing = MustRun(In("mdir", "-a ::"));
    EXPECT_NE(listing.find("AutoRun.inf"), std::string::npos) << listing;  // its case kept
    EXPECT_EQ(listing.find("OLD"), std::string::npos) << listing;
    const std::string attributes = MustRun(In("mattrib", "::BOOT.BIN"));
    EXPECT_NE(attributes.find("A  SHR"), std::string::npos) << attributes;
    EXPECT_NE(listing.find("msdos    sys         6"), std::string::npos) << listing;
  }
}

TEST_F(SimVolumeFiles, CallsFailAsWindowsDoes) {
  Make({"FAT12", "-F 12", 1024, 0}, {In("mcopy", "/dev/null ::EMPTY.TXT")});
  Load();
  HostFile("src/RO.TXT", "x");
  ASSERT_TRUE(CopyFileA("C:\\src\\RO.TXT", "E:\\RO.TXT", 0));
  ASSERT_TRUE(SetFileAttributesA("E:\\RO.TXT", FILE_ATTRIBUTE_READONLY));
  struct Case {
    const char* what;
    const char* name;
    DWORD access, disposition, error;
  } cases[] = {
      {"an existing name", "E:\\EMPTY.TXT", GENERIC_WRITE, CREATE_NEW, ERROR_FILE_EXISTS},
      {"a missing file", "E:\\NONE.TXT", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"a missing folder", "E:\\NODIR\\A.TXT", GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {"a name beyond 8.3", "E:\\a long name.txt", GENERIC_WRITE, CREATE_NEW, ERROR_INVALID_NAME},
      {"writing a read-only file", "E:\\RO.TXT", GENERIC_WRITE, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"the root folder", "E:\\", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(CreateFileA(c.name, c.access, 0, nullptr, c.disposition, 0, 0), INVALID_HANDLE_VALUE)
        << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_FALSE(DeleteFileA("E:\\RO.TXT"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // A file larger than the free space: nothing is taken, the volume stays
  // sound.
  HANDLE f = CreateFileA("E:\\HUGE.BIN", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, 0);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  const std::string huge = Pattern(2 << 20, 5);
  DWORD n = 1;
  EXPECT_FALSE(WriteFile(f, huge.data(), DWORD(huge.size()), &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(n, 0u);
  CloseHandle(f);
  Dump();
  ExpectCleanFat(Image());

  // A write-protected medium is read but not written.
  Disk().SetWriteProtected(true);
  std::string got;
  EXPECT_TRUE(ReadAll("E:\\RO.TXT", &got));
  EXPECT_FALSE(WriteAll("E:\\NEW.TXT", CREATE_NEW, "x"));
  EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
  EXPECT_FALSE(DeleteFileA("E:\\EMPTY.TXT"));
  EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
  Disk().SetWriteProtected(false);

  // The calls read the current medium: this disk has no secure area, so
  // its secure medium is empty; the public one is back after the switch.
  Disk().SetCurrentMedium(1);
  EXPECT_EQ(GetFileAttributesA("E:\\EMPTY.TXT"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  Disk().SetCurrentMedium(0);
  EXPECT_NE(GetFileAttributesA("E:\\EMPTY.TXT"), INVALID_FILE_ATTRIBUTES);

  ASSERT_TRUE(simhost::SetUnitEjected('E', true));
  EXPECT_TRUE(Names("E:\\*.*", &n).empty());
  EXPECT_EQ(n, ERROR_NOT_READY);
  EXPECT_EQ(simhost::OpenHandleCount(), 0);
}

// The free bytes mtools counts in the image's allocation table.
std::string FreeBytes(const std::string& listing) {
  const size_t end = listing.find(" bytes free");
  const size_t start = listing.rfind('\n', end);
  return end == std::string::npos ? "" : listing.substr(start + 1, end - start - 1);
}

// A file whose entry claims far more than its one cluster: a copy or a
// move, onto the host or onto the unit, reads up to the chain's end and
// fails there as Windows' FAT driver does (ERROR_FILE_CORRUPT).  The
// target does not stay behind, the source and the volume's free space are
// as they were, and the process holds no more than a piece of the file.
TEST_F(SimVolumeFiles, CopyOfAFileClaimingMoreThanItsChainFailsAsCorrupt) {
  for (uint32_t claim : {0x40000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(claim);
    Make({"FAT16", "-F 16", 16384, 0}, {});
    const std::string source = Pattern(3000, 9);
    HostFile("src/BIG.BIN", source);
    MustRun(In("mcopy", root_ + "/C/src/BIG.BIN ::BIG.BIN"));
    // The entry's size field, in the image.
    std::string image = ReadFileBytes(Image());
    const size_t entry = image.find("BIG     BIN");
    ASSERT_NE(entry, std::string::npos);
    std::memcpy(&image[entry + 28], &claim, 4);
    std::ofstream(Image(), std::ios::binary) << image;
    Load();
    const std::string freeBefore = FreeBytes(MustRun(In("mdir", "::")));
    ASSERT_FALSE(freeBefore.empty());
    struct Case {
      const char* what;
      bool move;
      const char* target;
      DWORD error;
    } const cases[] = {
        {"copy onto the host", false, "C:\\src\\OUT.BIN", ERROR_FILE_CORRUPT},
        {"copy on the unit", false, "E:\\OUT.BIN", ERROR_FILE_CORRUPT},
        {"move onto the host", true, "C:\\src\\OUT.BIN", ERROR_FILE_CORRUPT},
        {"move on the unit", true, "E:\\OUT.BIN", ERROR_FILE_CORRUPT},
        // The source is open for reading while the target would be written.
        {"copy onto itself", false, "E:\\big.bin", ERROR_SHARING_VIOLATION},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      SetLastError(0);
      EXPECT_FALSE(c.move ? MoveFileA("E:\\BIG.BIN", c.target) : CopyFileA("E:\\BIG.BIN", c.target, 0));
      EXPECT_EQ(GetLastError(), c.error);
      if (c.error != ERROR_SHARING_VIOLATION) {
        EXPECT_EQ(GetFileAttributesA(c.target), INVALID_FILE_ATTRIBUTES);
      }
      EXPECT_NE(GetFileAttributesA("E:\\BIG.BIN"), INVALID_FILE_ATTRIBUTES);
    }
    EXPECT_EQ(simhost::OpenHandleCount(), 0);
    Dump();
    EXPECT_EQ(FreeBytes(MustRun(In("mdir", "::"))), freeBefore);
    // The source file's cluster still holds its bytes.
    std::string first(4096, '\0');
    HANDLE f = CreateFileA("E:\\BIG.BIN", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, 0);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(f, &first[0], 2048, &n, nullptr));
    EXPECT_EQ(first.substr(0, n), source.substr(0, 2048));
    CloseHandle(f);
  }
}

// Growing a file on a full volume: ERROR_DISK_FULL, and the file keeps its
// chain, its bytes and its size; no cluster is freed or taken.
TEST_F(SimVolumeFiles, GrowingAFileOnAFullVolumeLeavesItsChain) {
  Make({"FAT12", "-F 12", 1024, 0}, {});
  HostFile("src/SMALL.TXT", "x");
  MustRun(In("mcopy", root_ + "/C/src/SMALL.TXT ::SMALL.TXT"));
  const std::string free = FreeBytes(MustRun(In("mdir", "::")));
  ASSERT_FALSE(free.empty());
  std::string digits;
  for (char ch : free) if (ch >= '0' && ch <= '9') digits += ch;
  HostFile("src/FILL.BIN", Pattern(std::stoul(digits), 3));
  MustRun(In("mcopy", root_ + "/C/src/FILL.BIN ::FILL.BIN"));
  ASSERT_EQ(FreeBytes(MustRun(In("mdir", "::"))).find_first_not_of(" 0"), std::string::npos);
  Load();
  const std::string before = ReadFileBytes(Image());
  for (const uint32_t grow : {1u, 40000u}) {   // past the cluster, by one and by many
    SCOPED_TRACE(grow);
    HANDLE f = CreateFileA("E:\\SMALL.TXT", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    ASSERT_NE(SetFilePointer(f, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    const std::string more = Pattern(size_t(grow) + 4096, 1);   // beyond the one cluster
    DWORD n = 1;
    EXPECT_FALSE(WriteFile(f, more.data(), DWORD(more.size()), &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(n, 0u);
    CloseHandle(f);
  }
  Dump();
  ExpectCleanFat(Image());
  EXPECT_EQ(MustRun(In("mtype", "::SMALL.TXT")), "x");
  EXPECT_EQ(FreeBytes(MustRun(In("mdir", "::"))).find_first_not_of(" 0"), std::string::npos);
  // Only the file's entry (its times) may differ: every other byte is kept.
  const std::string after = ReadFileBytes(Image());
  ASSERT_EQ(after.size(), before.size());
  const size_t entry = before.find("SMALL   TXT");
  ASSERT_NE(entry, std::string::npos);
  for (size_t i = 0; i < before.size(); ++i)
    if (before[i] != after[i]) {
      EXPECT_TRUE(i >= entry && i < entry + 32) << "byte " << i;
    }
}

TEST_F(SimVolumeFiles, UnitsAreAwayFromANotReadyCommandUntilTheirLettersReturn) {
  // The not-ready command reaches the device through each family's path.
  const struct Family {
    const char* name;
    const char* host;
  } families[] = {
      {"pass-through", "os_build = 2600\nadmin = 1\n"},
      {"bulk", "os_build = 2600\nadmin = 0\nrelay = stopped\n"},
      {"ASPI", "os_build = 0\n"},
  };
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    Host("[host]\n" + std::string(f.host) + "root = " + root_ +
         "\nremount_ms = 1000\n[disk]\nletter = E\nlun1 = disk\nlun1_letter = F\n" +
         "lun1_mib = 8\ncapacity_mib = 64\n");
    Make({"FAT12", "-F 12", 1024, 0}, {In("mcopy", "/dev/null ::EMPTY.TXT")});
    Load();
    DetectAndSelect();
    EXPECT_NE(GetFileAttributesA("E:\\EMPTY.TXT"), INVALID_FILE_ATTRIBUTES);

    Opened([] { return g_transport.SetDeviceNotReady(0); });
    DWORD error;
    char target[64];
    for (const char* letter : {"E:", "F:"})
      EXPECT_EQ(QueryDosDeviceA(letter, target, sizeof target), 0u) << letter;
    EXPECT_TRUE(Names("E:\\*.*", &error).empty());
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(CreateFileA("E:\\EMPTY.TXT", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(CopyFileA("E:\\EMPTY.TXT", "C:\\EMPTY.TXT", 0));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    Sleep(1000);
    EXPECT_NE(GetFileAttributesA("E:\\EMPTY.TXT"), INVALID_FILE_ATTRIBUTES);

    // The export waits for the letters: the files are there when it returns.
    const uint64_t start = simhost::Now();
    EXPECT_EQ(Mivra_SetDeviceNotReady(handle_), 1u);
    EXPECT_GE(simhost::Now() - start, 1000u);
    EXPECT_EQ(Names("E:\\*.*"), std::vector<std::string>{"EMPTY.TXT"});
  }
}

// The boot-file folders of the test data (C:\XP_BOOT on the NT line, the
// Windows folder's COMMAND\EBD on the 9x family) hold made-up files that
// the host enumerates and copies onto a unit as a boot disk is made.
TEST_F(SimVolumeFiles, BootFileFoldersOfTheTestDataCopyOntoAUnit) {
  const std::string data = std::string(MIVRA_TEST_DATA) + "/boot";
  for (const char* build : {"2600", "0"}) {
    SCOPED_TRACE(build);
    Host("[host]\nos_build = " + std::string(build) + "\nroot = " + data +
         "\n[disk]\nletter = E\nlun1 = none\ncapacity_mib = 64\n");
    Make({"FAT12", "-F 12", 2048, 0});
    Load();
    char windows[261];
    ASSERT_EQ(GetWindowsDirectoryA(windows, sizeof windows), 10u);
    const std::string folder = build[0] == '0' ? std::string(windows) + "\\COMMAND\\EBD\\"
                                               : "C:\\XP_BOOT\\";
    std::vector<std::string> copied;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "*.*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE) << folder;
    do {
      const std::string name = found.cFileName;
      if (name == "." || name == ".." || name == "WINBOOT.SYS" ||
          (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        continue;
      ASSERT_TRUE(CopyFileA((folder + name).c_str(), ("E:\\" + name).c_str(), 0)) << name;
      copied.push_back(name);
    } while (FindNextFileA(search, &found));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    FindClose(search);
    EXPECT_EQ(copied, (std::vector<std::string>{"COMMAND.COM", "FINDRAMD.EXE", "IO.SYS",
                                                "SETRAMD.BAT"}));
    Dump();
    ExpectCleanFat(Image());
    EXPECT_EQ(MustRun(In("mtype", "::SETRAMD.BAT")),
              ReadFileBytes(data + "/C/" + (build[0] == '0' ? "WINDOWS/COMMAND/EBD" : "XP_BOOT") +
                            "/SETRAMD.BAT"));
  }
}

}  // namespace
}  // namespace mivra
