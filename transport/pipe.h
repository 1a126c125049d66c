// The relay pipe family: every slot as one transaction with the relay
// service, which carries the command out on the volume it holds open.
#pragma once

#include <cstdint>

#include "transport/transport_ops.h"

namespace mivra {

extern const TransportOps kPipeTransport;

u32 OpenDevicePipe(u8 drive);
u32 CloseDevicePipe(u8 drive);

}  // namespace mivra
