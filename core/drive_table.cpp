#include "core/drive_table.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace mivra {

DriveRecord g_driveTable[kDriveCount];
// Detection sets this again every time; pointing it at the table from the
// start keeps code that reaches records through it safe before the first
// detection.
DriveRecord* g_driveTablePtr = g_driveTable;

uint8_t g_driveList[kDriveCount];
uint8_t g_driveCount;
uint8_t g_diskUnitList[kDriveCount];
uint8_t g_diskUnitCount;
uint8_t g_cdromUnitList[kDriveCount];
uint8_t g_cdromUnitCount;

uint32_t g_currentDrive;
uint8_t g_targetDrive;

static_assert(std::is_trivially_copyable<DriveRecord>::value,
              "records are cleared and copied as bytes");

namespace {
SpinLock g_sharedWordLock;
}  // namespace

SharedWord16& SharedWord16::operator=(uint16_t value) {
  std::lock_guard<SpinLock> lock(g_sharedWordLock);
  std::memcpy(bytes_, &value, sizeof value);
  return *this;
}

SharedWord16::operator uint16_t() const {
  std::lock_guard<SpinLock> lock(g_sharedWordLock);
  uint16_t value;
  std::memcpy(&value, bytes_, sizeof value);
  return value;
}

bool NamesEqualIgnoringCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
    if (a[i] == 0) return true;
  }
  return true;
}

void ClearDriveTable() { std::memset(g_driveTable, 0, sizeof g_driveTable); }

void ResolveCurrentDrive() {
  if (g_currentDrive == 0) g_currentDrive = g_driveList[0];
}

void RebuildDriveLists() {
  // The arrays are not cleared: entries beyond a count are stale.
  g_driveCount = g_diskUnitCount = g_cdromUnitCount = 0;
  for (int i = 0; i < kDriveCount; ++i) {
    const DriveRecord& r = g_driveTable[i];
    if (!IsUsable(r)) continue;
    if (r.peripheralType == 0) g_diskUnitList[g_diskUnitCount++] = uint8_t(i);
    if (r.peripheralType == 5) g_cdromUnitList[g_cdromUnitCount++] = uint8_t(i);
    if (r.lun == 0) g_driveList[g_driveCount++] = uint8_t(i);
  }
  ResolveCurrentDrive();
}

DriveRecord& CurrentRecord() { return g_driveTable[g_currentDrive]; }

uint32_t SetCurrentDriveNumber(uint8_t n) {
  if (int(n) > int(g_driveCount) - 1) return 0;
  g_currentDrive = g_driveList[n];
  g_targetDrive = g_driveList[n];
  return 1;
}

}  // namespace mivra
