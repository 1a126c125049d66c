#include "core/detection.h"

#include <cstring>

#include "core/diag.h"
#include "core/drive_letters.h"
#include "platform/win32.h"
#include "platform/win32_const.h"
#include "relay/lib/relay_setup.h"
#include "transport/aspi.h"

namespace mivra {

uint32_t g_osCode = 0;
uint32_t g_isWinME = 0;
uint32_t g_isWin2000 = 0;
uint32_t g_isAdmin = 1;
uint32_t g_relayServiceStopped = 0;
TransportMode g_transportMode = kModeSPTI;

uint32_t GetOSCode() {
  win::OSVERSIONINFOEXA info;
  std::memset(&info, 0, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  if (!win::GetVersionExA(&info)) {
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = 148;
    if (!win::GetVersionExA(&info)) return 0;
  }
  const uint32_t major = info.dwMajorVersion, minor = info.dwMinorVersion;
  // Versions no rule names give 0, the 9x family's code, on the 9x
  // platform; NT 6.1 and later behave like Vista.
  uint32_t code = 0;
  if (info.dwPlatformId == win::VER_PLATFORM_WIN32_NT) {
    if (major < 5 || (major == 5 && minor <= 2) || (major == 6 && minor == 0)) {
      code = info.dwBuildNumber;
      if (major == 5 && minor == 0) g_isWin2000 = 1;
    } else {
      code = kOsCodeVista;
    }
  }
  if (major == 4 && minor == 0) {
    ConsolePrintf("Microsoft Windows 95 ");
    if (info.szCSDVersion[1] == 'C' || info.szCSDVersion[1] == 'B') code = 0;
  } else if (major == 4 && minor == 10) {
    code = 0;
  } else if (major == 4 && minor == 90) {
    code = kOsCodeME;
  }
  return code;
}

namespace {

// Membership of the calling thread's token in a built-in group; the 9x
// family answers 1 at once.  memberTrace is sent when the answer is 1 on the
// NT family.
uint32_t IsMemberOfBuiltinGroup(uint32_t groupRid, const char* memberTrace) {
  uint32_t code = GetOSCode();
  if (code == kOsCodeME) code = 0;
  if (code == 0) return 1;
  win::HMODULE advapi = win::LoadLibraryA("advapi32.DLL");
  if (!advapi) {
    win::OutputDebugStringA("LoadLibrary: advapi32.DLL not found");
    return 0;
  }
  auto allocate = reinterpret_cast<win::AllocateAndInitializeSidFn>(
      win::GetProcAddress(advapi, "AllocateAndInitializeSid"));
  auto check = reinterpret_cast<win::CheckTokenMembershipFn>(
      win::GetProcAddress(advapi, "CheckTokenMembership"));
  auto freeSid = reinterpret_cast<win::FreeSidFn>(win::GetProcAddress(advapi, "FreeSid"));
  uint32_t answer = 0;
  if (allocate && check && freeSid) {
    win::SID_IDENTIFIER_AUTHORITY nt = {{0, 0, 0, 0, 0, 5}};
    win::PSID sid = nullptr;
    if (allocate(&nt, 2, 32, groupRid, 0, 0, 0, 0, 0, 0, &sid)) {
      win::BOOL member = 0;
      if (check(0, sid, &member)) answer = member ? 1 : 0;
      freeSid(sid);
    }
  }
  if (answer == 1 && memberTrace) Trace("%s", memberTrace);
  win::FreeLibrary(advapi);
  return answer;
}

}  // namespace

uint32_t IsUserAdmin() { return IsMemberOfBuiltinGroup(544, nullptr); }
uint32_t IsUserGuest() { return IsMemberOfBuiltinGroup(546, "Guest mode\r\n"); }

uint32_t SelectTransport() {
  TransportMode mode;
  if (g_osCode == 0) {
    mode = kModeASPI;
  } else if (g_osCode == kOsCodeVista || g_isAdmin != 0) {
    mode = kModeSPTI;
  } else if (g_relayServiceStopped != 0) {
    mode = kModeBulk;
  } else {
    mode = kModePipe;
  }
  Trace("fntype = %d\r\n", int(mode));
  ClearTransport();
  static const char* const kModeLines[] = {"ASPI mode\r\n", "SPTI mode\r\n",
                                           "QZSCSI mode\r\n", "BULKTrans mode\r\n"};
  Trace("%s", kModeLines[mode]);
  g_transport = FamilyTable(mode);
  g_transportMode = mode;
  return 1;
}

uint32_t DetectDevices(DriveRecord* table) {
  g_driveTablePtr = table;
  g_osCode = GetOSCode();
  Trace("OS version = %d \r\n", int(g_osCode));
  if (g_osCode == kOsCodeME) {
    g_osCode = 0;
    g_isWinME = 1;
  }
  g_isAdmin = IsUserAdmin() ? 1 : 0;
  if (g_osCode != kOsCodeVista && IsUserGuest() == 0) {
    g_relayServiceStopped = IsRelayServiceStopped();
  }
  SelectTransport();
  if (g_osCode != 0) {
    g_transport.ScanDevices();
    if (g_relayServiceStopped == 0) {
      PairLUNDrives();
      BuildDriveDisplayNames();
      return 0;
    }
  } else {
    if (!LoadASPI()) {
      UnloadASPI();
      // Without ASPI no unit can be reached: the records of an earlier
      // detection must not stay usable.
      ClearDriveTable();
      return 1;
    }
    uint32_t status = g_transport.ScanDevices();
    if ((status & 0xFF) != 0) return status;
  }
  MapDriveLetters();
  PairLUNDrives();
  QueryCurrentMediumAll();
  BuildDriveDisplayNames();
  return 0;
}

}  // namespace mivra
