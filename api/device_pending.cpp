// Device methods whose work is not built yet: each fails (returns 0, or
// does nothing) without touching a device, so a host can already call every
// export.
#include "api/cusb_device.h"

namespace mivra {

void CUSBDevice::RemoveService() {}

}  // namespace mivra
