// The relay service program "QZSCSI": its command line, the service entry
// and control handler, status reports, the event log and self-installation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32.h"

namespace mivra {
namespace relay {

extern const char kServiceName[];  // "QZSCSI", also the event-log source

// The program's start: argv[0] is its own name.  No argument: run as a
// service; one or two: install or update itself; more: end at once.
// Returns the exit code.
int ServiceProgramMain(int argc, char** argv);

void WIN_STDCALL ServiceEntry(win::DWORD argc, char** argv);
void WIN_STDCALL ServiceControlHandler(win::DWORD control);
// The status report; nonzero when SetServiceStatus took it.
win::BOOL ReportServiceState(uint32_t state, uint32_t exitCode, uint32_t waitHint);
void LogServiceError(const char* text);
// The system's text for the current last error as "text (0xcode)", or an
// empty text when there is none or it does not fit.
char* FormatLastError(char* buffer, size_t size);

// The display name under which the program registers itself.
extern const char kOwnDisplayName[];  // "DRWT3V0"

// Self-installation through the service control manager; each needs the
// manager's functions loaded (LoadServiceApi of relay/lib/relay_setup.h)
// and ends silently when the manager refuses.
// Registers the installed program (system directory + "\QZSCSI.EXE") as
// the service "QZSCSI" displayed as kOwnDisplayName: own process,
// automatic start, normal error control, LocalSystem.
void CreateOwnService();
// Starts it and follows it while it is starting (bounded).
void StartOwnService();
// Stops it (following it while it stops, bounded) and deletes it.
void StopAndDeleteOwnService();

// Install mode with the arguments after the program's name (1 or 2 of
// them: an optional version pair major minor).  Without an installed
// program, or when asked to update it, the running program's own file
// (GetModuleFileNameA, never a file of that name in the current folder) is
// copied onto the installed path (a program that is itself the installed
// file is in place already); then the service is created and started,
// after an update's stop and delete of the old one.
void RunSelfInstall(int count, char** args);

}  // namespace relay
}  // namespace mivra
