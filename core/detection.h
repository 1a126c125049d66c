// Detection: which Windows this is, what the user may do, which transport
// family serves the drives, and the scan that fills the drive table.
#pragma once

#include <cstdint>

#include "core/drive_table.h"
#include "transport/transport_ops.h"

namespace mivra {

extern uint32_t g_osCode;    // 0: Windows 9x family; else the NT build
extern uint32_t g_isWinME;
extern uint32_t g_isWin2000;
extern uint32_t g_isAdmin;
extern uint32_t g_relayServiceStopped;
extern TransportMode g_transportMode;  // the mode of the last selection

// True when a TestUnitReady result is the selected family's "ready" answer:
// the pass-through member answers 1 for every request that went through,
// the relay pipe member 1 for a ready unit, the other families 0 for a
// ready unit.
inline bool IsReadyAnswer(uint32_t result) {
  return (g_transportMode == kModeSPTI || g_transportMode == kModePipe) ? result == 1
                                                                        : result == 0;
}

// The code that GetOSCode gives every NT 6.1 or later system: those behave
// like Windows Vista (pass-through whatever the user's rights).
constexpr uint32_t kOsCodeVista = 6000;
constexpr uint32_t kOsCodeME = 3000;

uint32_t GetOSCode();
uint32_t IsUserAdmin();
uint32_t IsUserGuest();
uint32_t SelectTransport();
// 0 when the detection ran, 1 when ASPI cannot be loaded, or the nonzero
// status of the ASPI scan.
uint32_t DetectDevices(DriveRecord* table);

// The four families' tables (members not built yet fail cleanly).
const TransportOps& FamilyTable(TransportMode mode);

}  // namespace mivra
