// The service side of the service control manager and the event log: what
// a service program calls to run as a service and report its state.  The
// Windows backend forwards to advapi32 (platform/windows/relay/); the
// simulated host runs the service main in-process when the program was
// started as a service by the simulated service manager
// (platform/sim/host_service.cpp).
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace win {

using SERVICE_STATUS_HANDLE = uint32_t;
using ServiceMainFn = void(WIN_STDCALL*)(DWORD argc, char** argv);
using HandlerFn = void(WIN_STDCALL*)(DWORD control);

struct SERVICE_TABLE_ENTRYA {
  const char* lpServiceName;
  ServiceMainFn lpServiceProc;
};

// Runs the services of the table (the first entry here) until they stop;
// FALSE with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the program was
// not started by the service manager.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* name,
                                                  HandlerFn handler);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);

HANDLE RegisterEventSourceA(const char* server, const char* source);
BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD eventId,
                  void* userSid, WORD stringCount, DWORD dataSize,
                  const char** strings, void* data);
BOOL DeregisterEventSource(HANDLE source);

}  // namespace win
