#include "relay/service/service_main.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32_const.h"
#include "platform/win32_pipe.h"
#include "platform/win32_service.h"
#include "relay/lib/relay_setup.h"
#include "relay/service/pipe_server.h"
#include "transport/pipe_protocol.h"

namespace mivra {
namespace relay {

const char kServiceName[] = "QZSCSI";

const char kOwnDisplayName[] = "DRWT3V0";

namespace {

// The service status record and what belongs with it.
win::SERVICE_STATUS g_status = {};
win::SERVICE_STATUS_HANDLE g_statusHandle = 0;
uint32_t g_checkPoint = 1;
win::DWORD g_savedError = 0;

// Reports come from the service thread and the dispatcher's thread (the
// control handler); one at a time.
std::atomic_flag g_reporting = ATOMIC_FLAG_INIT;

class ReportLock {
 public:
  ReportLock() {
    while (g_reporting.test_and_set(std::memory_order_acquire)) win::Sleep(0);
  }
  ~ReportLock() { g_reporting.clear(std::memory_order_release); }
};

bool ReportForServer(uint32_t state, uint32_t exitCode, uint32_t waitHint) {
  return ReportServiceState(state, exitCode, waitHint) != 0;
}

// Leading decimal digits as a number cut to its low 8 bits (0 without any).
uint8_t LeadingNumber(const char* text) {
  uint32_t value = 0;
  for (; std::isdigit(uint8_t(*text)); ++text) value = (value * 10 + uint32_t(*text - '0')) & 0xFF;
  return uint8_t(value);
}

}  // namespace

win::BOOL ReportServiceState(uint32_t state, uint32_t exitCode, uint32_t waitHint) {
  win::BOOL done;
  {
    ReportLock lock;
    g_status.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
    g_status.dwControlsAccepted = state == win::SERVICE_START_PENDING ? 0 : win::SERVICE_ACCEPT_STOP;
    g_status.dwCurrentState = state;
    g_status.dwWin32ExitCode = exitCode;
    g_status.dwServiceSpecificExitCode = 0;
    g_status.dwWaitHint = waitHint;
    if (state == win::SERVICE_RUNNING || state == win::SERVICE_STOPPED)
      g_status.dwCheckPoint = 0;
    else
      g_status.dwCheckPoint = g_checkPoint++;
    done = win::SetServiceStatus(g_statusHandle, &g_status);
  }
  if (!done) LogServiceError("SetServiceStatus");
  return done;
}

void LogServiceError(const char* text) {
  g_savedError = win::GetLastError();
  win::HANDLE source = win::RegisterEventSourceA(nullptr, kServiceName);
  char line[100];
  std::snprintf(line, sizeof line, "%s error: %d", kServiceName, int(g_savedError));
  if (source) {
    const char* strings[2] = {line, text};
    win::ReportEventA(source, win::EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 2, 0, strings, nullptr);
    win::DeregisterEventSource(source);
  }
}

char* FormatLastError(char* buffer, size_t size) {
  const win::DWORD code = win::GetLastError();
  char message[512];
  win::DWORD length = win::FormatMessageA(
      win::FORMAT_MESSAGE_FROM_SYSTEM | win::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      message, sizeof message, nullptr);
  if (size) buffer[0] = '\0';
  if (length >= 2 && size >= size_t(length) + 14) {
    message[length - 2] = '\0';  // the message's line end
    std::snprintf(buffer, size, "%s (0x%x)", message, unsigned(code));
  }
  return buffer;
}

void WIN_STDCALL ServiceControlHandler(win::DWORD control) {
  if (control == win::SERVICE_CONTROL_STOP) {
    ReportServiceState(win::SERVICE_STOP_PENDING, 0, 0);
    SignalServerStop();
    return;
  }
  ReportServiceState(g_status.dwCurrentState, 0, 0);
}

void WIN_STDCALL ServiceEntry(win::DWORD argc, char** argv) {
  // The handler may set the stop event as soon as it is registered.
  MakeServerStopEvent();
  g_statusHandle = win::RegisterServiceCtrlHandlerA(kServiceName, ServiceControlHandler);
  if (!g_statusHandle) return;
  if (ReportServiceState(win::SERVICE_START_PENDING, 0, 3000)) {
    const ServerHooks hooks = {ReportForServer, LogServiceError};
    RunPipeServer(argc, argv, hooks);
  }
  ReportServiceState(win::SERVICE_STOPPED, g_savedError, 0);
}

void CreateOwnService() { CreateRelayService(kOwnDisplayName); }
void StartOwnService() { StartRelayService(); }
void StopAndDeleteOwnService() { RemoveRelayService(); }

namespace {

// Whether the installed program file is there with its version
// information (which is read, not evaluated).
bool InstalledVersionPresent(const std::string& installed) {
  win::DWORD unused = 0;
  const win::DWORD size = win::GetFileVersionInfoSizeA(installed.c_str(), &unused);
  if (size == 0) return false;
  std::vector<uint8_t> info(size);
  win::GetFileVersionInfoA(installed.c_str(), 0, size, info.data());
  return true;
}

// Puts the running program's own file onto the installed path; a program
// that is itself the installed file is in place already (a copy onto
// itself would fail).  False when the copy failed.
bool PlaceOwnProgram(const char* own, const std::string& installed) {
  if (!own) return false;
  if (EqualTextNoCase(own, installed.c_str())) return true;
  return win::CopyFileA(own, installed.c_str(), 0) != 0;
}

}  // namespace

void RunSelfInstall(int count, char** args) {
  bool update = true;
  if (count == 2 && IsRelayVersionCurrent(LeadingNumber(args[0]), LeadingNumber(args[1])))
    update = false;
  const std::string installed = RelayProgramPath();
  if (installed.empty()) return;
  char ownFile[261];
  const win::DWORD length = win::GetModuleFileNameA(0, ownFile, sizeof ownFile);
  const char* own = length > 0 && length < sizeof ownFile ? ownFile : nullptr;

  bool copied = false;
  if (!InstalledVersionPresent(installed)) {
    char reason[256];
    std::printf("GetFileVersionInfo failed - %s\n", FormatLastError(reason, sizeof reason));
    // Nothing is registered for a program file that is not in place.
    if (!PlaceOwnProgram(own, installed)) return;
    copied = true;
  }
  if (!update && !copied) return;
  if (!LoadServiceApi()) return;
  if (!copied) {
    StopAndDeleteOwnService();
    // A copy that failed leaves the earlier program: registered again while
    // it still carries its version information, so the service is not lost.
    if (!PlaceOwnProgram(own, installed) && !InstalledVersionPresent(installed)) {
      ReleaseServiceApi();
      return;
    }
  }
  CreateOwnService();
  StartOwnService();
  ReleaseServiceApi();
}

int ServiceProgramMain(int argc, char** argv) {
  const int count = argc - 1;
  if (count > 2) return 0;
  if (count <= 0) {
    static char name[] = "QZSCSI";
    const win::SERVICE_TABLE_ENTRYA table[2] = {{name, ServiceEntry}, {nullptr, nullptr}};
    win::StartServiceCtrlDispatcherA(table);
    return 0;
  }
  RunSelfInstall(count, argv + 1);
  return 0;
}

}  // namespace relay
}  // namespace mivra
