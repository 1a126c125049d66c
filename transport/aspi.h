// The ASPI family of the Windows 9x line (WNASPI32.DLL): every slot as an
// ASPI execute-SCSI request addressed by host adapter, target and LUN, and
// the scan that finds the controller's units on the host adapters.
#pragma once

#include <cstdint>

#include "transport/transport_ops.h"

namespace mivra {

extern const TransportOps kAspiTransport;

// How long a request may take before it is given up (aborted and failed).
constexpr uint32_t kAspiCompletionWaitMs = 60000;

// Loads the ASPI manager, resolves its two entry points, checks its support
// status and creates the completion event: 1 ready, 0 failed (the reason is
// printed).  The event and module reference of an earlier load are released.
uint32_t LoadASPI();
// Closes the completion event and frees the library.
void UnloadASPI();

u32 ScanDevicesASPI();
u32 OpenDeviceASPI(u8 drive);
u32 CloseDeviceASPI(u8 drive);

// Operations that no exported function uses.
u32 SendFD03ASPI(u8 drive);
// The unit's time-out in seconds as text, or "Get Device error.".
const char* GetTimeoutASPI(u8 drive);
// Sets the unit's time-out; the seconds as text, or "Set Device error.".
const char* SetTimeoutASPI(u8 drive, u32 seconds);
// Copies the characters at 1-based positions first..last of source (ending
// early at its terminator) into target and terminates it; returns the
// position of the last character copied, first - 1 when none was.
u32 CopySubstring(const char* source, char* target, u32 first, u32 last);

}  // namespace mivra
