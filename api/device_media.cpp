// Medium switching and re-mount: the device methods that switch the LUN-0
// unit between its public and secure media, hide the CD-ROM unit, make
// Windows mount the current drive again, flush Windows' buffers of both
// units and refresh open Explorer windows.
#include <cstdio>

#include "api/cusb_device.h"
#include "core/detection.h"
#include "core/drive_table.h"
#include "core/remount.h"
#include "platform/win32.h"
#include "platform/win32_const.h"
#include "platform/win32_shell.h"
#include "transport/transport_ops.h"

namespace mivra {

namespace {

constexpr uint8_t kLun1ModeSecondUnitSwitch = 3;
constexpr win::DWORD kWin9xRefreshSettle = 100;

// Controllers that present the other medium by themselves: Windows needs no
// re-mount after a switch (3A6, 3B9, and 3AC from sub-kind 1 on).
bool SwitchesMediumInPlace(const DriveRecord& r) {
  const uint16_t kind = r.kind, subKind = r.subKind;
  return IsCodeMarkKind(kind) || (kind == kKind3AC && subKind >= 1);
}

// Opens a volume by its drive name on a handle of its own (the drive's
// record keeps its handle), flushes it and closes it.  A name that names no
// volume is skipped.
void FlushVolume(const char (&driveName)[8]) {
  if (!driveName[0]) return;
  char path[16];
  std::snprintf(path, sizeof path, "\\\\.\\%.8s", driveName);
  win::HANDLE volume = win::CreateFileA(path, win::GENERIC_READ | win::GENERIC_WRITE,
                                        win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                        win::OPEN_EXISTING, 0, 0);
  if (volume == win::INVALID_HANDLE_VALUE) return;
  win::FlushFileBuffers(volume);
  win::CloseHandle(volume);
}

}  // namespace

bool OpenCurrentDrive(CUSBDevice& device) {
  if (device.OpenDrive()) return true;
  CurrentRecord().lastError = kErrDeviceNotOpened;
  return false;
}

// A re-mount whose not-ready command did not reach the device (the medium
// was loaded again, so the drive stays usable), or a letter that does not
// come back, leaves 8.
uint32_t CUSBDevice::SetDeviceNotReady() {
  const uint8_t drive = uint8_t(g_currentDrive);
  const bool remounted = RemountDrive(drive);
  const bool lettersBack = WaitForDriveLetters(drive);
  if (remounted && lettersBack) return 1;
  g_driveTable[drive].lastError = kErrDeviceNotOpened;  // the medium or a letter did not come back
  return 0;
}

// 1 once the unit presents the medium; 8 (also left in the record) when the
// drive cannot be opened, the select command does not reach the device, or
// the re-mount after it fails.  A switch that did not happen needs no
// re-mount: Windows' volume is still the unit's.
uint32_t CUSBDevice::MediaChange(uint8_t medium) {
  if (!OpenCurrentDrive(*this)) return kErrDeviceNotOpened;
  const uint8_t drive = g_targetDrive;
  DriveRecord& r = g_driveTable[drive];
  const uint8_t lun1Mode = r.lun1Mode;
  const bool inPlace = SwitchesMediumInPlace(r);
  const uint8_t flag = lun1Mode == kLun1ModeSecondUnitSwitch && inPlace ? 1 : 0;
  const bool selected = g_transport.SelectMedium(medium, flag, drive) != 0;
  CloseDrive();
  if (selected && (inPlace || RemountDrive(drive))) return 1;
  r.lastError = kErrDeviceNotOpened;
  return kErrDeviceNotOpened;
}

uint32_t CUSBDevice::HideCDROM(uint8_t hide) {
  if (!OpenCurrentDrive(*this)) return kErrDeviceNotOpened;
  uint8_t cdb[10] = {0xFD, 0x0B, hide};
  uint8_t noData[1];
  ReadSCSICMD(cdb, sizeof cdb, 0, noData);
  if (SwitchesMediumInPlace(g_driveTable[g_targetDrive]))
    g_transport.SelectMedium(0, 1, g_targetDrive);
  CloseDrive();
  return 1;
}

uint32_t CUSBDevice::FlushFileBuffer() {
  if (g_osCode == 0) return 1;
  const DriveRecord& r = CurrentRecord();
  FlushVolume(r.driveName);
  FlushVolume(r.partnerDriveName);
  return 1;
}

void CUSBDevice::RefreshFileSystem() {
  if (g_osCode == 0) {
    win::Sleep(kWin9xRefreshSettle);
    win::Sleep(kWin9xRefreshSettle);
  }
  win::EnumWindows(RefreshExplorerWindowProc, 0);
}

}  // namespace mivra
