// The re-mount of a drive after a medium switch, a format or a password
// change, the waits for its drive letters, the Explorer refresh, and two
// internal operations that nothing calls yet (a volume refresh through the
// storage control codes, a USB device restart through the Setup API).
#include "core/remount.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/detection.h"
#include "core/drive_table.h"
#include "platform/win32.h"
#include "platform/win32_const.h"
#include "transport/spti.h"
#include "transport/transport_ops.h"

namespace mivra {

namespace {

constexpr uint32_t kOsCodeXP = 2600;
constexpr uint32_t kOsCodeWin2000 = 2195;
constexpr win::DWORD kPollInterval = 100;
constexpr win::DWORD kCommandSettle = 300;  // between a command and the next step
constexpr win::DWORD kWin9xSettle = 1000;   // before and after a Windows 9x re-mount
constexpr win::DWORD kRefreshSettle = 500;
constexpr uint8_t kFormatPasswordActionBits = 0x30;  // bits 4-5 of formatRequest
constexpr uint32_t kExplorerRefresh = 0x1A220;       // command 0xA220, high word 1
constexpr win::DWORD kHardwareIdBuffer = 2048;

// A record's drive name (8 characters, not always terminated) as a text.
struct Name {
  char text[9];
  explicit Name(const char (&field)[8]) {
    std::memcpy(text, field, sizeof field);
    text[8] = 0;
  }
};

DriveRecord& Record(uint8_t drive) { return g_driveTablePtr[drive]; }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

constexpr uint32_t kJobProbeAddress = 0x7890;
constexpr uint32_t kJobProbeBuffer = 512;

// Open; not-ready; sleep; probe of the drive's root; (the job's read of
// controller memory;) close.  Sequence N (the newer controllers) also
// settles before the not-ready, sequence R does not.
void NotReadyAndProbe(uint8_t drive, bool settleFirst, bool readMemory) {
  g_transport.OpenDevice(drive);
  if (settleFirst) win::Sleep(kCommandSettle);
  g_transport.SetDeviceNotReady(drive);
  win::Sleep(kCommandSettle);
  ProbeDriveRoot(Name(Record(drive).driveName).text);
  if (readMemory) {
    uint8_t buffer[kJobProbeBuffer] = {};
    g_transport.ReadControllerMemory(kJobProbeAddress, 0, 1, buffer, drive);
  }
  g_transport.CloseDevice(drive);
}
void SequenceN(uint8_t drive, bool readMemory = false) {
  NotReadyAndProbe(drive, true, readMemory);
}
void SequenceR(uint8_t drive, bool readMemory = false) {
  NotReadyAndProbe(drive, false, readMemory);
}

// Windows lets go of the volume (dismount and eject) before the unit
// reports its medium change; always through the pass-through family.  The
// not-ready cycle is what brings the ejected medium back: when it does not
// reach the device, the medium is loaded again so that the drive stays
// usable, and the re-mount counts as failed.
bool SequenceS(uint8_t drive) {
  kSptiTransport.OpenDevice(drive);
  DismountAndEjectVolume();
  CheckVolumeMedia();
  uint8_t inquiry[80];
  kSptiTransport.Inquiry(inquiry, drive);
  const bool notReady = kSptiTransport.SetDeviceNotReady(drive) != 0;
  if (!notReady) LoadVolumeMedia();
  kSptiTransport.CloseDevice(drive);
  return notReady;
}

void Win9xOlderSequence(uint8_t drive) {
  g_transport.OpenDevice(drive);
  g_transport.SetDeviceNotReady(drive);
  ProbeDriveRoot(Name(Record(drive).driveName).text);
  ProbeDriveRoot(Name(Record(drive).partnerDriveName).text);
  g_transport.CloseDevice(drive);
}

// Polls until Windows answers for a DOS device name.
bool WaitForDosDevice(const char* name) {
  char target[260];
  return WaitForDriveLetter(
      [&] { return win::QueryDosDeviceA(name, target, sizeof target) != 0; });
}

bool IsExplorerClass(const char* name) {
  return std::strcmp(name, "ExploreWClass") == 0 || std::strcmp(name, "IEFrame") == 0;
}

// The network connections folder, in English and in Traditional Chinese.
bool IsNetworkConnections(const char* title) {
  return std::strcmp(title, "Network Connections") == 0 ||
         std::strcmp(title, "\xBA\xF4\xB8\xF4\xB3\x73\xBD\x75") == 0;
}

bool AgreesWithPrefix(const char* id, const char* prefix) {
  return NamesEqualIgnoringCase(id, prefix, kHardwareIdPrefixLength);
}

// One device's hardware IDs as a list of terminated texts with an empty
// text at the end, or false with the Setup API's error.
bool ReadHardwareIds(win::HDEVINFO set, win::SP_DEVINFO_DATA* device, std::vector<char>* ids,
                     win::DWORD* error) {
  // Room for two more terminators than the property is given, so that a
  // list that comes back without its end is ended all the same.
  win::DWORD room = kHardwareIdBuffer;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ids->assign(room + 2, 0);
    win::DWORD required = 0, type = 0;
    if (win::SetupDiGetDeviceRegistryPropertyA(set, device, win::SPDRP_HARDWAREID, &type,
                                               reinterpret_cast<win::BYTE*>(ids->data()), room,
                                               &required))
      return true;
    *error = win::GetLastError();
    if (*error != win::ERROR_INSUFFICIENT_BUFFER || required <= room) return false;
    room = required;
  }
  return false;
}

bool ChangeDeviceState(win::HDEVINFO set, win::SP_DEVINFO_DATA* device, win::DWORD state) {
  win::SP_PROPCHANGE_PARAMS params = {};
  params.ClassInstallHeader.cbSize = sizeof params.ClassInstallHeader;
  params.ClassInstallHeader.InstallFunction = win::DIF_PROPERTYCHANGE;
  params.StateChange = state;
  params.Scope = win::DICS_FLAG_GLOBAL;
  params.HwProfile = 0;
  return win::SetupDiSetClassInstallParamsA(set, device, &params.ClassInstallHeader,
                                            sizeof params) &&
         win::SetupDiCallClassInstaller(win::DIF_PROPERTYCHANGE, set, device);
}

void RestartDevice(win::HDEVINFO set, win::SP_DEVINFO_DATA* device) {
  const bool nineX = g_osCode == 0;
  if (!ChangeDeviceState(set, device, nineX ? win::DICS_PROPCHANGE : win::DICS_DISABLE))
    win::OutputDebugStringA("SetupDiChangeState DISABLE FAIL !!!\n");
  if (!ChangeDeviceState(set, device, nineX ? win::DICS_PROPCHANGE : win::DICS_ENABLE))
    win::OutputDebugStringA("SetupDiChangeState ENABLE FAIL !!!\n");
}

}  // namespace

OsClass CurrentOsClass() {
  if (g_osCode >= kOsCodeXP)
    return g_isAdmin == 1 || g_osCode >= kOsCodeVista ? OsClass::XpAdmin : OsClass::XpUser;
  if (g_osCode == kOsCodeWin2000) return OsClass::Win2000;
  return OsClass::Win9x;
}

void ProbeDriveRoot(const char* driveName) {
  if (!driveName || !driveName[0]) return;
  char pattern[16];
  std::snprintf(pattern, sizeof pattern, "%.8s\\*.*", driveName);
  win::WIN32_FIND_DATAA found;
  win::HANDLE search = win::FindFirstFileA(pattern, &found);
  if (search != win::INVALID_HANDLE_VALUE) win::FindClose(search);
}

bool RemountDrive(uint8_t drive, RemountVariant variant) {
  const bool newer = IsCodeMarkKind(Record(drive).kind);
  const bool job = variant == RemountVariant::FormatJob;
  switch (CurrentOsClass()) {
    case OsClass::XpAdmin:
      if (!newer) return SequenceS(drive);
      SequenceN(drive, job);
      break;
    case OsClass::XpUser:
      if (newer) {
        SequenceN(drive);
        break;
      }
      SequenceR(drive, job);
      SequenceR(drive, job);
      break;
    case OsClass::Win2000:
      SequenceR(drive, job);
      SequenceR(drive, job);
      break;
    case OsClass::Win9x:
      win::Sleep(kWin9xSettle);
      if (newer) SequenceN(drive); else Win9xOlderSequence(drive);
      win::Sleep(kWin9xSettle);
      break;
  }
  return true;
}

bool WaitForDriveLetter(const std::function<bool()>& ready) {
  for (uint32_t waited = 0; waited < kDriveLetterWaitMs; waited += kDriveLetterPollMs) {
    if (ready()) return true;
    win::Sleep(kDriveLetterPollMs);
  }
  return false;
}

bool WaitForDriveLetters(uint8_t drive) {
  const DriveRecord& r = Record(drive);
  if ((r.formatRequest & kFormatPasswordActionBits) != 0) return true;
  const Name name(r.driveName), partner(r.partnerDriveName);
  if (!name.text[0]) return true;
  if (!WaitForDosDevice(name.text)) return false;
  if (r.requestedLun1Start == r.totalSectors) return true;
  if (!IsLetter(partner.text[0])) return true;
  return WaitForDosDevice(partner.text);
}

win::BOOL WIN_STDCALL RefreshExplorerWindowProc(win::HWND window, win::LPARAM) {
  char className[256] = {};
  win::GetClassNameA(window, className, 255);
  bool refresh = IsExplorerClass(className);
  if (std::strcmp(className, "CabinetWClass") == 0) {
    char title[256] = {};
    win::GetWindowTextA(window, title, 255);
    refresh = !IsNetworkConnections(title);
  }
  if (refresh) win::SendMessageA(window, win::WM_COMMAND, kExplorerRefresh, 0);
  return 1;
}

void RefreshFileSystemSPTI() {
  const uint8_t drive = g_targetDrive;
  kSptiTransport.OpenDevice(drive);
  DismountAndEjectVolume();
  win::Sleep(kRefreshSettle);
  ProbeDriveRoot(Name(Record(drive).driveName).text);
  win::Sleep(kRefreshSettle);
  LoadVolumeMedia();
  kSptiTransport.CloseDevice(drive);
}

uint32_t RestartUSBDevice(char* hardwareId, size_t size) {
  if (!hardwareId || size == 0) return 0;
  win::HDEVINFO set = win::SetupDiGetClassDevsA(
      nullptr, nullptr, 0, win::DIGCF_PRESENT | win::DIGCF_ALLCLASSES);
  if (set == win::INVALID_HANDLE_VALUE) return 0;
  uint32_t result = 0;
  std::vector<char> ids;
  win::SP_DEVINFO_DATA device = {};
  device.cbSize = sizeof device;
  for (win::DWORD index = 0; win::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    win::DWORD error = 0;
    const bool read = ReadHardwareIds(set, &device, &ids, &error);
    if (!read && error != win::ERROR_INVALID_DATA) break;
    if (read) {
      for (const char* id = ids.data(); *id; id += std::strlen(id) + 1) {
        if (!AgreesWithPrefix(id, hardwareId)) continue;
        win::Sleep(kPollInterval);
        result = 1;
        std::snprintf(hardwareId, size, "%s", id);
        RestartDevice(set, &device);
        break;
      }
    }
    // After a restart only directly following devices of the same IDs go on.
    if (result && !(read && AgreesWithPrefix(ids.data(), hardwareId))) break;
  }
  win::SetupDiDestroyDeviceInfoList(set);
  return result;
}

}  // namespace mivra
