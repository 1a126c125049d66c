#include "volume/format_job.h"

#include "controller/cis_writers.h"
#include "controller/codemark_writers.h"
#include "controller/erase_passes.h"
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

}  // namespace

void EraseMedium(uint8_t drive) {
  if (IsCodeMarkKind(g_driveTablePtr[drive].kind)) {
    FillZero(0, 0, drive);
    return;
  }
  EraseAllBlocks(drive);
  win::Sleep(kAfterEraseSettle);
}

uint32_t WriteLayoutBlock(uint8_t drive) {
  if (IsCodeMarkKind(g_driveTablePtr[drive].kind))
    return RewriteCodeMarkCopies(drive, [drive](uint32_t page, uint32_t isLast) {
      return UpdateCISForPartition3A6(drive, page, isLast);
    });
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

BlockUpdate RunFormatJob(uint8_t drive) {
  g_jobProgress = 0;
  g_targetDrive = drive;
  DriveRecord& r = g_driveTablePtr[drive];
  const uint16_t word = r.formatRequest;
  const bool writeProtect = ChangesWriteProtect(word);
  const uint16_t passwordAction = PasswordAction(word);
  r.mediaType = MediaType(word);

  if (!g_transport.OpenDevice(drive)) {
    g_transport.CloseDevice(drive);
    r.lastError = kErrDeviceNotOpened;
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
    // A failed block update still gets its areas formatted (with the
    // boundaries as the writer left them).
    if (block == BlockUpdate::Failed || Action(word) != kNoFormat) {
      volumesWritten = FormatAreas(drive, &areaRefused);
      if (!IsCodeMarkKind(r.kind) && !g_transport.FinishFormat(drive)) {
        g_transport.CloseDevice(drive);
        r.lastError = kErrNoMemory;  // 6: the finish command failed
        Finish(r);
        return block;
      }
    }
    // An area that no write reached while the unit showed its medium is
    // the refusal over the shown medium; any other failure error 7.
    if (block == BlockUpdate::Failed || !volumesWritten)
      r.lastError = block != BlockUpdate::Failed && areaRefused ? kErrSecureMediumSelected
                                                                : kErrPartitionFailed;
  }

  if (passwordAction == kSelectPublicAtEnd || passwordAction == kSelectSecureAtEnd)
    g_transport.SelectMedium(passwordAction == kSelectSecureAtEnd ? 1 : 0, 0, drive);
  if (writeProtect) UpdateCISWriteProtect(drive);
  g_transport.CloseDevice(drive);

  if (passwordAction != kRewritePassword && !writeProtect)
    RemountDrive(drive, RemountVariant::FormatJob);
  WaitForDriveLetters(drive);
  // Boot files go onto a volume that was written: after a failed format
  // there is none to start from, and the format's error stays the answer.
  if (!writeProtect && MediaType(word) != kNoMediaChoice && passwordAction == kNoPasswordAction &&
      volumesWritten)
    MakeBootDisk(drive);
  Finish(r);
  return block;
}

}  // namespace mivra
