// ISO 9660 images with Joliet names built from a folder of the simulated
// host, judged by genisoimage's isoinfo and by reading the descriptors,
// directory records and path tables straight from the image bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/diag.h"
#include "platform/win32_const.h"
#include "packed.h"
#include "unit_volume_tools.h"
#include "sim_fixture.h"
#include "temp_folder.h"
#include "volume/iso_tree.h"
#include "volume/iso_writer.h"

namespace mivra {
namespace {

// An absolute path, so PATH plays no part. The other readers used further down, bsdtar and
// xorriso, are called by bare name and do depend on it.
constexpr char kIsoInfo[] = "/usr/bin/isoinfo";
// Extents in the image count sectors of this size. Byte offsets are an extent times 2048, widened
// to size_t where the extent comes out of the image.
constexpr uint32_t kSector = 2048;

// Reads four bytes at b[at] with no range check, so at + 3 must lie inside the image. The tests
// assert Build's result before they index into image_. ISO 9660 stores many numbers twice,
// little-endian and then big-endian, hence the pair of readers.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) { return GetLE32(&b[at]); }
uint32_t Be32(const std::vector<uint8_t>& b, size_t at) { return GetBE32(&b[at]); }

// One directory record as read from the image.
struct Record {
  // The extent is a sector number and the length a count of bytes. Both are taken from the
  // little-endian halves of the record.
  uint32_t extent = 0, length = 0;
  // Bit 1 (value 2) marks a directory; plain files are expected to have 0 here.
  uint8_t flags = 0;
  std::string id;  // raw identifier bytes
};

// Fixture that gives a test a simulated drive C: inside a temporary folder, a zeroed parameter
// block and readers for the result. The usual order is MakeFile and MakeDir, then Build, then the
// readers: Build fills image_ and traces_, and Directory, RootExtent, IsoInfo and Extract look at
// the image that is there at that moment.
class IsoImage : public SimHostTest {
 protected:
  void SetUp() override {
    // Checked before anything else because HostPath puts root_ in front of "/C/". With an empty
    // root the mkdir and rm commands would work on /C of the real machine.
    ASSERT_FALSE(root_.empty());
    Host("[host]\nroot = " + root_ + "\n");
    MakeDir("src");
    MakeDir("out");
    // Zeroes the whole block, so parameters that a test does not set are 0 and the strings copied
    // in below stand in cleared fields.
    std::memset(block_, 0, sizeof block_);
    std::strcpy(Params()->sourceFolder, "C:\\src");
    std::strcpy(Params()->isoFileName, "img.iso");
    std::strcpy(Params()->volumeLabel, "TEST");
  }

  // A typed view of block_, not a copy. What a test or a build writes here stays for the next
  // build of the same test.
  ISOBuildParams* Params() { return reinterpret_cast<ISOBuildParams*>(block_); }
  // Takes a path relative to drive C: with forward slashes. The real file system sees the case as
  // written.
  std::string HostPath(const std::string& rel) { return root_ + "/C/" + rel; }
  void MakeDir(const std::string& rel) {
    // With -p, parents are created and an existing folder is no error. The single quotes let names
    // with spaces and high bytes through the shell, so rel must not contain a single quote itself.
    // A failed ASSERT returns from MakeDir alone; the calling test goes on.
    ASSERT_EQ(std::system(("mkdir -p '" + HostPath(rel) + "'").c_str()), 0);
  }
  // A file whose bytes follow from its name, so that every file differs.
  std::string MakeFile(const std::string& rel, size_t size) {
    std::string content(size, 0);
    // The length of rel picks the first letter and each byte moves on by 7 letters, repeating
    // after 26 bytes. For "src/a.txt" (9 characters) the content starts j, q, x, e. It never holds
    // a zero byte, so padding in the image can be told from file data.
    for (size_t i = 0; i < size; ++i) content[i] = char('a' + (i * 7 + rel.size()) % 26);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete on disk before a build reads it.
    std::ofstream(HostPath(rel), std::ios::binary) << content;
    return content;
  }

  uint32_t Build(const char* image = "C:\\out\\img.iso") {
    // Drops traces left from earlier work, so that traces_ holds those of this build alone.
    simhost::TakeDebugOutput();
    uint32_t result = BuildISOImage("", image, Params()->volumeLabel, Params());
    traces_ = simhost::TakeDebugOutput();
    // Reads out/img.iso whatever path was passed as image. If the file is missing, image_ becomes
    // empty; if a build failed and an older image is still there, image_ holds that older one.
    std::ifstream in(HostPath("out/img.iso"), std::ios::binary);
    image_.assign(std::istreambuf_iterator<char>(in), {});
    return result;
  }

  // isoinfo's output for the built image.
  std::string IsoInfo(const std::string& options) {
    if (access(kIsoInfo, X_OK) != 0) {
      // A missing tool fails the test instead of skipping it, so a machine without isoinfo cannot
      // pass unnoticed.
      ADD_FAILURE() << kIsoInfo << " is missing: install genisoimage (tools/setup.sh)";
      return "";
    }
    // Error output is merged in, so a complaint from isoinfo ends up in the returned text and
    // makes an exact comparison fail. The image read is the one at out/img.iso.
    std::string command = std::string(kIsoInfo) + " " + options + " -i '" +
                          HostPath("out/img.iso") + "' 2>&1";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buffer[4096];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
      pclose(p);
    }
    return out;
  }
  std::vector<std::string> Paths(bool joliet) {
    std::vector<std::string> lines;
    // The -j option has the Joliet names written as ISO 8859-1, one byte per character, which lets
    // tests compare them with byte strings such as "\xFC". Text after the last newline is not
    // returned.
    std::string out = IsoInfo(joliet ? "-J -j iso8859-1 -f" : "-f"), line;
    for (char c : out) {
      if (c != '\n') { line += c; continue; }
      lines.push_back(line);
      line.clear();
    }
    return lines;
  }
  std::string Extract(const std::string& path, bool joliet) {
    // The quotes matter: identifiers end in ";1", and an unquoted semicolon would end the shell
    // command.
    return IsoInfo((joliet ? "-J -x '" : "-x '") + path + "'");
  }

  // The records of the directory at an extent, read sector by sector.
  std::vector<Record> Directory(uint32_t extent) {
    std::vector<Record> records;
    // The first record of a directory is its own "." entry, so the data length at offset 10 of
    // that record is the size of the whole directory.
    uint32_t size = Le32(image_, size_t(extent) * kSector + 10);
    for (size_t at = size_t(extent) * kSector, end = at + size; at < end;) {
      uint8_t length = image_[at];
      if (length == 0) {  // the rest of a sector
        // A record does not cross a sector boundary, and a zero length byte means that no more
        // records start in this sector. For an empty folder at sector 19 the two records take 68
        // bytes; from 38912 + 68 = 38980 the step goes to 20 * 2048 = 40960, which is the end.
        at = (at / kSector + 1) * kSector;
        continue;
      }
      Record r;
      r.extent = Le32(image_, at + 2);
      r.length = Le32(image_, at + 10);
      r.flags = image_[at + 25];
      r.id.assign(reinterpret_cast<const char*>(&image_[at + 33]), image_[at + 32]);
      // The big-endian copies must agree with the little-endian values just read, since a reader
      // may use either.
      EXPECT_EQ(r.extent, Be32(image_, at + 6));
      EXPECT_EQ(r.length, Be32(image_, at + 14));
      // A record is 33 bytes plus the identifier, rounded up to an even length. One identifier
      // byte gives (33 + 1 + 1) & ~1 = 34, and the 7 bytes of "A.TXT;1" give 40.
      EXPECT_EQ(length, (33 + image_[at + 32] + 1) & ~1);
      records.push_back(r);
      at += length;
    }
    return records;
  }
  // The names in the output folder.
  std::vector<std::string> OutFiles() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(HostPath("out")))
      names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting makes the result comparable with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Volume descriptors start at sector 16: 0 selects the primary one, 1 the Joliet one at sector
  // 17. The root's directory record sits at byte 156 of a descriptor and its extent 2 bytes
  // further, hence 158.
  uint32_t RootExtent(int descriptor) { return Le32(image_, (16 + descriptor) * kSector + 158); }

  // Joliet stores names as 16-bit units with the high byte first, so u"a" becomes the bytes 00 61.
  // The result is compared with Record::id, which holds raw bytes.
  static std::string Ucs2(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
      out += char(c >> 8);
      out += char(c & 0xFF);
    }
    return out;
  }

  // Must stay ahead of root_, whose initializer calls folder_.path(); members are initialized in
  // the order of their declaration.
  TempFolder folder_{"mivra_iso"};
  const std::string root_ = folder_.path();
  // Storage behind Params(), aligned for the cast to ISOBuildParams.
  alignas(4) char block_[600];
  std::vector<uint8_t> image_;
  std::vector<std::string> traces_;
};

TEST_F(IsoImage, LayoutOfAnEmptyFolderAndOfAFileWithASubfolder) {
  // The empty image: descriptors at 16 to 18, root at 19, path tables at 20 and 21, then the
  // Joliet root and its tables at 22 to 24. That is 25 sectors, and 154 closing ones make 179.
  // With files, each tree gains a sector for "sub", and the data takes 27 to 29: 30 + 154 = 184. A
  // path table record is 8 bytes plus the padded identifier: root 10, "SUB" 12, together 22; in
  // Joliet "sub" is 6 bytes, so 10 + 14 = 24.
  struct Case {
    bool withFiles;
    uint32_t sectors, isoL, isoM, isoPathSize, jolietRoot, jolietL, jolietM, jolietPathSize;
  } cases[] = {
      {false, 179, 20, 21, 10, 22, 23, 24, 10},
      {true, 184, 21, 22, 22, 23, 25, 26, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.withFiles);
    // Both cases share one fixture, so the source folder is emptied at the start of a round.
    std::system(("rm -rf '" + HostPath("src") + "'/*").c_str());
    std::string a, b;
    if (c.withFiles) {
      a = MakeFile("src/a.txt", 3000);
      MakeDir("src/sub");
      b = MakeFile("src/sub/b.dat", 10);
    }
    ASSERT_EQ(Build(), 1u);
    // Has to be an ASSERT: the checks below index image_ at fixed offsets and would read past the
    // end of a short image.
    ASSERT_EQ(image_.size(), size_t(c.sectors) * kSector);
    for (int d = 0; d < 2; ++d) {  // primary, Joliet
      size_t at = (16 + d) * kSector;
      EXPECT_EQ(image_[at], d ? 2 : 1);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(&image_[at + 1]), 5), "CD001");
      EXPECT_EQ(Le32(image_, at + 80), c.sectors);
      EXPECT_EQ(Be32(image_, at + 84), c.sectors);
      EXPECT_EQ(Le32(image_, at + 132), d ? c.jolietPathSize : c.isoPathSize);
      EXPECT_EQ(Be32(image_, at + 136), d ? c.jolietPathSize : c.isoPathSize);
      // The L path table's location is stored little-endian and the M table's big-endian, without
      // a second copy, so each is read in its own byte order.
      EXPECT_EQ(Le32(image_, at + 140), d ? c.jolietL : c.isoL);
      EXPECT_EQ(Be32(image_, at + 148), d ? c.jolietM : c.isoM);
      EXPECT_EQ(RootExtent(d), d ? c.jolietRoot : 19u);
      EXPECT_EQ(Le32(image_, at + 166), kSector);
      EXPECT_EQ(image_[at + 881], 1);
    }
    // Type 255 ends the descriptor set; without it a reader would go on looking for descriptors in
    // the directory sectors.
    EXPECT_EQ(image_[18 * kSector], 255);
    // This escape sequence at byte 88 is what marks the second descriptor as Joliet with UCS-2
    // level 3, as isoinfo confirms below.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&image_[17 * kSector + 88]), 3), "%/E");
    std::string info = IsoInfo("-d");
    EXPECT_NE(info.find("Volume id: TEST"), std::string::npos) << info;
    EXPECT_NE(info.find("Joliet with UCS level 3"), std::string::npos) << info;
    if (!c.withFiles) continue;
    // Both trees share the file data: a.txt at 27, b.dat at 29.
    for (int d = 0; d < 2; ++d) {
      std::vector<Record> root = Directory(RootExtent(d));
      ASSERT_EQ(root.size(), 4u);
      // "." is stored as one zero byte and ".." as one byte of value 1. The string needs the count
      // constructor, because a literal "\0" would give an empty string. The root has no parent, so
      // its ".." points back to itself.
      EXPECT_EQ(root[0].id, std::string(1, '\0'));
      EXPECT_EQ(root[1].id, std::string(1, '\1'));
      EXPECT_EQ(root[1].extent, RootExtent(d));
      EXPECT_EQ(root[2].id, d ? Ucs2(u"a.txt;1") : "A.TXT;1");
      EXPECT_EQ(root[2].extent, 27u);
      EXPECT_EQ(root[2].length, 3000u);
      EXPECT_EQ(root[3].id, d ? Ucs2(u"sub") : "SUB");
      std::vector<Record> sub = Directory(root[3].extent);
      ASSERT_EQ(sub.size(), 3u);
      EXPECT_EQ(sub[1].extent, RootExtent(d));  // ".." is the root
      EXPECT_EQ(sub[2].extent, 29u);
    }
    EXPECT_EQ(Extract("/A.TXT;1", false), a);
    EXPECT_EQ(Extract("/SUB/B.DAT;1", false), b);
    EXPECT_EQ(Extract("/sub/b.dat;1", true), b);
    // 3000 bytes take two sectors; the rest of the second is zero.
    EXPECT_EQ(std::string(image_.begin() + 27 * kSector + 3000, image_.begin() + 29 * kSector),
              std::string(2 * kSector - 3000, '\0'));
  }
}

TEST_F(IsoImage, IsoAndJolietNamesOfListedNames) {
  // In the ISO tree letters go to upper case and other characters to "_"; just the last dot of a
  // file name survives, so "a.b.c" becomes A_B.C;1. A file without an extension still gets its
  // dot, while a folder gets neither dot nor version. Joliet keeps the characters, converted from
  // the host's code page. Some literals are split because a hex escape would swallow a following
  // letter such as "e".
  struct Case {
    const char* name;
    bool directory;
    const char* iso;
    std::u16string joliet;
  } cases[] = {
      {"read me.txt", false, "READ_ME.TXT;1", u"read me.txt;1"},
      {"Makefile", false, "MAKEFILE.;1", u"Makefile;1"},
      {"DATA", false, "DATA.;1", u"DATA;1"},
      {"_x", false, "_X.;1", u"_x;1"},
      {"a.b.c", false, "A_B.C;1", u"a.b.c;1"},
      {"My Docs", true, "MY_DOCS", u"My Docs"},
      // The ANSI code page is Windows-1252.
      {"Gr\xFC\xDF" "e.txt", false, "GR__E.TXT;1", u"Gr\u00FC\u00DFe.txt;1"},
      {"\x80uro \x9F", true, "_URO__", u"\u20ACuro \u0178"},
      {"\x93q\x94.\x99", false, "_Q__.;1", u"\u201Cq\u201D.\u2122;1"},
  };
  for (const Case& c : cases) {
    if (c.directory) {
      MakeDir(std::string("src/") + c.name);
    } else {
      MakeFile(std::string("src/") + c.name, 5);
    }
  }
  ASSERT_EQ(Build(), 1u);
  std::vector<Record> iso = Directory(RootExtent(0)), joliet = Directory(RootExtent(1));
  ASSERT_EQ(iso.size(), 2 + std::size(cases));
  ASSERT_EQ(joliet.size(), iso.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iso);
    bool isoFound = false, jolietFound = false;
    // Starts at 2 to pass over "." and "..".
    for (size_t i = 2; i < iso.size(); ++i) {
      if (iso[i].id != c.iso) continue;
      isoFound = true;
      // The same index is used in both lists, so this also checks that the two trees list their
      // entries in the same order.
      EXPECT_EQ(iso[i].flags, c.directory ? 2 : 0);
      // The same entry in the Joliet tree: same place in the order, same data.
      jolietFound = joliet[i].id == Ucs2(c.joliet);
      // The trees share file data but have directory sectors of their own, so extents are compared
      // for files and a folder is exempt.
      EXPECT_EQ(joliet[i].extent, c.directory ? joliet[i].extent : iso[i].extent);
    }
    EXPECT_TRUE(isoFound);
    EXPECT_TRUE(jolietFound);
  }
  // isoinfo reads both trees alike.
  std::vector<std::string> isoPaths = Paths(false), jolietPaths = Paths(true);
  EXPECT_EQ(isoPaths.size(), std::size(cases));
  EXPECT_EQ(jolietPaths.size(), std::size(cases));
  bool found = false;
  for (const std::string& p : jolietPaths) found |= p == "/Gr\xFC\xDF" "e.txt;1";
  EXPECT_TRUE(found);
}

TEST_F(IsoImage, NamesThatMeetInOneIdentifierStayApartAndKeepTheirData) {
  // With "1.txt" or "2.txt" appended the names have 235 characters and differ in the one just
  // before the extension. Cutting them to size removes that difference, so the build has to make
  // them distinct again.
  const std::string longStem(230, 'n');
  struct Case {
    std::string name;
    const char* iso;
  } cases[] = {
      {"a b.txt", "A_B.TXT;1"},
      {"a+b.txt", "A_B_1.TXT;1"},
      {"a_b.txt", "A_B_2.TXT;1"},
      {"\xE4.txt", "_.TXT;1"},
      {"\xF6.txt", "__1.TXT;1"},
      {"x y", nullptr},  // a folder X_Y and a file X_Y.;1 do not meet
      {longStem + "1.txt", nullptr},
      {longStem + "2.txt", nullptr},
  };
  std::map<std::string, std::string> contents;
  // The size depends on the length of the name as well, which helps to tell the contents apart.
  // The map is compared with what isoinfo extracts under the identifiers.
  for (const Case& c : cases) contents[c.name] = MakeFile("src/" + c.name, 100 + c.name.size());
  // The host's file system tells "X Y" from the file "x y". In the ISO tree both become X_Y, and
  // the dot and version of the file keep them apart.
  MakeDir("src/X Y");
  MakeFile("src/X Y/in.txt", 1);
  ASSERT_EQ(Build(), 1u);

  for (int d = 0; d < 2; ++d) {
    std::vector<Record> root = Directory(RootExtent(d));
    // The "." and ".." records, the eight files and the folder "X Y", 11 in all. A name lost to a
    // collision would show here.
    ASSERT_EQ(root.size(), 2 + std::size(cases) + 1);
    std::map<std::string, int> seen;
    for (const Record& r : root) {
      EXPECT_LE(r.id.size(), 222u);
      EXPECT_EQ(++seen[r.id], 1) << "duplicate identifier";
    }
  }
  for (const Case& c : cases) {
    if (!c.iso) continue;
    SCOPED_TRACE(c.iso);
    EXPECT_EQ(Extract(std::string("/") + c.iso, false), contents[c.name]);
  }
  // The long names: cut before the extension, then made distinct.
  std::vector<std::string> isoPaths = Paths(false), jolietPaths = Paths(true);
  std::map<std::string, int> longOnes;
  for (const auto* paths : {&isoPaths, &jolietPaths})
    for (const std::string& p : *paths)
      if (p.size() > 100) {
        // The paths end in ";1", so the four characters before it are the extension: ".TXT" from
        // ".TXT;1".
        std::string ext = p.substr(p.size() - 6, 4);
        EXPECT_TRUE(ext == ".TXT" || ext == ".txt") << p;
        ++longOnes[p];
      }
  EXPECT_EQ(longOnes.size(), 4u);  // two per tree, all different
  for (bool joliet : {false, true})
    for (const std::string& p : joliet ? jolietPaths : isoPaths) {
      if (p.size() > 100) {
        // The files were made with 100 bytes plus the name's length: 100 + 230 + 5 = 335.
        EXPECT_EQ(Extract(p, joliet).size(), 100 + longStem.size() + 5);
      }
    }
}

TEST_F(IsoImage, DeepFoldersAreAllNumberedInThePathTables) {
  std::string path = "src";
  // Far deeper than the eight levels of plain ISO 9660. The path of the deepest folder stays
  // short, as each level adds two characters, so the path length limit does not come into play.
  const int levels = 60;
  for (int i = 0; i < levels; ++i) path += "/d";
  MakeDir(path);
  std::string deep = MakeFile(path + "/deep.txt", 77);
  MakeDir("src/e");  // a second folder at level 1
  ASSERT_EQ(Build(), 1u);

  for (int d = 0; d < 2; ++d) {
    SCOPED_TRACE(d);
    size_t pvd = (16 + d) * kSector;
    uint32_t size = Le32(image_, pvd + 132);
    // The two tables hold the same records in different byte orders. One offset, at, therefore
    // walks both.
    size_t l = size_t(Le32(image_, pvd + 140)) * kSector, m = size_t(Be32(image_, pvd + 148)) * kSector;
    // Records up to the declared size: one per directory, parents numbered first.
    int count = 0;
    for (size_t at = 0; at < size; ++count) {
      uint8_t idLength = image_[l + at];
      uint16_t parent = GetLE16(&image_[l + at + 6]);
      EXPECT_EQ(GetLE32(&image_[l + at + 2]), GetBE32(&image_[m + at + 2]));
      EXPECT_EQ(parent, GetBE16(&image_[m + at + 6]));
      EXPECT_GE(parent, 1);
      // Directories are numbered from 1 in table order, so the record met at count has the number
      // count + 1 and its parent must be an earlier one. The third record (count 2) may name 1 or
      // 2. The root names itself, which is why it is allowed 1 at count 0.
      EXPECT_LE(parent, count == 0 ? 1 : count);
      // Identifiers of odd length are followed by a padding byte. "D" takes 8 + 1 + 1 = 10 bytes,
      // and the Joliet "d" with its two bytes also takes 10.
      at += 8 + idLength + (idLength & 1);
      EXPECT_LE(at, size);
    }
    // The root, the 60 nested folders and "e" make 62, the number looked for in isoinfo's path
    // table listing at the end.
    EXPECT_EQ(count, 1 + levels + 1);
  }
  std::string isoPath, jolietPath;
  for (int i = 0; i < levels; ++i) {
    isoPath += "/D";
    jolietPath += "/d";
  }
  EXPECT_EQ(Extract(isoPath + "/DEEP.TXT;1", false), deep);
  EXPECT_EQ(Extract(jolietPath + "/deep.txt;1", true), deep);
  EXPECT_NE(IsoInfo("-p").find("62"), std::string::npos);
}

TEST_F(IsoImage, EmptyFilesAndFoldersAndFileDataBoundaries) {
  // The sizes lie on and around sector boundaries: 2048 and 65536 fill their sectors exactly (1
  // and 32), 5000 needs 3 and 70000 needs 35. The leading letters keep directory order equal to
  // table order, so root[2 + i] belongs to cases[i].
  struct Case {
    const char* name;
    size_t size;
    uint32_t sectors;
  } cases[] = {
      {"a_empty", 0, 0}, {"b_one", 1, 1}, {"c_5000", 5000, 3},
      {"d_2048", 2048, 1}, {"e_65536", 65536, 32}, {"f_70000", 70000, 35},
  };
  std::map<std::string, std::string> contents;
  for (const Case& c : cases) contents[c.name] = MakeFile(std::string("src/") + c.name, c.size);
  MakeDir("src/g_empty_folder");
  ASSERT_EQ(Build(), 1u);

  std::vector<Record> root = Directory(RootExtent(0));
  ASSERT_EQ(root.size(), 2 + std::size(cases) + 1);
  // The start of the file data is taken from the first record instead of a fixed sector, so a
  // change in the directory layout does not disturb this test.
  uint32_t next = root[2].extent;
  uint32_t total = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Record& r = root[2 + i];
    EXPECT_EQ(r.length, c.size);
    EXPECT_EQ(r.extent, next);  // files follow each other, an empty one takes nothing
    next += c.sectors;
    total += c.sectors;
    std::string stored(image_.begin() + size_t(r.extent) * kSector,
                       image_.begin() + size_t(r.extent + c.sectors) * kSector);
    // Compares whole sectors, so the zero padding after the last byte is checked as well. For the
    // empty file both sides are empty strings.
    EXPECT_EQ(stored, contents[c.name] + std::string(c.sectors * kSector - c.size, '\0'));
    EXPECT_EQ(Extract(std::string("/") + r.id, false), contents[c.name]);
  }
  const Record& folder = root.back();
  EXPECT_EQ(folder.flags, 2);
  // An empty folder still owns a full sector that holds its "." and ".." records.
  EXPECT_EQ(Directory(folder.extent).size(), 2u);
  EXPECT_EQ(folder.length, kSector);
  // The image ends with the file data and 154 zero sectors.
  EXPECT_EQ(image_.size(), size_t(next + 154) * kSector);
  EXPECT_EQ(Le32(image_, 16 * kSector + 80), next + 154);
  EXPECT_EQ(std::string(image_.end() - 154 * kSector, image_.end()),
            std::string(154 * kSector, '\0'));
}

TEST_F(IsoImage, ARootOfSeveralSectorsCarriesOneDataLengthEverywhere) {
  // Names of this length force the root past one sector. In the ISO tree a name with one digit has
  // a 67-byte identifier and a 100-byte record, so about 20 records fit into 2048 bytes. The
  // number keeps names apart when the letter comes round again after 26.
  for (int i = 0; i < 40; ++i) MakeFile("src/" + std::string(60, char('a' + i % 26)) +
                                        std::to_string(i) + ".txt", 1);
  MakeDir("src/sub");
  ASSERT_EQ(Build(), 1u);
  for (int d = 0; d < 2; ++d) {
    SCOPED_TRACE(d);
    // The root's length appears in the descriptor, in the root's "." and "..", and in the ".." of
    // its subfolders. A reader may take any of them, so all must give the full, sector-rounded
    // size.
    uint32_t rootLength = Le32(image_, (16 + d) * kSector + 166);
    EXPECT_GT(rootLength, kSector);
    EXPECT_EQ(rootLength % kSector, 0u);
    std::vector<Record> root = Directory(RootExtent(d));
    // An ASSERT on the count also shows that the reader got past the zero bytes at the end of a
    // sector.
    ASSERT_EQ(root.size(), 2u + 41u);
    EXPECT_EQ(root[0].length, rootLength);
    EXPECT_EQ(root[1].length, rootLength);
    const Record* sub = nullptr;
    for (const Record& r : root)
      if (r.id == (d ? Ucs2(u"sub") : "SUB")) sub = &r;
    ASSERT_NE(sub, nullptr);
    std::vector<Record> inSub = Directory(sub->extent);
    ASSERT_EQ(inSub.size(), 2u);
    EXPECT_EQ(inSub[1].length, rootLength);  // sub's ".."
    // The next directory starts right after the root's sectors.
    EXPECT_EQ(sub->extent, RootExtent(d) + rootLength / kSector);
  }
  EXPECT_EQ(Paths(false).size(), 41u);
  EXPECT_EQ(Paths(true).size(), 41u);
}

TEST_F(IsoImage, VolumeLabels) {
  win::SYSTEMTIME today;
  win::GetLocalTime(&today);
  char date[16];
  // An empty or blank label is expected to be replaced by today's date as eight digits, which is
  // built here from the same clock call family the host offers.
  std::snprintf(date, sizeof date, "%04d%02d%02d", today.wYear, today.wMonth, today.wDay);
  const std::string forty(40, 'q');
  // The label field has 32 bytes in both descriptors. Forty letters stay 40 in the parameter
  // block, are cut to 32 in the primary descriptor and to 16 in the Joliet one, where a character
  // takes two bytes.
  struct Case {
    std::string label, host, primary;
    std::u16string joliet;
  } cases[] = {
      {"my disk.1", "MY_DISK_1", "MY_DISK_1", u"MY_DISK_1"},
      {"", date, date, std::u16string(date, date + 8)},
      {"   ", date, date, std::u16string(date, date + 8)},
      {"a\xE9" "b", "A_B", "A_B", u"A_B"},
      {forty, std::string(40, 'Q'), std::string(32, 'Q'), std::u16string(16, u'Q')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Fills the field with non-zero bytes first, so that anything read beyond the label's
    // terminator would show up in the descriptors.
    std::memset(Params()->volumeLabel, 0x7E, 60);
    std::strcpy(Params()->volumeLabel, c.label.c_str());
    ASSERT_EQ(Build(), 1u);
    // The build writes the cleaned label back into the caller's parameters.
    EXPECT_STREQ(Params()->volumeLabel, c.host.c_str());
    std::string primary(reinterpret_cast<char*>(&image_[16 * kSector + 40]), 32);
    // Unused room is filled with spaces in the primary descriptor but with zero bytes in the
    // Joliet one. MY_DISK_1 leaves 23 spaces there and 14 zero bytes here.
    EXPECT_EQ(primary, c.primary + std::string(32 - c.primary.size(), ' '));
    std::string joliet(reinterpret_cast<char*>(&image_[17 * kSector + 40]), 32);
    EXPECT_EQ(joliet, Ucs2(c.joliet) + std::string(32 - 2 * c.joliet.size(), '\0'));
    for (int d = 0; d < 2; ++d)  // nothing spills into the fields that follow
      EXPECT_EQ(std::string(reinterpret_cast<char*>(&image_[(16 + d) * kSector + 72]), 8),
                std::string(8, '\0'));
  }
}

TEST_F(IsoImage, DescriptorTextAndDates) {
  ASSERT_EQ(Build(), 1u);
  struct Field {
    size_t offset, width;
  } blanks[] = {{8, 32}, {190, 128}, {318, 128}, {446, 128}, {702, 37}, {739, 37}, {776, 37}};
  for (const Field& f : blanks) {
    SCOPED_TRACE(f.offset);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&image_[16 * kSector + f.offset]), f.width),
              std::string(f.width, ' '));
    // A Joliet blank is the pair 00 20. The fields of 37 bytes hold 18 such pairs, and the odd
    // byte left over is zero.
    std::string ucs = Ucs2(std::u16string(f.width / 2, u' ')) + std::string(f.width % 2, '\0');
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&image_[17 * kSector + f.offset]), f.width),
              ucs);
  }
  std::string app = "Tavrin Tech. Inc";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&image_[16 * kSector + 574]), 128),
            app + std::string(112, ' '));
  std::u16string wideApp(app.begin(), app.end());
  // The same 16 characters take 32 bytes here, so 48 wide spaces fill the 128-byte field, against
  // 112 single ones in the primary descriptor.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&image_[17 * kSector + 574]), 128),
            Ucs2(wideApp + std::u16string(48, u' ')));
  for (int d = 0; d < 2; ++d) {
    size_t at = (16 + d) * kSector;
    // A descriptor date is 16 digits, from the year down to hundredths of a second, and a closing
    // byte for the time zone. substr(14) is therefore the hundredths and that byte.
    std::string created(reinterpret_cast<char*>(&image_[at + 813]), 17);
    std::string modified(reinterpret_cast<char*>(&image_[at + 830]), 17);
    EXPECT_EQ(created.substr(14), "00 ");
    // Comparing as text gives the order in time because the digits have fixed width and begin with
    // the year.
    EXPECT_GT(modified, created);  // one second later
    // The expiration and effective dates are unset, which is written as sixteen "0" digits and the
    // closing byte, twice.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&image_[at + 847]), 34),
              "0000000000000000 0000000000000000 ");
    // The root record embedded in the descriptor: 34 bytes long, the size of a record with a
    // one-byte identifier, and flagged as a directory.
    EXPECT_EQ(image_[at + 156], 34);
    EXPECT_EQ(image_[at + 156 + 24], 0x20);
    EXPECT_EQ(image_[at + 156 + 25], 2);
  }
}

TEST_F(IsoImage, ProgressTracesAndAnExistingReadOnlyImage) {
  MakeFile("src/a.bin", 200000);
  // The older image is about 10 MB, far larger than the new one, and read-only. Had it been
  // overwritten in place without being cut, the size check below would find the leftover bytes.
  MakeFile("out/img.iso", 5 * kSector * 1000);
  ASSERT_EQ(chmod(HostPath("out/img.iso").c_str(), 0444), 0);
  g_currentDrive = 0;
  g_driveTable[0].progress = 0;
  ASSERT_EQ(Build(), 1u);
  EXPECT_EQ(image_.size(), size_t(Le32(image_, 16 * kSector + 80)) * kSector);
  EXPECT_EQ(V(g_driveTable[0].progress), 100);
  // Guards front() and back() below, which need a trace to look at.
  ASSERT_GE(traces_.size(), 4u);
  EXPECT_EQ(traces_.front(), "PREPARE_DATA\n");
  EXPECT_TRUE(Traced(traces_, "WRITE_ISO\n"));
  EXPECT_EQ(traces_.back(), "CurrentProgress = 100\n");
  // The last data write ends where the 154 closing sectors begin. The data takes 98 sectors from
  // sector 25 on, so it ends at 123 * 2048 = 251904, printed as 3d800.
  EXPECT_TRUE(Traced(traces_, "fwrite succ, numwritten : 1000, position : " +
                                  [&] {
                                    char t[16];
                                    std::snprintf(t, sizeof t, "%x", unsigned(image_.size() - 154 * kSector));
                                    return std::string(t);
                                  }() + "\n"));
  unsigned last = 0;
  for (const std::string& t : traces_) {
    unsigned value;
    // The numbers are read as hexadecimal, so the final "100" would come out as 256 and break the
    // upper bound; it is left out and checked by itself above. The other values must not fall and
    // must end between 80 and 100.
    if (t != "CurrentProgress = 100\n" && std::sscanf(t.c_str(), "CurrentProgress = %X", &value) == 1) {
      EXPECT_GE(value, last);
      last = value;
    }
  }
  EXPECT_GT(last, 80u);
  EXPECT_LT(last, 100u);
}

TEST_F(IsoImage, FailuresWriteNothingOrReportTheMissingData) {
  // The image cannot be opened: nothing written, progress untouched.
  g_driveTable[0].progress = 0;
  EXPECT_EQ(Build("C:\\nowhere\\img.iso"), 0u);
  EXPECT_TRUE(Traced(traces_, "Problem opening the file\n"));
  EXPECT_EQ(V(g_driveTable[0].progress), 0);

  // A listed file that cannot be opened (it leads outside the host folder):
  // the data stops there, and the image built so far never takes the name
  // of the older image, which stays whole.
  MakeFile("src/a.txt", 10);
  const std::string older = MakeFile("out/img.iso", 3 * kSector);
  std::ofstream(root_ + "/outside.txt") << "secret";
  ASSERT_EQ(symlink((root_ + "/outside.txt").c_str(), HostPath("src/b.txt").c_str()), 0);
  EXPECT_EQ(Build(), 0u);
  EXPECT_TRUE(Traced(traces_, "CurrentProgress = 100\n"));
  bool failTrace = false;
  // rfind with position 0 tests whether the trace starts with this text; the numbers after it are
  // left open.
  for (const std::string& t : traces_) failTrace |= t.rfind("fwrite fail, numwritten : ", 0) == 0;
  EXPECT_TRUE(failTrace);
  EXPECT_EQ(std::string(image_.begin(), image_.end()), older);
  EXPECT_EQ(OutFiles(), std::vector<std::string>{"img.iso"});   // no part-written file left
  // The link has to go before the next part, or that build would fail for this reason and prove
  // nothing about folders.
  std::remove(HostPath("src/b.txt").c_str());
  std::remove(HostPath("out/img.iso").c_str());

  // A folder whose listing cannot be opened: its contents would be missing.
  MakeDir("src/in");
  ASSERT_EQ(mkdir((root_ + "/elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), HostPath("src/in/away").c_str()), 0);
  EXPECT_EQ(Build(), 0u);
  // The listing fails while the tree is being gathered, so the build must end before it reaches
  // the writing stage.
  EXPECT_FALSE(Traced(traces_, "WRITE_ISO\n"));
  std::system(("rm -rf '" + HostPath("src") + "'/*").c_str());

  // Entries the image cannot hold: the build stops before the image file.
  struct Case {
    const char* what;
    std::string path;
    bool sparse4GiB;
  } cases[] = {
      {"path of 260 characters", "src/" + std::string(120, 'p') + "/" + std::string(140, 'q'), false},
      {"file of 4 GiB", "src/huge.bin", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without an older image in the folder, an empty image_ proves that this build wrote none.
    std::system(("rm -rf '" + HostPath("out") + "'/*").c_str());
    MakeDir(c.path.substr(0, c.path.rfind('/')));
    MakeFile(c.path, 1);
    // Extending the file leaves a hole, so the 4 GiB take up hardly any disk space. The cast comes
    // first because shifting an int by 32 is undefined.
    if (c.sparse4GiB) std::filesystem::resize_file(HostPath(c.path), uint64_t(1) << 32);
    EXPECT_EQ(Build(), 0u);
    EXPECT_FALSE(Traced(traces_, "WRITE_ISO\n"));
    EXPECT_TRUE(image_.empty());
    std::system(("rm -rf '" + HostPath("src") + "'/*").c_str());
  }
}

TEST_F(IsoImage, HostCallsThatTheBuildUses) {
  MakeFile("out/ro.iso", 10);
  ASSERT_EQ(chmod(HostPath("out/ro.iso").c_str(), 0444), 0);
  // The cases run in order and build on each other: the read-only file cannot be deleted until
  // "archive" replaces its attributes, and a second delete no longer finds it. Likewise a.iso
  // takes the name moved.iso first, so that b.iso meets an existing target.
  struct Case {
    const char* call;
    const char* path;
    win::BOOL result;
    win::DWORD error;
  } cases[] = {
      {"delete", "C:\\out\\RO.ISO", 0, win::ERROR_ACCESS_DENIED},  // read-only
      {"archive", "C:\\out\\ro.iso", 1, win::ERROR_SUCCESS},
      {"delete", "C:\\out\\ro.iso", 1, win::ERROR_SUCCESS},
      {"delete", "C:\\out\\ro.iso", 0, win::ERROR_FILE_NOT_FOUND},
      {"delete", "C:\\none\\ro.iso", 0, win::ERROR_PATH_NOT_FOUND},
      {"delete", "C:\\out", 0, win::ERROR_ACCESS_DENIED},  // a folder
      {"delete", "C:\\out\\..\\..\\x", 0, win::ERROR_FILE_NOT_FOUND},  // C:\x
      {"archive", "C:\\out\\..\\out\\.\\b.iso", 1, win::ERROR_SUCCESS},
      {"archive", "C:\\", 0, win::ERROR_ACCESS_DENIED},
      // Renames onto out\\moved.iso.
      {"move", "C:\\out\\none.iso", 0, win::ERROR_FILE_NOT_FOUND},
      {"move", "C:\\out\\a.iso", 1, win::ERROR_SUCCESS},
      {"move", "C:\\out\\b.iso", 0, win::ERROR_ALREADY_EXISTS},
  };
  MakeFile("out/a.iso", 1);
  MakeFile("out/b.iso", 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.path);
    // A value that no case expects, so a call that leaves the last error alone is noticed.
    // Successful calls are expected to set it to ERROR_SUCCESS.
    win::SetLastError(12345);
    win::BOOL result = std::strcmp(c.call, "delete") == 0 ? win::DeleteFileA(c.path)
                       : std::strcmp(c.call, "move") == 0
                           ? win::MoveFileA(c.path, "C:\\out\\moved.iso")
                           : win::SetFileAttributesA(c.path, win::FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(win::GetLastError(), c.error);
  }
  // The sizes tell the files apart: moved.iso is the former a.iso with 1 byte, and the refused
  // rename left b.iso with its 2 bytes in place.
  EXPECT_EQ(std::filesystem::file_size(HostPath("out/moved.iso")), 1u);
  EXPECT_EQ(std::filesystem::file_size(HostPath("out/b.iso")), 2u);

  // The ANSI code page: Windows-1252.
  const char text[] = "a\x80\x81\x9F\xA0\xFF";
  // 0x81 has no character in Windows-1252 and is expected to pass through as U+0081, while 0x80
  // and 0x9F map to characters outside Latin-1.
  const win::WCHAR expected[] = {'a', 0x20AC, 0x0081, 0x0178, 0x00A0, 0x00FF, 0};
  win::WCHAR wide[8] = {};
  // A length of -1 includes the terminator: 6 characters and the zero make 7. With a size of 0 the
  // call reports the room needed and writes nothing.
  EXPECT_EQ(win::MultiByteToWideChar(win::CP_ACP, 0, text, -1, nullptr, 0), 7);
  EXPECT_EQ(win::MultiByteToWideChar(win::CP_ACP, 0, text, -1, wide, 8), 7);
  EXPECT_TRUE(std::equal(wide, wide + 7, expected));
  // An explicit length converts just that many bytes and adds no terminator, so the result is 2.
  // Below, room for 6 is one too few for the 7 needed and the call returns 0.
  EXPECT_EQ(win::MultiByteToWideChar(win::CP_ACP, 0, text, 2, wide, 8), 2);
  EXPECT_EQ(win::MultiByteToWideChar(win::CP_ACP, 0, text, -1, wide, 6), 0);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(win::MultiByteToWideChar(win::CP_ACP, 1, text, -1, wide, 8), 0);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_FLAGS);
}

// Output of a command line (with its errors).
std::string Output(const std::string& command) { return RunTool(command).output; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c != '\n') {
      line += c;
      continue;
    }
    // Empty lines are dropped here, whereas Paths keeps them. Text without a closing newline is
    // not returned in either.
    if (!line.empty()) lines.push_back(line);
    line.clear();
  }
  return lines;
}

TEST_F(IsoImage, TheSourceMustExistAndTheImageIsNeverPartOfItsTree) {
  MakeFile("src/a.txt", 10);
  // A source folder that is not there: no image, the older one stays.
  const std::string older = MakeFile("out/img.iso", kSector);
  std::strcpy(Params()->sourceFolder, "C:\\missing");
  EXPECT_EQ(Build(), 0u);
  EXPECT_EQ(std::string(image_.begin(), image_.end()), older);
  EXPECT_EQ(OutFiles(), std::vector<std::string>{"img.iso"});
  std::remove(HostPath("out/img.iso").c_str());

  // An empty source folder is an image with an empty root.
  MakeDir("empty");
  std::strcpy(Params()->sourceFolder, "C:\\empty");
  EXPECT_EQ(Build(), 1u);
  // The same 179 sectors as for the empty folder in the layout test.
  EXPECT_EQ(image_.size(), 179u * kSector);

  // The image inside the folder it is built from, named as the folder is or
  // otherwise: an older image there is not taken into the new one.
  std::strcpy(Params()->sourceFolder, "C:\\src");
  // The second path names the same folder with another case, forward slashes and a doubled
  // separator, so a plain text comparison with "C:\src" would not recognize it.
  struct Case {
    const char* image;
    const char* hostName;   // the name the new image takes
  } cases[] = {{"C:\\src\\img.iso", "img.iso"}, {"c:/SRC//IMG.ISO", "IMG.ISO"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    MakeFile("src/img.iso", 5 * kSector);
    // Called directly because Build would read back out/img.iso, and these images are written to
    // src.
    EXPECT_EQ(BuildISOImage("", c.image, Params()->volumeLabel, Params()), 1u);
    const std::string built = HostPath(std::string("src/") + c.hostName);
    std::string listing = Output("bsdtar -tf '" + built + "'");
    EXPECT_EQ(Lines(listing), (std::vector<std::string>{".", "a.txt"})) << listing;
    // 25 sectors of structure, one for a.txt and 154 closing ones make 180. The 5-sector older
    // image would add to this if it were taken in.
    EXPECT_EQ(std::filesystem::file_size(built), 180u * kSector);
    // Removes the new image so that the next round meets just the freshly made older one.
    std::filesystem::remove(built);
  }
}

// Names too long for an identifier are cut before their extension, and
// Joliet names stay within the 103 characters that readers take; the
// readers find every file, by a name of its own, with its data.
TEST_F(IsoImage, LongNamesKeepTheirExtensionInEveryReader) {
  std::map<size_t, std::string> contents;
  // The lengths include ".txt". With the ";1" that Joliet adds, 101 characters reach the limit of
  // 103 exactly and 102 is the first to be cut. The letters come out as x, y, z, a, s and g, so
  // the files can be told apart by their first character.
  for (size_t length : {101, 102, 103, 130, 200, 240}) {
    std::string name = std::string(length - 4, char('a' + length % 26)) + ".txt";
    contents[length] = MakeFile("src/" + name, length);
  }
  MakeDir("src/" + std::string(103, 'D'));
  MakeDir("src/" + std::string(140, 'E'));
  ASSERT_EQ(Build(), 1u);
  const std::string image = HostPath("out/img.iso");

  std::vector<std::string> files, folders;
  for (const std::string& line : Lines(Output("bsdtar -tvf '" + image + "'"))) {
    // Takes what follows the last space of the long listing, which works because none of these
    // names contains a space. The first letter of the line tells folders from files.
    std::string name = line.substr(line.rfind(' ') + 1);
    (line[0] == 'd' ? folders : files).push_back(name);
  }
  ASSERT_EQ(files.size(), contents.size());
  std::set<std::string> distinct(files.begin(), files.end());
  EXPECT_EQ(distinct.size(), files.size());
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    EXPECT_LE(f.size(), 101u);
    EXPECT_EQ(f.substr(f.size() - 4), ".txt");
    // The names that fit are kept whole; the data is the file's.
    size_t original = f[0] == 'a' + 101 % 26 ? 101 : 0;
    if (original) {
      EXPECT_EQ(f.size(), original);
    }
    std::string data = Output("bsdtar -xOf '" + image + "' '" + f + "'");
    bool found = false;
    // The files differ in size, so a match identifies one file's data, whatever its shortened name
    // is.
    for (const auto& c : contents) found |= c.second == data;
    EXPECT_TRUE(found);
  }
  ASSERT_EQ(folders.size(), 3u);   // ".", and the two folders
  for (const std::string& d : folders) EXPECT_LE(d.size(), 104u) << d;   // with its "/"

  // xorriso and isoinfo read the same names from the Joliet tree; the ISO
  // tree's names end in their extension too.
  std::string found = Output("xorriso -indev '" + image + "' -find / -type f");
  for (const std::string& f : files)
    EXPECT_NE(found.find("'/" + f + "'"), std::string::npos) << f << "\n" << found;
  for (const std::string& p : Paths(false))
    if (p.size() > 1 && p.find("DDD") == std::string::npos && p.find("EEE") == std::string::npos) {
      // Folder paths have no extension and were passed over by their DDD or EEE. What remains must
      // end in the extension and version, even where the stem was cut.
      EXPECT_EQ(p.substr(p.size() - 6), ".TXT;1") << p;
    }
}

}  // namespace
}  // namespace mivra
