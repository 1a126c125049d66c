// The format job: carries out the request word that a device method left in
// a drive's record (erase, configuration block for the new layout or the
// new password, FAT on every area, finish command, medium selection, write
// protection, re-mount, boot files) and reports progress and outcome in
// that record.
#pragma once

#include <cstdint>

namespace mivra {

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

// What the job did with the configuration block.
enum class BlockUpdate {
  NotMade,   // the request asked for no block change, or the drive was not opened
  Written,
  Failed,
};

// Runs the request of the record `drive` (prepared by its caller: request
// word, limit, progress 0, error 0, requested boundaries, password, hint).
// Leaves progress, lastError and g_targetDrive (= drive) behind.  The
// outcome of the configuration block tells the caller whether the record's
// new password and hint are now the device's.
BlockUpdate RunFormatJob(uint8_t drive);

}  // namespace mivra
