// The simulated ASPI manager (WNASPI32.DLL) of the Windows 9x family and the
// events its requests signal.
//
// The manager reaches the disks of the description below Windows: host
// adapter 0, target = the index of the disk's [disk] section, LUN = the
// unit.  An execute request with event notification is queued on its event
// and carried out by the controller when the caller waits for that event,
// as a request that completes in the background; one without notification
// completes inside SendASPI32Command.  The settings of HostSettings steer
// the manager's answers (support status, adapters, device types, bus
// resets, requests that never complete).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <type_traits>
#include <vector>

#include "platform/sim/host_state.h"
#include "platform/win32_aspi.h"
#include "platform/win32_const.h"

namespace simhost {

constexpr int kAspiModuleTag = -2;  // HandleEntry::unit of the module

namespace {

using namespace win;
using namespace win::aspi;

constexpr BYTE kMaxTargets = 8;
constexpr DWORD kDefaultTimeout = 60;  // half-seconds

struct EventState {
  bool manualReset = false;
  bool signalled = false;
  std::vector<SRB_ExecSCSICmd*> pending;  // completed by a wait
};

// Per event handle; an entry counts only while the handle is an open event
// (a new event of a reused handle value starts afresh).
std::map<HANDLE, EventState>& Events() {
  static std::map<HANDLE, EventState> events;
  return events;
}

EventState* FindEvent(HANDLE handle) {
  if (!FindHandle(handle, HandleKind::Event)) return nullptr;
  auto it = Events().find(handle);
  return it == Events().end() ? nullptr : &it->second;
}

BOOL SetSignalled(HANDLE handle, bool signalled) {
  H();
  EventState* e = FindEvent(handle);
  if (!e) return Fail(ERROR_INVALID_HANDLE, kFalse);
  e->signalled = signalled;
  // A wait on another thread (the relay service's) looks again.
  if (signalled) WakeWaiters();
  return kTrue;
}

// Time-outs set with SC_GETSET_TIMEOUTS, by adapter, target and LUN.
std::map<uint32_t, DWORD>& Timeouts() {
  static std::map<uint32_t, DWORD> timeouts;
  return timeouts;
}

bool NineXFamily(uint32_t osBuild) {
  return osBuild == 0 || osBuild == 3000 || osBuild == 950;
}

HandleEntry* LoadedModule() {
  for (auto& entry : RawHost().handles)
    if (entry.second.kind == HandleKind::Module && entry.second.unit == kAspiModuleTag)
      return &entry.second;
  return nullptr;
}

// Every entry point starts here: notes a call made while the module is not
// loaded.
Host& Enter() {
  Host& host = H();
  if (!LoadedModule()) ++host.unloadedCalls;
  return host;
}

bool AdapterAnswers(const Host& host, BYTE ha) {
  return ha < host.settings.aspiAdapters && ha < 32 &&
         !(host.settings.aspiSilentAdapters & (1u << ha));
}

// The controller at an address, or nullptr when no unit is there.
simctl::Controller* AddressedUnit(Host& host, BYTE ha, BYTE target, BYTE lun) {
  if (ha != 0 || !AdapterAnswers(host, ha) || target >= kMaxTargets ||
      target >= host.controllers.size())
    return nullptr;
  simctl::Controller* c = host.controllers[target].get();
  return lun < c->UnitCount() ? c : nullptr;
}

DWORD HostAdapterInquiry(Host& host, SRB_HAInquiry* srb) {
  if (srb->SRB_HaId >= host.settings.aspiAdapters) return srb->SRB_Status = SS_INVALID_HA;
  if (!AdapterAnswers(host, srb->SRB_HaId)) return srb->SRB_Status = SS_ERR;
  srb->HA_Count = BYTE(host.settings.aspiAdapters);
  srb->HA_SCSI_ID = 7;
  std::memcpy(srb->HA_ManagerId, "ASPI for WIN32  ", 16);
  std::memcpy(srb->HA_Identifier, "SIM USB STORAGE ", 16);
  return srb->SRB_Status = SS_COMP;
}

DWORD GetDeviceType(Host& host, SRB_GDEVBlock* srb) {
  simctl::Controller* c = AddressedUnit(host, srb->SRB_HaId, srb->SRB_Target, srb->SRB_Lun);
  if (!c) return srb->SRB_Status = SS_NO_DEVICE;
  if (host.settings.aspiSequentialTargets & (1u << srb->SRB_Target))
    srb->SRB_DeviceType = DTYPE_SEQD;
  else
    srb->SRB_DeviceType = c->UnitIsCdrom(srb->SRB_Lun) ? DTYPE_CDROM : DTYPE_DASD;
  return srb->SRB_Status = SS_COMP;
}

// Carries out an execute request and fills its status and sense data.
void Complete(Host& host, SRB_ExecSCSICmd* srb) {
  simctl::Controller* c = AddressedUnit(host, srb->SRB_HaId, srb->SRB_Target, srb->SRB_Lun);
  if (!c) {
    srb->SRB_HaStat = HASTAT_SEL_TO;
    srb->SRB_Status = SS_NO_DEVICE;
    return;
  }
  const BYTE dirBits = srb->SRB_Flags & (SRB_DIR_IN | SRB_DIR_OUT);
  simctl::Direction dir = simctl::Direction::None;
  uint32_t length = 0;
  if (srb->SRB_BufLen && srb->SRB_BufPointer) {
    if (dirBits == SRB_DIR_IN) dir = simctl::Direction::In;
    if (dirBits == SRB_DIR_OUT) dir = simctl::Direction::Out;
    if (dir == simctl::Direction::None) {  // a data phase needs one direction
      srb->SRB_Status = SS_INVALID_SRB;
      return;
    }
    length = srb->SRB_BufLen;
  }
  simctl::CommandResult result;
  if (srb->CDBByte[0] == 0x00 && host.settings.aspiUnitAttentions > 0) {
    --host.settings.aspiUnitAttentions;
    result.status = 2;
    result.sense[0] = 0x70;
    result.sense[2] = 0x06;
    result.sense[7] = 10;
    result.sense[12] = 0x29;
  } else if (c->TakeRequestFault(srb->CDBByte)) {
    srb->SRB_HaStat = HASTAT_SEL_TO;
    srb->SRB_Status = SS_ERR;
    return;
  } else {
    result = c->Execute(srb->SRB_Lun, srb->CDBByte, srb->SRB_CDBLen, dir,
                        length ? srb->SRB_BufPointer : nullptr, length);
    NoteUnitCommand(*c, srb->CDBByte, result);
  }
  srb->SRB_HaStat = HASTAT_OK;
  srb->SRB_TargStat = result.status;
  if (result.status != 0) {
    // The manager returns as many sense bytes as the request asks for.
    std::memcpy(srb->SenseArea, result.sense,
                std::min<size_t>(srb->SRB_SenseLen, sizeof result.sense));
  }
  srb->SRB_Status = result.status == 0 ? SS_COMP : SS_ERR;
}

DWORD Execute(Host& host, SRB_ExecSCSICmd* srb) {
  if (srb->SRB_CDBLen < 1 || srb->SRB_CDBLen > 16) return srb->SRB_Status = SS_INVALID_SRB;
  if (!(srb->SRB_Flags & SRB_EVENT_NOTIFY)) {
    Complete(host, srb);
    return srb->SRB_Status;
  }
  HANDLE event = HANDLE(reinterpret_cast<uintptr_t>(srb->SRB_PostProc));
  EventState* e = FindEvent(event);
  if (!e) return srb->SRB_Status = SS_INVALID_SRB;
  srb->SRB_Status = SS_PENDING;
  e->pending.push_back(srb);
  return SS_PENDING;
}

DWORD Abort(SRB_Abort* srb) {
  for (auto& entry : Events()) {
    auto& pending = entry.second.pending;
    auto it = std::find(pending.begin(), pending.end(), srb->SRB_ToAbort);
    if (it == pending.end()) continue;
    (*it)->SRB_Status = SS_ABORTED;
    pending.erase(it);
    return srb->SRB_Status = SS_COMP;
  }
  return srb->SRB_Status = SS_ABORT_FAIL;
}

DWORD GetSetTimeouts(Host& host, SRB_GetSetTimeouts* srb) {
  if (!AddressedUnit(host, srb->SRB_HaId, srb->SRB_Target, srb->SRB_Lun))
    return srb->SRB_Status = SS_NO_DEVICE;
  const uint32_t key = uint32_t(srb->SRB_HaId) << 16 | uint32_t(srb->SRB_Target) << 8 | srb->SRB_Lun;
  if (srb->SRB_Flags == SRB_DIR_IN) {
    auto it = Timeouts().find(key);
    srb->SRB_Timeout = it == Timeouts().end() ? kDefaultTimeout : it->second;
  } else if (srb->SRB_Flags == SRB_DIR_OUT) {
    Timeouts()[key] = srb->SRB_Timeout;
  } else {
    return srb->SRB_Status = SS_INVALID_SRB;
  }
  return srb->SRB_Status = SS_COMP;
}

DWORD SimGetASPI32SupportInfo() {
  Host& host = Enter();
  const DWORD adapters = host.settings.aspiSupportStatus == SS_COMP
                             ? std::min<DWORD>(host.settings.aspiAdapters, 0xFF)
                             : 0;
  return DWORD(host.settings.aspiSupportStatus) << 8 | adapters;
}

std::vector<AspiRequest>& Requests() {
  static std::vector<AspiRequest> requests;
  return requests;
}

DWORD SimSendASPI32Command(void* request) {
  Host& host = Enter();
  if (!request) return SS_INVALID_SRB;
  AspiRequest logged;
  const BYTE* bytes = static_cast<BYTE*>(request);
  logged.command = bytes[0];
  logged.flags = bytes[3];
  if (logged.command == SC_EXEC_SCSI_CMD) {
    const SRB_ExecSCSICmd* srb = static_cast<SRB_ExecSCSICmd*>(request);
    logged.senseLength = srb->SRB_SenseLen;
    logged.cdbLength = srb->SRB_CDBLen;
    logged.opcode = srb->CDBByte[0];
  }
  Requests().push_back(logged);
  switch (static_cast<BYTE*>(request)[0]) {
    case SC_HA_INQUIRY: return HostAdapterInquiry(host, static_cast<SRB_HAInquiry*>(request));
    case SC_GET_DEV_TYPE: return GetDeviceType(host, static_cast<SRB_GDEVBlock*>(request));
    case SC_EXEC_SCSI_CMD: return Execute(host, static_cast<SRB_ExecSCSICmd*>(request));
    case SC_ABORT_SRB: return Abort(static_cast<SRB_Abort*>(request));
    case SC_GETSET_TIMEOUTS:
      return GetSetTimeouts(host, static_cast<SRB_GetSetTimeouts*>(request));
    default: return static_cast<BYTE*>(request)[1] = SS_INVALID_CMD;
  }
}

static_assert(std::is_same<decltype(&SimGetASPI32SupportInfo), GetASPI32SupportInfoFn>::value, "");
static_assert(std::is_same<decltype(&SimSendASPI32Command), SendASPI32CommandFn>::value, "");

}  // namespace

std::vector<AspiRequest> TakeAspiRequests() {
  std::vector<AspiRequest> requests;
  requests.swap(Requests());
  return requests;
}

bool IsAspiModuleName(const char* name) {
  const char* expected = "wnaspi32.dll";
  for (; *name && *expected; ++name, ++expected)
    if (std::tolower(uint8_t(*name)) != *expected) return false;
  return *name == *expected;
}

HMODULE LoadAspiModule() {
  Host& host = H();
  if (!host.settings.aspi || !NineXFamily(host.settings.osBuild))
    return Fail(ERROR_MOD_NOT_FOUND, HMODULE(0));
  HMODULE module = 0;
  for (auto& entry : host.handles)
    if (entry.second.kind == HandleKind::Module && entry.second.unit == kAspiModuleTag)
      module = entry.first;
  if (!module) {
    HandleEntry entry;
    entry.kind = HandleKind::Module;
    entry.unit = kAspiModuleTag;
    module = NewHandle(entry);
  }
  ++FindHandle(module, HandleKind::Module)->references;
  return module;
}

FARPROC AspiProcAddress(const char* name) {
  if (name && std::strcmp(name, "GetASPI32SupportInfo") == 0)
    return reinterpret_cast<FARPROC>(&SimGetASPI32SupportInfo);
  if (name && std::strcmp(name, "SendASPI32Command") == 0)
    return reinterpret_cast<FARPROC>(&SimSendASPI32Command);
  return Fail(ERROR_PROC_NOT_FOUND, FARPROC(nullptr));
}

int TakeEventSignal(HANDLE handle) {
  EventState* e = FindEvent(handle);
  if (!e) return -1;
  if (!e->signalled) return 0;
  if (!e->manualReset) e->signalled = false;
  return 1;
}

}  // namespace simhost

namespace win {

using simhost::Fail;
using simhost::H;

HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, const char* name) {
  simhost::Host& host = H();
  if (name) return Fail(ERROR_INVALID_PARAMETER, HANDLE(0));  // named events are not modelled
  if (host.settings.eventCreateFailures > 0) {
    --host.settings.eventCreateFailures;
    return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE(0));
  }
  simhost::HandleEntry entry;
  entry.kind = simhost::HandleKind::Event;
  HANDLE event = simhost::NewHandle(entry);
  simhost::EventState& state = simhost::Events()[event];
  state = simhost::EventState();
  state.manualReset = manualReset != 0;
  state.signalled = initialState != 0;
  return event;
}

BOOL SetEvent(HANDLE event) { return simhost::SetSignalled(event, true); }

BOOL ResetEvent(HANDLE event) { return simhost::SetSignalled(event, false); }

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  simhost::Host& host = H();
  simhost::EventState* e = simhost::FindEvent(object);
  if (!e) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
  if (!e->pending.empty() && !host.settings.aspiHung) {
    std::vector<SRB_ExecSCSICmd*> done;
    done.swap(e->pending);
    for (SRB_ExecSCSICmd* srb : done) simhost::Complete(host, srb);
    e->signalled = true;
  }
  if (e->signalled) {
    if (!e->manualReset) e->signalled = false;
    return WAIT_OBJECT_0;
  }
  if (milliseconds == INFINITE) {
    // Nothing will ever signal the event: on Windows the caller hangs.
    std::fprintf(stderr, "simulated host: endless wait on an event nothing signals\n");
    std::abort();
  }
  host.now += milliseconds;
  return WAIT_TIMEOUT;
}

}  // namespace win
