#include "volume/format_job.h"

#include <atomic>

#include "controller/cis_writers.h"
#include "controller/codemark_writers.h"
#include "controller/erase_passes.h"
#include "core/detection.h"
#include "core/drive_letters.h"
#include "core/drive_table.h"
#include "core/remount.h"
#include "platform/win32.h"
#include "transport/transport_ops.h"
#include "volume/boot_disk.h"
#include "volume/fat_format.h"

namespace mivra {

namespace {

using namespace format_request;

constexpr win::DWORD kAfterEraseSettle = 500;
constexpr uint8_t kFormatAllAreas = 1;
constexpr uint8_t kFormatWithoutLun1 = 1 | kLeaveLun1Unformatted;
constexpr uint16_t kWholeJob = 100;   // the limit a job starts with, until it sets its own

// The write member that a format's writes go through while it is watched,
// and whether one of them failed.
u32 (*g_watchedWrite)(u32, u16, u8*, u8) = nullptr;
bool g_watchedWriteFailed = false;

u32 WatchedWriteSectors(u32 lba, u16 count, u8* buffer, u8 drive) {
  const u32 status = g_watchedWrite(lba, count, buffer, drive);
  if (status != 0) g_watchedWriteFailed = true;
  return status;
}

// FAT on every requested area.  False when an area could not be formatted
// (no write reaches it, no cluster geometry fits it) or a command of the
// format failed; *refused tells the first of these.
bool FormatAreas(uint8_t drive, bool* refused) {
  const DriveRecord& r = g_driveTablePtr[drive];
  const uint8_t flags = (r.lun1Unformatted & 1) ? kFormatWithoutLun1 : kFormatAllAreas;
  uint8_t result = kFormatWritten;
  const bool commandsOk = FormatCommandsSucceeded(drive, [&] {
    result = FormatPartitions(kJobFatType, kJobClusterBytes, kJobVolumeLabel, flags, drive);
  });
  *refused = result == kFormatMediumNotShown;
  return commandsOk && result == kFormatWritten;
}

void Finish(DriveRecord& r) { r.progress = uint16_t(r.progressLimit); }

// The scans of ASPI and of the bulk path reach the device below Windows and
// find its letters by volume serial afterwards.
bool LettersFoundBySerial() { return g_osCode == 0 || g_relayServiceStopped != 0; }

// A disk without a volume had no letter before its first format: once
// Windows has mounted the new volume, its letter (and its partner's) is
// found as the scan finds them.  False when none came within the bound of
// the letter waits.
bool FindNewLetters(uint8_t drive) {
  const DriveRecord& r = g_driveTablePtr[drive];
  return WaitForDriveLetter([&] {
    MapDriveLetters();
    PairLUNDrives();
    return r.driveName[0] != 0;
  });
}

// The host's view of the progress of the running job.
std::atomic<int> g_jobsFollowed{0};
std::atomic<uint32_t> g_highestShown{0};

}  // namespace

bool HasCodeMarkCopy(const DriveRecord& r) {
  return r.codeMarkPage0 != kNoCodeMarkPage || r.codeMarkPage1 != kNoCodeMarkPage;
}

FollowedJob::FollowedJob(DriveRecord& record, bool completes)
    : completes_(completes ? &record : nullptr) {
  // The counter goes to 0 before the limit changes: a reader between the
  // two sees 0 of the earlier limit, never the earlier counter against the
  // new limit (a value the job then falls back from).
  record.progress = 0;
  record.progressLimit = kWholeJob;
  g_highestShown = 0;
  ++g_jobsFollowed;
}

FollowedJob::~FollowedJob() {
  if (completes_) Finish(*completes_);
  --g_jobsFollowed;
}

uint32_t ShownProgress(uint32_t percent) {
  if (g_jobsFollowed == 0) return percent;
  // Below 100 until the job ends, and never below what was shown before.
  if (percent > 99) percent = 99;
  uint32_t shown = g_highestShown;
  while (percent > shown && !g_highestShown.compare_exchange_weak(shown, percent)) {
  }
  return percent > shown ? percent : shown;
}

void SettleRequestedLayout(uint8_t drive, LayoutOutcome outcome) {
  DriveRecord& r = g_driveTablePtr[drive];
  if (outcome == LayoutOutcome::Stored) return;
  const uint32_t value = outcome == LayoutOutcome::Unknown ? kLayoutUnknown : 0;
  r.requestedLun1Start = value;
  r.requestedSecureStart = value;
}

void EraseMedium(uint8_t drive) {
  if (IsCodeMarkKind(g_driveTablePtr[drive].kind)) {
    FillZero(0, 0, drive);
    return;
  }
  EraseAllBlocks(drive);
  win::Sleep(kAfterEraseSettle);
}

uint32_t WriteLayoutBlock(uint8_t drive) {
  const DriveRecord& r = g_driveTablePtr[drive];
  if (IsCodeMarkKind(r.kind)) {
    if (!HasCodeMarkCopy(r)) return 0;
    return RewriteCodeMarkCopies(drive, [drive](uint32_t page, uint32_t isLast) {
      return UpdateCISForPartition3A6(drive, page, isLast);
    });
  }
  return UpdateCISForPartition(drive);
}

bool FormatCommandsSucceeded(uint8_t drive, const std::function<void()>& work) {
  g_watchedWrite = g_transport.WriteSectors;
  g_watchedWriteFailed = false;
  g_transport.WriteSectors = WatchedWriteSectors;
  const bool flagClear = CommandsLeftFlagClear(g_driveTablePtr[drive], work);
  g_transport.WriteSectors = g_watchedWrite;
  return flagClear && !g_watchedWriteFailed;
}

uint16_t ProgressLimitFor(uint16_t requestWord) {
  switch (requestWord & 0x000F) {
    case 1: case 2: case 3: case 13: case 14:
      return 80;
    case 4: case 5: case 9:
      return 50;
    default:
      return 100;
  }
}

LayoutOutcome LayoutOutcomeOf(uint8_t drive, BlockUpdate block) {
  const DriveRecord& r = g_driveTablePtr[drive];
  if (block == BlockUpdate::Written) return LayoutOutcome::Stored;
  if (block == BlockUpdate::NotMade) return LayoutOutcome::Unchanged;
  // A CodeMark unit without a copy had nothing written.
  return IsCodeMarkKind(r.kind) && !HasCodeMarkCopy(r) ? LayoutOutcome::Unchanged
                                                       : LayoutOutcome::Unknown;
}

BlockUpdate RunFormatJob(uint8_t drive) {
  g_jobProgress = 0;
  g_targetDrive = drive;
  DriveRecord& r = g_driveTablePtr[drive];
  const uint16_t word = r.formatRequest;
  const bool writeProtect = ChangesWriteProtect(word);
  const uint16_t passwordAction = PasswordAction(word);
  const bool layoutRequest = !writeProtect && passwordAction == kNoPasswordAction;
  r.mediaType = MediaType(word);

  if (!g_transport.OpenDevice(drive)) {
    g_transport.CloseDevice(drive);
    r.lastError = kErrDeviceNotOpened;
    if (layoutRequest) SettleRequestedLayout(drive, LayoutOutcome::Unchanged);
    Finish(r);
    return BlockUpdate::NotMade;
  }

  BlockUpdate block = BlockUpdate::NotMade;
  bool volumesWritten = true, areaRefused = false;
  if (!writeProtect) {
    if (Action(word) == kEraseThenFormat) EraseMedium(drive);
    if (passwordAction == kNoPasswordAction) {
      block = WriteLayoutBlock(drive) != 0 ? BlockUpdate::Written : BlockUpdate::Failed;
    } else if (passwordAction == kRewritePassword) {
      block = UpdateCISPassword(drive) ? BlockUpdate::Written : BlockUpdate::Failed;
      if (block == BlockUpdate::Failed) r.lastError = kErrPartitionFailed;
      g_transport.CloseDevice(drive);
      return block;
    }
    // A layout the device did not take gets no volumes: the boundaries
    // are not the device's, and a FAT laid over them would describe areas
    // of other sizes.
    if (block == BlockUpdate::Failed) {
      volumesWritten = false;
      r.lastError = kErrPartitionFailed;
    } else if (Action(word) != kNoFormat) {
      volumesWritten = FormatAreas(drive, &areaRefused);
      if (!IsCodeMarkKind(r.kind) && !g_transport.FinishFormat(drive)) {
        g_transport.CloseDevice(drive);
        r.lastError = kErrNoMemory;  // 6: the finish command failed
        SettleRequestedLayout(drive, LayoutOutcomeOf(drive, block));
        Finish(r);
        return block;
      }
      // An area that no write reached while the unit showed its medium is
      // the refusal over the shown medium; any other failure error 7.
      if (!volumesWritten)
        r.lastError = areaRefused ? kErrSecureMediumSelected : kErrPartitionFailed;
    }
  }

  if (passwordAction == kSelectPublicAtEnd || passwordAction == kSelectSecureAtEnd)
    g_transport.SelectMedium(passwordAction == kSelectSecureAtEnd ? 1 : 0, 0, drive);
  if (writeProtect) UpdateCISWriteProtect(drive);
  g_transport.CloseDevice(drive);

  bool lettersBack = true;
  if (passwordAction != kRewritePassword && !writeProtect) {
    RemountDrive(drive, RemountVariant::FormatJob);
    if (passwordAction == kNoPasswordAction && !r.driveName[0] && LettersFoundBySerial())
      lettersBack = FindNewLetters(drive);
  }
  lettersBack = WaitForDriveLetters(drive) && lettersBack;
  if (!lettersBack && r.lastError == kErrNone) r.lastError = kErrDeviceNotOpened;
  // Boot files go onto a volume that was written and that Windows shows
  // again: after a failed format there is none to start from, and the
  // format's error stays the answer.
  if (layoutRequest && MediaType(word) != kNoMediaChoice && volumesWritten && lettersBack)
    MakeBootDisk(drive);
  if (layoutRequest) SettleRequestedLayout(drive, LayoutOutcomeOf(drive, block));
  Finish(r);
  return block;
}

}  // namespace mivra
