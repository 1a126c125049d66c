// The device handle's queries: answers from the current drive's record,
// and the opening and closing of the current drive for command sequences.
#include <cstring>

#include "api/cusb_device.h"
#include "core/detection.h"
#include "core/diag.h"
#include "core/drive_letters.h"
#include "core/drive_table.h"
#include "platform/win32.h"
#include "platform/win32_const.h"
#include "transport/transport_ops.h"

namespace mivra {

namespace {

// Copies a drive name's letter alone: the name up to its end, then a
// terminator in place of the colon.
void CopyLetter(const char* name, char* out) {
  size_t n = strnlen(name, 8);
  std::memcpy(out, name, n);
  out[n < 1 ? 0 : 1] = 0;
}

// Copies a record's text field up to its terminator, at most the field's
// size less one, and terminates the copy.
template <size_t N>
void CopyText(const char (&field)[N], char* out) {
  size_t n = strnlen(field, N - 1);
  std::memcpy(out, field, n);
  out[n] = 0;
}

}  // namespace

uint32_t CUSBDevice::DeviceExist() {
  DetectDevices(g_driveTable);
  RebuildDriveLists();
  return g_driveCount != 0 ? 1 : 0;
}

uint32_t CUSBDevice::OpenDrive() {
  g_targetDrive = uint8_t(g_currentDrive);
  if (!g_transport.OpenDevice(g_targetDrive)) {
    g_transport.CloseDevice(g_targetDrive);
    return 0;
  }
  return 1;
}

uint32_t CUSBDevice::CloseDrive() {
  g_transport.CloseDevice(g_targetDrive);
  return 1;
}

uint32_t CUSBDevice::GetDeviceState() {
  ResolveCurrentDrive();
  const DriveRecord& r = CurrentRecord();
  // A record that is no longer usable (a stale current drive after a
  // rescan) is answered before any command goes to it.
  if (!IsUsable(r)) return 128;
  if (!OpenDrive()) return 0;
  uint32_t queried = QueryCurrentMedium(uint8_t(g_currentDrive));
  CloseDrive();
  if (!queried) return 0;
  uint32_t bits = 0;
  if (r.currentMedium == 1) bits |= 1;
  if (r.lun1Start != r.secureStart) bits |= 2;
  if (r.lun1Start != r.totalSectors) bits |= 4;
  if (r.lun1Mode < 255 && (r.lun1Mode & 1)) bits |= 8;
  if (r.writeProtectBits != 0) bits |= 16;
  return bits;
}

uint32_t CUSBDevice::GetLastError() { return CurrentRecord().lastError; }
uint8_t CUSBDevice::GetNumberOfDrive() { return g_driveCount; }
uint32_t CUSBDevice::SetCurrentDriveNumber(uint8_t n) { return mivra::SetCurrentDriveNumber(n); }

uint8_t CUSBDevice::FindDriveByName(const char* name) {
  if (name == nullptr || name[0] == 0) return kNoDrive;
  for (int i = 0; i < kDriveCount; ++i)
    if (NamesEqualIgnoringCase(g_driveTable[i].driveName, name, sizeof g_driveTable[i].driveName))
      return uint8_t(i);
  return kNoDrive;
}

uint32_t CUSBDevice::GetTotalSectorNum(uint32_t* out) {
  const DriveRecord& r = CurrentRecord();
  *out = r.totalSectors - r.reservedSectors;
  return 1;
}

uint32_t CUSBDevice::GetPublicSectorNum(uint32_t* out) {
  const DriveRecord& r = CurrentRecord();
  bool noAreas = r.lun1Start >= r.totalSectors && r.secureStart >= r.lun1Start;
  *out = (noAreas ? r.totalSectors : r.secureStart) - r.reservedSectors;
  return 1;
}

uint32_t CUSBDevice::GetSecureSectorNum(uint32_t* out) {
  const DriveRecord& r = CurrentRecord();
  *out = r.lun1Start <= r.totalSectors ? r.lun1Start - r.secureStart
                                       : r.totalSectors - r.secureStart;
  return 1;
}

uint32_t CUSBDevice::GetStartOfArea(uint32_t* secureStart, uint32_t* lun1Start) {
  const DriveRecord& r = CurrentRecord();
  *secureStart = r.secureStart != r.lun1Start ? r.secureStart : 0;
  *lun1Start = r.lun1Start < r.totalSectors ? r.lun1Start : 0;
  return 1;
}

uint32_t CUSBDevice::GetFwVersion(char* out) {
  std::memcpy(out, CurrentRecord().firmwareRevision, 4);
  out[4] = 0;
  return 1;
}

uint32_t CUSBDevice::GetDeviceString(char* out) {
  // The line never runs on past its field: the password follows it.
  CopyText(CurrentRecord().deviceString, out);
  return 1;
}

uint32_t CUSBDevice::GetSerialNumber(char* out) {
  CopyText(CurrentRecord().serialNumber, out);
  return 1;
}

uint32_t CUSBDevice::GetInquiryString(char* vendor, char* product) {
  const DriveRecord& r = CurrentRecord();
  std::memcpy(vendor, r.inquiryVendor, 8);
  std::memcpy(product, r.inquiryProduct, 16);
  return 1;
}

uint32_t CUSBDevice::GetRevision(uint8_t* out) {
  std::memcpy(out, CurrentRecord().revision, 4);
  return 1;
}

uint32_t CUSBDevice::GetDeviceID(uint16_t* vid, uint16_t* pid) {
  const DriveRecord& r = CurrentRecord();
  char text[17];
  std::memcpy(text, r.vidText, 16);
  text[16] = 0;
  *vid = HexToWord(text);
  std::memcpy(text, r.pidText, 16);
  *pid = HexToWord(text);
  return 1;
}

uint32_t CUSBDevice::GetDeviceKind(uint16_t* kind, uint16_t* subKind) {
  const DriveRecord& r = CurrentRecord();
  *kind = r.kind;
  *subKind = r.subKind;
  return 1;
}

uint32_t CUSBDevice::GetFlashParam(uint8_t* out) {
  *out = CurrentRecord().flashParam;
  return 1;
}

uint8_t CUSBDevice::GetSpecialCase() { return CurrentRecord().specialCase; }

uint32_t CUSBDevice::GetFlashTolerance(uint16_t* spare, uint16_t* perZone) {
  const DriveRecord& r = CurrentRecord();
  uint32_t divisor = uint32_t(r.chipCount) * r.zonesPerChip * r.blockSpanCopy;
  // Without flash figures (or for a flash family without tolerance
  // figures) both answers are 0.
  if ((r.flashType >> 4) == 7 || divisor == 0) {
    *spare = 0;
    *perZone = 0;
    return 1;
  }
  uint16_t zoneBlocks = r.blocksPerZone == 1000 ? 1024 : r.blocksPerZone;
  uint32_t used = r.totalSectors / divisor;
  *spare = uint16_t(zoneBlocks - used);
  *perZone = zoneBlocks;
  return 1;
}

uint32_t CUSBDevice::GetDriveLetter(uint8_t which, char* out) {
  const DriveRecord& r = CurrentRecord();
  CopyLetter(which ? r.driveName : r.partnerDriveName, out);
  return 1;
}

uint32_t CUSBDevice::GetLUNDriveLetter(uint8_t which, char* out) {
  const DriveRecord& r = CurrentRecord();
  CopyLetter(which ? r.partnerDriveName : r.driveName, out);
  return 1;
}

uint32_t CUSBDevice::GetOSIVersion(char* filePath, uint32_t* out) {
  win::HANDLE file = win::CreateFileA(filePath, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                      win::OPEN_EXISTING, 0, 0);
  if (file == win::INVALID_HANDLE_VALUE) return 0;
  uint8_t head[16] = {};
  win::DWORD read = 0;
  win::ReadFile(file, head, sizeof head, &read, nullptr);
  *out = GetLE32(head + 12);
  win::CloseHandle(file);
  return 1;
}

}  // namespace mivra
