// The format job and the format and partition methods through the exports
// on the simulated host: layouts on both controller families judged by a
// fresh detection and by fsck.fat, the refusals, progress seen from a
// second thread, the boot files and a job that fails halfway.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "controller/erase_passes.h"
#include "core/diag.h"
#include "core/remount.h"
#include "packed.h"
#include "sim_fixture.h"
#include "volume/boot_disk.h"
#include "volume/format_job.h"

namespace mivra {
namespace {

const char kFsck[] = "/usr/sbin/fsck.fat";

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
  void Start(const std::string& ini) {
    Host(ini);
    ASSERT_EQ(Detect(), 1u);
    ASSERT_EQ(Mivra_SetCurrentDriveNumber(handle_, 0), 1u);
  }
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

  // Runs fsck.fat -n on the volume at [first, first + sectors) of the whole
  // disk: its metadata and first clusters go into a sparse image file.
  // Answers fsck's output, with "exit N" at its end.
  std::string Fsck(uint32_t first, uint32_t sectors) {
    if (access(kFsck, X_OK) != 0) return "fsck.fat missing: run tools/setup.sh";
    const std::vector<uint8_t> boot = Sector(first);
    const uint32_t reserved = GetLE16(&boot[0x0E]), fats = boot[0x10];
    const uint32_t rootEntries = GetLE16(&boot[0x11]);
    const uint32_t fatSize = GetLE16(&boot[0x16]) ? GetLE16(&boot[0x16]) : GetLE32(&boot[0x24]);
    const uint64_t meta = reserved + uint64_t(fats) * fatSize + (rootEntries * 32 + 511) / 512 +
                          64u * boot[0x0D];
    const uint32_t copy = uint32_t(std::min<uint64_t>(meta, sectors));
    char path[] = "/tmp/mivra_job_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "no temporary file";
    std::vector<uint8_t> s(512);
    for (uint32_t i = 0; i < copy; ++i) {
      Disk().ReadWholeSector(first + i, s.data());
      if (pwrite(fd, s.data(), 512, off_t(i) * 512) != 512) break;
    }
    if (ftruncate(fd, off_t(sectors) * 512) != 0) return "truncate failed";
    close(fd);
    std::string out;
    FILE* p = popen((std::string(kFsck) + " -n " + path + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    unlink(path);
    return out + "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  void ExpectClean(uint32_t first, uint32_t sectors) {
    const std::string out = Fsck(first, sectors);
    EXPECT_NE(out.find("exit 0"), std::string::npos) << "volume at " << first << ":\n" << out;
  }
  // Commands that change the flash or the disk.
  size_t Writes() {
    size_t n = 0;
    for (const simctl::LoggedCommand& c : Disk().Log())
      if (c.cdb[0] == 0x2A || c.cdb[0] == 0xFA || c.cdb[0] == 0xFB || c.cdb[0] == 0xFE) ++n;
    return n;
  }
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
    {"erase, then public and secure", {2, 0, 3, 64, 8, "12345678", "h"}, 8, 0, false},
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
      EXPECT_LE(partition + GetLE32(&mbr[0x1CA]), r.secureStart);
      ExpectClean(partition, GetLE32(&mbr[0x1CA]));
      if (c.secureMB) ExpectClean(r.secureStart, r.lun1Start - r.secureStart);
      if (c.lun1Formatted) ExpectClean(r.lun1Start, total - r.lun1Start);
      if (c.lun1MB && !c.lun1Formatted) EXPECT_NE(Sector(r.lun1Start)[510], 0x55);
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
    EXPECT_EQ(Sent(0x2A).size(), 0u);   // no file system written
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
    for (simctl::Controller* c : simhost::Controllers())
      for (const simctl::LoggedCommand& l : c->Log()) EXPECT_NE(l.cdb[0], 0x2A);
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
  EXPECT_EQ(Sent(0x2A, -1, 'E').size(), 0u);
  EXPECT_GT(Sent(0x2A, -1, 'G').size(), 0u);
}

// ---- Progress --------------------------------------------------------------

TEST_F(FormatJob, ProgressFollowedFromASecondThreadRisesToTheEnd) {
  Start(DiskIni("3AB", kDiskMiB));
  std::atomic<bool> started{false}, done{false};
  std::vector<uint32_t> seen;
  std::thread reader([&] {
    started = true;
    while (!done) {
      const uint32_t p = Mivra_GetFormatProgress(handle_);
      if (seen.empty() || seen.back() != p) seen.push_back(p);
    }
    seen.push_back(Mivra_GetFormatProgress(handle_));
  });
  while (!started) std::this_thread::yield();
  EXPECT_EQ(Format({2, 0, 3, 48, 8}), 1u);   // erase first: a long job
  done = true;
  reader.join();
  EXPECT_EQ(Error(), 0u);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100u);
  bool between = false;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] > 0 && seen[i] < 100) between = true;
    if (i > 0 && seen[i - 1] != 100) EXPECT_GE(seen[i], seen[i - 1]) << i;
  }
  EXPECT_TRUE(between) << "only " << seen.size() << " values seen";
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
  struct Case { const char* kind; size_t erases, finishes; };
  for (const Case& c : {Case{"3AB", 1, 1}, Case{"3A6", 0, 0}}) {
    SCOPED_TRACE(c.kind);
    Start(DiskIni(c.kind, kDiskMiB));
    Disk().ClearLog();
    ASSERT_EQ(Format({2, 0, 0}), 1u);
    EXPECT_EQ(Sent(0xFE).size() != 0, c.erases != 0);
    EXPECT_EQ(Sent(0xF5).size(), c.finishes);
    EXPECT_EQ(Sent(0xF4).size(), IsCodeMarkKind(R().kind) ? 1u : 1u);  // not-ready of the re-mount
  }
}

TEST_F(FormatJob, JobReadsControllerMemoryInItsOwnRemountCells) {
  struct Case { uint32_t build; bool admin; const char* kind; size_t reads; };
  const Case cases[] = {
      {2195, true, "3AB", 2}, {2195, true, "3A6", 2}, {2600, false, "3AB", 2},
      {2600, false, "3A6", 0}, {2600, true, "3A6", 1}, {2600, true, "3AB", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.build) + (c.admin ? " admin " : " user ") + c.kind);
    Start("[host]\nos_build = " + std::to_string(c.build) + "\nadmin = " + (c.admin ? "1" : "0") +
          "\nrelay = running\n[disk]\nletter = E\nkind = " + c.kind +
          "\ncapacity_mib = 32\nlun1 = none\n");
    Disk().ClearLog();
    ASSERT_EQ(Format({1, 0, 0}), 1u);
    size_t reads = 0;
    for (const simctl::LoggedCommand& l : Disk().Log())
      if (l.cdb[0] == 0xFD && GetBE16(&l.cdb[2]) == 0x7890) ++reads;
    EXPECT_EQ(reads, c.reads);
  }
}

// A write that the controller refuses halfway through the file systems
// leaves error 7 and a device that still detects.
TEST_F(FormatJob, JobFailingHalfwayLeavesADeviceThatDetects) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    Start(DiskIni(kind, kDiskMiB));
    simctl::Fault f;
    f.opcode = 0x2A;
    f.count = 3;
    Disk().InjectFault(f);
    ASSERT_EQ(Format({1, 0, 3, 48, 16}), 1u);
    EXPECT_EQ(Error(), 7u);
    EXPECT_EQ(Mivra_GetFormatProgress(handle_), 100u);
    ASSERT_EQ(Detect(), 1u);
    EXPECT_EQ(V(R().secureStart), R().totalSectors - 32u * 2048);
  }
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
