#include "transport/aspi.h"

namespace mivra {

// The ASPI family is not part of this build yet: loading fails, so a
// detection on the 9x family ends with "ASPI cannot be loaded" (1).
uint32_t LoadASPI() { return 0; }
void UnloadASPI() {}

}  // namespace mivra
