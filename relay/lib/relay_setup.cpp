#include "relay/lib/relay_setup.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "core/detection.h"
#include "platform/win32.h"
#include "platform/win32_const.h"
#include "relay/lib/bin_res.h"
#include "transport/pipe_protocol.h"

namespace mivra {

const char kRelayServiceName[] = "QZSCSI";
const char kRelayDisplayName[] = "DRWV0";
const char kRelayProgramName[] = "QZSCSI.EXE";

namespace {

const char kResourceType[] = "BINARYFILE";
constexpr int kResourceId = 101;

// The service control manager's functions, looked up by name in advapi32.
struct ServiceApi {
  win::OpenSCManagerAFn OpenSCManagerA;
  win::CreateServiceAFn CreateServiceA;
  win::CloseServiceHandleFn CloseServiceHandle;
  win::OpenServiceAFn OpenServiceA;
  win::QueryServiceStatusFn QueryServiceStatus;
  win::StartServiceAFn StartServiceA;
  win::DeleteServiceFn DeleteService;
  win::ControlServiceFn ControlService;
};

ServiceApi g_serviceApi;
win::HMODULE g_advapi = 0;  // the module the table's entries came from

bool IsNinetyFamily() {
  uint32_t code = GetOSCode();
  return code == 0 || code == kOsCodeME;
}

// Polls the service's status every 100 ms while it stays in `pending`, at
// most kStatusPolls times.
void WaitWhilePending(win::SC_HANDLE service, win::DWORD pending) {
  win::Sleep(100);
  win::SERVICE_STATUS status = {};
  for (int poll = 0; poll < kStatusPolls; ++poll) {
    if (!g_serviceApi.QueryServiceStatus(service, &status) ||
        status.dwCurrentState != pending)
      return;
    win::Sleep(100);
  }
}

// Writes the program from the library's resource into the system directory,
// which is the current directory while the extractor runs (it writes into
// the current directory); the previous current directory comes back after.
// False when the system directory cannot be made current or the program
// cannot be written whole.
bool ExtractProgram(const std::string& systemDir, const std::string& previousDir) {
  if (!win::SetCurrentDirectoryA(systemDir.c_str())) return false;
  bool written = false;
  try {
    written = ExtractBinResource(kResourceType, kResourceId, kRelayProgramName);
  } catch (const std::exception&) {
    written = false;
  }
  win::SetCurrentDirectoryA(previousDir.c_str());
  return written;
}

}  // namespace

std::string RelayProgramPath() {
  char dir[261];
  win::DWORD n = win::GetSystemDirectoryA(dir, sizeof dir);
  if (n == 0 || n >= sizeof dir) return std::string();
  return std::string(dir) + "\\" + kRelayProgramName;
}

void ReleaseServiceApi() { win::FreeLibrary(g_advapi); }

bool LoadServiceApi() {
  win::HMODULE advapi = win::LoadLibraryA("advapi32.DLL");
  if (!advapi) {
    win::OutputDebugStringA("LoadLibrary: advapi32.DLL not found");
    return false;
  }
  const char* const names[] = {"OpenSCManagerA",     "CreateServiceA", "CloseServiceHandle",
                               "OpenServiceA",       "QueryServiceStatus", "StartServiceA",
                               "DeleteService",      "ControlService"};
  win::FARPROC found[8];
  for (int i = 0; i < 8; ++i) {
    found[i] = win::GetProcAddress(advapi, names[i]);
    if (!found[i]) {
      win::FreeLibrary(advapi);
      return false;
    }
  }
  g_serviceApi.OpenSCManagerA = reinterpret_cast<win::OpenSCManagerAFn>(found[0]);
  g_serviceApi.CreateServiceA = reinterpret_cast<win::CreateServiceAFn>(found[1]);
  g_serviceApi.CloseServiceHandle = reinterpret_cast<win::CloseServiceHandleFn>(found[2]);
  g_serviceApi.OpenServiceA = reinterpret_cast<win::OpenServiceAFn>(found[3]);
  g_serviceApi.QueryServiceStatus = reinterpret_cast<win::QueryServiceStatusFn>(found[4]);
  g_serviceApi.StartServiceA = reinterpret_cast<win::StartServiceAFn>(found[5]);
  g_serviceApi.DeleteService = reinterpret_cast<win::DeleteServiceFn>(found[6]);
  g_serviceApi.ControlService = reinterpret_cast<win::ControlServiceFn>(found[7]);
  g_advapi = advapi;
  return true;
}

void SetupRelayService(uint16_t major, uint16_t minor) {
  bool update = true;
  bool extracted = false;
  if (IsNinetyFamily()) return;

  char current[520];
  win::DWORD n = win::GetCurrentDirectoryA(sizeof current, current);
  if (n == 0 || n >= sizeof current) return;  // could not come back to it
  const std::string previousDir(current);
  const std::string path = RelayProgramPath();
  if (path.empty()) return;
  const std::string systemDir = path.substr(0, path.size() - std::strlen(kRelayProgramName) - 1);

  if (IsRelayVersionCurrent(major, minor)) update = false;

  win::DWORD unused = 0;
  win::DWORD infoSize = win::GetFileVersionInfoSizeA(path.c_str(), &unused);
  if (infoSize != 0) {
    // Read as the installed program's version; nothing evaluates it.
    std::vector<uint8_t> info(infoSize);
    win::GetFileVersionInfoA(path.c_str(), 0, infoSize, info.data());
  } else {
    // Without the program nothing can be registered: a user without write
    // access to the system directory ends here, and so does an
    // administrator whose copy could not be written.
    if (!ExtractProgram(systemDir, previousDir)) return;
    extracted = true;
  }

  if (!update && !extracted) return;
  if (!LoadServiceApi()) return;
  if (!IsUserAdmin()) {
    ReleaseServiceApi();
    return;
  }
  if (extracted) {
    // A new program always gets a fresh registration: the old service is
    // stopped and deleted, which also frees its program file for the
    // second copy.
    RemoveRelayService();
    if (!ExtractProgram(systemDir, previousDir)) {
      ReleaseServiceApi();
      return;
    }
  }
  InstallRelayService();
  StartRelayService();
  ReleaseServiceApi();
}

void InstallRelayService() { CreateRelayService(kRelayDisplayName); }

void CreateRelayService(const char* displayName) {
  const std::string path = RelayProgramPath();
  if (path.empty()) return;
  win::SC_HANDLE manager = g_serviceApi.OpenSCManagerA(
      nullptr, nullptr, win::SC_MANAGER_CONNECT | win::SC_MANAGER_CREATE_SERVICE);
  if (!manager) return;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    win::SC_HANDLE service = g_serviceApi.CreateServiceA(
        manager, kRelayServiceName, displayName, win::SERVICE_ALL_ACCESS,
        win::SERVICE_WIN32_OWN_PROCESS, win::SERVICE_AUTO_START,
        win::SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, "", nullptr,
        nullptr);
    if (service) {
      g_serviceApi.CloseServiceHandle(service);
      break;
    }
    // Only a deletion still in progress is worth waiting for.
    if (win::GetLastError() != win::ERROR_SERVICE_MARKED_FOR_DELETE) break;
    win::Sleep(100);
  }
  g_serviceApi.CloseServiceHandle(manager);
}

void StartRelayService() {
  win::SC_HANDLE manager =
      g_serviceApi.OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
  if (!manager) return;
  win::SC_HANDLE service =
      g_serviceApi.OpenServiceA(manager, kRelayServiceName, win::SERVICE_ALL_ACCESS);
  if (service && g_serviceApi.StartServiceA(service, 0, nullptr))
    WaitWhilePending(service, win::SERVICE_START_PENDING);
  if (service) g_serviceApi.CloseServiceHandle(service);
  g_serviceApi.CloseServiceHandle(manager);
}

void RemoveRelayService() {
  win::SC_HANDLE manager =
      g_serviceApi.OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_CONNECT);
  if (!manager) return;
  win::SC_HANDLE service = g_serviceApi.OpenServiceA(
      manager, kRelayServiceName,
      win::DELETE | win::SERVICE_STOP | win::SERVICE_QUERY_STATUS);
  if (!service) {
    g_serviceApi.CloseServiceHandle(manager);
    return;
  }
  win::SERVICE_STATUS status = {};
  if (g_serviceApi.ControlService(service, win::SERVICE_CONTROL_STOP, &status))
    WaitWhilePending(service, win::SERVICE_STOP_PENDING);
  g_serviceApi.DeleteService(service);
  g_serviceApi.CloseServiceHandle(service);
  g_serviceApi.CloseServiceHandle(manager);
}

uint32_t IsRelayServiceStopped() {
  if (IsNinetyFamily()) return 0;
  // The library stays loaded: the table's entries must remain valid.
  if (!LoadServiceApi()) return 0;
  win::SC_HANDLE manager =
      g_serviceApi.OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ENUMERATE_SERVICE);
  if (!manager) return 0;
  win::SC_HANDLE service =
      g_serviceApi.OpenServiceA(manager, kRelayServiceName, win::SERVICE_QUERY_STATUS);
  if (!service) {
    g_serviceApi.CloseServiceHandle(manager);
    return 1;
  }
  win::SERVICE_STATUS status = {};
  g_serviceApi.QueryServiceStatus(service, &status);
  win::Sleep(100);
  uint32_t stopped = (status.dwCurrentState == win::SERVICE_STOPPED ||
                      status.dwCurrentState == win::SERVICE_PAUSED) ? 1 : 0;
  g_serviceApi.CloseServiceHandle(service);
  g_serviceApi.CloseServiceHandle(manager);
  return stopped;
}

uint32_t QueryRelayServiceState() {
  if (IsNinetyFamily()) return 0;
  win::SC_HANDLE manager =
      g_serviceApi.OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ENUMERATE_SERVICE);
  if (!manager) return 0;
  char text[256] = "";
  win::SC_HANDLE service =
      g_serviceApi.OpenServiceA(manager, kRelayServiceName, win::SERVICE_QUERY_STATUS);
  win::SERVICE_STATUS status = {};
  if (service && g_serviceApi.QueryServiceStatus(service, &status)) {
    static const char* const kStates[] = {
        "", "SERVICE_STOPPED", "SERVICE_START_PENDING", "SERVICE_STOP_PENDING",
        "SERVICE_RUNNING", "SERVICE_CONTINUE_PENDING", "SERVICE_PAUSE_PENDING",
        "SERVICE_PAUSED"};
    const char* state = status.dwCurrentState < 8 ? kStates[status.dwCurrentState] : "";
    std::snprintf(text, sizeof text, "Win32ExitCode %u, ServiceSpecificExitCode %u\r\n%s\r\n",
                  unsigned(status.dwWin32ExitCode),
                  unsigned(status.dwServiceSpecificExitCode), state);
  } else {
    char error[128];
    std::snprintf(text, sizeof text, "QueryServiceStatus: %s\r\n",
                  FormatLastError(error, sizeof error));
  }
  if (service) g_serviceApi.CloseServiceHandle(service);
  g_serviceApi.CloseServiceHandle(manager);
  return 1;
}

}  // namespace mivra
