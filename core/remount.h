// Making Windows mount a drive again after the unit's medium or layout
// changed: the unit is told to report a medium change (vendor not-ready),
// Windows is made to touch the volume, and the callers wait for the drive
// letters to come back.  Also the refresh of open Explorer windows, a
// volume refresh through the storage control codes and the restart of a USB
// device through the Setup API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/win32_shell.h"

namespace mivra {

// How long a drive letter gets to come back after a re-mount: Windows can
// take long to mount a large volume.  Polled every kDriveLetterPollMs.
constexpr uint32_t kDriveLetterWaitMs = 30000;
constexpr uint32_t kDriveLetterPollMs = 100;
// Polls `ready` every kDriveLetterPollMs until it answers true; false when
// it did not within kDriveLetterWaitMs.
bool WaitForDriveLetter(const std::function<bool()>& ready);
// Hardware ID prefix that RestartUSBDevice compares: USB\VID_xxxx&PID_xxxx.
constexpr size_t kHardwareIdPrefixLength = 21;

// The re-mount sequences follow the Windows family and the user's rights.
enum class OsClass { XpAdmin, XpUser, Win2000, Win9x };
OsClass CurrentOsClass();

// Makes Windows touch a volume: a search for any file in the root folder of
// a drive name ("E:").  An empty name is not probed.
void ProbeDriveRoot(const char* driveName);

// The format job's re-mount reads one byte of controller memory (0x7890)
// after the root probe in the Windows 2000 sequences, in the XP-user
// sequences of the older kinds and in the XP-admin sequence of the newer
// ones; every other caller re-mounts plainly.
enum class RemountVariant { Plain, FormatJob };
// Runs the re-mount sequence of the OS class and controller kind.  False
// when the ejecting sequence (older kinds, XP as administrator) could not
// send its not-ready command to the device; the medium was then loaded
// again, so that the drive stays usable.
bool RemountDrive(uint8_t drive, RemountVariant variant = RemountVariant::Plain);
// Waits until Windows answers for the drive's letter and, when a LUN1 area
// was requested, for its partner's letter.  False when a letter did not come
// back within kDriveLetterWaitMs.
bool WaitForDriveLetters(uint8_t drive);

// EnumWindows callback: sends the Explorer refresh command to Explorer and
// browser windows (other than the network connections folder).  Always
// TRUE, so that the enumeration goes on.
win::BOOL WIN_STDCALL RefreshExplorerWindowProc(win::HWND window, win::LPARAM parameter);

// Dismounts, ejects and loads again the command target's volume.
void RefreshFileSystemSPTI();

// Disables and enables again the first present device with a hardware ID
// that agrees with hardwareId in its first 21 characters (ignoring case),
// and each directly following device whose first hardware ID agrees too.
// The matching ID is copied into hardwareId (at most size - 1 characters
// and a terminator).  1 when a device was restarted, else 0.
uint32_t RestartUSBDevice(char* hardwareId, size_t size);

}  // namespace mivra
