// The SCSI pass-through family: every slot as a pass-through request on the
// unit's volume handle, and the volume operations of the re-mount code.
#pragma once

#include <cstdint>

#include "platform/win32.h"
#include "transport/transport_ops.h"

namespace mivra {

extern const TransportOps kSptiTransport;

extern char g_volumePath[16];
extern win::HANDLE g_lastVolumeHandle;

u32 ScanDevicesSPTI();
u32 OpenDeviceSPTI(u8 drive);
u32 CloseDeviceSPTI(u8 drive);
u32 OpenDeviceByNameSPTI(u8 drive, const char* name);
void CloseDeviceHandleSPTI(u8 drive);
u32 SendFD03SPTI(u8 drive);

// Volume operations on the most recently opened volume.
u32 DismountAndEjectVolume();
u32 LoadVolumeMedia();
u32 CheckVolumeMedia();
u32 PreventVolumeRemoval(u8 prevent);

}  // namespace mivra
