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

struct HostSettings {
  uint32_t osBuild = 2600;      // 0 = Windows 98, 3000 = ME, 950 = Windows 95
                                // OSR2, else NT build
  bool admin = true;
  bool guest = false;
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

// Lines passed to OutputDebugStringA since the last call, in order.
std::vector<std::string> TakeDebugOutput();
// Text written to the host process's standard output since the last call.
// While capture is on the text is kept here instead of being printed.
std::string TakeConsoleOutput();
void SetConsoleCapture(bool on);

// The virtual clock that Sleep advances, in milliseconds.
uint64_t Now();

// Number of handles currently open (volumes, files, searches).
int OpenHandleCount();

enum class HandleKind { Volume, File, Search, Module, ServiceManager,
                        Service, Event };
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
// SIDs from AllocateAndInitializeSid not yet released with FreeSid.
int LiveSidCount();
// Calls into the simulated advapi32 made while it was not loaded (its last
// reference released with FreeLibrary): on Windows these would crash.
int UnloadedModuleCalls();

}  // namespace simhost
