#include "relay/lib/relay_setup.h"

#include "core/detection.h"
#include "platform/win32.h"
#include "platform/win32_const.h"

namespace mivra {

const char kRelayServiceName[] = "QZSCSI";

namespace {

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

// Loads advapi32 and fills g_serviceApi; false (library released) when the
// library or any of the eight functions is missing.
bool LoadServiceApi(win::HMODULE* module) {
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
  *module = advapi;
  return true;
}

}  // namespace

void SetupRelayService(uint16_t, uint16_t) {}

uint32_t IsRelayServiceStopped() {
  uint32_t code = GetOSCode();
  if (code == 0 || code == kOsCodeME) return 0;
  win::HMODULE advapi = 0;
  // The library stays loaded: the table's entries must remain valid.
  if (!LoadServiceApi(&advapi)) return 0;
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

}  // namespace mivra
