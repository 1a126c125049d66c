// Device methods whose work is not built yet: each fails (returns 0, or
// does nothing) without touching a device, so a host can already call every
// export.
#include "api/cusb_device.h"

namespace mivra {

uint32_t CUSBDevice::Format(void*) { return 0; }
uint32_t CUSBDevice::GetFormatProgress() { return 0; }
uint32_t CUSBDevice::ReFormatPart(uint8_t, char*) { return 0; }
void CUSBDevice::RemoveService() {}
uint32_t CUSBDevice::USBDiskPartition(void*) { return 0; }

}  // namespace mivra
