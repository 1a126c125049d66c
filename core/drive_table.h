// The process-wide drive table: one DriveRecord per unit that a scan found,
// the three drive lists and the current drive.
//
// A unit is named everywhere by its drive index, an 8-bit index into
// g_driveTable.  The records are packed in discovery order; a record is
// usable when its mediaMarker is 0x8A (removable) or 0x7A (fixed).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace mivra {

constexpr int kDriveCount = 26;
constexpr uint8_t kMarkerRemovable = 0x8A;
constexpr uint8_t kMarkerFixed = 0x7A;
constexpr uint8_t kNoDrive = 0xFF;       // drive index meaning "no unit"
constexpr uint32_t kErrorFlagCommand = 8;  // bit 3 of errorFlags
constexpr uint32_t kNoCodeMarkPage = 0xFFFF;

// Controller model codes.
enum Kind : uint16_t {
  kKind3A4 = 0x3A4,
  kKind3A5 = 0x3A5,
  kKind3A6 = 0x3A6,
  kKind3AB = 0x3AB,
  kKind3AC = 0x3AC,
  kKind3B9 = 0x3B9,
};

// LastErrorCode values kept per drive in DriveRecord::lastError.
enum LastErrorCode : uint16_t {
  kErrNone = 0,
  kErrSecureMediumSelected = 1,
  kErrBadAreaSize = 2,
  kErrImageNotOpened = 4,
  kErrWriteProtected = 5,
  kErrNoMemory = 6,
  kErrPartitionFailed = 7,
  kErrDeviceNotOpened = 8,
  kErrBootFilesFailed = 9,
  kErrWrongPassword = 10,
  kErrRetryLimitReached = 11,
  kErrNotWriteProtected = 250,
};

// A lock for what a second thread may look at while a format runs (held
// for a few instructions, or not waited for at all): it spins.  Usable with
// std::lock_guard.
class SpinLock {
 public:
  void lock() {
    while (flag_.test_and_set(std::memory_order_acquire)) {
    }
  }
  bool try_lock() { return !flag_.test_and_set(std::memory_order_acquire); }
  void unlock() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

// A 16-bit word of a record that another thread may read while the job
// stores it (the progress words: Mivra_GetFormatProgress may be called from
// a second thread while a format runs).  Loads and stores go through one
// process-wide spin lock, since the word may stand at an odd offset of the
// packed record where no lock-free 16-bit atomic can live.  The record stays
// a plain block of bytes (cleared with memset, copied with memcpy); copying
// one word to another takes the number between (uint16_t(word)).
class SharedWord16 {
 public:
  SharedWord16& operator=(uint16_t value);
  operator uint16_t() const;

 private:
  uint8_t bytes_[2];
};
static_assert(sizeof(SharedWord16) == 2 && alignof(SharedWord16) == 1,
              "a shared word takes the place of a packed u16");

#pragma pack(push, 1)
struct DriveRecord {
  uint8_t haId;
  uint8_t mediaMarker;
  uint8_t targetId;
  uint8_t lun;
  char driveName[8];
  char vidText[16];
  char pidText[16];
  uint32_t blockLength;
  uint16_t blocksPerZone;
  uint8_t pagesPerBlock;
  uint8_t zonesPerChip;
  uint8_t chipCount;
  uint16_t logicalBlocksPerZone;
  uint32_t pageSize;
  uint32_t blockCount;
  uint16_t blockSpan;
  char serialNumber[16];
  uint32_t lun1Start;
  uint32_t secureStart;
  uint32_t totalSectors;
  char deviceString[48];
  char password[15];
  uint32_t requestedLun1Start;
  uint32_t requestedSecureStart;
  char partnerDriveName[8];
  uint16_t formatRequest;
  uint16_t mediaType;
  SharedWord16 progress;
  uint16_t lastError;
  uint8_t currentMedium;
  char inquiryVendor[8];
  char inquiryProduct[16];
  char passwordHint[128];
  char firmwareRevision[4];
  SharedWord16 progressLimit;
  uint8_t writeProtectBits;
  uint8_t lun1Mode;
  uint8_t modeByte;
  uint8_t flashFlags;
  uint8_t flashType;
  uint8_t peripheralType;
  uint16_t kind;
  uint16_t subKind;
  uint8_t lun1Unformatted;
  uint32_t handle;
  uint32_t reservedSectors;
  uint8_t aspiLun;
  uint8_t lunCopy;
  uint16_t vendorId;
  uint16_t productId;
  char revision[4];
  uint16_t blockSpanCopy;
  uint16_t unitType;
  uint32_t errorFlags;
  uint8_t flashId[5];
  uint32_t codeMarkPage0;
  uint32_t codeMarkPage1;
  uint32_t systemPageTable[13];
  uint8_t flashParam;
  char hubPath[512];
  uint8_t hubPort;
  uint8_t specialCase;
  uint8_t manufacturerDescriptor[62];
  uint8_t productDescriptor[64];
  uint8_t settingB;
  uint8_t settingA;
};
#pragma pack(pop)
static_assert(sizeof(DriveRecord) == 1084, "DriveRecord is a packed record");

extern DriveRecord g_driveTable[kDriveCount];
extern DriveRecord* g_driveTablePtr;

extern uint8_t g_driveList[kDriveCount];
extern uint8_t g_driveCount;
extern uint8_t g_diskUnitList[kDriveCount];
extern uint8_t g_diskUnitCount;
extern uint8_t g_cdromUnitList[kDriveCount];
extern uint8_t g_cdromUnitCount;

extern uint32_t g_currentDrive;
extern uint8_t g_targetDrive;

inline bool IsUsable(const DriveRecord& r) {
  return r.mediaMarker == kMarkerRemovable || r.mediaMarker == kMarkerFixed;
}
inline bool IsCodeMarkKind(uint16_t kind) {
  return kind == kKind3A6 || kind == kKind3B9;
}

// Compares two drive names (or other short texts) in at most n characters
// without regard to case; a terminator ends both.
bool NamesEqualIgnoringCase(const char* a, const char* b, size_t n);

// Runs `commands` and tells whether none of them set bit 3 (the command
// error flag) of the record's errorFlags.  The flag is sticky: one left set
// by an earlier command does not count against these commands and is set
// again afterwards; one set by these commands stays set.
template <typename Commands>
bool CommandsLeftFlagClear(DriveRecord& record, Commands commands) {
  const uint32_t earlier = record.errorFlags & kErrorFlagCommand;
  record.errorFlags &= ~kErrorFlagCommand;
  commands();
  const bool clear = (record.errorFlags & kErrorFlagCommand) == 0;
  record.errorFlags |= earlier;
  return clear;
}

// Sets all 26 records to zero (every scan starts with this).
void ClearDriveTable();
// Rebuilds the three drive lists from the usable records and replaces an
// unset current drive by the first listed drive.
void RebuildDriveLists();
// Replaces a current drive of 0 by the first entry of g_driveList.
void ResolveCurrentDrive();
// The current record (after ResolveCurrentDrive where a method needs it).
DriveRecord& CurrentRecord();
// Chooses drive n of g_driveList as current drive and command target.
uint32_t SetCurrentDriveNumber(uint8_t n);

}  // namespace mivra
