// The ASPI family of the Windows 9x line (WNASPI32.DLL).
#pragma once

#include <cstdint>

namespace mivra {

// Loads the ASPI library and prepares the family: 1 ready, 0 failed.
uint32_t LoadASPI();
void UnloadASPI();

}  // namespace mivra
