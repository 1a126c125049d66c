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

// Little-endian fields of on-disk and on-wire structures.
inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

// Whether the unit's medium is out, as Windows finds it: the device itself
// keeps that state, as Windows' eject request goes to the device.  A device
// that was sent the not-ready command went away and came back with its
// medium in: Windows' first request to it makes it reload, so the reload
// it has pending is applied before its medium is looked at.
inline bool Ejected(const DriveUnit& unit) {
  unit.controller->ApplyPendingReload();
  return unit.controller->UnitEjected(unit.lun);
}

struct HandleEntry {
  HandleKind kind = HandleKind::File;
  int unit = -1;                 // Volume: index into Host::units
  int fd = -1;                   // File in a host folder
  int volumeUnit = -1;           // File on a unit's FAT volume: index into
                                 // Host::units, the position of its 8.3
                                 // entry and the file pointer
  uint64_t entryPosition = 0;
  uint64_t filePointer = 0;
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
  std::vector<std::string> debugOutput;  // kept while a test listens
  bool debugListening = false;
  std::string console;
  bool captureConsole = false;
  std::vector<IoctlRecord> ioctls;
  std::vector<ServiceCall> serviceCalls;
  int pendingLeft = 0;           // status queries left in a pending state
  bool relayMarkedForDelete = false;
  int liveSids = 0;
  int unloadedCalls = 0;

  // The description this host was configured from (the relay process is
  // handed the same one) and the folder its relative paths are taken from.
  std::string descriptionText;
  std::string descriptionFolder;
  std::string currentDirectory = "C:\\";
  std::vector<uint8_t> resourceBytes;  // the library's program resource

  // The relay program running as a process of its own: its id and the
  // parent's end of the channel that carries its status reports and the
  // manager's controls (platform/sim/host_advapi.cpp).
  int relayPid = -1;
  int relayOwner = -1;           // the process that started it
  int relayChannel = -1;
  bool relayBooting = false;     // started with the host, not yet RUNNING
  bool relayStopping = false;    // sent the stop control, not yet ended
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

// Ends the relay process of a host that goes away (host_advapi.cpp).
void EndRelayProcess(Host& host);
// Starts the relay process of a host that comes up with relay = running.
void BootRelayProcess(Host& host);
// True in the relay process that a simulated service manager started.
bool IsServiceProcess();

// The host file that a C: path names (it need not exist); false when the
// path is not a C: path below the host root.
bool HostFileOf(const char* dosPath, std::string* hostPath);

// Texts equal without regard to case (ASCII letters).
bool EqualTextNoCase(const char* a, const char* b);

// The unit at a letter (either case), or nullptr.
DriveUnit* UnitAt(char letter);

// Windows' view of a command that reached a controller: a not-ready
// command (F4) makes the device go away and come back, so its units'
// letters are gone for `HostSettings::remountMs` of the virtual clock, and
// their volumes are mounted afresh afterwards (platform/sim/host_shell.cpp).
void NoteUnitCommand(simctl::Controller& controller, const uint8_t* cdb,
                     const simctl::CommandResult& result);
// Whether a letter is there for Windows: not away after a not-ready
// command or a test's SetDriveLetterAbsentUntil, and its Setup API device
// not disabled.  A letter with its medium ejected is there.
bool DriveLetterPresent(char letter);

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

// ---- Events, pipes and the service thread -----------------------------------------

namespace simhost {

// An event's state for a wait (platform/sim/host_aspi.cpp): -1 when the
// handle is no event, 0 not signalled, 1 signalled (an auto-reset event is
// reset by this).
int TakeEventSignal(win::HANDLE handle);
// Wakes the waits of other threads so that they look at their objects again
// (platform/sim/host_pipes.cpp).
void WakeWaiters();
// True for an open pipe handle, server or client.
bool IsPipeHandle(win::HANDLE handle);
win::HANDLE OpenPipeClient(const char* name);
win::BOOL PipeRead(win::HANDLE pipe, void* buffer, win::DWORD size, win::DWORD* read,
                   void* overlapped);
win::BOOL PipeWrite(win::HANDLE pipe, const void* buffer, win::DWORD size,
                    win::DWORD* written, void* overlapped);
win::BOOL ClosePipe(win::HANDLE pipe);
// Closes every pipe (the host is torn down).
void CloseAllPipes();
// True for "\\.\pipe\NAME".
bool IsPipeName(const char* name);

// The simulated host is one process-wide state without locks of its own.
// A program with a second thread (a service's dispatcher thread) holds this
// lock around its host calls; the thread that holds it lets go of it while
// it blocks in a wait (platform/sim/host_service.cpp).
void LockHost();
void UnlockHost();
// Lets go of the lock, when this thread holds it, for the scope's length.
class HostLockRelease {
 public:
  HostLockRelease();
  ~HostLockRelease();
  HostLockRelease(const HostLockRelease&) = delete;
  HostLockRelease& operator=(const HostLockRelease&) = delete;

 private:
  bool held_;
};

}  // namespace simhost
