// The library's side of the relay service "QZSCSI": whether it runs, and
// its installation when a device handle is created.
#pragma once

#include <cstdint>

namespace mivra {

extern const char kRelayServiceName[];  // "QZSCSI"

// Puts the relay program in place and registers and starts the service for
// an administrator.  The relay program is not part of this build yet, so
// the set-up has nothing to install and returns at once.
void SetupRelayService(uint16_t major, uint16_t minor);

// 1 when the service is not installed, stopped or paused; 0 when it runs or
// is pending, on the 9x family, and when the check cannot be made.
uint32_t IsRelayServiceStopped();

}  // namespace mivra
