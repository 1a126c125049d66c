// The simulated Windows host's state, shared by the files of platform/sim/.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/sim_host.h"
#include "platform/win32.h"

namespace simhost {

// A drive letter backed by one logical unit of a simulated controller.
struct DriveUnit {
  char letter = 0;               // upper case
  simctl::Controller* controller = nullptr;
  uint8_t lun = 0;
  int dismounts = 0;
  bool locked = false;
  bool removalPrevented = false;
};

// Whether the unit's medium is out: the device itself keeps that state, as
// Windows' eject request goes to the device.
inline bool Ejected(const DriveUnit& unit) { return unit.controller->UnitEjected(unit.lun); }

struct HandleEntry {
  HandleKind kind = HandleKind::File;
  int unit = -1;                 // Volume: index into Host::units
  int fd = -1;                   // File
  bool canRead = false, canWrite = false;
  std::vector<win::WIN32_FIND_DATAA> found;  // Search: the matches
  size_t next = 0;               // Search: the next match to hand out
  int references = 0;            // Module: LoadLibraryA count
  uint32_t access = 0;           // ServiceManager / Service: granted rights
};

struct Host {
  bool configured = false;
  HostSettings settings;
  std::vector<std::unique_ptr<simctl::Controller>> controllers;
  std::vector<DriveUnit> units;

  std::map<win::HANDLE, HandleEntry> handles;
  win::HANDLE nextHandle = 0x100;
  win::HANDLE advapi32 = 0;      // module handle while loaded

  win::DWORD lastError = 0;
  uint64_t now = 0;
  std::vector<std::string> debugOutput;
  std::string console;
  bool captureConsole = false;
  std::vector<IoctlRecord> ioctls;
  std::vector<ServiceCall> serviceCalls;
  int pendingLeft = 0;           // status queries left in a pending state
  bool relayMarkedForDelete = false;
  int liveSids = 0;
  int unloadedCalls = 0;
};

// The host, configured with the default description on first use.
Host& H();
// Guards debugOutput, which a second host thread may append to.
std::mutex& DebugOutputLock();
// The host without the lazy configuration (for Configure itself).
Host& RawHost();
// Closes every handle and drops the controllers (saving their images).
void TearDown(Host& host);

constexpr win::BOOL kFalse = 0;
constexpr win::BOOL kTrue = 1;

// Sets the last error and returns the given failure value.
template <typename T>
T Fail(win::DWORD error, T result) {
  RawHost().lastError = error;
  return result;
}

win::HANDLE NewHandle(HandleEntry entry);
// The entry of an open handle of that kind, or nullptr.
HandleEntry* FindHandle(win::HANDLE handle, HandleKind kind);
// Closes a handle of that kind: false (ERROR_INVALID_HANDLE) when it is not
// one.
bool ReleaseHandle(win::HANDLE handle, HandleKind kind);

// The unit at a letter (either case), or nullptr.
DriveUnit* UnitAt(char letter);

// Copies text into a caller's buffer of size bytes, truncating and always
// terminating when size is not 0.  Null buffers are skipped.
void CopyOut(const std::string& text, char* buffer, uint32_t size);

}  // namespace simhost

// ---- The simulated USB tree (platform/sim/host_usb.cpp) ------------------------

namespace simhost {

// True for a name that CreateFileA hands to the USB tree (host
// controllers, hubs, Setup API device paths).
bool IsUsbDeviceName(const char* name);
win::HANDLE OpenUsbDevice(const char* name);
// True for an open host-controller, hub or Setup API handle.
bool IsUsbHandle(win::HANDLE handle);
win::BOOL CloseUsbHandle(win::HANDLE handle);
win::BOOL UsbDeviceControl(win::HANDLE device, win::DWORD code, void* in,
                           win::DWORD inSize, void* out, win::DWORD outSize,
                           win::DWORD* returned, void* overlapped);

}  // namespace simhost

// ---- The simulated shell (platform/sim/host_shell.cpp) ----------------------------

namespace simhost {

// Lists of the present devices of all classes (SetupDiGetClassDevsA with
// DIGCF_ALLCLASSES and without DIGCF_DEVICEINTERFACE).  The Setup API entry
// points that open and destroy every kind of list hand these requests here.
win::HANDLE OpenAllClassDeviceList(win::DWORD flags);  // INVALID_HANDLE_VALUE on failure
bool IsAllClassDeviceList(win::HANDLE set);
win::BOOL DestroyAllClassDeviceList(win::HANDLE set);

}  // namespace simhost
