// The simulated host's shell services: DOS device names of the drive
// letters, buffer flushes, a list of top-level windows with their classes,
// titles and the messages sent to them, and the Setup API's list of present
// devices with their hardware IDs and state changes.
//
// The state lives with the configured host: a marker handle in the host's
// handle table tells whether the host was replaced since the state was made
// (replacing a host drops every handle), and a replaced host gets a fresh
// state.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <unistd.h>

#include "platform/sim/host_state.h"
#include "platform/win32_const.h"
#include "platform/win32_shell.h"

namespace simhost {

namespace {

using namespace win;

// Handle kinds of this file: private values that no other part of the host
// counts, closes or looks up.
constexpr HandleKind kShellMarker = HandleKind(100);
constexpr HandleKind kDeviceList = HandleKind(101);

// The first window handle; windows are 0x10 apart.
constexpr HWND kFirstWindow = 0x00010010;
constexpr HWND kWindowStep = 0x10;

struct DeviceList {
  // Properties set with SetupDiSetClassInstallParamsA, by device index.
  std::map<size_t, SP_PROPCHANGE_PARAMS> params;
};

struct ShellState {
  win::HANDLE marker = 0;
  std::map<char, uint64_t> absentUntil;
  std::map<char, int> queries;
  std::string flushes;
  std::vector<ShellWindow> windows;
  std::vector<WindowMessage> messages;
  std::vector<SetupDevice> devices;
  std::vector<bool> disabled;
  int failLists = 0;
  std::vector<DeviceStateChange> changes;
  std::map<win::HANDLE, DeviceList> lists;
};

ShellState& Shell() {
  static ShellState state;
  H();
  if (!state.marker || !FindHandle(state.marker, kShellMarker)) {
    state = ShellState();
    HandleEntry entry;
    entry.kind = kShellMarker;
    state.marker = NewHandle(entry);
  }
  return state;
}

char Upper(char c) { return char(std::toupper(uint8_t(c))); }

// The Setup API device bound to a unit's controller, or -1.
int DeviceOf(const DriveUnit& unit) {
  ShellState& s = Shell();
  for (size_t i = 0; i < s.devices.size(); ++i) {
    const DriveUnit* bound = s.devices[i].letter ? UnitAt(s.devices[i].letter) : nullptr;
    if (bound && bound->controller == unit.controller) return int(i);
  }
  return -1;
}

// The DOS device target of a letter, or "" when the letter does not answer.
std::string DosTarget(char letter) {
  if (!DriveLetterPresent(letter)) return "";
  if (letter == 'C') return "\\Device\\HarddiskVolume1";
  const Host& host = RawHost();
  for (size_t i = 0; i < host.units.size(); ++i) {
    const DriveUnit& unit = host.units[i];
    if (unit.letter != letter) continue;
    char target[40];
    std::snprintf(target, sizeof target,
                  unit.controller->UnitIsCdrom(unit.lun) ? "\\Device\\CdRom%zu"
                                                         : "\\Device\\HarddiskVolume%zu",
                  i + 2);
    return target;
  }
  return "";
}

// The window of a handle, or nullptr (ERROR_INVALID_WINDOW_HANDLE).
const ShellWindow* WindowAt(HWND window, size_t* index) {
  const std::vector<ShellWindow>& windows = Shell().windows;
  if (window < kFirstWindow || (window - kFirstWindow) % kWindowStep != 0)
    return Fail(ERROR_INVALID_WINDOW_HANDLE, nullptr);
  size_t i = (window - kFirstWindow) / kWindowStep;
  if (i >= windows.size()) return Fail(ERROR_INVALID_WINDOW_HANDLE, nullptr);
  if (index) *index = i;
  return &windows[i];
}

int CopyWindowText(const std::string& text, char* out, int maxChars) {
  if (!out || maxChars <= 0) return 0;
  CopyOut(text, out, uint32_t(maxChars));
  return int(std::strlen(out));
}

// The list and the device a SP_DEVINFO_DATA names (DevInst = index + 1).
DeviceList* ListOf(HDEVINFO set) {
  if (!FindHandle(set, kDeviceList)) return Fail(ERROR_INVALID_HANDLE, nullptr);
  return &Shell().lists[set];
}
bool DeviceIndex(const SP_DEVINFO_DATA* device, size_t* index) {
  if (!device || device->cbSize != sizeof *device) return Fail(ERROR_INVALID_USER_BUFFER, false);
  if (device->DevInst == 0 || device->DevInst > Shell().devices.size())
    return Fail(ERROR_INVALID_PARAMETER, false);
  *index = device->DevInst - 1;
  return true;
}

// The hardware IDs as a REG_MULTI_SZ list: each text terminated, one more
// terminator at the end.
std::string MultiText(const std::vector<std::string>& texts) {
  std::string list;
  for (const std::string& t : texts) list.append(t).push_back('\0');
  list.push_back('\0');
  return list;
}

}  // namespace

void SetDriveLetterAbsentUntil(char letter, uint64_t until) { Shell().absentUntil[Upper(letter)] = until; }

bool DriveLetterPresent(char letter) {
  ShellState& s = Shell();
  letter = Upper(letter);
  auto absent = s.absentUntil.find(letter);
  if (absent != s.absentUntil.end() && RawHost().now < absent->second) return false;
  const DriveUnit* unit = UnitAt(letter);
  const int device = unit ? DeviceOf(*unit) : -1;
  return device < 0 || !s.disabled[size_t(device)];
}

void NoteUnitCommand(simctl::Controller& controller, const uint8_t* cdb,
                     const simctl::CommandResult& result) {
  if (cdb[0] != 0xF4 || result.status != 0) return;
  ShellState& s = Shell();
  const Host& host = RawHost();
  const uint64_t back = host.now + host.settings.remountMs;
  // A later return that a test asked for stays.
  for (const DriveUnit& unit : host.units)
    if (unit.controller == &controller)
      s.absentUntil[unit.letter] = std::max(s.absentUntil[unit.letter], back);
}

int DosDeviceQueries(char letter) {
  auto& queries = Shell().queries;
  auto it = queries.find(Upper(letter));
  return it == queries.end() ? 0 : it->second;
}

std::string TakeVolumeFlushes() {
  std::string flushes;
  flushes.swap(Shell().flushes);
  return flushes;
}

void SetWindows(const std::vector<ShellWindow>& windows) { Shell().windows = windows; }

std::vector<WindowMessage> TakeWindowMessages() {
  std::vector<WindowMessage> messages;
  messages.swap(Shell().messages);
  return messages;
}

void SetSetupDevices(const std::vector<SetupDevice>& devices) {
  ShellState& s = Shell();
  s.devices = devices;
  s.disabled.assign(devices.size(), false);
}

void FailDeviceLists(int count) { Shell().failLists = count; }

std::vector<DeviceStateChange> TakeDeviceStateChanges() {
  std::vector<DeviceStateChange> changes;
  changes.swap(Shell().changes);
  return changes;
}

int OpenDeviceListCount() { return OpenHandleCount(kDeviceList); }

win::HANDLE OpenAllClassDeviceList(win::DWORD flags) {
  ShellState& s = Shell();
  if (!(flags & DIGCF_ALLCLASSES)) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (s.failLists > 0) {
    --s.failLists;
    return Fail(ERROR_NOT_ENOUGH_MEMORY, INVALID_HANDLE_VALUE);
  }
  HandleEntry entry;
  entry.kind = kDeviceList;
  win::HANDLE set = NewHandle(entry);
  s.lists[set] = DeviceList();
  return set;
}

bool IsAllClassDeviceList(win::HANDLE set) {
  Shell();
  return FindHandle(set, kDeviceList) != nullptr;
}

win::BOOL DestroyAllClassDeviceList(win::HANDLE set) {
  ShellState& s = Shell();
  if (!ReleaseHandle(set, kDeviceList)) return kFalse;
  s.lists.erase(set);
  return kTrue;
}

}  // namespace simhost

namespace win {

using simhost::Fail;
using simhost::kFalse;
using simhost::kTrue;

DWORD QueryDosDeviceA(const char* deviceName, char* targetPath, DWORD maxChars) {
  simhost::ShellState& s = simhost::Shell();
  if (!deviceName || !targetPath) return Fail(ERROR_INVALID_PARAMETER, DWORD(0));
  if (!std::isalpha(uint8_t(deviceName[0])) || deviceName[1] != ':' || deviceName[2])
    return Fail(ERROR_FILE_NOT_FOUND, DWORD(0));
  const char letter = simhost::Upper(deviceName[0]);
  ++s.queries[letter];
  const std::string target = simhost::DosTarget(letter);
  if (target.empty()) return Fail(ERROR_FILE_NOT_FOUND, DWORD(0));
  const DWORD needed = DWORD(target.size() + 2);
  if (maxChars < needed) return Fail(ERROR_INSUFFICIENT_BUFFER, DWORD(0));
  std::memcpy(targetPath, target.c_str(), target.size() + 1);
  targetPath[target.size() + 1] = '\0';
  return needed;
}

BOOL FlushFileBuffers(HANDLE file) {
  simhost::ShellState& s = simhost::Shell();
  simhost::Host& host = simhost::RawHost();
  if (simhost::HandleEntry* volume = simhost::FindHandle(file, simhost::HandleKind::Volume)) {
    s.flushes.push_back(host.units[size_t(volume->unit)].letter);
    return kTrue;
  }
  simhost::HandleEntry* entry = simhost::FindHandle(file, simhost::HandleKind::File);
  if (!entry) return Fail(ERROR_INVALID_HANDLE, kFalse);
  if (!entry->canWrite) return Fail(ERROR_ACCESS_DENIED, kFalse);
  // A file on a unit's volume is written through at every call.
  if (entry->volumeUnit >= 0) return kTrue;
  return ::fsync(entry->fd) == 0 ? kTrue : Fail(ERROR_GEN_FAILURE, kFalse);
}

BOOL EnumWindows(WNDENUMPROC proc, LPARAM parameter) {
  if (!proc) return Fail(ERROR_INVALID_PARAMETER, kFalse);
  // The count is read once: windows added by a callback are not visited.
  const size_t count = simhost::Shell().windows.size();
  for (size_t i = 0; i < count; ++i)
    if (!proc(simhost::kFirstWindow + HWND(i) * simhost::kWindowStep, parameter)) break;
  return kTrue;
}

int GetClassNameA(HWND window, char* className, int maxChars) {
  const simhost::ShellWindow* w = simhost::WindowAt(window, nullptr);
  return w ? simhost::CopyWindowText(w->className, className, maxChars) : 0;
}

int GetWindowTextA(HWND window, char* text, int maxChars) {
  const simhost::ShellWindow* w = simhost::WindowAt(window, nullptr);
  return w ? simhost::CopyWindowText(w->title, text, maxChars) : 0;
}

LRESULT SendMessageA(HWND window, DWORD message, WPARAM wParam, LPARAM lParam) {
  size_t index = 0;
  if (!simhost::WindowAt(window, &index)) return 0;
  simhost::WindowMessage m;
  m.window = index;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  simhost::Shell().messages.push_back(m);
  return 0;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device) {
  if (!simhost::ListOf(set)) return kFalse;
  if (!device || device->cbSize != sizeof *device) return Fail(ERROR_INVALID_USER_BUFFER, kFalse);
  if (index >= simhost::Shell().devices.size()) return Fail(ERROR_NO_MORE_ITEMS, kFalse);
  std::memset(&device->ClassGuid, 0, sizeof device->ClassGuid);
  device->DevInst = index + 1;
  device->Reserved = 0;
  return kTrue;
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property,
                                       DWORD* valueType, BYTE* buffer, DWORD size,
                                       DWORD* requiredSize) {
  size_t index = 0;
  if (!simhost::ListOf(set) || !simhost::DeviceIndex(device, &index)) return kFalse;
  const std::vector<std::string>& ids = simhost::Shell().devices[index].hardwareIds;
  if (property != SPDRP_HARDWAREID || ids.empty()) return Fail(ERROR_INVALID_DATA, kFalse);
  const std::string list = simhost::MultiText(ids);
  if (requiredSize) *requiredSize = DWORD(list.size());
  if (!buffer || size < list.size()) return Fail(ERROR_INSUFFICIENT_BUFFER, kFalse);
  std::memcpy(buffer, list.data(), list.size());
  if (valueType) *valueType = REG_MULTI_SZ;
  return kTrue;
}

BOOL SetupDiSetClassInstallParamsA(HDEVINFO set, SP_DEVINFO_DATA* device,
                                   SP_CLASSINSTALL_HEADER* params, DWORD size) {
  simhost::DeviceList* list = simhost::ListOf(set);
  size_t index = 0;
  if (!list || !simhost::DeviceIndex(device, &index)) return kFalse;
  if (!params || params->cbSize != sizeof *params ||
      params->InstallFunction != DIF_PROPERTYCHANGE || size != sizeof(SP_PROPCHANGE_PARAMS))
    return Fail(ERROR_INVALID_PARAMETER, kFalse);
  std::memcpy(&list->params[index], params, sizeof(SP_PROPCHANGE_PARAMS));
  return kTrue;
}

BOOL SetupDiCallClassInstaller(DWORD installFunction, HDEVINFO set, SP_DEVINFO_DATA* device) {
  simhost::DeviceList* list = simhost::ListOf(set);
  size_t index = 0;
  if (!list || !simhost::DeviceIndex(device, &index)) return kFalse;
  auto it = list->params.find(index);
  if (installFunction != DIF_PROPERTYCHANGE || it == list->params.end())
    return Fail(ERROR_INVALID_PARAMETER, kFalse);
  const SP_PROPCHANGE_PARAMS p = it->second;
  simhost::ShellState& s = simhost::Shell();
  simhost::DeviceStateChange change;
  change.device = index;
  change.stateChange = p.StateChange;
  change.scope = p.Scope;
  change.profile = p.HwProfile;
  change.time = simhost::RawHost().now;
  const bool known = p.StateChange >= DICS_ENABLE && p.StateChange <= DICS_PROPCHANGE;
  change.succeeded = known && simhost::RawHost().settings.admin;
  s.changes.push_back(change);
  if (!known) return Fail(ERROR_INVALID_PARAMETER, kFalse);
  if (!change.succeeded) return Fail(ERROR_ACCESS_DENIED, kFalse);
  s.disabled[index] = p.StateChange == DICS_DISABLE;
  const char letter = s.devices[index].letter;
  simhost::DriveUnit* unit = letter ? simhost::UnitAt(letter) : nullptr;
  if (unit && p.StateChange != DICS_DISABLE) unit->controller->PowerCycle();
  return kTrue;
}

}  // namespace win
