// The Windows backend of the calls only the relay service program makes:
// the pipe server's calls of platform/win32_pipe.h and the service calls of
// platform/win32_service.h.  Built into QZSCSI.EXE only, never into the DLL.
#include "platform/win32_pipe.h"
#include "platform/win32_service.h"

#include <windows.h>
#include <sddl.h>

#include <cstdint>

static_assert(sizeof(win::SECURITY_ATTRIBUTES) == sizeof(::SECURITY_ATTRIBUTES),
              "SECURITY_ATTRIBUTES layout");
static_assert(sizeof(win::SERVICE_STATUS) == sizeof(::SERVICE_STATUS), "SERVICE_STATUS layout");
static_assert(sizeof(win::SERVICE_TABLE_ENTRYA) == sizeof(::SERVICE_TABLE_ENTRYA),
              "SERVICE_TABLE_ENTRYA layout");

#include "platform/windows/handle_casts.h"

namespace {

using win_backend::Ours;
using win_backend::Real;

::OVERLAPPED* Real(win::OVERLAPPED* value) { return reinterpret_cast<::OVERLAPPED*>(value); }

}  // namespace

namespace win {

HANDLE CreateNamedPipeA(const char* name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outSize, DWORD inSize, DWORD defaultTimeout,
                        SECURITY_ATTRIBUTES* security) {
  return Ours(::CreateNamedPipeA(name, openMode, pipeMode, maxInstances, outSize, inSize,
                                 defaultTimeout,
                                 reinterpret_cast<::LPSECURITY_ATTRIBUTES>(security)));
}

BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped) {
  return ::ConnectNamedPipe(Real(pipe), Real(overlapped));
}

BOOL DisconnectNamedPipe(HANDLE pipe) { return ::DisconnectNamedPipe(Real(pipe)); }

BOOL CancelIo(HANDLE file) { return ::CancelIo(Real(file)); }

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  return ::GetOverlappedResult(Real(file), Real(overlapped), Real(transferred), wait);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                             DWORD milliseconds) {
  ::HANDLE real[MAXIMUM_WAIT_OBJECTS];
  if (count > MAXIMUM_WAIT_OBJECTS) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  for (DWORD i = 0; i < count; ++i) real[i] = Real(handles[i]);
  return ::WaitForMultipleObjects(count, real, waitAll, milliseconds);
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(const char* text, DWORD revision,
                                                          void** descriptor, DWORD* size) {
  return ::ConvertStringSecurityDescriptorToSecurityDescriptorA(
      text, revision, reinterpret_cast<::PSECURITY_DESCRIPTOR*>(descriptor), Real(size));
}

void* LocalFree(void* memory) { return ::LocalFree(memory); }

DWORD GetModuleFileNameA(HMODULE module, char* name, DWORD size) {
  return ::GetModuleFileNameA(Real<::HMODULE>(module), name, size);
}

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  return ::StartServiceCtrlDispatcherA(reinterpret_cast<const ::SERVICE_TABLE_ENTRYA*>(table));
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* name, HandlerFn handler) {
  return static_cast<SERVICE_STATUS_HANDLE>(reinterpret_cast<uintptr_t>(
      ::RegisterServiceCtrlHandlerA(name, reinterpret_cast<::LPHANDLER_FUNCTION>(handler))));
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
  return ::SetServiceStatus(reinterpret_cast<::SERVICE_STATUS_HANDLE>(static_cast<uintptr_t>(handle)),
                            reinterpret_cast<::LPSERVICE_STATUS>(status));
}

HANDLE RegisterEventSourceA(const char* server, const char* source) {
  return Ours(::RegisterEventSourceA(server, source));
}

BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD eventId, void* userSid,
                  WORD stringCount, DWORD dataSize, const char** strings, void* data) {
  return ::ReportEventA(Real(source), type, category, eventId, userSid, stringCount, dataSize,
                        strings, data);
}

BOOL DeregisterEventSource(HANDLE source) { return ::DeregisterEventSource(Real(source)); }

}  // namespace win
