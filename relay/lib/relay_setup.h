// The library's side of the relay service "QZSCSI": its program file in the
// system directory, its registration and start for an administrator when a
// device handle is created, whether it runs, and its removal.
#pragma once

#include <cstdint>
#include <string>

namespace mivra {

extern const char kRelayServiceName[];   // "QZSCSI"
extern const char kRelayDisplayName[];   // "DRWV0"
extern const char kRelayProgramName[];   // "QZSCSI.EXE"

// Bounds of the waits on the service control manager (in 100 ms steps): a
// creation refused because an earlier deletion is still in progress is
// tried again up to kCreateAttempts times; a start or stop is followed up
// to kStatusPolls status queries while the service stays pending.  Past the
// bound the operation ends as it stands (the service is left to finish on
// its own).
constexpr int kCreateAttempts = 50;
constexpr int kStatusPolls = 300;

// Puts the relay program in place and, for an administrator, (re)registers
// and starts the service.  A program that cannot be written leaves the
// registration alone.
void SetupRelayService(uint16_t major, uint16_t minor);

// The installed program: the system directory + "\QZSCSI.EXE"; empty when
// the system directory cannot be read.
std::string RelayProgramPath();

// The three steps of the life cycle; each needs a filled service table
// (LoadServiceApi) and ends silently when the manager refuses.
// InstallRelayService registers the installed program under the display
// name "DRWV0", CreateRelayService under the one given.
void InstallRelayService();
void CreateRelayService(const char* displayName);
void StartRelayService();
void RemoveRelayService();

// Loads advapi32 and fills the service table; false (library released) when
// the library or one of its eight functions is missing.  On success the
// caller holds one reference to the library, which ReleaseServiceApi gives
// back.
bool LoadServiceApi();
void ReleaseServiceApi();

// 1 when the service is not installed, stopped or paused; 0 when it runs or
// is pending, on the 9x family, and when the check cannot be made.
uint32_t IsRelayServiceStopped();

// 0 on the 9x family or when the manager cannot be opened; else 1 after the
// service's status has been queried and described (for a debugger: the
// text is kept in a local buffer).  Needs a filled service table.
uint32_t QueryRelayServiceState();

}  // namespace mivra
