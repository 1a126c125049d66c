// The FAT copier, judged from the volume the simulated controller stored:
// each volume is extracted into an image file, dosfstools' fsck.fat checks
// it, mtools' mcopy reads every file back (names and contents are compared
// with the host tree), and the directory entries the edge cases concern are
// read straight from the image.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/diag.h"
#include "format_params.h"
#include "packed.h"
#include "unit_volume_tools.h"
#include "platform/win32.h"
#include "sim_fixture.h"
#include "temp_folder.h"
#include "volume/fat_copy.h"
#include "volume/fat_format.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;

const char kFsck[] = "/usr/sbin/fsck.fat";
const char kMcopy[] = "/usr/bin/mcopy";

// A file's content: bytes that differ with the name and the offset.
std::string Content(const std::string& name, size_t size) {
  std::string s(size, '\0');
  uint32_t h = 2166136261u;
  for (char ch : name) h = (h ^ uint8_t(ch)) * 16777619u;
  for (size_t i = 0; i < size; ++i) s[i] = char((h >> (i % 24)) + i * 31 + i / 512);
  return s;
}

// The volume as a reader sees it, from the image bytes.
struct Volume {
  std::vector<uint8_t> bytes;
  uint32_t bps, spc, reserved, fats, rootEntries, fatSize, rootCluster, total;
  bool isFat32, isFat12;

  explicit Volume(std::vector<uint8_t> image) : bytes(std::move(image)) {
    const uint8_t* s = bytes.data();
    bps = GetLE16(s + 11);
    spc = s[13];
    reserved = GetLE16(s + 14);
    fats = s[16];
    rootEntries = GetLE16(s + 17);
    isFat32 = GetLE16(s + 22) == 0;
    fatSize = isFat32 ? GetLE32(s + 36) : GetLE16(s + 22);
    rootCluster = isFat32 ? GetLE32(s + 44) : 0;
    total = GetLE16(s + 19) ? GetLE16(s + 19) : GetLE32(s + 32);
    // FAT12 and FAT16 differ by their cluster count alone.
    isFat12 = !isFat32 && (total - DataSector()) / spc < 4085;
  }
  uint32_t RootSector() const { return reserved + fats * fatSize; }
  uint32_t DataSector() const { return RootSector() + (rootEntries * 32 + bps - 1) / bps; }
  uint32_t ClusterSector(uint32_t c) const { return DataSector() + (c - 2) * spc; }
  uint32_t Fat(uint32_t c, uint32_t copy = 0) const {
    const uint8_t* f = &bytes[(reserved + copy * fatSize) * bps];
    if (isFat32) return GetLE32(f + 4 * c) & 0x0FFFFFFF;
    if (!isFat12) return GetLE16(f + 2 * c);
    const uint32_t pair = f[c * 3 / 2] | uint32_t(f[c * 3 / 2 + 1]) << 8;
    return c % 2 ? pair >> 4 : pair & 0xFFF;
  }
  bool IsEnd(uint32_t v) const { return v >= (isFat32 ? 0x0FFFFFF8u : isFat12 ? 0xFF8u : 0xFFF8u); }
  std::vector<uint32_t> Chain(uint32_t first) const {
    std::vector<uint32_t> chain;
    for (uint32_t c = first; c >= 2 && !IsEnd(c) && chain.size() < 1000000; c = Fat(c))
      chain.push_back(c);
    return chain;
  }
  // The raw 32-byte entries of a directory (first cluster 0: the root).
  std::vector<std::vector<uint8_t>> Entries(uint32_t first) const {
    std::vector<std::vector<uint8_t>> out;
    auto take = [&](uint32_t sector, uint32_t count) {
      for (uint32_t i = 0; i < count * bps / 32; ++i) {
        const uint8_t* e = &bytes[sector * bps + i * 32];
        out.emplace_back(e, e + 32);
      }
    };
    if (first == 0 && !isFat32) {
      take(RootSector(), (rootEntries * 32 + bps - 1) / bps);
    } else {
      for (uint32_t c : Chain(first ? first : rootCluster)) take(ClusterSector(c), spc);
    }
    return out;
  }
  // The short entry whose 11-byte name is given, with the index it has.
  const std::vector<uint8_t>* Find(const std::vector<std::vector<uint8_t>>& entries,
                                   const std::string& shortName, size_t* index = nullptr) const {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i][11] != 0x0F && std::string(entries[i].begin(), entries[i].begin() + 11) == shortName) {
        if (index) *index = i;
        return &entries[i];
      }
    return nullptr;
  }
};

uint32_t FirstCluster(const std::vector<uint8_t>& e) {
  return uint32_t(GetLE16(&e[20])) << 16 | GetLE16(&e[26]);
}

class FatCopy : public SimHostTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    fs::create_directories(Source());
    Host("[host]\nroot = " + root_ + "\n[disk]\nletter = E\nkind = 3A6\nlun1 = none\n"
         "capacity_mib = 160\n");
    DetectAndSelect();
    drive_ = uint8_t(g_currentDrive);
    g_driveTable[drive_].specialCase = 0xFF;
    ASSERT_NE(g_transport.OpenDevice(drive_), 0u);
    opened_ = true;
    simhost::SetConsoleCapture(true);
    ASSERT_EQ(access(kFsck, X_OK), 0) << "run tools/setup.sh (dosfstools)";
    ASSERT_EQ(access(kMcopy, X_OK), 0) << "run tools/setup.sh (mtools)";
  }
  void TearDown() override {
    simhost::SetConsoleCapture(false);
    if (opened_) g_transport.CloseDevice(drive_);
    SimHostTest::TearDown();
  }

  fs::path Source() const { return fs::path(root_) / "C" / "src"; }
  void AddFile(const std::string& relative, size_t size) {
    fs::path p = Source() / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << Content(relative, size);
  }
  void AddFolder(const std::string& relative) { fs::create_directories(Source() / relative); }

  // Formats a volume without MBR at `first`.
  void Format(uint8_t type, uint16_t clusterBytes, uint32_t first, uint32_t sectors) {
    ASSERT_EQ(FormatFAT(type, clusterBytes, "", drive_, 0, first, sectors), kFormatWritten);
    first_ = first;
    sectors_ = sectors;
  }

  // Copies into the area from areaStart to the end of the disk.
  uint32_t Copy(uint32_t areaStart, uint16_t count = kCopyWholeFolder, const char* list = "") {
    return CopyInto(areaStart, g_driveTable[drive_].totalSectors - areaStart, count, list);
  }
  uint32_t CopyInto(uint32_t areaStart, uint32_t areaSectors, uint16_t count = kCopyWholeFolder,
                    const char* list = "") {
    simhost::TakeConsoleOutput();
    uint32_t r = CopyFilesToFatVolume(count, areaStart, areaSectors, "C:\\src\\", list, drive_);
    console_ = simhost::TakeConsoleOutput();
    return r;
  }

  Volume Read() const {
    std::vector<uint8_t> image(size_t(sectors_) * 512);
    simctl::Controller* disk = simhost::ControllerAt('E');
    for (uint32_t i = 0; i < sectors_; ++i) disk->ReadWholeSector(first_ + i, &image[size_t(i) * 512]);
    return Volume(std::move(image));
  }

  std::string WriteImage(const Volume& v) {
    std::string path = root_ + "/volume.img";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(v.bytes.data()), std::streamsize(v.bytes.size()));
    return path;
  }

  // fsck.fat finds nothing to repair; mcopy reads back exactly `expected`
  // (relative path -> content; folders end with '/').
  void ExpectVolume(const std::map<std::string, std::string>& expected) {
    Volume v = Read();
    std::string image = WriteImage(v);
    ToolResult f = RunTool(std::string(kFsck) + " -n -v " + image);
    EXPECT_EQ(f.status, 0) << f.output << console_;
    for (const char* word : {"arning", "Orphan", "checksum", "Free cluster summary wrong", "differ",
                             "eclaim"})
      EXPECT_EQ(f.output.find(word), std::string::npos) << word << "\n" << f.output;
    fs::path out = fs::path(root_) / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    ToolResult m = RunTool("MTOOLS_SKIP_CHECK=1 " + std::string(kMcopy) + " -s -n -m -i " + image +
                      " '::*' " + out.string());
    std::map<std::string, std::string> got;
    for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), out).string();
      if (it->is_directory()) {
        got[rel + "/"] = "";
      } else {
        std::ifstream in(it->path(), std::ios::binary);
        got[rel] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    EXPECT_EQ(got.size(), expected.size()) << m.output;
    for (const auto& [name, content] : expected) {
      auto it = got.find(name);
      if (it == got.end()) {
        ADD_FAILURE() << "missing " << name << "\n" << m.output;
        continue;
      }
      EXPECT_TRUE(it->second == content) << name << ": " << it->second.size() << " bytes, expected "
                                         << content.size();
    }
  }

  // The name a reader sees: a component that fits 8.3 is stored in upper
  // case without a long name, any other keeps its long name.
  static std::string Stored(const std::string& relative) {
    std::string out, part;
    auto flush = [&]() {
      size_t dot = part.find('.');
      std::string base = part.substr(0, dot), ext = dot == std::string::npos ? "" : part.substr(dot + 1);
      bool plain = !base.empty() && base.size() <= 8 && ext.size() <= 3 &&
                   (dot == std::string::npos || !ext.empty()) && ext.find('.') == std::string::npos &&
                   std::all_of(part.begin(), part.end(), [](char ch) { return std::isalnum(uint8_t(ch)) || ch == '_' || ch == '.'; });
      if (plain) for (char& ch : part) ch = char(std::toupper(uint8_t(ch)));
      out += part;
      part.clear();
    };
    for (char ch : relative) {
      if (ch == '/') {
        flush();
        out += '/';
      } else {
        part += ch;
      }
    }
    flush();
    return out;
  }

  std::map<std::string, std::string> Expected(const std::vector<std::pair<std::string, size_t>>& files,
                                               const std::vector<std::string>& folders = {}) {
    std::map<std::string, std::string> m;
    for (const auto& [name, size] : files) m[Stored(name)] = Content(name, size);
    for (const auto& f : folders) m[Stored(f) + "/"] = "";
    return m;
  }

  TempFolder folder_{"mivra_copy"};
  const std::string root_ = folder_.path();
  std::string console_;
  uint8_t drive_ = 0;
  bool opened_ = false;
  uint32_t first_ = 0, sectors_ = 0;
};

// ---- Trees copied into fresh volumes ----------------------------------------------

struct TreeCase {
  const char* title;
  uint8_t type;
  uint16_t clusterBytes;
  uint32_t sectors;
};

const TreeCase kTreeCases[] = {
    {"FAT12, 512-byte clusters", kFat12, 512, 4000},
    {"FAT12, 4 KB clusters", kFat12, 4096, 30000},
    {"FAT16, 512-byte clusters", kFat16, 512, 40000},
    {"FAT16, 8 KB clusters", kFat16, 8192, 120000},
    {"FAT32, 512-byte clusters", kFat32, 512, 100000},
    {"FAT32, 2 KB clusters", kFat32, 2048, 270000},
};

// Long names (13, 14 and many characters, blanks, several dots, lower
// case), 8.3 names, nested folders, an empty folder, empty files, files of
// one piece exactly and of many clusters.
const std::vector<std::pair<std::string, size_t>> kTree = {
    {"README.TXT", 100},
    {"Notes.txt", 1},
    {"ABCDEFGHIJKLM", 513},
    {"ABCDEFGHIJKLMN", 0},
    {"A very long file name with blanks and.several.dots.data", 70000},
    {"empty.bin", 0},
    {"piece.bin", 128 * 512},
    {"big.bin", 300 * 1024 + 7},
    {"Docs/Manual.pdf", 5000},
    {"Docs/Sub Folder/Deeper/leaf.txt", 2049},
    {"Docs/Sub Folder/x", 0},
};
const std::vector<std::string> kFolders = {"Docs", "Docs/Sub Folder", "Docs/Sub Folder/Deeper",
                                           "Empty Folder"};

TEST_F(FatCopy, TreeReadsBackFromEveryVolumeType) {
  for (const auto& [name, size] : kTree) AddFile(name, size);
  AddFolder("Empty Folder");
  uint32_t first = 2048;
  for (const TreeCase& c : kTreeCases) {
    SCOPED_TRACE(c.title);
    Format(c.type, c.clusterBytes, first, c.sectors);
    EXPECT_EQ(Copy(first), 1u) << console_;
    // Every search and file the copy opened is closed again.
    EXPECT_EQ(simhost::OpenHandleCount(simhost::HandleKind::Search), 0);
    EXPECT_EQ(simhost::OpenHandleCount(simhost::HandleKind::File), 0);
    ExpectVolume(Expected(kTree, kFolders));
    EXPECT_NE(console_.find("FileNum 12 be found at <C:\\src\\>\n"), std::string::npos) << console_;
    EXPECT_NE(console_.find("====== Destination Boot Sector ======================\n"
                            "Boot Original Sector = 0x800 (2048)\n"),
              std::string::npos)
        << console_;
  }
}

TEST_F(FatCopy, VolumeInsideAnMbrPartition) {
  AddFile("one.txt", 1000);
  AddFile("Two Words.txt", 3000);
  WriteMBR(0, 100000, drive_);
  ASSERT_EQ(FormatFAT(kFat16, 0, "", drive_, 1, 0, 0), kFormatWritten);
  std::vector<uint8_t> mbr(512);
  Disk().ReadWholeSector(0, mbr.data());
  first_ = GetLE32(&mbr[0x1C6]);
  sectors_ = GetLE32(&mbr[0x1CA]);
  EXPECT_EQ(Copy(0), 1u) << console_;
  ExpectVolume(Expected({{"one.txt", 1000}, {"Two Words.txt", 3000}}));
}

// ---- Directory entries -----------------------------------------------------------------

TEST_F(FatCopy, EntriesForShortAndLongNames) {
  AddFile("readme.txt", 10);
  AddFile("ABCDEFGHIJKLM", 0);
  AddFile("ABCDEFGHIJKLMN", 600);
  AddFile(std::string("Caf\xE9.txt"), 5);   // ANSI 0xE9: U+00E9
  AddFolder("Sub");
  AddFile("Sub/in.txt", 3);
  Format(kFat16, 512, 4096, 40000);
  ASSERT_EQ(Copy(4096), 1u) << console_;
  Volume v = Read();
  auto root = v.Entries(0);

  // A name that is already 8.3: upper case, no long-name entries.
  size_t at = 0;
  const auto* readme = v.Find(root, "README  TXT", &at);
  ASSERT_NE(readme, nullptr);
  EXPECT_TRUE(at == 0 || root[at - 1][11] != 0x0F);
  EXPECT_EQ(GetLE32(&(*readme)[28]), 10u);
  EXPECT_EQ((*readme)[11], 0x20);   // archive
  EXPECT_EQ((*readme)[12], 0);
  EXPECT_EQ((*readme)[13], 0x44);
  // Creation, access and write dates: today (local); write time two seconds on.
  std::time_t now = std::time(nullptr);
  std::tm local = {};
  localtime_r(&now, &local);
  uint16_t today = uint16_t((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  uint16_t created = GetLE16(&(*readme)[14]);
  EXPECT_EQ(GetLE16(&(*readme)[16]), today);
  EXPECT_EQ(GetLE16(&(*readme)[18]), today);
  EXPECT_EQ(GetLE16(&(*readme)[24]), today);
  uint32_t seconds = (created >> 11) * 3600 + ((created >> 5) & 63) * 60 + (created & 31) * 2;
  uint16_t written = GetLE16(&(*readme)[22]);
  uint32_t writtenSeconds = (written >> 11) * 3600 + ((written >> 5) & 63) * 60 + (written & 31) * 2;
  EXPECT_TRUE(writtenSeconds == seconds + 2 || seconds == 86398) << created << " " << written;

  struct LongCase {
    const char* name;
    std::vector<uint8_t> ordinals;   // in directory order
    size_t size;
  };
  const LongCase cases[] = {
      {"ABCDEFGHIJKLM", {0x41}, 0},          // 13 units: no terminator
      {"ABCDEFGHIJKLMN", {0x42, 0x01}, 600},
  };
  for (const LongCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The long name sits right before its short entry, highest ordinal first.
    size_t i = 0;
    for (; i < root.size(); ++i) {
      if (root[i][11] != 0x0F || root[i][0] != c.ordinals[0]) continue;
      std::u16string units;
      for (size_t k = 0; k < c.ordinals.size(); ++k) {
        const auto& e = root[i + c.ordinals.size() - 1 - k];
        for (int off : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) units += char16_t(GetLE16(&e[off]));
      }
      if (units.substr(0, std::strlen(c.name)) ==
          std::u16string(c.name, c.name + std::strlen(c.name)))
        break;
    }
    ASSERT_LT(i, root.size());
    for (size_t k = 0; k < c.ordinals.size(); ++k) EXPECT_EQ(root[i + k][0], c.ordinals[k]);
    const auto& shortEntry = root[i + c.ordinals.size()];
    EXPECT_EQ(std::string(shortEntry.begin(), shortEntry.begin() + 11), "ABCDEF~" +
              std::string(c.ordinals.size() == 1 ? "1" : "2") + "   ");
    EXPECT_EQ(GetLE32(&shortEntry[28]), c.size);
    EXPECT_EQ(FirstCluster(shortEntry) == 0, c.size == 0);   // empty: no cluster
    EXPECT_EQ(root[i][13], ShortNameChecksum(shortEntry.data()));
    if (c.ordinals.size() == 2) {
      // The 0x42 entry: "N", the terminator, then 11 units of 0xFFFF.
      const auto& e = root[i];
      EXPECT_EQ(GetLE16(&e[1]), 'N');
      EXPECT_EQ(GetLE16(&e[3]), 0);
      for (int off : {5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) EXPECT_EQ(GetLE16(&e[off]), 0xFFFF);
    }
  }
  // The ANSI name: its long-name entry holds U+00E9.
  bool accented = false;
  for (const auto& e : root)
    if (e[11] == 0x0F && GetLE16(&e[1]) == 'C' && GetLE16(&e[7]) == 0xE9) accented = true;
  EXPECT_TRUE(accented);

  // "." and "..": the folder's own cluster and 0 below the root.
  const auto* sub = v.Find(root, "SUB        ");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ((*sub)[11], 0x10);
  auto inside = v.Entries(FirstCluster(*sub));
  EXPECT_EQ(std::string(inside[0].begin(), inside[0].begin() + 11), ".          ");
  EXPECT_EQ(FirstCluster(inside[0]), FirstCluster(*sub));
  EXPECT_EQ(std::string(inside[1].begin(), inside[1].begin() + 11), "..         ");
  EXPECT_EQ(FirstCluster(inside[1]), 0u);
  EXPECT_EQ(inside[0][11], 0x10);
  ASSERT_NE(v.Find(inside, "IN      TXT"), nullptr);
  // The empty files have no chain: a cluster in use outside the chains
  // would be lost for fsck.fat.
  ToolResult f = RunTool(std::string(kFsck) + " -n -v " + WriteImage(v));
  EXPECT_EQ(f.status, 0) << f.output;
  EXPECT_EQ(f.output.find("arning"), std::string::npos) << f.output;
}

TEST(FatCopyNames, ChecksumAndLongNameUnits) {
  // The published checksum, worked by hand for two names.
  struct Row { const char* name; uint8_t sum; };
  for (const Row& r : {Row{"README  TXT", 0x73}, Row{"ABCDEF~1   ", 0xCA}, Row{"           ", 0xF7}}) {
    uint8_t sum = 0;   // independent: rotate right, then add
    for (int i = 0; i < 11; ++i) sum = uint8_t(((sum >> 1) | (sum << 7)) + uint8_t(r.name[i]));
    EXPECT_EQ(sum, r.sum) << r.name;
    EXPECT_EQ(ShortNameChecksum(reinterpret_cast<const uint8_t*>(r.name)), r.sum) << r.name;
  }
  uint8_t out[640];
  struct Count { size_t length; uint32_t entries; };
  for (const Count& c : {Count{1, 1}, Count{12, 1}, Count{13, 1}, Count{14, 2}, Count{26, 2},
                         Count{27, 3}, Count{255, 20}, Count{256, 0}}) {
    std::string name(c.length, 'q');
    EXPECT_EQ(MakeLongNameEntries(0x12, name.c_str(), out), c.entries) << c.length;
  }
}

// ---- Directories that grow and volumes that run full -------------------------------

TEST_F(FatCopy, Fat32RootGrowsByLinkedClusters) {
  for (int i = 0; i < 70; ++i) AddFile("F" + std::to_string(i) + ".TXT", i % 3 ? 100 : 0);
  Format(kFat32, 2048, 2048, 270000);   // 64 entries per cluster
  ASSERT_EQ(Copy(2048), 1u) << console_;
  Volume v = Read();
  std::vector<uint32_t> chain = v.Chain(v.rootCluster);
  ASSERT_EQ(chain.size(), 2u);
  auto entries = v.Entries(0);
  EXPECT_NE(entries[63][0], 0);    // the first cluster is full
  EXPECT_NE(entries[64][0], 0);    // the 65th entry starts the next one
  EXPECT_EQ(entries[70][0], 0);
  std::vector<std::pair<std::string, size_t>> files;
  for (int i = 0; i < 70; ++i) files.push_back({"F" + std::to_string(i) + ".TXT", i % 3 ? 100 : 0});
  ExpectVolume(Expected(files));

  // Copied again with other sizes: every entry, in the first root cluster
  // as in the second, takes the new data in place.
  files.clear();
  for (int i = 0; i < 70; ++i) {
    files.push_back({"F" + std::to_string(i) + ".TXT", i % 2 ? 3000 : 0});
    AddFile(files.back().first, files.back().second);
  }
  ASSERT_EQ(Copy(2048), 1u) << console_;
  EXPECT_EQ(Read().Chain(v.rootCluster).size(), 2u);
  ExpectVolume(Expected(files));
}

TEST_F(FatCopy, SubDirectoryGrowsAcrossClusters) {
  std::vector<std::pair<std::string, size_t>> files;
  for (int i = 0; i < 40; ++i) files.push_back({"Many/Long file name number " + std::to_string(i), 10});
  for (const auto& [name, size] : files) AddFile(name, size);
  Format(kFat16, 512, 2048, 40000);   // 16 entries per cluster
  ASSERT_EQ(Copy(2048), 1u) << console_;
  Volume v = Read();
  auto root = v.Entries(0);
  const auto* many = v.Find(root, "MANY       ");
  ASSERT_NE(many, nullptr);
  EXPECT_EQ(v.Chain(FirstCluster(*many)).size(), 8u);   // 40 x 3 entries + 2 in 16-entry clusters
  ExpectVolume(Expected(files, {"Many"}));
}

struct FullCase {
  const char* title;
  uint8_t type;
  uint16_t clusterBytes;
  uint32_t sectors;
};

TEST_F(FatCopy, VolumeThatRunsFullLeavesTheRestOut) {
  const FullCase cases[] = {
      {"FAT12", kFat12, 512, 3000},
      {"FAT16", kFat16, 512, 12000},
      {"FAT32", kFat32, 512, 70000},
  };
  for (const FullCase& c : cases) {
    SCOPED_TRACE(c.title);
    fs::remove_all(Source());
    Format(c.type, c.clusterBytes, 2048, c.sectors);
    const size_t volumeBytes = size_t(c.sectors) * 512;
    // The first file takes most of the volume, the second does not fit,
    // the third (small) still does.
    AddFile("a.bin", volumeBytes * 3 / 4);
    AddFile("b.bin", volumeBytes / 2);
    AddFile("c.bin", 4000);
    EXPECT_EQ(Copy(2048), 0u);   // not everything was copied
    EXPECT_NE(console_.find("Disk don't have enough space to store this file <C:\\src\\b.bin>\n"),
              std::string::npos)
        << console_;
    ExpectVolume(Expected({{"a.bin", volumeBytes * 3 / 4}, {"c.bin", 4000}}));
  }
}

// FAT12 packs two entries into three bytes, so the entries of some
// clusters (341, 682, 1365, 1706, ...) have their two bytes in two sectors
// of the FAT.  A file whose chain runs over such entries, then a second
// copy that replaces it: its new chain crosses two more of them and the old
// one is freed across the same boundaries (fsck.fat finds no lost or
// shared cluster).  A chain ends with 0xFFF in both FATs.
TEST_F(FatCopy, Fat12EntriesAcrossFatSectors) {
  auto straddling = [](const std::vector<uint32_t>& chain) {
    std::vector<uint32_t> out;
    for (uint32_t c : chain)
      if (c * 3 / 2 % 512 == 511) out.push_back(c);
    return out;
  };
  auto chainOf = [](const Volume& v, const char* name) {
    auto root = v.Entries(0);
    const auto* e = v.Find(root, name);
    return e ? v.Chain(FirstCluster(*e)) : std::vector<uint32_t>();
  };
  AddFile("first.bin", 1200 * 512 - 7);
  AddFile("second.bin", 10 * 512);
  Format(kFat12, 512, 2048, 4000);
  ASSERT_EQ(Copy(2048), 1u) << console_;
  Volume v = Read();
  ASSERT_TRUE(v.isFat12);
  const std::vector<uint32_t> chain = chainOf(v, "FIRST   BIN");
  ASSERT_EQ(chain.size(), 1200u);
  EXPECT_EQ(straddling(chain), (std::vector<uint32_t>{341, 682}));
  for (uint32_t copy = 0; copy < 2; ++copy) EXPECT_EQ(v.Fat(chain.back(), copy), 0xFFFu);
  // The first entries as the format left them: F8 FF FF.
  EXPECT_EQ(v.bytes[v.reserved * 512], 0xF8);
  EXPECT_EQ(GetLE16(&v.bytes[v.reserved * 512 + 1]), 0xFFFF);
  ExpectVolume(Expected({{"first.bin", 1200 * 512 - 7}, {"second.bin", 10 * 512}}));

  AddFile("first.bin", 700 * 512 + 1);
  ASSERT_EQ(Copy(2048), 1u) << console_;
  Volume after = Read();
  const std::vector<uint32_t> replaced = chainOf(after, "FIRST   BIN");
  ASSERT_EQ(replaced.size(), 701u);
  EXPECT_EQ(straddling(replaced), (std::vector<uint32_t>{1365, 1706}));
  for (uint32_t c : {341u, 682u}) EXPECT_EQ(after.Fat(c), 0u) << c;
  EXPECT_EQ(after.Fat(replaced.back(), 1), 0xFFFu);
  ExpectVolume(Expected({{"first.bin", 700 * 512 + 1}, {"second.bin", 10 * 512}}));
}

// FAT12 volumes that mkfs.fat made (other FAT sizes, reserved counts and
// cluster counts than the library's own formatter gives, an odd number of
// clusters among them) take the tree as well.
TEST_F(FatCopy, Fat12VolumesMadeByMkfs) {
  for (const auto& [name, size] : kTree) AddFile(name, size);
  AddFolder("Empty Folder");
  struct MkfsCase {
    const char* options;
    uint32_t kib;
  };
  const MkfsCase cases[] = {{"-s 1 -r 224", 2047}, {"-s 4 -R 3", 8191}, {"-s 4 -h 0", 5001}};
  uint32_t first = 4096;
  for (const MkfsCase& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string image = root_ + "/mkfs.img";
    std::remove(image.c_str());
    MustRun("/usr/sbin/mkfs.fat -C -F 12 -S 512 " + std::string(c.options) + " " + image + " " +
            std::to_string(c.kib));
    LoadUnit(Disk(), 0, first, image);
    first_ = first;
    sectors_ = c.kib * 2;
    ASSERT_TRUE(Read().isFat12);
    EXPECT_EQ(CopyInto(first, sectors_), 1u) << console_;
    ExpectVolume(Expected(kTree, kFolders));
    first += 20000;
  }
}

// Every area the format job makes takes files, FAT12 ones included (a
// public area of up to 2 MiB, secure areas of 1-2 MiB): formatted and
// filled through the exports, the secure area while it is unlocked, and
// judged by fsck.fat and mtools.  The public volume then takes a label.
TEST_F(FatCopy, EveryAreaTheJobFormatsTakesFiles) {
  g_transport.CloseDevice(drive_);
  opened_ = false;
  const std::vector<std::pair<std::string, size_t>> files = {
      {"README.TXT", 100}, {"Long name file.bin", 400 * 1024 + 3}, {"Docs/inner.txt", 2000}};
  for (const auto& [name, size] : files) AddFile(name, size);
  struct AreaCase {
    const char* title;
    uint32_t capacityMiB, lun0MB, secureMB;
    const char* types[3];   // public, secure, LUN1
  };
  const AreaCase cases[] = {
      {"2 MiB public and secure", 8, 4, 2, {"FAT12   ", "FAT12   ", "FAT16   "}},
      {"1 MiB secure", 8, 5, 1, {"FAT16   ", "FAT12   ", "FAT16   "}},
  };
  for (const AreaCase& c : cases) {
    SCOPED_TRACE(c.title);
    Host("[host]\nos_build = 2600\nadmin = 1\nrelay = absent\nroot = " + root_ +
         "\n[disk]\nletter = E\nkind = 3A6\ncapacity_mib = " + std::to_string(c.capacityMiB) +
         "\nlun1 = disk\nlun1_letter = F\n");
    DetectAndSelect();
    FormatParams p = LayoutFormat(c.lun0MB, c.secureMB, "pw");
    ASSERT_EQ(Mivra_Format(handle_, &p), 1u);
    ASSERT_EQ(Mivra_GetLastError(handle_), 0u);
    DetectAndSelect();
    simctl::Controller& d = Disk();
    std::vector<uint8_t> mbr(512);
    d.ReadWholeSector(0, mbr.data());
    const std::pair<uint32_t, uint32_t> areas[] = {
        {GetLE32(&mbr[0x1C6]), GetLE32(&mbr[0x1CA])},
        {d.SecureStart(), d.Lun1Start() - d.SecureStart()},
        {d.Lun1Start(), d.WholeDiskSectors() - d.Lun1Start()}};
    char folder[] = "C:\\src";
    char password[] = "pw";
    EXPECT_EQ(Mivra_CopyFile(handle_, 5, folder), 1u);   // public and LUN1
    ASSERT_EQ(Mivra_TestPassword(handle_, password, 1), 1u);
    EXPECT_EQ(Mivra_CopyFile(handle_, 2, folder), 1u);
    EXPECT_EQ(Mivra_Logout(handle_), 1u);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("area " + std::to_string(i));
      first_ = areas[i].first;
      sectors_ = areas[i].second;
      std::vector<uint8_t> boot(512);
      d.ReadWholeSector(first_, boot.data());
      EXPECT_EQ(std::string(boot.begin() + 0x36, boot.begin() + 0x3E), c.types[i]);
      ExpectVolume(Expected(files, {"Docs"}));
    }
    // The label goes into the root only (the boot sector's copy stays, as
    // fsck.fat notes): the volume's structures stay sound.
    char label[] = "SMALL DISK";
    EXPECT_EQ(Mivra_ChangeVolumeID(handle_, label), 1u);
    first_ = areas[0].first;
    sectors_ = areas[0].second;
    const std::string image = WriteImage(Read());
    const std::string shown = MustRun("/usr/bin/mlabel -s -i " + image + " ::");
    EXPECT_NE(shown.find("SMALL DISK"), std::string::npos) << shown;
    const ToolResult f = RunTool(std::string(kFsck) + " -n " + image);
    for (const char* word : {"FATs differ", "Orphan", "chain", "Free cluster summary wrong", "Reclaim"})
      EXPECT_EQ(f.output.find(word), std::string::npos) << word << "\n" << f.output;
    const std::string listed = MustRun("/usr/bin/mdir -/ -b -i " + image + " ::");
    EXPECT_NE(listed.find("Long name file.bin"), std::string::npos) << listed;
  }
}

TEST_F(FatCopy, FixedRootRunsFull) {
  for (int i = 0; i < 520; ++i) AddFile("N" + std::to_string(i), 0);
  Format(kFat16, 512, 2048, 40000);   // 512 root entries
  EXPECT_EQ(Copy(2048), 0u);
  EXPECT_NE(console_.find("Root directory don't have enough space\n"), std::string::npos);
  Volume v = Read();
  auto root = v.Entries(0);
  EXPECT_TRUE(std::all_of(root.begin(), root.end(), [](const std::vector<uint8_t>& e) { return e[0] != 0; }));
  ToolResult f = RunTool(std::string(kFsck) + " -n " + WriteImage(v));
  EXPECT_EQ(f.status, 0) << f.output;

  // A long name needs its entries below the limit: with one slot left, an
  // item with a long-name entry is refused.
  fs::remove_all(Source());
  for (int i = 0; i < 511; ++i) AddFile("N" + std::to_string(i), 0);
  AddFile("zz long name", 0);
  Format(kFat16, 512, 2048, 40000);
  EXPECT_EQ(Copy(2048), 0u);
  EXPECT_NE(console_.find("Root directory don't have enough space to store this file "
                          "<C:\\src\\zz long name>\n"),
            std::string::npos)
      << console_;
  EXPECT_EQ(Read().Entries(0)[511][0], 0);
}

// Scattered free clusters: the data follows the chain.
TEST_F(FatCopy, ScatteredFreeClustersAreFollowed) {
  for (int i = 0; i < 6; ++i) AddFile("small" + std::to_string(i) + ".bin", 1500);
  Format(kFat16, 512, 2048, 40000);
  ASSERT_EQ(Copy(2048), 1u);
  // Delete every second file as a file system would: entry 0xE5, chain freed in both FATs.
  Volume v = Read();
  auto root = v.Entries(0);
  std::vector<std::pair<std::string, size_t>> kept;
  for (int i = 0; i < 6; ++i) {
    std::string name = "SMALL" + std::to_string(i) + "  BIN";
    size_t at = 0;
    const auto* e = v.Find(root, name, &at);
    ASSERT_NE(e, nullptr);
    if (i % 2) {
      kept.push_back({"small" + std::to_string(i) + ".bin", 1500});
      continue;
    }
    for (uint32_t c : v.Chain(FirstCluster(*e)))
      for (uint32_t copy = 0; copy < 2; ++copy) {
        uint32_t sector = first_ + v.reserved + copy * v.fatSize + c * 2 / 512;
        std::vector<uint8_t> s(512);
        Disk().ReadWholeSector(sector, s.data());
        PutLE16(&s[c * 2 % 512], 0);
        Disk().WriteWholeSector(sector, s.data());
      }
    uint32_t sector = first_ + v.RootSector() + uint32_t(at) / 16;
    std::vector<uint8_t> s(512);
    Disk().ReadWholeSector(sector, s.data());
    s[at % 16 * 32] = 0xE5;
    Disk().WriteWholeSector(sector, s.data());
  }
  fs::remove_all(Source());
  AddFile("spread.bin", 9000);   // three holes of 3 clusters, then the free run
  EXPECT_EQ(Copy(2048), 1u) << console_;
  Volume after = Read();
  auto afterRoot = after.Entries(0);
  const auto* spread = after.Find(afterRoot, "SPREAD  BIN");
  ASSERT_NE(spread, nullptr);
  std::vector<uint32_t> chain = after.Chain(FirstCluster(*spread));
  ASSERT_EQ(chain.size(), 18u);
  EXPECT_NE(chain[3], chain[2] + 1);   // the chain jumps over a kept file
  kept.push_back({"spread.bin", 9000});
  ExpectVolume(Expected(kept));
}

// ---- Names the target folder already has ---------------------------------------------

// Every name a directory's entries answer to (short names as a reader shows
// them, long names), upper-cased, with how many entries answer to it.
std::map<std::string, int> NamesAnswered(const std::vector<std::vector<uint8_t>>& entries) {
  std::map<std::string, int> names;
  std::string longName;
  for (const auto& e : entries) {
    if (e[0] == 0) break;
    if (e[0] == 0xE5) {
      longName.clear();
      continue;
    }
    if (e[11] == 0x0F) {
      std::string part;
      for (int off : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) {
        uint16_t unit = GetLE16(&e[off]);
        if (unit == 0 || unit == 0xFFFF) break;
        part += char(unit < 0x80 ? std::toupper(unit) : '?');
      }
      longName = part + longName;   // entries come highest ordinal first
      continue;
    }
    if ((e[11] & 0x08) || e[0] == '.') {
      longName.clear();
      continue;
    }
    std::string base(e.begin(), e.begin() + 8), ext(e.begin() + 8, e.begin() + 11);
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    std::string shortName = ext.empty() ? base : base + "." + ext;
    ++names[shortName];
    if (!longName.empty() && longName != shortName) ++names[longName];
    longName.clear();
  }
  return names;
}

struct NameRound {
  std::vector<std::pair<std::string, std::string>> files;   // relative path, content
  std::vector<std::string> folders;
};

struct NameCase {
  const char* title;
  NameRound first, second;   // copied one after the other into one volume
  uint32_t secondAnswer;
  std::map<std::string, std::string> expected;   // as mcopy reads the volume back
};

TEST_F(FatCopy, NamesTheFolderHasAreReplacedNeverRepeated) {
  const std::string one(3000, '1'), two(5000, '2'), three(100, '3'), four(700, '4');
  const NameCase cases[] = {
      {"files replaced, folders joined",
       {{{"a.txt", one}, {"Long File Name One.txt", two}, {"Folder/in.txt", three}}, {"Folder"}},
       {{{"a.txt", two}, {"Long File Name One.txt", three}, {"Folder/in.txt", four},
         {"Folder/new.txt", one}, {"A.TXT.old", four}},
        {"Folder"}},
       1,
       {{"A.TXT", two}, {"Long File Name One.txt", three}, {"FOLDER/", ""}, {"FOLDER/IN.TXT", four},
        {"FOLDER/NEW.TXT", one}, {"A.TXT.old", four}}},
      {"an 8.3 name beside the long name whose made-up short name it is",
       {},
       {{{"Long File Name One.txt", one}, {"LONGFI~1.TXT", two}, {"LONGFI~2.TXT", three}}, {}},
       1,
       {{"Long File Name One.txt", one}, {"LONGFI~1.TXT", two}, {"LONGFI~2.TXT", three}}},
      {"a name that is another entry's short name",
       {{{"Long File Name One.txt", one}}, {}},
       {{{"LONGFI~1.TXT", two}, {"Long File Name Two.txt", three}}, {}},
       0,
       {{"Long File Name One.txt", one}, {"Long File Name Two.txt", three}}},
      {"a file over a folder and a folder over a file",
       {{{"Thing/x.txt", one}, {"Other", two}}, {"Thing"}},
       {{{"Thing", three}, {"Other/y.txt", four}}, {"Other"}},
       0,
       {{"THING/", ""}, {"THING/X.TXT", one}, {"OTHER", two}}},
      {"the same name in other letter case",
       {{{"readme.txt", one}, {"Mixed Case Name.doc", two}}, {}},
       {{{"README.TXT", three}, {"MIXED CASE NAME.DOC", four}}, {}},
       1,
       {{"README.TXT", three}, {"Mixed Case Name.doc", four}}},
  };
  const TreeCase volumes[] = {
      {"FAT12", kFat12, 512, 4000}, {"FAT16", kFat16, 512, 40000}, {"FAT32", kFat32, 512, 100000}};
  for (const TreeCase& v : volumes)
    for (const NameCase& c : cases) {
      SCOPED_TRACE(std::string(v.title) + ": " + c.title);
      Format(v.type, v.clusterBytes, 2048, v.sectors);
      for (const NameRound* round : {&c.first, &c.second}) {
        fs::remove_all(Source());
        fs::create_directories(Source());
        for (const std::string& f : round->folders) AddFolder(f);
        for (const auto& [name, content] : round->files) {
          fs::create_directories((Source() / name).parent_path());
          std::ofstream(Source() / name, std::ios::binary) << content;
        }
        const uint32_t answer = Copy(2048);
        if (round == &c.first) {
          ASSERT_EQ(answer, 1u) << console_;
        } else {
          EXPECT_EQ(answer, c.secondAnswer) << console_;
        }
      }
      ExpectVolume(c.expected);
      Volume vol = Read();
      auto root = vol.Entries(0);
      std::vector<std::vector<std::vector<uint8_t>>> dirs = {root};
      for (const auto& e : root)
        if (e[0] != 0 && e[0] != 0xE5 && e[11] != 0x0F && (e[11] & 0x10)) dirs.push_back(vol.Entries(FirstCluster(e)));
      for (const auto& dir : dirs)
        for (const auto& [name, count] : NamesAnswered(dir)) EXPECT_EQ(count, 1) << name;
    }
}

// ---- Copy list ---------------------------------------------------------------------------

TEST_F(FatCopy, CopyListTakesListedNamesInsideTheFolder) {
  AddFile("keep.txt", 700);
  AddFile("Long listed name.doc", 20);
  AddFolder("Folder");
  AddFile("Folder/inner.txt", 9);
  fs::create_directories(fs::path(root_) / "C" / "secret");
  std::ofstream(fs::path(root_) / "C" / "secret" / "key.txt") << "secret";
  std::string tooLong(51, 'x');
  std::ofstream(Source() / "list.txt")
      << "keep.txt\r\n..\\secret\\key.txt  missing.txt\n" << tooLong
      << "\nFolder\tLong\n";
  AddFile("Long", 0);
  Format(kFat16, 512, 2048, 40000);
  EXPECT_EQ(Copy(2048, 6, "list.txt"), 0u);
  EXPECT_NE(console_.find("FileName[0] = keep.txt\n"), std::string::npos) << console_;
  EXPECT_NE(console_.find("<" + tooLong + "> cannot be copied, because file name > 50 characters\n"),
            std::string::npos);
  EXPECT_NE(console_.find("<missing.txt> cannot be found\n"), std::string::npos);
  EXPECT_NE(console_.find("<..\\secret\\key.txt> cannot be copied, because it is not a name inside "
                          "the folder\n"),
            std::string::npos);
  // Six places: keep.txt, ..\secret\key.txt, missing.txt, the long word,
  // Folder and Long.
  EXPECT_NE(console_.find("FileName[5] = Long\n"), std::string::npos);
  EXPECT_NE(console_.find("FileNum 6 be found at <C:\\src\\>\n"), std::string::npos);
  ExpectVolume(Expected({{"keep.txt", 700}, {"Folder/inner.txt", 9}, {"Long", 0}}, {"Folder"}));

  EXPECT_EQ(Copy(2048, 3, "nolist.txt"), 0u);
  EXPECT_NE(console_.find("The CopyList File <nolist.txt> cannot be opened\n"), std::string::npos);
}

// ---- Failures ------------------------------------------------------------------------------

TEST_F(FatCopy, UnusableVolumesAreLeftAlone) {
  AddFile("a.txt", 10);
  struct Row { const char* title; uint8_t fats; };   // fats 0: no file system
  for (const Row& r : {Row{"no file system", 0}, Row{"a FAT16 volume with one FAT", 1}}) {
    SCOPED_TRACE(r.title);
    std::vector<uint8_t> zero(512, 0);
    for (uint32_t i = 0; i < 64; ++i) Disk().WriteWholeSector(8192 + i, zero.data());
    if (r.fats) {
      ASSERT_EQ(FormatFAT(kFat16, 0, "", drive_, 0, 8192, 40000), kFormatWritten);
      std::vector<uint8_t> boot(512);
      Disk().ReadWholeSector(8192, boot.data());
      boot[0x10] = r.fats;
      Disk().WriteWholeSector(8192, boot.data());
    }
    Disk().ClearLog();
    EXPECT_EQ(Copy(8192), 0u);
    EXPECT_NE(console_.find("No FAT volume found: nothing was copied\n"), std::string::npos);
    for (const auto& cmd : Disk().Log()) EXPECT_FALSE(cmd.cdb[0] == 0xFD && cmd.cdb[1] == 0x0F);
  }
}

// A refused read, a refused write and a power cut while a copy runs, on
// FAT12 and FAT16: the copy answers 0, and nothing outside the volume
// changes (the sectors before it and after it are compared).  A refused
// first read writes nothing at all.
TEST_F(FatCopy, FailedTransfersAreReported) {
  AddFile("a.txt", 10);
  AddFile("Long name.bin", 300 * 1024);
  struct FaultCase {
    const char* title;
    uint8_t subcode;          // FD 0E read, FD 0F write; 0: power cut
    int after;                // power cut: commands still carried out
    bool writesNothing;
  };
  const FaultCase faults[] = {
      {"first read refused", 0x0E, 0, true},
      {"write refused", 0x0F, 0, false},
      {"power cut after 3 commands", 0, 3, false},
      {"power cut after 12 commands", 0, 12, false},
  };
  const TreeCase volumes[] = {{"FAT12", kFat12, 512, 4000}, {"FAT16", kFat16, 512, 40000}};
  auto outside = [&](uint32_t end) {
    std::vector<uint8_t> bytes, s(512);
    for (uint32_t i = 0; i < 2048; ++i) {
      Disk().ReadWholeSector(i, s.data());
      bytes.insert(bytes.end(), s.begin(), s.end());
    }
    for (uint32_t i = end; i < end + 4096; ++i) {
      Disk().ReadWholeSector(i, s.data());
      bytes.insert(bytes.end(), s.begin(), s.end());
    }
    return bytes;
  };
  for (const TreeCase& v : volumes)
    for (const FaultCase& f : faults) {
      SCOPED_TRACE(std::string(v.title) + ": " + f.title);
      Format(v.type, v.clusterBytes, 2048, v.sectors);
      const std::vector<uint8_t> before = outside(2048 + v.sectors);
      simctl::Fault fault;
      if (f.subcode) {
        fault.opcode = 0xFD;
        fault.subcode = f.subcode;
      } else {
        fault.kind = simctl::Fault::PowerCut;
        fault.count = f.after;
      }
      Disk().InjectFault(fault);
      Disk().ClearLog();
      EXPECT_EQ(CopyInto(2048, v.sectors), 0u);
      if (f.writesNothing) {
        for (const auto& cmd : Disk().Log()) EXPECT_FALSE(cmd.cdb[0] == 0xFD && cmd.cdb[1] == 0x0F);
      }
      if (f.subcode == 0x0F) {
        EXPECT_NE(console_.find("Cannot write sector"), std::string::npos) << console_;
      }
      if (!f.subcode) {
        Disk().PowerCycle();
        ASSERT_NE(g_transport.OpenDevice(drive_), 0u);
      }
      EXPECT_TRUE(outside(2048 + v.sectors) == before);
    }
}

TEST_F(FatCopy, Fat32FreeCountIsKeptWhereTheVolumeCountsIt) {
  AddFile("a.bin", 100000);
  Format(kFat32, 512, 2048, 100000);
  std::vector<uint8_t> info(512);
  Disk().ReadWholeSector(2049, info.data());
  PutLE32(&info[0x1E8], 5);   // a count the copy must replace
  Disk().WriteWholeSector(2049, info.data());
  ASSERT_EQ(Copy(2048), 1u);
  Volume v = Read();
  uint32_t clusters = (v.total - v.DataSector()) / v.spc, free = 0;
  for (uint32_t c = 2; c < clusters + 2; ++c) free += v.Fat(c) == 0;
  Disk().ReadWholeSector(2049, info.data());
  EXPECT_EQ(GetLE32(&info[0x1E8]), free);
  ExpectVolume(Expected({{"a.bin", 100000}}));
}

// ---- File times ----------------------------------------------------------------------------

class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
 private:
  bool had_ = false;
  std::string old_;
};

win::FILETIME FileTimeOf(int64_t unixSeconds) {
  uint64_t t = uint64_t(unixSeconds + 11644473600LL) * 10000000ull + 1234567;   // + 0.12 s
  return {win::DWORD(t), win::DWORD(t >> 32)};
}

TEST(CoFileTimeToDosDateTime, LocalTimeInDosFields) {
  struct Row {
    const char* tz;
    int64_t unixSeconds;
    bool ok;
    uint16_t date, time;
  };
  const Row rows[] = {
      {"UTC0", 315532800, true, 0x0021, 0x0000},                  // 1980-01-01 00:00:00
      {"UTC0", 315532799, false, 0, 0},                           // one second before
      {"UTC0", 1700000001, true, (43 << 9) | (11 << 5) | 14, (22 << 11) | (13 << 5) | 10},
      {"XYZ-2", 1700000001, true, (43 << 9) | (11 << 5) | 15, (0 << 11) | (13 << 5) | 10},
      {"XYZ+5", 315550800, true, 0x0021, 0x0000},                  // 05:00 UTC is midnight
      {"UTC0", 4354819198, true, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
      {"UTC0", 4354819200, false, 0, 0},                           // 2108-01-01
      {"UTC0", 951782400, true, (20 << 9) | (2 << 5) | 29, 0},     // 2000-02-29
  };
  for (const Row& r : rows) {
    TimeZone zone(r.tz);
    win::FILETIME ft = FileTimeOf(r.unixSeconds);
    win::WORD date = 0xAAAA, time = 0xBBBB;
    EXPECT_EQ(win::CoFileTimeToDosDateTime(&ft, &date, &time) != 0, r.ok) << r.tz << " " << r.unixSeconds;
    EXPECT_EQ(date, r.ok ? r.date : 0xAAAA) << r.unixSeconds;
    EXPECT_EQ(time, r.ok ? r.time : 0xBBBB) << r.unixSeconds;
  }
}

}  // namespace
}  // namespace mivra
