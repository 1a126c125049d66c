// Every writer of a FAT area (the copier, ReFormatPart, the volume label)
// through the exports, on a kind whose sector write is WRITE(10) (3AB) and
// on a CodeMark kind (3A6), with the public or the secure medium shown:
// each area is written only through a write that reaches it, and nothing
// else on the disk changes.  Judged by the disk's bytes outside the target,
// fsck.fat -n on every area, mtools, and the result and error code.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "api/change_setting_params.h"
#include "core/diag.h"
#include "packed.h"
#include "sim_fixture.h"
#include "temp_folder.h"
#include "unit_volume_tools.h"

namespace mivra {
namespace {

namespace fs = std::filesystem;

constexpr char kFileText[] = "the copied file\r\n";

class AreaWrites : public SimHostTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    fs::create_directories(fs::path(root_) / "C" / "src");
    std::ofstream(fs::path(root_) / "C" / "src" / "HELLO.TXT", std::ios::binary) << kFileText;
    simhost::SetConsoleCapture(true);  // the copier's report
  }
  void TearDown() override {
    simhost::SetConsoleCapture(false);
    SimHostTest::TearDown();
  }

  // A 32 MiB disk formatted through the export: public 12 MiB, secure
  // 8 MiB with the password "pw", LUN1 the rest; detected again.
  // With `image` the disk is kept in a fresh image file.
  void Prepare(const char* kind, uint8_t mediaKind = 0, uint8_t flags = 3, bool image = false) {
    if (image) fs::remove(ImagePath(kind));
    Start(Ini(kind, "admin = 1\nrelay = absent\n", image));
    if (HasFatalFailure()) return;
    FormatParams p;
    std::memset(&p, 0, sizeof p);
    p.action = 1;
    p.mediaKind = mediaKind;
    p.flags = flags;
    p.lun0SizeMB = 20;
    p.secureSizeMB = 8;
    std::strcpy(p.password, "pw");
    ASSERT_EQ(Mivra_Format(handle_, &p), 1u);
    DetectAndSelect();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Disk().Lun1Start(), V(CurrentRecord().lun1Start));
    Disk().ClearLog();
  }
  // The host: an XP administrator (pass-through) or user (`users`), with
  // one 32 MiB disk at E:; with `image` kept in an image file, so that
  // another host description finds the same device.
  std::string Ini(const char* kind, const std::string& users, bool image) {
    return "[host]\nos_build = 2600\n" + users + "root = " + root_ +
           "\n[disk]\nletter = E\nkind = " + kind +
           "\ncapacity_mib = 32\nlun1 = disk\nlun1_letter = F\n" +
           (image ? "image = " + ImagePath(kind) + "\n" : "");
  }
  std::string ImagePath(const char* kind) const { return root_ + "/" + kind + ".img"; }
  // Shows the secure medium (with its password) or the public one.
  void Show(bool secure) {
    char password[] = "pw";
    if (secure) {
      ASSERT_EQ(Mivra_TestPassword(handle_, password, 1), 1u);
    } else {
      Mivra_Logout(handle_);
    }
    ASSERT_EQ(Disk().CurrentMedium(), secure ? 1 : 0);
  }
  // The file in every area: on 3AB each medium takes its own files while
  // it is shown.
  void FillEveryArea() {
    if (V(CurrentRecord().kind) == kKind3A6) {
      ASSERT_EQ(CopyFile(7), 1u);
      return;
    }
    ASSERT_EQ(CopyFile(5), 1u);
    Show(true);
    ASSERT_EQ(CopyFile(2), 1u);
    Show(false);
  }

  struct Span {
    uint32_t first = 0, end = 0;
  };
  // The areas as the device lays them out, by area-mask bit.
  Span Area(uint8_t bit) {
    simctl::Controller& d = Disk();
    if (bit == 1) return {0, d.SecureStart()};
    if (bit == 2) return {d.SecureStart(), d.Lun1Start()};
    return {d.Lun1Start(), d.WholeDiskSectors()};
  }
  // The public area's volume: the partition of the MBR at sector 0.
  Span PublicVolume() {
    std::vector<uint8_t> mbr = Sector(0);
    const uint32_t first = GetLE32(&mbr[0x1C6]);
    return {first, first + GetLE32(&mbr[0x1CA])};
  }

  std::vector<uint8_t> Sector(uint32_t lba) {
    std::vector<uint8_t> s(512);
    Disk().ReadWholeSector(lba, s.data());
    return s;
  }
  // Every sector of the disk, as one 64-bit digest each.
  std::vector<uint64_t> Digests() {
    std::vector<uint64_t> out(Disk().WholeDiskSectors());
    uint8_t s[512];
    for (uint32_t i = 0; i < out.size(); ++i) {
      Disk().ReadWholeSector(i, s);
      uint64_t h = 1469598103934665603ull;
      for (uint8_t b : s) h = (h ^ b) * 1099511628211ull;
      out[i] = h;
    }
    return out;
  }
  // Sectors that changed outside the areas of `mask`, and inside them.
  void CountChanges(const std::vector<uint64_t>& before, uint8_t mask, uint32_t* outside,
                    uint32_t* inside) {
    const std::vector<uint64_t> after = Digests();
    *outside = *inside = 0;
    for (uint32_t i = 0; i < after.size(); ++i) {
      bool target = false;
      for (uint8_t bit : {1, 2, 4}) {
        const Span a = Area(bit);
        if ((mask & bit) && i >= a.first && i < a.end) target = true;
      }
      if (after[i] != before[i]) ++(target ? *inside : *outside);
    }
  }

  // The volume at [first, end) as a sparse image file; its path.
  std::string SaveVolume(Span v) {
    char path[] = "/tmp/mivra_area_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0) return "";
    static const uint8_t kZeros[512] = {};
    uint8_t s[512];
    for (uint32_t i = v.first; i < v.end; ++i) {
      Disk().ReadWholeSector(i, s);
      if (std::memcmp(s, kZeros, 512) != 0) {
        EXPECT_EQ(pwrite(fd, s, 512, off_t(i - v.first) * 512), 512);
      }
    }
    EXPECT_EQ(ftruncate(fd, off_t(v.end - v.first) * 512), 0);
    close(fd);
    return path;
  }
  // fsck.fat -n finds nothing to mend in the volume; with `hasFile` the
  // copied file reads back through mtools, without it the volume has no
  // such file.
  // With `labelled` the volume's label is the new one (the boot sector's
  // copy of the label is the label writer's own business: fsck is not asked).
  void ExpectVolume(const char* name, Span v, bool hasFile, bool labelled = false) {
    SCOPED_TRACE(name);
    const std::string image = SaveVolume(v);
    if (labelled) {
      EXPECT_NE(MustRun("mlabel -s -i " + image + " ::").find("NEWLABEL"), std::string::npos);
    } else {
      ExpectCleanFat(image);
    }
    const ToolResult typed = RunTool("mtype -i " + image + " ::HELLO.TXT");
    if (hasFile) {
      EXPECT_EQ(typed.status, 0) << typed.output;
      EXPECT_EQ(typed.output, kFileText);
    } else {
      EXPECT_NE(typed.status, 0) << typed.output;
    }
    unlink(image.c_str());
  }
  void ExpectEveryVolume(uint8_t filesIn, uint8_t labelled = 0) {
    ExpectVolume("public", PublicVolume(), filesIn & 1, labelled & 1);
    ExpectVolume("secure", Area(2), filesIn & 2, labelled & 2);
    ExpectVolume("LUN1", Area(4), filesIn & 4, labelled & 4);
  }

  uint32_t CopyFile(uint8_t mask) {
    char folder[] = "C:\\src\\";
    return Mivra_CopyFile(handle_, mask, folder);
  }
  uint32_t ReFormat(uint8_t mask) {
    char none[] = "";
    return Mivra_ReFormatPart(handle_, mask, none);
  }
  uint32_t Label(uint8_t mask) {
    if (mask == 1) {
      char label[] = "NEWLABEL";
      return Mivra_ChangeVolumeID(handle_, label);
    }
    ChangeSettingParams s;
    std::memset(&s, 0, sizeof s);
    s.mask = mask == 2 ? kSetSecureLabel : kSetLun1Label;
    std::memcpy(mask == 2 ? s.secureLabel : s.lun1Label, "NEWLABEL", 8);
    return Mivra_ChangeSetting(handle_, &s);
  }
  uint32_t Error() { return Mivra_GetLastError(handle_); }

  TempFolder folder_{"mivra_area_writes"};
  const std::string root_ = folder_.path();
};

enum class Op { Copy, ReFormat, Label };

struct Case {
  const char* kind;
  bool secureShown;
  Op op;
  uint8_t mask;
  uint32_t result, error;
  uint8_t written;   // areas whose sectors change
};

// On 3AB the sector write reaches only the medium shown (from its start)
// and never the LUN1 area, which takes the whole-disk write; on 3A6 the
// sector write is the whole-disk write, which reaches every area whatever
// the medium.
const Case kCases[] = {
    {"3AB", false, Op::Copy, 1, 1, 0, 1},
    {"3AB", false, Op::Copy, 2, 0, 1, 0},
    {"3AB", false, Op::Copy, 4, 1, 0, 4},
    {"3AB", true, Op::Copy, 1, 0, 1, 0},
    {"3AB", true, Op::Copy, 2, 1, 0, 2},
    {"3AB", true, Op::Copy, 7, 0, 1, 6},
    {"3AB", false, Op::ReFormat, 1, 1, 0, 1},
    {"3AB", false, Op::ReFormat, 2, 0, 1, 0},
    {"3AB", false, Op::ReFormat, 4, 1, 0, 4},
    {"3AB", true, Op::ReFormat, 1, 0, 1, 0},
    {"3AB", true, Op::ReFormat, 2, 1, 0, 2},
    {"3AB", true, Op::ReFormat, 6, 1, 0, 6},
    {"3AB", false, Op::Label, 1, 1, 0, 1},
    {"3AB", false, Op::Label, 2, 0, 1, 0},
    {"3AB", true, Op::Label, 1, 0, 1, 0},
    {"3A6", false, Op::Copy, 7, 1, 0, 7},
    {"3A6", true, Op::Copy, 7, 1, 0, 7},
    {"3A6", false, Op::ReFormat, 2, 1, 0, 2},
    {"3A6", true, Op::ReFormat, 5, 1, 0, 5},
    {"3A6", true, Op::Label, 1, 1, 0, 1},
};

TEST_F(AreaWrites, EachAreaIsWrittenOnlyThroughAWriteThatReachesIt) {
  for (const Case& c : kCases) {
    const char* ops[] = {"copy", "re-format", "label"};
    SCOPED_TRACE(std::string(c.kind) + (c.secureShown ? " secure shown, " : " public shown, ") +
                 ops[int(c.op)] + " mask " + std::to_string(c.mask));
    Prepare(c.kind);
    if (HasFatalFailure()) return;
    // The re-formats start from volumes that hold the file, so that a
    // re-formatted area shows as one without it.
    const uint8_t filled = c.op == Op::ReFormat ? 7 : 0;
    if (filled) FillEveryArea();
    if (HasFatalFailure()) return;
    Show(c.secureShown);
    if (HasFatalFailure()) return;
    const std::vector<uint64_t> before = Digests();
    CurrentRecord().lastError = 0;
    uint32_t result = 0;
    if (c.op == Op::Copy) result = CopyFile(c.mask);
    if (c.op == Op::ReFormat) result = ReFormat(c.mask);
    if (c.op == Op::Label) result = Label(c.mask);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Error(), c.error);
    uint32_t outside = 0, inside = 0;
    CountChanges(before, c.written, &outside, &inside);
    EXPECT_EQ(outside, 0u);
    EXPECT_EQ(inside != 0, c.written != 0);
    for (uint8_t bit : {1, 2, 4}) {
      if (!(c.written & bit)) continue;
      uint32_t other = 0, changed = 0;
      CountChanges(before, bit, &other, &changed);
      EXPECT_NE(changed, 0u) << "area " << int(bit);
    }
    // Files where they were copied, none where an area was re-formatted.
    uint8_t files = filled;
    if (c.op == Op::Copy) files = c.written;
    if (c.op == Op::ReFormat) files = uint8_t(filled & ~c.written);
    ExpectEveryVolume(files, c.op == Op::Label ? c.written : 0);
  }
}

// A write the controller refuses, or a power cut in the middle: nothing
// lands outside the target area, and no failure reads as success.
TEST_F(AreaWrites, ARefusedWriteOrAPowerCutStaysInsideTheTarget) {
  struct FaultCase {
    const char* kind;
    Op op;
    uint8_t mask;
    uint8_t writeOpcode, writeSubcode;   // the write that reaches the area
    uint32_t refusedResult, refusedError;
  };
  const FaultCase cases[] = {
      {"3AB", Op::Copy, 1, 0x2A, 0, 0, 0},
      {"3AB", Op::Copy, 4, 0xFD, 0x0F, 0, 0},
      {"3AB", Op::ReFormat, 1, 0x2A, 0, 1, 7},
      {"3AB", Op::ReFormat, 4, 0xFD, 0x0F, 1, 7},
      {"3AB", Op::Label, 1, 0x2A, 0, 0, 0},
      {"3A6", Op::Copy, 2, 0xFD, 0x0F, 0, 0},
      {"3A6", Op::ReFormat, 2, 0xFD, 0x0F, 1, 7},
      {"3A6", Op::Label, 1, 0xFD, 0x0F, 0, 0},
  };
  const char* ops[] = {"copy", "re-format", "label"};
  for (const FaultCase& c : cases) {
    auto run = [&] {
      CurrentRecord().lastError = 0;   // the scan's write-protect status of the older kinds
      if (c.op == Op::Copy) return CopyFile(c.mask);
      if (c.op == Op::ReFormat) return ReFormat(c.mask);
      return Label(c.mask);
    };
    // The commands the call sends when nothing fails.
    Prepare(c.kind);
    if (HasFatalFailure()) return;
    ASSERT_EQ(run(), 1u);
    const int commands = int(Disk().Log().size());
    ASSERT_GT(commands, 2);
    // 0: the first write refused; otherwise the power lost after that many
    // commands of the call, always before its last.
    for (int cutAfter : {0, 1, commands / 2, commands - 1}) {
      SCOPED_TRACE(std::string(c.kind) + " " + ops[int(c.op)] + " mask " + std::to_string(c.mask) +
                   (cutAfter ? " power cut after " + std::to_string(cutAfter) : " write refused"));
      Prepare(c.kind);
      if (HasFatalFailure()) return;
      const std::vector<uint64_t> before = Digests();
      simctl::Fault f;
      if (cutAfter) {
        f.kind = simctl::Fault::PowerCut;
        f.count = cutAfter;
      } else {
        f.opcode = c.writeOpcode;
        f.subcode = c.writeOpcode == 0xFD ? c.writeSubcode : -1;
      }
      Disk().InjectFault(f);
      const uint32_t result = run();
      const uint32_t error = Error();
      if (cutAfter) {
        EXPECT_FALSE(result == 1 && error == 0) << result << " " << error;
        Disk().PowerCycle();
      } else {
        EXPECT_EQ(result, c.refusedResult);
        EXPECT_EQ(error, c.refusedError);
      }
      uint32_t outside = 0, inside = 0;
      CountChanges(before, c.mask, &outside, &inside);
      EXPECT_EQ(outside, 0u);
      // The areas not written stay whole volumes.
      if (c.mask != 1) ExpectVolume("public", PublicVolume(), false);
      if (c.mask != 2) ExpectVolume("secure", Area(2), false);
      if (c.mask != 4) ExpectVolume("LUN1", Area(4), false);
    }
  }
}

// On a fixed drive the job and ReFormatPart lay the LUN1 area out alike: a
// bare volume whose boot sector stands at the area's first sector, found by
// the copier, the label writer and fsck.fat.
TEST_F(AreaWrites, TheLun1AreaOfAFixedDriveHasOneLayout) {
  for (const char* kind : {"3AB", "3A6"}) {
    SCOPED_TRACE(kind);
    Prepare(kind, 2, 1);   // fixed disk; public and LUN1 areas
    if (HasFatalFailure()) return;
    // A CodeMark layout is stored as a removable disk; the device type
    // makes it a fixed one.
    if (V(CurrentRecord().mediaMarker) != kMarkerFixed) {
      EXPECT_NE(Mivra_ChangeDeviceType(handle_, 0), 0u);
      Mivra_SetDeviceNotReady(handle_);
      DetectAndSelect();
    }
    ASSERT_EQ(V(CurrentRecord().mediaMarker), kMarkerFixed);
    ASSERT_NE(Disk().Lun1Start(), Disk().WholeDiskSectors());
    const Span lun1 = Area(4);
    const std::vector<uint8_t> job = Sector(lun1.first);
    EXPECT_EQ(job[0], 0xEB);   // a boot sector, no MBR
    EXPECT_EQ(GetLE32(&job[0x1C]), 0u);   // no hidden sectors before it
    ExpectVolume("LUN1 after the job", lun1, false);

    CurrentRecord().lastError = 0;
    EXPECT_EQ(CopyFile(4), 1u);
    EXPECT_NE(Label(4), 0u);
    ExpectVolume("LUN1 with the file", lun1, true, true);

    CurrentRecord().lastError = 0;
    EXPECT_EQ(ReFormat(4), 1u);
    EXPECT_EQ(Error(), 0u);
    std::vector<uint8_t> again = Sector(lun1.first);
    // The same volume but for its ID (0x27..0x2A) and its label.
    for (uint32_t i : {0x27u, 0x28u, 0x29u, 0x2Au}) again[i] = job[i];
    EXPECT_EQ(again, job);
    ExpectVolume("LUN1 after ReFormatPart", lun1, false);
    EXPECT_EQ(CopyFile(4), 1u);
    EXPECT_NE(Label(4), 0u);
    ExpectVolume("LUN1 with the file again", lun1, true, true);
  }
}

// The job formats the new layout while the device still runs the one it
// had: on 3AB a secure area that then lies on no medium shown is left as it
// was (error 1), while the public and LUN1 areas are formatted; on 3A6 the
// whole-disk write reaches every area.
TEST_F(AreaWrites, AFormatOverAnExistingSecureAreaFormatsOnlyWhatItReaches) {
  struct Case {
    const char* kind;
    uint32_t error;
    bool secureFormatted;
  } cases[] = {{"3AB", 1, false}, {"3A6", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Prepare(c.kind);
    if (HasFatalFailure()) return;
    FillEveryArea();
    if (HasFatalFailure()) return;
    const std::vector<uint64_t> before = Digests();
    FormatParams p;
    std::memset(&p, 0, sizeof p);
    p.action = 1;
    p.flags = 3;
    p.lun0SizeMB = 20;
    p.secureSizeMB = 8;
    std::strcpy(p.password, "pw");
    ASSERT_EQ(Mivra_Format(handle_, &p), 1u);
    EXPECT_EQ(Error(), c.error);
    EXPECT_EQ(Mivra_GetFormatProgress(handle_), 100u);
    DetectAndSelect();
    uint32_t outside = 0, inside = 0;
    CountChanges(before, uint8_t(c.secureFormatted ? 7 : 5), &outside, &inside);
    EXPECT_EQ(outside, 0u);
    ExpectEveryVolume(c.secureFormatted ? 0 : 2);
  }
}

// Bulk mode (an XP user with the relay stopped) reads every kind but 3A6
// as 3B9 and loads no configuration block.  A 3A6's sector write is the
// whole-disk write: it lands where the area is whatever the medium shown,
// so with the secure medium shown the public area still takes the copy and
// the re-format, and nothing else changes.  An older kind shows no area
// there, and nothing is written.
TEST_F(AreaWrites, BulkModeWritesOnlyAreasItKnowsWhateverTheMedium) {
  struct Case {
    const char* kind;
    uint16_t readAs;
    uint32_t copied;
    bool written;
  } cases[] = {{"3A6", kKind3A6, 1, true}, {"3AB", kKind3B9, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Prepare(c.kind, 0, 3, true);
    if (HasFatalFailure()) return;
    Start(Ini(c.kind, "admin = 0\nrelay = stopped\n", true));
    if (HasFatalFailure()) return;
    EXPECT_EQ(g_transportMode, kModeBulk);
    EXPECT_EQ(V(CurrentRecord().kind), c.readAs);
    EXPECT_EQ(Mivra_MediaChange(handle_, 1), 1u);
    ASSERT_EQ(Disk().CurrentMedium(), 1);
    for (Op op : {Op::Copy, Op::ReFormat}) {
      const std::vector<uint64_t> before = Digests();
      CurrentRecord().lastError = 0;
      const uint32_t result = op == Op::Copy ? CopyFile(1) : ReFormat(1);
      EXPECT_EQ(result, op == Op::Copy ? c.copied : 1u);
      EXPECT_EQ(Error(), op == Op::Copy || c.written ? 0u : 7u);
      uint32_t outside = 0, inside = 0;
      CountChanges(before, 1, &outside, &inside);
      EXPECT_EQ(outside, 0u);
      EXPECT_EQ(inside != 0, c.written);
      ExpectEveryVolume(op == Op::Copy && c.written ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace mivra
