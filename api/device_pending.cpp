// Device methods whose work is not built yet: each fails (returns 0, or
// does nothing) without touching a device, so a host can already call every
// export.
#include "api/cusb_device.h"

namespace mivra {

uint32_t CUSBDevice::ChangePassword(char*, char*, char*) { return 0; }
uint32_t CUSBDevice::GetPasswordHint(char*) { return 0; }
uint32_t CUSBDevice::GetTestString(uint8_t*) { return 0; }
uint32_t CUSBDevice::InitialPWDErrorCounter(uint8_t) { return 0; }
uint32_t CUSBDevice::IsPasswordRegistered() { return 0; }
uint32_t CUSBDevice::Logout() { return 0; }
uint32_t CUSBDevice::SetWriteProtect(uint32_t) { return 0; }
uint32_t CUSBDevice::TempSetWriteProtect(uint32_t) { return 0; }
uint32_t CUSBDevice::TestPassword(char*, uint32_t) { return 0; }

}  // namespace mivra
