// The transport operations table: one process-wide table of 47 slots that
// every command of the library goes through.  At each detection the chosen
// family fills all slots; callers never know which family runs.  The last
// argument of every slot except ScanDevices is the drive index.
#pragma once

#include <cstdint>

namespace mivra {

enum TransportMode : uint32_t {
  kModeASPI = 0,
  kModeSPTI = 1,
  kModePipe = 2,
  kModeBulk = 3,
};

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;

// The slots in the order in which a family fills them.
#define MIVRA_TRANSPORT_SLOTS(X)                                              \
  X(ScanDevices, u32, ())                                                     \
  X(OpenDevice, u32, (u8 drive))                                              \
  X(CloseDevice, u32, (u8 drive))                                             \
  X(Inquiry, u32, (u8 * buffer, u8 drive))                                    \
  X(ReadCapacity, u32, (u8 * buffer, u8 drive))                               \
  X(TestUnitReady, u32, (u8 drive))                                           \
  X(ReadSectors, u32, (u32 lba, u16 count, u8 * buffer, u32 dump, u8 drive))  \
  X(WriteSectors, u32, (u32 lba, u16 count, u8 * buffer, u8 drive))           \
  X(GetHiddenArea2Info, u32, (u8 * buffer, u8 drive))                         \
  X(ReadPhysicalSectors, u32, (u32 lba, u16 count, u8 * buffer, u32 dump, u8 drive)) \
  X(WritePhysicalSectors, u32, (u32 lba, u16 count, u8 * buffer, u8 drive))   \
  X(ReadSCSICMD, u32, (u8 * cdb, u8 cdbLength, u32 dataLength, u8 * buffer, u8 drive)) \
  X(WriteSCSICMD, u32, (u8 * cdb, u8 cdbLength, u32 dataLength, u8 * buffer, u8 drive)) \
  X(SetDeviceNotReady, u32, (u8 drive))                                       \
  X(SelectMedium, u32, (u8 medium, u8 flag, u8 drive))                        \
  X(GetFlashInfo, u32, (u8 * buffer, u8 drive))                               \
  X(GetWriteProtect, u32, (u8 drive))                                         \
  X(ReadPages, u32, (u32 page, u16 count, u8 * buffer, u32 dump, u8 drive))   \
  X(ReadRedundantArea, u32, (u32 page, u8 * buffer, u32 dump, u8 drive))      \
  X(EraseBlock, u32, (u32 page, u8 drive))                                    \
  X(MarkBadBlock, u32, (u32 page, u8 count, u8 drive))                        \
  X(WritePages, u32, (u32 page, u16 count, u8 * buffer, u8 drive))            \
  X(WritePagesGuarded, u32, (u32 page, u16 count, u8 * buffer, u8 drive))     \
  X(GetLunNumber, u32, (u8 drive))                                            \
  X(FinishFormat, u32, (u8 drive))                                            \
  X(GetCurrentMedium, u32, (u8 drive))                                        \
  X(Read29, u32, (u8 * buffer, u8 drive))                                     \
  X(FinishBlockScan, u32, (u8 drive))                                         \
  X(TempSetWriteProtect, u32, (u8 on, u8 drive))                              \
  X(ReadLogicalSectors, u32, (u32 lba, u16 count, u8 * buffer, u32 dump, u8 drive)) \
  X(WriteLogicalSectors, u32, (u32 lba, u16 count, u8 * buffer, u8 drive))    \
  X(ResetDisk, u32, (u8 drive))                                               \
  X(ReadFlashID, u32, (u8 * buffer, u8 drive))                                \
  X(ReadControllerMemory, u32, (u32 address, u8 space, u16 length, u8 * buffer, u8 drive)) \
  X(WriteControllerMemory, u32, (u16 address, u8 value, u8 space, u8 extra, u16 length, u8 * buffer, u8 drive)) \
  X(ModeSensePage2, u32, (u8 * buffer, u8 drive))                             \
  X(GetFlashInfoEx, u32, (u8 * buffer, u8 drive))                             \
  X(TurnOnISP, u32, (u8 * buffer, u8 drive))                                  \
  X(EnterRamLoad, u32, (u8 mode, u8 drive))                                   \
  X(LeaveRamLoad, u32, (u8 mode, u8 drive))                                   \
  X(RequestSense, u32, (u8 * buffer, u8 drive))                               \
  X(ReadGPIOData, u32, (u8 * buffer, u8 drive))                               \
  X(WriteGPIOData, u32, (u8 value, u8 drive))                                 \
  X(OPLEDMode, u32, (u8 subCode, u8 param, u8 drive))                         \
  X(EjectMedium, u32, (u8 drive))                                             \
  X(LoadMedium, u32, (u8 drive))                                              \
  X(SendFD20, u32, (u8 drive))

struct TransportOps {
#define MIVRA_SLOT_MEMBER(name, ret, params) ret (*name) params;
  MIVRA_TRANSPORT_SLOTS(MIVRA_SLOT_MEMBER)
#undef MIVRA_SLOT_MEMBER
};
static_assert(sizeof(TransportOps) == 47 * sizeof(void*), "47 slots");

extern TransportOps g_transport;

// The members that every slot holds before the first detection: they send
// nothing and fail cleanly (OpenDevice fails, so a device method records
// LastErrorCode 8; every other slot answers its failure value).
extern const TransportOps kUnselectedTransport;

// Sets all 47 slots to NULL (the first step of every transport selection).
void ClearTransport();

}  // namespace mivra
