// Control of the simulated Windows host, for tests and the demo.
//
// The simulated host is described by an INI text (keys in the README): the
// Windows version, the user's groups, the relay service's state, a folder of
// host files, and the flash disks with their drive letters.  It is read from
// the file that the environment variable MIVRA_SIM_HOST names, or from an
// embedded default, at the first platform call; tests replace it at will.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/controller.h"

namespace simhost {

// The relay service's state in the simulated service manager.  The pending
// states end after `pendingQueries` status queries; set directly with no
// count left, they never end (a service stuck in its start or stop).
enum class RelayState { Absent, Stopped, Running, Paused, StartPending,
                        StopPending };

// How the user of the host's processes logged on: at the machine, over the
// network, or anonymously (the groups a pipe's descriptor is checked against).
enum class Logon { Interactive, Network, Anonymous };

struct HostSettings {
  uint32_t osBuild = 2600;      // 0 = Windows 98, 3000 = ME, 950 = Windows 95
                                // OSR2, else NT build
  bool admin = true;
  bool guest = false;
  Logon logon = Logon::Interactive;
  RelayState relay = RelayState::Absent;
  std::string root;             // host folder holding C:\ ... as root/C/...
                                // (empty: C:\ holds no files)
  bool advapi32 = true;         // whether advapi32.DLL can be loaded
  int pendingQueries = 0;       // status queries answering START_PENDING /
                                // STOP_PENDING after a start or stop
  int deletionPending = 0;      // next CreateServiceA calls that fail with
                                // ERROR_SERVICE_MARKED_FOR_DELETE
  bool aspi = true;             // whether WNASPI32.DLL can be loaded (only
                                // ever on the 9x family)
  uint32_t remountMs = 200;     // virtual milliseconds a device's letters
                                // stay away after a not-ready command

  // The simulated ASPI manager (tests set these through Settings()).  The
  // disks sit on host adapter 0, target = their [disk] section's index,
  // LUN = their unit.
  uint8_t aspiSupportStatus = 1;  // status of GetASPI32SupportInfo (SS_COMP)
  uint32_t aspiAdapters = 1;      // host adapters the manager reports
  uint32_t aspiSilentAdapters = 0;  // bit n: adapter n fails its inquiry
  uint32_t aspiSequentialTargets = 0;  // bit n: target n is device type 1
  int aspiUnitAttentions = 0;     // next TEST UNIT READYs answer UNIT
                                  // ATTENTION 6/29/00 (a bus reset)
  bool aspiHung = false;          // execute requests never complete
  int eventCreateFailures = 0;    // next CreateEventA calls that fail

  // The relay program's host file: the library's "BINARYFILE" 101 resource
  // holds its bytes, and the service manager runs it as the relay process
  // of a service described as running (key relay_program; the build's own
  // program by default).
  std::string relayProgram;

  // The relay service's registration as CreateServiceA left it (tests read
  // these; a service described by the INI text has them empty / 0).
  std::string relayDisplayName;
  std::string relayBinaryPath;
  std::string relayAccount;     // empty: LocalSystem
  uint32_t relayServiceType = 0;
  uint32_t relayStartType = 0;
  uint32_t relayErrorControl = 0;
};

// A description as the INI text gives it, before any controller is built.
struct DiskSection {
  char letter = 0;               // upper case
  char lun1Letter = 0;           // 0 without a LUN-1 unit
  simctl::DiskDescription description;
};
struct HostDescription {
  HostSettings settings;
  std::vector<DiskSection> disks;
};
// Reads an INI text; false with a message naming the line on an error.
bool ParseDescription(const std::string& iniText, HostDescription* out,
                      std::string* error = nullptr);

// Replaces the whole simulated host (closing every handle, saving the disks'
// images, restarting the clock) by the one the INI text describes.  Returns
// false with a message on a malformed text, leaving the host as it was; a
// controller that cannot be built leaves the host without the disks from
// that one on.
bool Configure(const std::string& iniText, std::string* error = nullptr);
// Back to the description from MIVRA_SIM_HOST, or the embedded default.
void ConfigureDefault();
// The embedded default description.
const char* DefaultDescription();

HostSettings& Settings();

// The controller behind a drive letter ('E'), or nullptr.  Both units of a
// device answer with the same controller.
simctl::Controller* ControllerAt(char letter);
// The controllers in the order of their [disk] sections.
std::vector<simctl::Controller*> Controllers();

// Lines passed to OutputDebugStringA since the last call, in order.  The
// host keeps these lines only while a test listens: from its first call of
// TakeDebugOutput until StopDebugListening or until the host is replaced
// (Configure), so a process that never asks keeps none of them.
std::vector<std::string> TakeDebugOutput();
void StopDebugListening();
// Text written to the host process's standard output since the last call.
// While capture is on the text is kept here instead of being printed.
std::string TakeConsoleOutput();
void SetConsoleCapture(bool on);

// The folder of this simulated host's run-time state, shared by the
// processes of one host (the library's and the relay service's): the named
// pipes' address space and the service's status file.  MIVRA_SIM_RUNTIME
// names it; without it, a folder below /tmp derived from MIVRA_SIM_HOST.
std::string RuntimeFolder();

// The virtual clock that Sleep advances, in milliseconds.
uint64_t Now();

// Number of handles currently open (volumes, files, searches).
int OpenHandleCount();

enum class HandleKind { Volume, File, Search, Module, ServiceManager,
                        Service, Event, Pipe, EventSource };
// Number of open handles of one kind (modules: loaded, whatever their count
// of LoadLibraryA references).
int OpenHandleCount(HandleKind kind);

// ---- Drive units -------------------------------------------------------------

struct UnitStatus {
  bool exists = false;
  simctl::Controller* controller = nullptr;
  uint8_t lun = 0;
  bool ejected = false;          // IOCTL_STORAGE_EJECT_MEDIA until LOAD_MEDIA
  int dismounts = 0;             // FSCTL_DISMOUNT_VOLUME calls
  bool locked = false;           // FSCTL_LOCK_VOLUME until FSCTL_UNLOCK_VOLUME
  bool removalPrevented = false; // last IOCTL_STORAGE_MEDIA_REMOVAL input
};
// The state of the unit at a drive letter ('E' or 'e').
UnitStatus Unit(char letter);
// Ejects or loads a unit's medium as the user would; false without a unit.
bool SetUnitEjected(char letter, bool ejected);

// One DeviceIoControl call, in call order.
struct IoctlRecord {
  char letter = 0;               // the handle's unit, 0 for a non-volume handle
  uint8_t lun = 0;
  uint32_t code = 0;
  bool succeeded = false;
  uint8_t opcode = 0;            // pass-through requests: CDB byte 0
};
std::vector<IoctlRecord> IoctlLog();
void ClearIoctlLog();

// ---- Simulated ASPI manager -------------------------------------------------------

// One request to SendASPI32Command, in call order.
struct AspiRequest {
  uint8_t command = 0;           // SRB_Cmd
  uint8_t flags = 0;             // SRB_Flags
  uint8_t senseLength = 0;       // execute requests: SRB_SenseLen
  uint8_t cdbLength = 0;         // execute requests: SRB_CDBLen
  uint8_t opcode = 0;            // execute requests: CDB byte 0
};
std::vector<AspiRequest> TakeAspiRequests();

// ---- Simulated advapi32 --------------------------------------------------------

// One call of a service-manager function, in call order.
struct ServiceCall {
  std::string function;          // "OpenSCManagerA", "CreateServiceA", ...
  uint64_t time = 0;             // Now() at the call
  bool succeeded = false;
};
std::vector<ServiceCall> TakeServiceCalls();
// The relay process that the service manager runs, or -1.  A host that came
// up with the service running has it started at once; AwaitRelayRunning
// waits (in real time, a few seconds at most) until it reports RUNNING and
// answers whether it does.
int RelayProcessId();
bool AwaitRelayRunning();
// Runs a program on this host as a user starts it from a command line, and
// waits for it: the program's process has this host (the same description,
// run-time folder and disks) and shares its service manager, whose
// registration and relay process it finds as this process left them and
// leaves as it ends (a relay it started runs on, as a service outlives the
// program that started it).  Its standard output goes to `output` (none:
// nowhere).  Returns its exit code, -1 when it could not run or was
// killed.
int RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::string& output = "");
// SIDs from AllocateAndInitializeSid not yet released with FreeSid.
int LiveSidCount();
// Calls into the simulated advapi32 made while it was not loaded (its last
// reference released with FreeLibrary): on Windows these would crash.
int UnloadedModuleCalls();

}  // namespace simhost

// ---- Simulated USB tree ------------------------------------------------------------

namespace simhost {

// The USB host controllers of the host, their root hubs and what hangs on
// their ports.  A disk on a port is a mass-storage device (interface class
// 8, subclass 6) whose controller firmware reads the vendor descriptor
// types F0h-F5h as pieces of the host's bytes and answers F8h with its own:
// bulk-only command wrappers in, data and status wrappers out.
//
// Without a tree of its own (SetUsbTree) a host has one host controller,
// \\.\HCD0, whose root hub carries the [disk] sections' disks on ports
// 1..n in their order and one empty port after them.
struct UsbNode {
  enum class Kind { Empty, Disk, Hub, Device };
  Kind kind = Kind::Empty;
  int disk = -1;                       // Disk: index into Controllers()
  std::vector<UsbNode> ports;          // Hub: its ports 1..n
  std::string name;                    // Hub: symbolic name ("" = generated)
  // Device: the configuration descriptor and the descriptors after it, as
  // the device returns them (a Disk has one mass-storage interface).
  std::vector<uint8_t> configuration;
  uint8_t serialIndex = 3;             // iSerialNumber (0: none)
  std::string serial;                  // its text ("" = generated per port)
  bool configurationFails = false;     // the configuration request stalls
  // The hub driver fails the connection-information request of the port
  // (a device in the middle of a reset).
  bool connectionInfoFails = false;
};
UsbNode UsbDiskNode(int disk);
UsbNode UsbHubNode(std::vector<UsbNode> ports, std::string name = "");
UsbNode UsbDeviceNode(std::vector<uint8_t> configuration);

struct UsbHostController {
  UsbNode rootHub;                     // kind Hub
  bool byName = true;                  // opens as \\.\HCDn (n = its index)
  bool listed = true;                  // a Setup API host-controller interface
};
// Replaces the tree until ResetUsbTree (a new host keeps it: tests reset it).
void SetUsbTree(std::vector<UsbHostController> controllers);
void ResetUsbTree();

// A command wrapper as a disk received it through the tunnel.
struct UsbWrapper {
  int disk = -1;
  uint32_t signature = 0, tag = 0, dataLength = 0;
  uint8_t flags = 0, lun = 0, cbLength = 0;
  uint8_t cb[16] = {};
};
std::vector<UsbWrapper> TakeUsbWrappers();

// A status wrapper out of step: the next one the tunnel sends carries a
// wrong signature or another command's tag (one shot).
enum class UsbStatusFault { None, Signature, Tag };
void SetUsbStatusFault(UsbStatusFault fault);

// A descriptor request as a hub received it.
struct UsbDescriptorRequest {
  uint32_t port = 0;
  uint16_t wValue = 0, wIndex = 0, wLength = 0;
  bool succeeded = false;
  uint32_t replied = 0;                // bytes after the 12-byte header
};
std::vector<UsbDescriptorRequest> TakeUsbRequests();

// Faults of the next status wrapper reads of a disk: the read stalls (the
// request fails), or the device sends only its first `bytes` bytes.
enum class StatusFault { Stall, Short };
void InjectStatusFault(int disk, StatusFault kind, uint32_t bytes = 0, int count = 1);

// Host-controller, hub and Setup API handles currently open.
int OpenUsbHandleCount();

}  // namespace simhost

// ---- Simulated shell: DOS device names, flushes, windows, devices ----------------

namespace simhost {

// This state belongs to the configured host (platform/sim/host_shell.cpp):
// Configure and ConfigureDefault start it afresh.

// QueryDosDeviceA answers for C: and for the letter of each unit whose medium
// is in (not ejected until loaded again) and whose Setup API device is not
// disabled.  Windows takes a while to mount a volume again: a letter can be
// kept from answering until the virtual clock reaches `until` (kForever: for
// good; 0: answer again at once).
constexpr uint64_t kForever = UINT64_MAX;
void SetDriveLetterAbsentUntil(char letter, uint64_t until);
// QueryDosDeviceA calls that named the letter, answered or not.
int DosDeviceQueries(char letter);

// The letters of the volumes FlushFileBuffers flushed, in call order.
std::string TakeVolumeFlushes();

// The top-level windows that EnumWindows walks, in order (none by default).
struct ShellWindow {
  std::string className;
  std::string title;
};
void SetWindows(const std::vector<ShellWindow>& windows);
// One SendMessageA call; `window` is the window's index in the list.
struct WindowMessage {
  size_t window = 0;
  uint32_t message = 0;
  uint32_t wParam = 0;
  int32_t lParam = 0;
};
std::vector<WindowMessage> TakeWindowMessages();

// The present devices that a Setup API list of all classes holds, in order
// (none by default: a simulated controller does not tell its USB IDs).  A
// device bound to a unit's letter stands for that unit's controller: while
// it is disabled its letters do not answer QueryDosDeviceA, and enabling or
// restarting it powers the controller on again.  Only an administrator may
// change a device's state (others get ERROR_ACCESS_DENIED).
struct SetupDevice {
  std::vector<std::string> hardwareIds;  // empty: no SPDRP_HARDWAREID property
  char letter = 0;
};
void SetSetupDevices(const std::vector<SetupDevice>& devices);
// The next `count` requests for a list of all classes fail.
void FailDeviceLists(int count);
// One DIF_PROPERTYCHANGE that SetupDiCallClassInstaller carried out or
// refused, in call order.
struct DeviceStateChange {
  size_t device = 0;             // index in the device list
  uint32_t stateChange = 0;      // DICS_ENABLE 1, DICS_DISABLE 2, DICS_PROPCHANGE 3
  uint32_t scope = 0;
  uint32_t profile = 0;
  bool succeeded = false;
  uint64_t time = 0;             // Now() at the call
};
std::vector<DeviceStateChange> TakeDeviceStateChanges();
// Device information sets of all classes not yet destroyed.
int OpenDeviceListCount();

}  // namespace simhost
