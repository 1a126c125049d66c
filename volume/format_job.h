// The format job: carries out the request word that a device method left in
// a drive's record (erase, configuration block for the new layout or the
// new password, FAT on every area, finish command, medium selection, write
// protection, re-mount, boot files) and reports progress and outcome in
// that record.
#pragma once

#include <cstdint>
#include <functional>

namespace mivra {

struct DriveRecord;

// The request word DriveRecord::formatRequest.
namespace format_request {
constexpr uint16_t kActionMask = 0x0003;         // bits 0-1
constexpr uint16_t kMediaTypeShift = 2;          // bits 2-3
constexpr uint16_t kMediaTypeMask = 0x000C;
constexpr uint16_t kPasswordActionShift = 4;     // bits 4-5
constexpr uint16_t kPasswordActionMask = 0x0030;
constexpr uint16_t kWriteProtectSelect = 0x0300; // bits 8-9
constexpr uint16_t kDetectionMarker = 0x0F00;    // left before a detection

// Format actions.
constexpr uint16_t kNoFormat = 0;
constexpr uint16_t kFatFormat = 1;
constexpr uint16_t kEraseThenFormat = 2;
// Media types.
constexpr uint16_t kFixedDisk = 0;
constexpr uint16_t kRemovableDisk = 1;
constexpr uint16_t kNoMediaChoice = 3;
// Password actions.
constexpr uint16_t kNoPasswordAction = 0;
constexpr uint16_t kRewritePassword = 1;
constexpr uint16_t kSelectPublicAtEnd = 2;
constexpr uint16_t kSelectSecureAtEnd = 3;

inline uint16_t Action(uint16_t word) { return word & kActionMask; }
inline uint16_t MediaType(uint16_t word) { return (word & kMediaTypeMask) >> kMediaTypeShift; }
inline uint16_t PasswordAction(uint16_t word) {
  return (word & kPasswordActionMask) >> kPasswordActionShift;
}
inline bool ChangesWriteProtect(uint16_t word) { return (word & kWriteProtectSelect) != 0; }
}  // namespace format_request

// The value of DriveRecord::progress that means complete, from the low four
// bits of the request word (format action and media type).
uint16_t ProgressLimitFor(uint16_t requestWord);

// What every format of the drive's areas asks for: FAT16 (the sizes make
// it FAT12 or FAT32), the cluster size chosen by size, this label.
constexpr uint8_t kJobFatType = 2;
constexpr uint16_t kJobClusterBytes = 0;
constexpr char kJobVolumeLabel[] = "MY USB DISK";

// Clears the medium before a format: the CodeMark kinds zero their secure
// area, the other kinds erase every block (and let the flash settle).
void EraseMedium(uint8_t drive);
// Writes the configuration block for the requested layout (CodeMark: each
// copy that exists).  The last writer's result; 0 on a CodeMark drive
// without any copy, where nothing could be stored.
uint32_t WriteLayoutBlock(uint8_t drive);

// Whether the record names a place of the CodeMark block (either copy).
bool HasCodeMarkCopy(const DriveRecord& r);

// What the job did with the configuration block.
enum class BlockUpdate {
  NotMade,   // the request asked for no block change, or the drive was not opened
  Written,
  Failed,
};

// What the record's requested boundaries say after a layout request: the
// device's layout once its block was stored (kept as they are), nothing
// when the request changed nothing (both 0: the detected boundaries
// stand), or an unknown layout when a block write failed, maybe part-way
// (kLayoutUnknown in both: no area may be taken from them until the next
// detection).
constexpr uint32_t kLayoutUnknown = 0xFFFFFFFF;
enum class LayoutOutcome { Stored, Unchanged, Unknown };
void SettleRequestedLayout(uint8_t drive, LayoutOutcome outcome);
// What the device's layout is after a block update of a layout request.
LayoutOutcome LayoutOutcomeOf(uint8_t drive, BlockUpdate block);

// The progress a host reads with Mivra_GetFormatProgress while a job
// (Format, USBDiskPartition, ChangePassword) runs: from the job's start it
// never falls and stays below 100 until the job has ended.  One object
// spans one job; the job's record starts again at 0 (of 100 until the job
// sets its limit).  With `completes`, the record's progress is set to its
// limit when the job ends (for a job that sets no progress of its own).
class FollowedJob {
 public:
  explicit FollowedJob(DriveRecord& record, bool completes = false);
  ~FollowedJob();
  FollowedJob(const FollowedJob&) = delete;
  FollowedJob& operator=(const FollowedJob&) = delete;

 private:
  DriveRecord* completes_;
};
// The percentage a host is shown for the record's `percent`.
uint32_t ShownProgress(uint32_t percent);

// Runs `work` (a format of the drive's areas) and tells whether all of its
// commands went through: every sector write answered success and no other
// command set the command error flag.  The formatter itself does not look
// at the results of its writes.
bool FormatCommandsSucceeded(uint8_t drive, const std::function<void()>& work);

// Runs the request of the record `drive` (prepared by its caller: request
// word, limit, progress 0, error 0, requested boundaries, password, hint).
// Leaves progress, lastError and g_targetDrive (= drive) behind.  The
// outcome of the configuration block tells the caller whether the record's
// new password and hint are now the device's.  A layout the device did not
// take is not formatted: no FAT, no finish command, no boot files, the
// re-mount as usual and error 7.  A drive letter that does not come back
// after the re-mount leaves error 8 (unless an earlier step failed).
BlockUpdate RunFormatJob(uint8_t drive);

}  // namespace mivra
