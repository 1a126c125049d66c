// The Windows backend of platform/win32_shell.h: kernel32's DOS device names
// and buffer flushes, user32's window enumeration, texts and messages, and
// the Setup API's device enumeration and state changes (the device
// information sets are opened and destroyed by usb.cpp).
//
// As in win32.cpp, our 32-bit handle values and the SDK's pointer handles
// are converted without loss on 32-bit Windows.  Our constants are captured
// before the system headers are seen and compared with the SDK's macros
// afterwards, as are the structures passed through by pointer.
#include <cstddef>
#include <cstdint>

#include "platform/win32_shell.h"
#include "platform/windows/sdk_check_macros.h"

#define MIVRA_SHELL_CONSTANTS(X)                                           \
  X(ERROR_INVALID_DATA) X(ERROR_INVALID_WINDOW_HANDLE)                     \
  X(WM_COMMAND) X(DIGCF_ALLCLASSES) X(SPDRP_HARDWAREID)                    \
  X(REG_MULTI_SZ) X(DIF_PROPERTYCHANGE) X(DICS_ENABLE) X(DICS_DISABLE)     \
  X(DICS_PROPCHANGE) X(DICS_FLAG_GLOBAL)

namespace ours {
MIVRA_SHELL_CONSTANTS(MIVRA_CAPTURE)
}  // namespace ours

#include <windows.h>
#include <setupapi.h>

MIVRA_SHELL_CONSTANTS(MIVRA_SAME_VALUE)

MIVRA_SAME_SIZE(SP_DEVINFO_DATA)
MIVRA_SAME_FIELD(SP_DEVINFO_DATA, cbSize)
MIVRA_SAME_FIELD(SP_DEVINFO_DATA, ClassGuid)
MIVRA_SAME_FIELD(SP_DEVINFO_DATA, DevInst)
MIVRA_SAME_FIELD(SP_DEVINFO_DATA, Reserved)
MIVRA_SAME_SIZE(SP_CLASSINSTALL_HEADER)
MIVRA_SAME_FIELD(SP_CLASSINSTALL_HEADER, cbSize)
MIVRA_SAME_FIELD(SP_CLASSINSTALL_HEADER, InstallFunction)
MIVRA_SAME_SIZE(SP_PROPCHANGE_PARAMS)
MIVRA_SAME_FIELD(SP_PROPCHANGE_PARAMS, ClassInstallHeader)
MIVRA_SAME_FIELD(SP_PROPCHANGE_PARAMS, StateChange)
MIVRA_SAME_FIELD(SP_PROPCHANGE_PARAMS, Scope)
MIVRA_SAME_FIELD(SP_PROPCHANGE_PARAMS, HwProfile)
static_assert(sizeof(win::HWND) == sizeof(::HWND) &&
                  sizeof(win::LPARAM) == sizeof(::LPARAM) &&
                  sizeof(win::WPARAM) == sizeof(::WPARAM) &&
                  sizeof(win::HDEVINFO) == sizeof(::HDEVINFO),
              "32-bit handles and message parameters");

#undef MIVRA_SAME_FIELD
#undef MIVRA_SAME_SIZE

namespace {

template <typename T>
T Real(uint32_t value) {
  return reinterpret_cast<T>(static_cast<uintptr_t>(value));
}

template <typename T>
uint32_t Ours(T handle) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
}

::SP_DEVINFO_DATA* Real(win::SP_DEVINFO_DATA* device) {
  return reinterpret_cast<::SP_DEVINFO_DATA*>(device);
}

// EnumWindows calls back with the SDK's window handle; the caller's
// procedure takes ours.
struct WindowWalk {
  win::WNDENUMPROC proc;
  win::LPARAM parameter;
};

BOOL CALLBACK ForwardWindow(::HWND window, ::LPARAM parameter) {
  const WindowWalk* walk = reinterpret_cast<const WindowWalk*>(parameter);
  return walk->proc(Ours(window), walk->parameter);
}

}  // namespace

namespace win {

DWORD QueryDosDeviceA(const char* deviceName, char* targetPath, DWORD maxChars) {
  return ::QueryDosDeviceA(deviceName, targetPath, maxChars);
}

BOOL FlushFileBuffers(HANDLE file) { return ::FlushFileBuffers(Real<::HANDLE>(file)); }

BOOL EnumWindows(WNDENUMPROC proc, LPARAM parameter) {
  WindowWalk walk = {proc, parameter};
  return ::EnumWindows(ForwardWindow, reinterpret_cast<::LPARAM>(&walk));
}

int GetClassNameA(HWND window, char* className, int maxChars) {
  return ::GetClassNameA(Real<::HWND>(window), className, maxChars);
}

int GetWindowTextA(HWND window, char* text, int maxChars) {
  return ::GetWindowTextA(Real<::HWND>(window), text, maxChars);
}

LRESULT SendMessageA(HWND window, DWORD message, WPARAM wParam, LPARAM lParam) {
  return static_cast<LRESULT>(::SendMessageA(Real<::HWND>(window), message, wParam, lParam));
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device) {
  return ::SetupDiEnumDeviceInfo(Real<::HDEVINFO>(set), index, Real(device));
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property,
                                       DWORD* valueType, BYTE* buffer, DWORD size,
                                       DWORD* requiredSize) {
  return ::SetupDiGetDeviceRegistryPropertyA(
      Real<::HDEVINFO>(set), Real(device), property, reinterpret_cast<::DWORD*>(valueType),
      buffer, size, reinterpret_cast<::DWORD*>(requiredSize));
}

BOOL SetupDiSetClassInstallParamsA(HDEVINFO set, SP_DEVINFO_DATA* device,
                                   SP_CLASSINSTALL_HEADER* params, DWORD size) {
  return ::SetupDiSetClassInstallParamsA(Real<::HDEVINFO>(set), Real(device),
                                         reinterpret_cast<::SP_CLASSINSTALL_HEADER*>(params),
                                         size);
}

BOOL SetupDiCallClassInstaller(DWORD installFunction, HDEVINFO set, SP_DEVINFO_DATA* device) {
  return ::SetupDiCallClassInstaller(installFunction, Real<::HDEVINFO>(set), Real(device));
}

}  // namespace win
