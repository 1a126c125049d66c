// Which of this maker's controllers answers an INQUIRY, from its data alone.
// Shared by the library's identification and the relay service, which opens
// only volumes of these controllers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra {

// The controller kind (kKind3A4 ...) named by the firmware tag in the
// vendor-specific text of the INQUIRY data, or 0 when the data names none.
// Reads at most the first `size` bytes (80 are asked for); bytes past them
// count as zero.
uint16_t ControllerKindFromInquiry(const uint8_t* inquiry, size_t size);

}  // namespace mivra
