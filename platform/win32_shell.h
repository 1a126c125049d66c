// The library's view of the Windows shell services it uses besides the base
// calls of win32.h: DOS device names, buffer flushes of an open volume, the
// top-level windows of user32 (to refresh open Explorer windows) and the
// Setup API's device enumeration and state changes (to restart a device).
//
// As in win32.h, handles (window handles, device information sets) are
// 32-bit values and the structures have the 32-bit Windows layouts.  Both
// backends implement these: platform/windows/shell.cpp forwards to user32,
// setupapi and kernel32; platform/sim/host_shell.cpp is the simulated host.
// The device information sets themselves (GUID, HDEVINFO,
// SetupDiGetClassDevsA, SetupDiDestroyDeviceInfoList) are shared with the
// USB hub walk and declared in win32_usb.h.
//
// The constants sit here too.  The Windows backend includes this header
// before the system headers and never names the constants, so the system
// headers' macros of the same names, defined later, do not touch them.
#pragma once

#include <cstdint>

#include "platform/win32.h"
#include "platform/win32_usb.h"

namespace win {

using HWND = uint32_t;      // a window handle as a 32-bit value
using WPARAM = uint32_t;
using LPARAM = int32_t;
using LRESULT = int32_t;

// Called by EnumWindows for each top-level window; FALSE ends the walk.
using WNDENUMPROC = BOOL(WIN_STDCALL*)(HWND window, LPARAM parameter);

#pragma pack(push, 1)
// One device of a device information set.
struct SP_DEVINFO_DATA {
  DWORD cbSize;     // sizeof(SP_DEVINFO_DATA), set by the caller
  GUID ClassGuid;
  DWORD DevInst;    // the device's node
  DWORD Reserved;   // ULONG_PTR on 32-bit Windows
};
static_assert(sizeof(SP_DEVINFO_DATA) == 28, "SP_DEVINFO_DATA layout");

struct SP_CLASSINSTALL_HEADER {
  DWORD cbSize;            // sizeof(SP_CLASSINSTALL_HEADER)
  DWORD InstallFunction;   // DIF_ code
};
static_assert(sizeof(SP_CLASSINSTALL_HEADER) == 8, "SP_CLASSINSTALL_HEADER layout");

// Parameters of DIF_PROPERTYCHANGE: enable, disable or restart a device.
struct SP_PROPCHANGE_PARAMS {
  SP_CLASSINSTALL_HEADER ClassInstallHeader;
  DWORD StateChange;       // DICS_ENABLE, DICS_DISABLE, DICS_PROPCHANGE
  DWORD Scope;             // DICS_FLAG_GLOBAL
  DWORD HwProfile;         // 0: the current profile
};
static_assert(sizeof(SP_PROPCHANGE_PARAMS) == 20, "SP_PROPCHANGE_PARAMS layout");
#pragma pack(pop)

// ---- Constants ------------------------------------------------------------------

constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

constexpr DWORD WM_COMMAND = 0x0111;

// SetupDiGetClassDevsA: every class (DIGCF_PRESENT is in win32_usb.h).
constexpr DWORD DIGCF_ALLCLASSES = 0x4;
// SetupDiGetDeviceRegistryPropertyA: the hardware IDs, a REG_MULTI_SZ list.
constexpr DWORD SPDRP_HARDWAREID = 0x1;
constexpr DWORD REG_MULTI_SZ = 7;
// Class installer functions and their property-change parameters.
constexpr DWORD DIF_PROPERTYCHANGE = 0x12;
constexpr DWORD DICS_ENABLE = 1;
constexpr DWORD DICS_DISABLE = 2;
constexpr DWORD DICS_PROPCHANGE = 3;
constexpr DWORD DICS_FLAG_GLOBAL = 1;

// ---- Files and volumes ------------------------------------------------------------

// The target of a DOS device name ("E:"): a list of texts, each terminated,
// with one more terminator at the end.  The count of characters stored, 0
// on failure (ERROR_FILE_NOT_FOUND: no such name).
DWORD QueryDosDeviceA(const char* deviceName, char* targetPath, DWORD maxChars);
// Writes out the buffered data of an open file or volume.
BOOL FlushFileBuffers(HANDLE file);

// ---- Windows (user32) -------------------------------------------------------------

BOOL EnumWindows(WNDENUMPROC proc, LPARAM parameter);
// Both copy at most maxChars - 1 characters and a terminator; the count
// copied (0 on failure, or for a window without a title).
int GetClassNameA(HWND window, char* className, int maxChars);
int GetWindowTextA(HWND window, char* text, int maxChars);
LRESULT SendMessageA(HWND window, DWORD message, WPARAM wParam, LPARAM lParam);

// ---- Devices (setupapi) -------------------------------------------------------------

// SetupDiGetClassDevsA and SetupDiDestroyDeviceInfoList: win32_usb.h.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device);
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* device,
                                       DWORD property, DWORD* valueType,
                                       BYTE* buffer, DWORD size,
                                       DWORD* requiredSize);
BOOL SetupDiSetClassInstallParamsA(HDEVINFO set, SP_DEVINFO_DATA* device,
                                   SP_CLASSINSTALL_HEADER* params, DWORD size);
BOOL SetupDiCallClassInstaller(DWORD installFunction, HDEVINFO set,
                               SP_DEVINFO_DATA* device);

}  // namespace win
