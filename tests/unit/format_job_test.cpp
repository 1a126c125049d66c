// The format job and the format and partition methods through the exports
// on the simulated host: layouts on both controller families judged by a
// fresh detection and by fsck.fat, the refusals, progress seen from a
// second thread, the boot files, a job that fails halfway, requests the
// device must not carry out (write protection, refused page writes, power
// cuts, no configuration block) judged by the disk's bytes, and where the
// CD image goes after them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "controller/erase_passes.h"
#include "core/diag.h"
#include "core/remount.h"
#include "packed.h"
#include "relay_fixture.h"
#include "sim_fixture.h"
#include "temp_folder.h"
#include "test_bytes.h"
#include "unit_volume_tools.h"
#include "volume_fixtures.h"
#include "volume/boot_disk.h"
#include "volume/format_job.h"

namespace mivra {
namespace {

struct Layout {
  uint8_t action = 1, mediaKind = 0, flags = 0;
  uint32_t lun0MB = 0, secureMB = 0;
  const char* password = "";
  const char* hint = "";
};

FormatParams Params(const Layout& l) {
  FormatParams p;
  std::memset(&p, 0, sizeof p);
  p.action = l.action;
  p.mediaKind = l.mediaKind;
  p.flags = l.flags;
  p.lun0SizeMB = l.lun0MB;
  p.secureSizeMB = l.secureMB;
  std::strncpy(p.password, l.password, sizeof p.password);
  std::strncpy(p.hint, l.hint, sizeof p.hint);
  return p;
}

std::string DiskIni(const std::string& kind, uint32_t mib, const std::string& extra = "") {
  return "[host]\nos_build = 2600\nadmin = 1\nrelay = absent\n"
         "[disk]\nletter = E\nkind = " + kind + "\ncapacity_mib = " + std::to_string(mib) +
         "\nlun1 = disk\nlun1_letter = F\n" + extra;
}

class FormatJob : public SimHostTest {
 protected:
  DriveRecord& R() { return CurrentRecord(); }
  uint32_t Format(const Layout& l) {
    FormatParams p = Params(l);
    return Mivra_Format(handle_, &p);
  }
  uint32_t Partition(const Layout& l) {
    FormatParams p = Params(l);
    return Mivra_USBDiskPartition(handle_, &p);
  }
  uint32_t Error() { return Mivra_GetLastError(handle_); }

  std::vector<uint8_t> Sector(uint32_t lba) {
    std::vector<uint8_t> s(512);
    Disk().ReadWholeSector(lba, s.data());
    return s;
  }

  // The volume at [first, first + sectors) of the whole disk as a sparse
  // image file: its metadata and the first `extra` sectors after them, as
  // far as they are not zero.  Answers the file's path.
  std::string SaveVolume(uint32_t first, uint32_t sectors, uint32_t extra) {
    const std::vector<uint8_t> boot = Sector(first);
    const uint32_t reserved = GetLE16(&boot[0x0E]), fats = boot[0x10];
    const uint32_t rootEntries = GetLE16(&boot[0x11]);
    const uint32_t fatSize = GetLE16(&boot[0x16]) ? GetLE16(&boot[0x16]) : GetLE32(&boot[0x24]);
    const uint64_t meta = reserved + uint64_t(fats) * fatSize + (rootEntries * 32 + 511) / 512 +
                          64u * boot[0x0D];
    const uint32_t copy = uint32_t(std::min<uint64_t>(meta + extra, sectors));
    char path[] = "/tmp/mivra_job_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    if (fd < 0) return "";
    static const uint8_t kZeros[512] = {};
    std::vector<uint8_t> s(512);
    for (uint32_t i = 0; i < copy; ++i) {
      Disk().ReadWholeSector(first + i, s.data());
      if (std::memcmp(s.data(), kZeros, 512) != 0) {
        EXPECT_EQ(pwrite(fd, s.data(), 512, off_t(i) * 512), 512);
      }
    }
    EXPECT_EQ(ftruncate(fd, off_t(sectors) * 512), 0);
    close(fd);
    return path;
  }
  // fsck.fat -n finds nothing to mend in the volume.
  void ExpectClean(uint32_t first, uint32_t sectors) {
    SCOPED_TRACE("volume at " + std::to_string(first));
    const std::string image = SaveVolume(first, sectors, 0);
    ExpectCleanFat(image);
    unlink(image.c_str());
  }
  // Commands that change the flash or the disk.
  static size_t Writes(simctl::Controller& disk, bool flash = true) {
    size_t n = 0;
    for (const simctl::LoggedCommand& c : disk.Log()) {
      const bool sectors = c.cdb[0] == 0x2A || (c.cdb[0] == 0xFD && c.cdb[1] == 0x0F);
      const bool pages = c.cdb[0] == 0xFA || c.cdb[0] == 0xFB || c.cdb[0] == 0xFE;
      if (sectors || (flash && pages)) ++n;
    }
    return n;
  }
  size_t Writes() { return Writes(Disk()); }
  size_t SectorWrites() { return Writes(Disk(), false); }
};

// ---- Layouts on both controller families ---------------------------------

struct LayoutCase {
  const char* name;
  Layout layout;
  uint32_t secureMB, lun1MB;   // expected areas; public: the rest
  bool lun1Formatted;
};

const char* const kKinds[] = {"3AB", "3A6"};
constexpr uint32_t kDiskMiB = 64;

const LayoutCase kLayouts[] = {
    {"whole disk public", {1, 0, 0, 0, 0}, 0, 0, false},
    {"public and LUN1", {1, 0, 1, 40, 0}, 0, 24, true},
    {"public, secure and LUN1", {1, 0, 3, 48, 16, "pw12", "a hint"}, 16, 16, true},
    {"LUN1 left unformatted", {1, 0, 5, 40, 0}, 0, 24, false},
    {"erase, then public and LUN1", {2, 0, 1, 40, 0}, 0, 24, true},
    {"public and secure, 8-character password", {1, 0, 3, 64, 24, "12345678", "h"}, 24, 0, false},
};

TEST_F(FormatJob, FormatLaysOutTheAreasAndFormatsEach) {
  for (const char* kind : kKinds) {
    for (const LayoutCase& c : kLayouts) {
      SCOPED_TRACE(std::string(kind) + ": " + c.name);
      Start(DiskIni(kind, kDiskMiB));
      ASSERT_EQ(Format(c.layout), 1u);
      EXPECT_EQ(Error(), 0u);
      EXPECT_EQ(Mivra_GetFormatProgress(handle_), 100u);

      ASSERT_EQ(Detect(), 1u);
      const DriveRecord& r = R();
      const uint32_t total = r.totalSectors;
      EXPECT_EQ(V(r.lun1Start), total - c.lun1MB * 2048);
      EXPECT_EQ(V(r.secureStart), r.lun1Start - c.secureMB * 2048);
      EXPECT_EQ(std::string(r.password, strnlen(r.password, 15)), c.layout.password);
      const std::vector<uint8_t> mbr = Sector(0);
      ASSERT_EQ(mbr[510], 0x55);
      const uint32_t partition = GetLE32(&mbr[0x1C6]);
      EXPECT_LE(partition + GetLE32(&mbr[0x1CA]), V(r.secureStart));
      ExpectClean(partition, GetLE32(&mbr[0x1CA]));
      if (c.secureMB) ExpectClean(r.secureStart, r.lun1Start - r.secureStart);
      if (c.lun1Formatted) ExpectClean(r.lun1Start, total - r.lun1Start);
      if (c.lun1MB && !c.lun1Formatted) { EXPECT_NE(Sector(r.lun1Start)[510], 0x55); }
    }
  }
}

TEST_F(FormatJob, PartitionChangesOnlyTheLayout) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    Start(DiskIni(kind, kDiskMiB));
    const LayoutCase& c = kLayouts[2];
    EXPECT_NE(Partition(c.layout), 0u);
    EXPECT_EQ(Error(), 0u);
    EXPECT_EQ(Mivra_GetFormatProgress(handle_), 100u);
    EXPECT_EQ(SectorWrites(), 0u);   // no file system written
    ASSERT_EQ(Detect(), 1u);
    EXPECT_EQ(V(R().lun1Start), R().totalSectors - c.lun1MB * 2048);
    EXPECT_EQ(V(R().secureStart), R().lun1Start - c.secureMB * 2048);
  }
}

// ---- Refusals: nothing written --------------------------------------------

TEST_F(FormatJob, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    const char* kind;
    Layout layout;
    std::function<void(simctl::Controller&)> prepare;
    uint32_t result, error;
  };
  const Case cases[] = {
      {"secure medium selected", "3A6", {1, 0, 0}, [](simctl::Controller& d) { d.SetCurrentMedium(1); }, 1, 1},
      {"write-protected", "3AB", {1, 0, 0}, [](simctl::Controller& d) { d.SetWriteProtected(true); }, 5, 5},
      {"LUN-0 part above the disk", "3A6", {1, 0, 1, kDiskMiB + 1}, nullptr, 2, 2},
      {"LUN-0 size that wraps 32 bits", "3AB", {1, 0, 1, 0x200000}, nullptr, 2, 2},
      {"secure area above the LUN-0 part", "3A6", {1, 0, 3, 32, 33}, nullptr, 2, 2},
      {"secure size that wraps 32 bits", "3A6", {1, 0, 3, 32, 0x200000}, nullptr, 2, 2},
      {"password longer than an older block keeps", "3AB", {1, 0, 3, 48, 8, "123456789"}, nullptr, 2, 2},
  };
  for (const Case& c : cases) {
    for (bool partition : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (partition ? " (partition)" : " (format)"));
      Start(DiskIni(c.kind, kDiskMiB));
      const uint32_t secure = R().secureStart, lun1 = R().lun1Start;
      const std::string password(R().password, 15);
      if (c.prepare) c.prepare(Disk());
      Disk().ClearLog();
      EXPECT_EQ(partition ? Partition(c.layout) : Format(c.layout), c.result);
      EXPECT_EQ(Error(), c.error);
      EXPECT_EQ(Mivra_GetFormatProgress(handle_), 100u);
      EXPECT_EQ(Writes(), 0u);
      EXPECT_EQ(std::string(R().password, 15), password);
      Disk().SetCurrentMedium(0);
      Disk().SetWriteProtected(false);
      ASSERT_EQ(Detect(), 1u);
      EXPECT_EQ(V(R().secureStart), secure);
      EXPECT_EQ(V(R().lun1Start), lun1);
    }
  }
}

// Password and hint fields filled to their last byte, without a
// terminator: read within their widths, kept as wide as the kind's block
// keeps them.
TEST_F(FormatJob, FullPasswordAndHintFieldsAreReadWithinTheirWidths) {
  struct Case { const char* kind; size_t password, hint; };
  for (const Case& c : {Case{"3A6", 15, 128}, Case{"3AB", 8, 32}}) {
    SCOPED_TRACE(c.kind);
    Start(DiskIni(c.kind, kDiskMiB));
    std::unique_ptr<FormatParams> p(new FormatParams(Params({1, 0, 3, 48, 16})));
    std::memset(p->password, 'P', c.password);
    std::memset(p->hint, 'H', sizeof p->hint);   // up to the record's end
    ASSERT_EQ(Mivra_Format(handle_, p.get()), 1u);
    EXPECT_EQ(Error(), 0u);
    ASSERT_EQ(Detect(), 1u);
    EXPECT_EQ(std::string(R().password, strnlen(R().password, 15)), std::string(c.password, 'P'));
    EXPECT_EQ(std::string(R().passwordHint, strnlen(R().passwordHint, 128)),
              std::string(c.hint, 'H'));
  }
}

TEST_F(FormatJob, SizesInMegabytesAreCountedFromTheReservedSectors) {
  Start(DiskIni("3AB", kDiskMiB));
  const uint32_t reserved = R().reservedSectors;
  EXPECT_EQ(Partition({0, 0, 3, 40, 8}), 1u);
  EXPECT_EQ(V(R().requestedLun1Start), 40u * 2048 + reserved);
  EXPECT_EQ(V(R().requestedSecureStart), 32u * 2048 + reserved);
  EXPECT_EQ(V(R().formatRequest), 0x0Cu);   // no format, no media choice
}

// A drive that is gone after the detection gets nothing written, and the
// call says so with error 8.
TEST_F(FormatJob, DriveGoneAfterDetectionFailsWithError8) {
  for (bool partition : {false, true}) {
    SCOPED_TRACE(partition ? "partition" : "format");
    Start(DiskIni("3A6", kDiskMiB) +
          "[disk]\nletter = G\nkind = 3AB\ncapacity_mib = 32\nlun1 = none\nserial = 12345678901234\n");
    ASSERT_EQ(Mivra_SetCurrentDriveNumber(handle_, 1), 1u);   // the 3AB at G:
    // The record stands for another disk now (as after the user swapped
    // the device): nothing on the machine has its serial number or letter.
    std::memcpy(R().serialNumber, "NOSUCHDEVICE00", 14);
    std::memcpy(R().driveName, "K:", 3);
    for (simctl::Controller* c : simhost::Controllers()) c->ClearLog();
    EXPECT_EQ(partition ? Partition({1, 0, 0}) : Format({1, 0, 0}), partition ? 7u : 1u);
    EXPECT_EQ(Error(), 8u);
    for (simctl::Controller* c : simhost::Controllers()) EXPECT_EQ(Writes(*c), 0u);
  }
}

TEST_F(FormatJob, CurrentDriveIsFoundAgainBySerialAfterTheDetection) {
  Start(DiskIni("3A6", kDiskMiB) +
        "[disk]\nletter = G\nkind = 3AB\ncapacity_mib = 32\nlun1 = none\nserial = 12345678901234\n");
  ASSERT_EQ(Mivra_SetCurrentDriveNumber(handle_, 1), 1u);
  const std::string serial(R().serialNumber, 16);
  // Detection puts the records in another order: the current index then
  // names another unit, which must not be formatted.
  g_currentDrive = (g_currentDrive + 1) % kDriveCount;
  std::memcpy(R().serialNumber, serial.data(), 16);
  R().mediaMarker = kMarkerRemovable;
  R().lun = 0;
  Disk('E').ClearLog();
  EXPECT_EQ(Format({1, 0, 0}), 1u);
  EXPECT_EQ(std::string(R().serialNumber, 16), serial);
  EXPECT_EQ(Writes(Disk('E')), 0u);
  EXPECT_GT(Writes(Disk('G')), 0u);
}

// ---- Progress --------------------------------------------------------------

// A second thread follows each job with Mivra_GetFormatProgress, after an
// earlier job that ended at 100.  From the moment the job starts again
// from 0, the values it sees never fall, and the last one (read once the
// call has returned) is 100.  100 is seen only once the job has ended: the
// simulated host's clock, which only the job's waits (the re-mount, the
// drive letters) move on, stands where it stands after the call.  (The
// CodeMark writer's own progress lies beyond a plain format's limit.)  A
// loaded machine may keep the reader from seeing the start: then the job
// is run again.
TEST_F(FormatJob, ProgressFollowedFromASecondThreadOnlyRisesAndEndsAt100) {
  struct Job {
    const char* name;
    std::function<uint32_t()> run;
    uint32_t result;
  };
  const Job jobs[] = {
      {"plain format, removable", [this] { return Format({1, 1, 0}); }, 1},
      {"erase, then format", [this] { return Format({2, 0, 3, 48, 8, "pw"}); }, 1},
      {"partition", [this] { return Partition({0, 0, 3, 48, 8, "pw"}); }, 1},
      {"change password", [this] {
         char old[] = "", fresh[] = "pw", hint[128] = "hint";
         return Mivra_ChangePassword(handle_, old, fresh, hint);
       }, 1},
  };
  for (const char* kind : kKinds) {
    for (const Job& job : jobs) {
      SCOPED_TRACE(std::string(kind) + ": " + job.name);
      bool startSeen = false;
      for (int attempt = 0; attempt < 5 && !startSeen; ++attempt) {
        SCOPED_TRACE(attempt);
        Start(DiskIni(kind, kDiskMiB, "secure_mib = 8\n"));
        ASSERT_EQ(Format({1, 0, 3, 48, 8}), 1u);   // the earlier job
        ASSERT_EQ(Mivra_GetFormatProgress(handle_), 100u);
        std::atomic<bool> started{false}, done{false};
        std::vector<uint32_t> seen;
        std::vector<uint64_t> when;
        std::thread reader([&] {
          started = true;
          while (!done) {
            seen.push_back(Mivra_GetFormatProgress(handle_));
            when.push_back(simhost::Now());
          }
          seen.push_back(Mivra_GetFormatProgress(handle_));
          when.push_back(simhost::Now());
        });
        while (!started) std::this_thread::yield();
        EXPECT_EQ(job.run(), job.result);
        done = true;
        reader.join();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 100u);
        // Values before the job began are the earlier job's 100.
        size_t first = 0;
        while (first < seen.size() && seen[first] == 100) ++first;
        if (first == seen.size()) continue;
        startSeen = true;
        for (size_t i = first + 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]) << i;
        for (size_t i = first; i < seen.size(); ++i)
          if (seen[i] == 100) {
            EXPECT_EQ(when[i], when.back()) << "100 before the job's last wait, sample " << i;
            break;
          }
      }
      EXPECT_TRUE(startSeen) << "the job's start was never seen";
    }
  }
}

TEST_F(FormatJob, ProgressIsAPercentageOfTheLimit) {
  Start(DiskIni("3A6", kDiskMiB));
  struct Row { uint16_t progress, limit; uint32_t percent; };
  const Row rows[] = {{40, 50, 80}, {7, 0, 0}, {120, 100, 100}, {50, 80, 62}};
  for (const Row& row : rows) {
    R().progress = row.progress;
    R().progressLimit = row.limit;
    EXPECT_EQ(Mivra_GetFormatProgress(handle_), row.percent) << row.progress << "/" << row.limit;
  }
  simhost::TakeDebugOutput();
  Mivra_GetFormatProgress(handle_);
  EXPECT_TRUE(Traced(simhost::TakeDebugOutput(), "Progress= 62 , Limit= 80"));
}

TEST_F(FormatJob, LimitFollowsActionAndMediaType) {
  struct Row { uint16_t word, limit; };
  const Row rows[] = {{0x01, 80}, {0x02, 80}, {0x03, 80}, {0x0D, 80}, {0x0E, 80}, {0x04, 50},
                      {0x05, 50}, {0x09, 50}, {0x06, 100}, {0x00, 100}, {0x0C, 100}, {0x1F, 100}};
  for (const Row& row : rows) EXPECT_EQ(ProgressLimitFor(row.word), row.limit) << row.word;
}

// ---- Job paths -------------------------------------------------------------

TEST_F(FormatJob, EraseGoesByKindAndOnlyTheOlderKindsFinish) {
  // The block-by-block erase ends its block scan (F7); the CodeMark kinds
  // zero the secure area instead.  Only the older kinds get the finish
  // command (F5).  Both end with the re-mount's not-ready (F4).
  struct Case { const char* kind; size_t scanEnds, finishes; bool zeroesSecure; };
  for (const Case& c : {Case{"3AB", 1, 1, false}, Case{"3A6", 0, 0, true}}) {
    SCOPED_TRACE(c.kind);
    Start(DiskIni(c.kind, kDiskMiB, "secure_mib = 8\n"));
    const uint32_t secure = R().secureStart;
    std::vector<uint8_t> garbage(512, 0xA5);
    Disk().WriteWholeSector(secure + 100, garbage.data());
    Disk().ClearLog();
    ASSERT_EQ(Format({2, 0, 0}), 1u);
    EXPECT_EQ(Sent(0xF7).size(), c.scanEnds);
    EXPECT_EQ(Sent(0xF5).size(), c.finishes);
    EXPECT_GE(Sent(0xF4).size(), 1u);
    if (c.zeroesSecure) { EXPECT_EQ(Sector(secure + 100), std::vector<uint8_t>(512, 0)); }
  }
}

// Reads of controller memory at 0x7890 among the commands a controller
// received.
size_t JobProbeReads(simctl::Controller& disk) {
  size_t reads = 0;
  for (const simctl::LoggedCommand& l : disk.Log())
    if (l.cdb[0] == 0xFD && l.cdb[1] == 0 && GetBE16(&l.cdb[3]) == 0x7890) ++reads;
  return reads;
}

// The job's re-mount reads controller memory at 0x7890 in the Windows 2000
// sequences, in the XP-user sequences of the older kinds (twice: sequence R
// runs twice) and in the XP-admin sequence of the newer kinds.  An XP user
// with the relay stopped reaches the device through the bulk path (which
// reads an older kind as 3B9, refused by the format); with the relay
// running, see the relay's test below.
TEST_F(FormatJob, JobReadsControllerMemoryInItsOwnRemountCells) {
  struct Case { uint32_t build; bool admin; const char* relay; const char* kind; size_t reads; };
  const Case cases[] = {
      {2195, true, "running", "3AB", 2}, {2195, true, "running", "3A6", 2},
      {2600, true, "running", "3A6", 1}, {2600, true, "running", "3AB", 0},
      {0, true, "running", "3A6", 0}, {2600, false, "stopped", "3A6", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.build) + (c.admin ? " admin " : " user ") + c.relay + " " + c.kind);
    Start("[host]\nos_build = " + std::to_string(c.build) + "\nadmin = " + (c.admin ? "1" : "0") +
          "\nrelay = " + c.relay + "\n[disk]\nletter = E\nkind = " + c.kind +
          "\ncapacity_mib = 32\nlun1 = none\n");
    Disk().ClearLog();
    ASSERT_EQ(Format({1, 0, 0}), 1u);
    EXPECT_EQ(Error(), 0u);
    EXPECT_EQ(JobProbeReads(Disk()), c.reads);
  }
}

// An XP user with the relay running: the relay (on a thread of this
// process, so that its commands are seen) carries out the job's re-mount
// sequences.
class FormatJobThroughTheRelay : public RelayHostTest {
 protected:
  // A plain format of a disk of `kind` through the relay: its re-mount's
  // reads of 0x7890, and the not-ready commands (sequence R runs twice).
  void FormatAndCount(const char* kind, size_t reads, size_t notReady) {
    Host("[host]\nos_build = 2600\nadmin = 0\nrelay = running\nrelay_program = none\n"
         "[disk]\nletter = E\nkind = " + std::string(kind) + "\ncapacity_mib = 32\nlun1 = none\n");
    StartThread();
    DetectAndSelect();
    ASSERT_EQ(g_transportMode, kModePipe);
    Disk().ClearLog();
    FormatParams p = Params({1, 0, 0});
    ASSERT_EQ(Mivra_Format(handle_, &p), 1u);
    EXPECT_EQ(Mivra_GetLastError(handle_), 0u);
    EXPECT_EQ(JobProbeReads(Disk()), reads);
    EXPECT_EQ(Sent(0xF4).size(), notReady);
  }
};

TEST_F(FormatJobThroughTheRelay, XpUserRemountOfAnOlderKindReadsControllerMemoryTwice) {
  FormatAndCount("3AB", 2, 2);
}

TEST_F(FormatJobThroughTheRelay, XpUserRemountOfACodeMarkKindReadsNoControllerMemory) {
  FormatAndCount("3A6", 0, 1);
}

// A write that the controller refuses halfway through the file systems
// leaves error 7 and a device that still detects.
TEST_F(FormatJob, JobFailingHalfwayLeavesADeviceThatDetects) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    Start(DiskIni(kind, kDiskMiB));
    // The whole-disk write of the CodeMark kinds or WRITE(10).
    simctl::Fault f;
    f.opcode = IsCodeMarkKind(R().kind) ? 0xFD : 0x2A;
    f.subcode = IsCodeMarkKind(R().kind) ? 0x0F : -1;
    f.count = 3;
    Disk().InjectFault(f);
    ASSERT_EQ(Format({1, 0, 3, 48, 16}), 1u);
    EXPECT_EQ(Error(), 7u);
    EXPECT_EQ(Mivra_GetFormatProgress(handle_), 100u);
    ASSERT_EQ(Detect(), 1u);
    EXPECT_EQ(V(R().secureStart), R().totalSectors - 32u * 2048);
  }
}

// ---- ReFormatPart ---------------------------------------------------------------

TEST_F(FormatJob, ReFormatPartFormatsTheChosenAreasAndKeepsTheLayout) {
  struct Case {
    const char* kind;
    uint8_t mask;
    const char* password;
    uint32_t result, error;
    bool publicFormatted, secureFormatted, lun1Formatted, blockWritten;
    const char* passwordAfter;   // after a fresh detection
  };
  const Case cases[] = {
      {"3A6", 2, "", 1, 0, false, true, false, false, "old"},
      {"3A6", 7, "new-password-15", 1, 0, true, true, true, true, "new-password-15"},
      // The sector write of 3AB reaches only the public medium it shows.
      {"3AB", 3, "newpass8", 0, 1, true, false, false, false, "old"},
      {"3AB", 2, "newpass89", 0, 2, false, false, false, false, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " mask " + std::to_string(c.mask) + " " + c.password);
    Start(DiskIni(c.kind, kDiskMiB));
    ASSERT_NE(Partition({0, 0, 3, 48, 16, "old", "hint"}), 0u);
    ASSERT_EQ(Detect(), 1u);
    R().lastError = 0;   // the scan's write-protect status of the older kinds
    Disk().ClearLog();
    char password[16];
    std::strcpy(password, c.password);
    EXPECT_EQ(Mivra_ReFormatPart(handle_, c.mask, password), c.result);
    EXPECT_EQ(Error(), c.error);
    EXPECT_EQ(Sent(0xFA).size() != 0, c.blockWritten);
    ASSERT_EQ(Detect(), 1u);
    const DriveRecord& r = R();
    EXPECT_EQ(V(r.secureStart), R().totalSectors - 32u * 2048);   // layout kept
    EXPECT_EQ(std::string(r.password, strnlen(r.password, 15)), c.passwordAfter);
    EXPECT_EQ(Sector(0)[510] == 0x55, c.publicFormatted);
    EXPECT_EQ(Sector(r.secureStart)[510] == 0x55, c.secureFormatted);
    EXPECT_EQ(Sector(r.lun1Start)[510] == 0x55, c.lun1Formatted);
    if (c.publicFormatted) ExpectClean(GetLE32(&Sector(0)[0x1C6]), GetLE32(&Sector(0)[0x1CA]));
    if (c.secureFormatted) ExpectClean(r.secureStart, r.lun1Start - r.secureStart);
    if (c.lun1Formatted) ExpectClean(r.lun1Start, r.totalSectors - r.lun1Start);
  }
}

TEST_F(FormatJob, ReFormatPartThatCannotOpenTheDriveLeavesError8) {
  Start(DiskIni("3A6", kDiskMiB));
  g_currentDrive = 20;   // an empty record
  char password[] = "";
  EXPECT_EQ(Mivra_ReFormatPart(handle_, 1, password), 0u);
  EXPECT_EQ(Error(), 8u);
}

// The job's paths by request word, on an older controller (no boot-file
// folder on this host: a job that copies boot files ends with error 9).
TEST_F(FormatJob, RequestWordChoosesTheJobsSteps) {
  struct Case {
    const char* name;
    uint16_t word;
    uint16_t error, progress;
    bool sectorsWritten, remounted, protectedAfter;
    int medium;   // selected at the end, -1: none
  };
  const Case cases[] = {
      {"plain format, removable", 0x05, 9, 50, true, true, false, -1},
      {"format without media choice: no boot files", 0x0D, 0, 80, true, true, false, -1},
      {"password rewrite", 0x10, 0, 0, false, false, false, -1},
      {"write protection on", 0x0180, 5, 100, false, false, true, -1},
      {"format, then the secure medium", 0x3D, 0, 80, true, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(DiskIni("3AB", 32));
    DriveRecord& r = R();
    r.formatRequest = c.word;
    r.progressLimit = ProgressLimitFor(c.word);
    r.progress = 0;
    r.lastError = 0;
    r.requestedLun1Start = r.totalSectors;
    r.requestedSecureStart = r.totalSectors;
    Disk().ClearLog();
    const int dismounts = simhost::Unit('E').dismounts;
    RunFormatJob(uint8_t(g_currentDrive));
    EXPECT_EQ(V(r.lastError), c.error);
    EXPECT_EQ(V(r.progress), c.progress);
    EXPECT_EQ(SectorWrites() != 0, c.sectorsWritten);
    // The re-mount of an administrator on XP dismounts the volume.
    EXPECT_EQ(simhost::Unit('E').dismounts > dismounts, c.remounted);
    EXPECT_EQ(Disk().WriteProtected(), c.protectedAfter);
    const auto selects = Sent(0xFC);
    EXPECT_EQ(selects.size(), c.medium < 0 ? 0u : 1u);
    if (c.medium >= 0 && !selects.empty()) {
      EXPECT_EQ(selects[0][8], c.medium);
    }
  }
}

TEST_F(FormatJob, FailedFinishCommandEndsWithError6) {
  Start(DiskIni("3AB", 32));
  simctl::Fault f;
  f.opcode = 0xF5;
  f.kind = simctl::Fault::RequestFailed;
  Disk().InjectFault(f);
  const int dismounts = simhost::Unit('E').dismounts;
  ASSERT_EQ(Format({1, 0, 0}), 1u);
  EXPECT_EQ(Error(), 6u);
  EXPECT_EQ(Mivra_GetFormatProgress(handle_), 100u);
  EXPECT_EQ(simhost::Unit('E').dismounts, dismounts);   // ended before the re-mount
}

TEST_F(FormatJob, JobThatCannotOpenTheDriveLeavesError8) {
  Start(DiskIni("3A6", kDiskMiB));
  R().formatRequest = 0x01;
  R().progressLimit = 80;
  R().progress = 0;
  R().lastError = 0;
  R().driveName[0] = 'Q';   // no such volume: the open fails
  EXPECT_EQ(RunFormatJob(uint8_t(g_currentDrive)), BlockUpdate::NotMade);
  EXPECT_EQ(V(R().lastError), 8u);
  EXPECT_EQ(V(R().progress), 80u);
}


}  // namespace
}  // namespace mivra

namespace mivra {
namespace {

// ---- A plain format with boot files, judged on the flash volume -----------------

TEST_F(FormatJob, PlainFormatPutsTheBootFilesOnTheNewVolume) {
  const std::string data = std::string(MIVRA_TEST_DATA) + "/boot";
  struct Case {
    const char* build;
    const char* user;   // admin and relay keys
    const char* kind;
    uint32_t mib;
    bool blank;         // no volume on the disk before the format
    const char* folder;
    bool adapted;
    std::string msdos;
  };
  const char* const admin = "admin = 1\n";
  const char* const bulk = "admin = 0\nrelay = stopped\n";
  const Case cases[] = {
      {"2600", admin, "3A6", 64, false, "XP_BOOT", false, std::string(";SYS\n\0", 6)},
      {"0", admin, "3A6", 64, false, "WINDOWS/COMMAND/EBD", false, std::string(";SYS\n\0", 6)},
      {"0", admin, "3A6", 600, false, "WINDOWS/COMMAND/EBD", true, std::string(";SYS\n\0", 6)},
      // Where letters are found by volume serial, a disk without a volume
      // has no letter until its first format: the job finds the new one.
      {"0", admin, "3A6", 64, true, "WINDOWS/COMMAND/EBD", false, std::string(";SYS\n\0", 6)},
      {"0", admin, "3AB", 64, true, "WINDOWS/COMMAND/EBD", false, std::string(";SYS\n\0", 6)},
      {"2600", bulk, "3A6", 64, true, "XP_BOOT", false, std::string(";SYS\n\0", 6)},
      // Last: the detection sets nothing back once it saw ME.
      {"3000", admin, "3A6", 64, false, "WINDOWS/COMMAND/EBD", false, std::string(";W98EBD\n\0", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.build) + " " + c.user + c.kind + " " + std::to_string(c.mib) +
                 " MiB" + (c.blank ? ", blank" : ""));
    Host("[host]\nos_build = " + std::string(c.build) + "\n" + c.user + "root = " + data +
         "\n[disk]\nletter = E\nkind = " + c.kind + "\nlun1 = none\ncapacity_mib = " +
         std::to_string(c.mib) + "\n");
    // Otherwise the disk starts with a volume, by whose serial the 9x
    // family finds the unit's letter.
    if (!c.blank) WriteFat16BootSector(Disk(), 0, 0x1234ABCD);
    DetectAndSelect();
    ASSERT_EQ(R().driveName[0], c.blank ? 0 : 'E');
    ASSERT_EQ(Format({1, 1, 0}), 1u);   // removable disk: boot files
    EXPECT_EQ(Error(), 0u);
    EXPECT_EQ(Mivra_GetFormatProgress(handle_), 100u);

    // The public volume as an image file, with the first clusters, where
    // the few small files went.
    const std::vector<uint8_t> mbr = Sector(0);
    const uint32_t first = GetLE32(&mbr[0x1C6]), sectors = GetLE32(&mbr[0x1CA]);
    const std::string image = SaveVolume(first, sectors, 2048);
    ExpectCleanFat(image);
    const std::string source = ReadFileBytes(data + "/C/" + c.folder + "/SETRAMD.BAT");
    std::string expected = source;
    if (c.adapted) expected.replace(expected.find("a:\\findramd"), 11, "findramd   ");
    EXPECT_EQ(MustRun("mtype -i " + image + " ::SETRAMD.BAT"), expected);
    EXPECT_EQ(MustRun("mtype -i " + image + " ::MSDOS.SYS"), c.msdos);
    const std::string listing = MustRun("mdir -a -i " + image + " ::");
    EXPECT_EQ(listing.find("WINBOOT"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("EXTRA"), std::string::npos) << listing;
    // The system files' directory entries: read-only, hidden and system.
    const std::vector<uint8_t> boot = Sector(first);
    const uint32_t root = first + GetLE16(&boot[0x0E]) + boot[0x10] * GetLE16(&boot[0x16]);
    const std::vector<uint8_t> entries = Sector(root);
    for (const char* name : {"IO      SYS", "MSDOS   SYS"}) {
      int attributes = -1;
      for (size_t e = 0; e < 512; e += 32)
        if (std::memcmp(&entries[e], name, 11) == 0) attributes = entries[e + 11];
      EXPECT_EQ(attributes & 7, 7) << name;
    }
    unlink(image.c_str());
  }
}

// ---- Boot files ---------------------------------------------------------------

// The boot files go into a folder of the host's C: drive here (the record's
// drive name is "C:\DST"), so that what was written can be read back as
// host files.
class BootFiles : public SimHostTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    for (const char* folder : {"/C/XP_BOOT/SUB", "/C/WINDOWS/COMMAND/EBD", "/C/DST"})
      std::system(("mkdir -p " + root_ + folder).c_str());
    for (const char* folder : {"/C/XP_BOOT/", "/C/WINDOWS/COMMAND/EBD/"}) {
      Put(std::string(folder) + "IO.SYS", "io");
      Put(std::string(folder) + "COMMAND.COM", "command");
      Put(std::string(folder) + "WINBOOT.SYS", "winboot");
      Put(std::string(folder) + "SETRAMD.BAT", kBatch);
    }
    Host("[host]\nos_build = 2600\nroot = " + root_ + "\n[disk]\nletter = E\nkind = 3A6\n");
    std::memset(&R(), 0, sizeof(DriveRecord));
    std::memcpy(R().driveName, "C:\\DST", 7);
    R().mediaMarker = kMarkerRemovable;
  }
  void TearDown() override {
    g_osCode = 0;
    g_isWinME = 0;
    SimHostTest::TearDown();
  }
  DriveRecord& R() { return g_driveTable[0]; }
  void Put(const std::string& path, const std::string& text) {
    FILE* f = std::fopen((root_ + path).c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // A destination file's bytes, or "(none)".
  std::string Got(const std::string& name) {
    FILE* f = std::fopen((root_ + "/C/DST/" + name).c_str(), "rb");
    if (!f) return "(none)";
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
  }
  static constexpr const char* kBatch = "@echo off\r\nset X=a:\\findramd\r\ncall a:\\findramd\r\n";
  TempFolder folder_{"mivra_boot"};
  const std::string root_ = folder_.path();
};

TEST_F(BootFiles, SourceFolderRamDiskCallAndMsDosSysFollowTheWindowsLine) {
  const std::string adapted = "@echo off\r\nset X=findramd   \r\ncall a:\\findramd\r\n";
  struct Case {
    const char* name;
    uint32_t osCode, me;
    uint8_t marker;
    uint32_t sectors;
    std::string batch, msdos;
  };
  const Case cases[] = {
      {"NT line, any drive", 2600, 0, kMarkerFixed, 0xFC001, kBatch, std::string(";SYS\n\0", 6)},
      {"98, removable of 0xFC000 sectors", 0, 0, kMarkerRemovable, 0xFC000, kBatch, std::string(";SYS\n\0", 6)},
      {"98, removable of 0xFC001 sectors", 0, 0, kMarkerRemovable, 0xFC001, adapted, std::string(";SYS\n\0", 6)},
      {"98, fixed", 0, 0, kMarkerFixed, 100, adapted, std::string(";SYS\n\0", 6)},
      {"ME, fixed", 0, 1, kMarkerFixed, 100, kBatch, std::string(";W98EBD\n\0", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf " + root_ + "/C/DST/*").c_str());
    g_osCode = c.osCode;
    g_isWinME = c.me;
    R().mediaMarker = c.marker;
    R().totalSectors = c.sectors;
    g_jobProgress = 30;
    EXPECT_EQ(MakeBootDisk(0), 1u);
    EXPECT_EQ(g_jobProgress, 50);
    EXPECT_EQ(V(R().progress), 50u);
    EXPECT_EQ(Got("SETRAMD.BAT"), c.batch);
    EXPECT_EQ(Got("IO.SYS"), "io");
    EXPECT_EQ(Got("COMMAND.COM"), "command");
    EXPECT_EQ(Got("WINBOOT.SYS"), "(none)");
    EXPECT_EQ(Got("SUB"), "(none)");
    EXPECT_EQ(Got("MSDOS.SYS"), c.msdos);
  }
}

TEST_F(BootFiles, MissingFolderFailsWithError9) {
  std::system(("rm -rf " + root_ + "/C/XP_BOOT").c_str());
  g_osCode = 2600;
  g_jobProgress = 0;
  EXPECT_EQ(MakeBootDisk(0), 0u);
  EXPECT_EQ(V(R().lastError), 9u);
  EXPECT_EQ(V(R().progress), 20u);
  EXPECT_EQ(Got("MSDOS.SYS"), "(none)");
}

// A record without a drive letter (a unit Windows has not mounted) gets
// nothing: the destination would be the root of the current drive.
TEST_F(BootFiles, RecordWithoutALetterCopiesNothing) {
  std::memset(R().driveName, 0, sizeof R().driveName);
  g_osCode = 2600;
  g_jobProgress = 0;
  EXPECT_EQ(MakeBootDisk(0), 0u);
  EXPECT_EQ(V(R().lastError), 9u);
  EXPECT_EQ(V(R().progress), 20u);
  EXPECT_EQ(access((root_ + "/C/IO.SYS").c_str(), F_OK), -1);
  EXPECT_EQ(access((root_ + "/C/MSDOS.SYS").c_str(), F_OK), -1);
}

TEST_F(BootFiles, FailedCopyFailsWithError9) {
  std::memcpy(R().driveName, "C:\\NONE", 8);   // no such destination folder
  g_osCode = 2600;
  EXPECT_EQ(MakeBootDisk(0), 0u);
  EXPECT_EQ(V(R().lastError), 9u);
}

}  // namespace
}  // namespace mivra

namespace mivra {
namespace {

// ---- Failure paths through the exports -------------------------------------------

// The transport a host gets: pass-through as administrator, the bulk path
// as a plain user with the relay stopped (where the older kinds read as
// 3B9 and letters are found by volume serial).
enum class Mode { Spti, Bulk };

std::string ModeIni(Mode mode, const std::string& kind, uint32_t mib, const std::string& extra = "") {
  const std::string host = mode == Mode::Spti ? "[host]\nos_build = 2600\nadmin = 1\nrelay = absent\n"
                                              : "[host]\nos_build = 2600\nadmin = 0\nrelay = stopped\n";
  return host + "[disk]\nletter = E\nkind = " + kind + "\ncapacity_mib = " + std::to_string(mib) +
         "\nlun1 = disk\nlun1_letter = F\n" + extra;
}

class JobFailures : public FormatJob {
 protected:
  static constexpr uint32_t kMiB = kDiskMiB;
  // The whole disk's sectors, to compare before and after.
  std::vector<uint8_t> DiskBytes() {
    std::vector<uint8_t> bytes(size_t(Disk().WholeDiskSectors()) * 512);
    for (uint32_t i = 0; i < Disk().WholeDiskSectors(); ++i) Disk().ReadWholeSector(i, &bytes[size_t(i) * 512]);
    return bytes;
  }
  // The sectors that differ outside [first, end).
  static std::vector<uint32_t> Changed(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                                       uint32_t first = 0, uint32_t end = 0) {
    std::vector<uint32_t> out;
    if (a.size() != b.size()) return {0xFFFFFFFF};
    for (uint32_t i = 0; i < a.size() / 512; ++i)
      if (!(i >= first && i < end) && std::memcmp(&a[size_t(i) * 512], &b[size_t(i) * 512], 512) != 0)
        out.push_back(i);
    return out;
  }
  // fsck.fat -n on every area that a detection finds.
  void ExpectAreasClean() {
    ASSERT_EQ(Detect(), 1u);
    const DriveRecord& r = R();
    const std::vector<uint8_t> mbr = Sector(0);
    ASSERT_EQ(mbr[510], 0x55);
    ExpectClean(GetLE32(&mbr[0x1C6]), GetLE32(&mbr[0x1CA]));
    if (r.secureStart != r.lun1Start) ExpectClean(r.secureStart, r.lun1Start - r.secureStart);
    if (r.lun1Start != r.totalSectors) ExpectClean(r.lun1Start, r.totalSectors - r.lun1Start);
  }
  size_t FlashWrites() {
    size_t n = 0;
    for (const simctl::LoggedCommand& c : Disk().Log())
      if (c.cdb[0] == 0xFA || c.cdb[0] == 0xFB || c.cdb[0] == 0xFE) ++n;
    return n;
  }
};

// The old layout (48 MiB LUN-0 part with a secure area of 16 MiB, the rest
// LUN1) and the request that each case makes over it.
const Layout kOldLayout{1, 0, 3, 48, 16, "oldpw", "old hint"};
const Layout kNewLayout{1, 1, 3, 32, 8, "newpw", "new hint"};

// Requests that the device must not carry out.  Each runs through
// Mivra_Format and Mivra_USBDiskPartition over a formatted old layout; no
// sector of the disk changes, the areas stay clean, and a detection finds
// the old layout and password.
TEST_F(JobFailures, RequestsTheDeviceMustNotCarryOutLeaveTheDiskAsItWas) {
  struct Case {
    const char* name;
    Layout layout;
    std::function<void()> prepare;
    uint32_t formatResult, formatError, partitionResult, partitionError;
    bool flashUnchanged;   // no page written or erased either
    bool bulkToo;
  };
  const Case cases[] = {
      {"temporary write protection", kNewLayout,
       [this] { ASSERT_EQ(Mivra_TempSetWriteProtect(handle_, 1), 1u); }, 5, 5, 5, 5, true, true},
      {"stored write protection", kNewLayout,
       [this] { ASSERT_EQ(Mivra_SetWriteProtect(handle_, 1), 1u); }, 5, 5, 5, 5, true, false},
      {"secure area as large as the LUN-0 part", {1, 1, 3, 32, 32, "newpw"}, nullptr, 2, 2, 2, 2, true, false},
      {"refused page writes", kNewLayout,
       [this] {
         simctl::Fault f;
         f.opcode = 0xFA;
         f.count = 100000;
         Disk().InjectFault(f);
       },
       1, 7, 0, 7, false, true},
  };
  struct Unit { Mode mode; const char* kind; };
  for (const Unit& u : {Unit{Mode::Spti, "3AB"}, Unit{Mode::Spti, "3A6"}, Unit{Mode::Bulk, "3A6"}}) {
    for (const Case& c : cases) {
      // The bulk path's detections are slow: there, only the rows whose
      // commands differ by transport.
      if (u.mode == Mode::Bulk && !c.bulkToo) continue;
      for (bool partition : {false, true}) {
        SCOPED_TRACE(std::string(u.mode == Mode::Spti ? "SPTI " : "bulk ") + u.kind + ": " + c.name +
                     (partition ? " (partition)" : " (format)"));
        Start(ModeIni(u.mode, u.kind, kMiB));
        ASSERT_EQ(Format(kOldLayout), 1u);
        ASSERT_EQ(Error(), 0u);
        ASSERT_EQ(Detect(), 1u);
        const uint32_t secure = R().secureStart, lun1 = R().lun1Start;
        const std::vector<uint8_t> before = DiskBytes();
        if (c.prepare) c.prepare();
        Disk().ClearLog();
        EXPECT_EQ(partition ? Partition(c.layout) : Format(c.layout),
                  partition ? c.partitionResult : c.formatResult);
        EXPECT_EQ(Error(), partition ? c.partitionError : c.formatError);
        EXPECT_EQ(Mivra_GetFormatProgress(handle_), 100u);
        EXPECT_EQ(SectorWrites(), 0u);
        if (c.flashUnchanged) { EXPECT_EQ(FlashWrites(), 0u); }
        EXPECT_EQ(Sent(0xF5).size(), 0u);   // no finish command
        // A failed update is followed by the re-mount all the same, so
        // that Windows shows the volume the device kept.
        if (!partition && c.formatError == 7) { EXPECT_FALSE(Sent(0xF4).empty()); }
        EXPECT_EQ(std::string(R().password, 6), std::string("oldpw\0", 6));
        EXPECT_TRUE(Changed(before, DiskBytes()).empty());
        Mivra_TempSetWriteProtect(handle_, 0);
        Disk().PowerCycle();
        ExpectAreasClean();
        EXPECT_EQ(V(R().secureStart), secure);
        EXPECT_EQ(V(R().lun1Start), lun1);
        EXPECT_EQ(std::string(R().password, 6), std::string("oldpw\0", 6));
      }
    }
  }
}

// A power cut in the block update, before or right after its first page
// write: the job writes no sector (the device is gone), answers 1 with
// error 7 (the partition 0 with 7), and after a power-on the device shows
// the old layout with its volumes whole (the copy was erased, not yet
// written), or the new one (the page written was a whole copy).
TEST_F(JobFailures, PowerCutInTheBlockUpdateFormatsNothing) {
  for (const char* kind : kKinds) {
    for (int combo = 0; combo < 4; ++combo) {
      const bool partition = combo & 1;
      const size_t after = combo >> 1;   // commands carried out from the first page write on
      SCOPED_TRACE(std::string(kind) + (partition ? " partition" : " format") + " cut at page write +" +
                   std::to_string(after));
      // Where the first flash write of the request comes, counted in a run
      // of its own.
      Start(ModeIni(Mode::Spti, kind, kMiB));
      ASSERT_EQ(Format(kOldLayout), 1u);
      Disk().ClearLog();
      ASSERT_NE(partition ? Partition(kNewLayout) : Format(kNewLayout), 0u);
      size_t first = 0;
      while (first < Disk().Log().size() && Disk().Log()[first].cdb[0] != 0xFA) ++first;
      ASSERT_LT(first, Disk().Log().size());

      Start(ModeIni(Mode::Spti, kind, kMiB));
      ASSERT_EQ(Format(kOldLayout), 1u);
      ASSERT_EQ(Detect(), 1u);
      const uint32_t secure = R().secureStart, lun1 = R().lun1Start;
      const std::vector<uint8_t> before = DiskBytes();
      Disk().ClearLog();
      simctl::Fault cut;
      cut.kind = simctl::Fault::PowerCut;
      cut.count = int(first + after);
      Disk().InjectFault(cut);
      EXPECT_EQ(partition ? Partition(kNewLayout) : Format(kNewLayout), partition ? 0u : 1u);
      EXPECT_EQ(Error(), 7u);
      EXPECT_EQ(Mivra_GetFormatProgress(handle_), 100u);
      EXPECT_TRUE(Disk().PoweredOff());
      EXPECT_TRUE(Changed(before, DiskBytes()).empty());
      Disk().PowerCycle();
      const uint32_t newLun1 = kNewLayout.lun0MB * 2048 + R().reservedSectors;
      if (after && Disk().Lun1Start() == newLun1) {
        EXPECT_EQ(Disk().SecureStart(), newLun1 - kNewLayout.secureMB * 2048);
        continue;
      }
      EXPECT_EQ(Disk().SecureStart(), secure);
      EXPECT_EQ(Disk().Lun1Start(), lun1);
      const std::vector<uint8_t> mbr = Sector(0);
      ExpectClean(GetLE32(&mbr[0x1C6]), GetLE32(&mbr[0x1CA]));
      ExpectClean(secure, lun1 - secure);
      ExpectClean(lun1, Disk().WholeDiskSectors() - lun1);
    }
  }
}

// In bulk mode an older kind reads as 3B9 and holds no CodeMark copy: its
// record has no serial and no letter, so neither request finds the drive
// again after the detection, and nothing is written.
TEST_F(JobFailures, OlderKindInBulkModeIsNeverWritten) {
  for (bool partition : {false, true}) {
    SCOPED_TRACE(partition ? "partition" : "format");
    Start(ModeIni(Mode::Bulk, "3AB", kMiB));
    const std::vector<uint8_t> before = DiskBytes();
    Disk().ClearLog();
    EXPECT_EQ(partition ? Partition(kNewLayout) : Format(kNewLayout), partition ? 7u : 1u);
    EXPECT_EQ(Error(), 8u);
    EXPECT_EQ(Writes(), 0u);
    EXPECT_TRUE(Changed(before, DiskBytes()).empty());
  }
}

// ---- The CD image after a layout request -----------------------------------------

// A disk with a CD-ROM unit and an image file on the host's C: drive.
class ImageAfterRequest : public JobFailures {
 protected:
  void StartCdrom(const char* kind, const std::string& extra = "") {
    Start("[host]\nos_build = 2600\nadmin = 1\nrelay = absent\nroot = " + folder_.path() +
          "\n[disk]\nletter = E\nkind = " + kind +
          "\ncapacity_mib = 32\nlun1 = cdrom\nlun1_mib = 4\nsecure_mib = 2\n" + extra);
    std::system(("mkdir -p " + folder_.path() + "/C").c_str());
    const Bytes image = Pattern(kImageBytes, 7);
    FILE* f = std::fopen((folder_.path() + "/C/cd.iso").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
  }
  // Writes the image; the export answers 1 whatever happens.  The sectors
  // outside the device's CD-ROM area (as the device has it now) must not
  // change; answers whether the image went in whole.
  bool WriteImage() {
    const std::vector<uint8_t> before = DiskBytes();
    char path[] = "C:\\cd.iso";
    EXPECT_EQ(Mivra_UpdateISOFileOfCDROMDriver(handle_, path), 1u);
    const std::vector<uint8_t> after = DiskBytes();
    const uint32_t first = Disk().Lun1Start(), end = Disk().WholeDiskSectors();
    const std::vector<uint32_t> changed = Changed(before, after, first, end);
    EXPECT_TRUE(changed.empty()) << changed.size() << " sectors outside the CD-ROM area from "
                                 << (changed.empty() ? 0 : changed[0]) << "; area " << first;
    const Bytes image = Pattern(kImageBytes, 7);
    return first < end && std::memcmp(&after[size_t(first) * 512], image.data(), image.size()) == 0;
  }
  static constexpr size_t kImageBytes = 4096;
  TempFolder folder_{"mivra_cdimage"};
};

// A partition request that the device did not store (or could not store:
// no configuration block) decides nothing about where the image goes; one
// it stored moves it.  (On the older kinds LUN-0's sector write does not
// reach the CD-ROM area at all.)
TEST_F(ImageAfterRequest, TheImageGoesOnlyIntoTheCdromAreaTheDeviceHas) {
  struct Case {
    const char* name;
    const char* kind;
    std::string extra;
    bool refusePages;
    uint32_t result, error;   // of USBDiskPartition
    uint32_t imageStatus;
  };
  const Case cases[] = {
      {"stored", "3A6", "", false, 1, 0, 0},
      {"refused page writes", "3A6", "", true, 0, 7, 5},
      {"refused page writes", "3AB", "", true, 0, 7, 5},
      {"no configuration block", "3A6", "blank = 1\n", false, 0, 7, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + ": " + c.name);
    StartCdrom(c.kind, c.extra);
    if (c.refusePages) {
      simctl::Fault f;
      f.opcode = 0xFA;
      f.count = 100000;
      Disk().InjectFault(f);
    }
    EXPECT_EQ(Partition({0, 0, 3, 8, 3, "pw"}), c.result);
    EXPECT_EQ(Error(), c.error);
    Disk().PowerCycle();   // the device presents what it stored
    const bool whole = WriteImage();
    EXPECT_EQ(Error(), c.imageStatus);
    EXPECT_EQ(whole, c.imageStatus == 0);
  }
}

// A power cut after each command of a request in turn, then a power-on and
// an image write without a detection: the image lands in the CD-ROM area
// the device has after the power-on, or nowhere.
TEST_F(ImageAfterRequest, APowerCutInARequestNeverMovesTheImageOutOfTheCdromArea) {
  for (const char* kind : kKinds) {
    for (bool partition : {true, false}) {
      SCOPED_TRACE(std::string(kind) + (partition ? " partition" : " format"));
      const Layout layout{1, 0, 3, 8, 3, "pw"};
      StartCdrom(kind);
      Disk().ClearLog();
      ASSERT_EQ(partition ? Partition(layout) : Format(layout), 1u);
      const size_t commands = Disk().Log().size();
      const size_t step = commands / 25 + 1;
      int whole = 0;
      for (size_t cut = 0; cut < commands; cut += step) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(commands));
        StartCdrom(kind);
        simctl::Fault f;
        f.kind = simctl::Fault::PowerCut;
        f.count = int(cut);
        Disk().InjectFault(f);
        partition ? Partition(layout) : Format(layout);
        Disk().PowerCycle();
        if (WriteImage()) ++whole;
      }
      // Cuts in the format after the layout was stored leave a CD-ROM area
      // that the image reaches (the older kinds' LUN-0 write does not).
      if (!partition && IsCodeMarkKind(R().kind)) { EXPECT_GT(whole, 0); }
    }
  }
}

// ---- No success without a stored block ---------------------------------------------

// A CodeMark unit without any copy of its block stores nothing: Format
// formats nothing and leaves 7, USBDiskPartition answers 0 with 7, and the
// record keeps the device's (empty) password.
TEST_F(JobFailures, UnitWithoutABlockStoresNothing) {
  for (bool partition : {false, true}) {
    SCOPED_TRACE(partition ? "partition" : "format");
    Start(ModeIni(Mode::Spti, "3A6", kMiB, "blank = 1\n"));
    const uint32_t secure = R().secureStart, lun1 = R().lun1Start;
    const std::vector<uint8_t> before = DiskBytes();
    Disk().ClearLog();
    EXPECT_EQ(partition ? Partition(kNewLayout) : Format(kNewLayout), partition ? 0u : 1u);
    EXPECT_EQ(Error(), 7u);
    EXPECT_EQ(Mivra_GetFormatProgress(handle_), 100u);
    EXPECT_EQ(Writes(), 0u);
    EXPECT_TRUE(Changed(before, DiskBytes()).empty());
    EXPECT_EQ(R().password[0], 0);
    EXPECT_EQ(R().passwordHint[0], 0);
    ASSERT_EQ(Detect(), 1u);
    EXPECT_EQ(V(R().secureStart), secure);
    EXPECT_EQ(V(R().lun1Start), lun1);
  }
}

// ReFormatPart whose password write the device refuses formats the secure
// area, keeps the old password in the record and leaves 7.  (A CodeMark
// kind: it writes the secure area whichever medium is shown.)
TEST_F(JobFailures, ReFormatPartWithARefusedPasswordWriteLeaves7) {
  for (const char* kind : {"3A6"}) {
    SCOPED_TRACE(kind);
    Start(ModeIni(Mode::Spti, kind, kMiB));
    ASSERT_EQ(Format(kOldLayout), 1u);
    ASSERT_EQ(Detect(), 1u);
    R().lastError = 0;   // the scan's write-protect status of the older kinds
    simctl::Fault f;
    f.opcode = 0xFA;
    f.count = 100000;
    Disk().InjectFault(f);
    char password[] = "newpw";
    EXPECT_EQ(Mivra_ReFormatPart(handle_, 2, password), 1u);
    EXPECT_EQ(Error(), 7u);
    EXPECT_EQ(std::string(R().password, 6), std::string("oldpw\0", 6));
    Disk().PowerCycle();
    ExpectAreasClean();
    EXPECT_EQ(std::string(R().password, 6), std::string("oldpw\0", 6));
  }
}

// ---- Drive letters after the job's re-mount ------------------------------------------

// Windows may take seconds to mount the new volume: the job waits up to
// kDriveLetterWaitMs for the letters.  One that stays away longer leaves
// error 8 (the answer stays 1) and no boot files, on both families (on
// Windows 2000, where both families re-mount without an eject).
TEST_F(FormatJob, LetterThatStaysAwayLeavesError8) {
  const std::string data = std::string(MIVRA_TEST_DATA) + "/boot";
  struct Case { uint32_t remountMs; uint32_t error; bool bootFiles; };
  const Case cases[] = {{200, 0, true}, {6000, 0, true}, {kDriveLetterWaitMs + 1000, 8, false}};
  for (const char* kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + " " + std::to_string(c.remountMs) + " ms");
      Start("[host]\nos_build = 2195\nadmin = 1\nremount_ms = " + std::to_string(c.remountMs) +
            "\nroot = " + data + "\n[disk]\nletter = E\nkind = " + kind +
            "\ncapacity_mib = 64\nlun1 = none\n");
      const uint64_t start = simhost::Now();
      ASSERT_EQ(Format({1, 1, 0}), 1u);   // removable: boot files
      EXPECT_EQ(Error(), c.error);
      EXPECT_EQ(Mivra_GetFormatProgress(handle_), 100u);
      EXPECT_LT(simhost::Now() - start, uint64_t(kDriveLetterWaitMs) + 5000);
      const std::vector<uint8_t> mbr = Sector(0);
      const std::string image = SaveVolume(GetLE32(&mbr[0x1C6]), GetLE32(&mbr[0x1CA]), 2048);
      ExpectCleanFat(image);
      const std::string listing = MustRun("mdir -a -i " + image + " ::");
      EXPECT_EQ(listing.find("MSDOS") != std::string::npos, c.bootFiles) << listing;
      unlink(image.c_str());
    }
  }
}

}  // namespace
}  // namespace mivra
