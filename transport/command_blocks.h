// The command block of every transport operation, built in one place.
//
// Each builder returns the block exactly as the pass-through family sends
// it, with its direction and the length of its data phase; a family only
// decides how a block travels (pass-through block, ASPI request, pipe
// message, bulk-only wrapper).
#pragma once

#include <cstdint>

#include "core/drive_table.h"

namespace mivra {

enum class DataDir : uint8_t { None, In, Out };

struct CommandBlock {
  uint8_t cdb[16];
  uint8_t length;       // 6, 10, 12, or the host's length
  DataDir dir;
  uint32_t dataLength;  // bytes of the data phase
};

// The two guard bytes the controller requires in bytes 1 and 9 of a guarded
// page write.
constexpr uint8_t kPageWriteGuard1 = 0x5A;
constexpr uint8_t kPageWriteGuard2 = 0xA5;

// True when the unit's sector write is the vendor whole-disk write (FD 0F,
// 512-byte sectors) rather than WRITE(10).
bool UsesWholeDiskWrite(const DriveRecord& record);

// How a family's blocks differ from the standard form of the table below.
// The standard form puts only the low byte of a transfer count into byte 8
// (byte 7 stays 0) and asks the write-protect MODE SENSE for page 2; the
// relay pipe sends the whole 16-bit count in bytes 7-8 (most significant
// first) and page code 0.  The data length always follows the whole count.
struct BlockDialect {
  bool wideCount;             // the whole count in bytes 7-8
  uint8_t writeProtectPage;   // page code of GetWriteProtect's MODE SENSE
};
constexpr BlockDialect kStandardBlocks = {false, 0x02};
constexpr BlockDialect kPipeBlocks = {true, 0x00};

namespace cmd {

CommandBlock Inquiry();
CommandBlock ReadCapacity();
CommandBlock TestUnitReady();
CommandBlock ReadSectors(const DriveRecord& r, uint32_t lba, uint16_t count, const BlockDialect& d = kStandardBlocks);
CommandBlock WriteSectors(const DriveRecord& r, uint32_t lba, uint16_t count, const BlockDialect& d = kStandardBlocks);
CommandBlock GetHiddenArea2Info();
CommandBlock ReadPhysicalSectors(uint32_t lba, uint16_t count, const BlockDialect& d = kStandardBlocks);
CommandBlock WritePhysicalSectors(uint32_t lba, uint16_t count, const BlockDialect& d = kStandardBlocks);
// A host-built command block: the first cdbLength bytes of cdb, the rest 0.
// Returns false (block untouched) when cdbLength is 0 or above 16.
bool HostCommand(const uint8_t* cdb, uint8_t cdbLength, uint32_t dataLength,
                 DataDir dir, CommandBlock* out);
CommandBlock SetDeviceNotReady();
CommandBlock SelectMedium(uint8_t medium, uint8_t flag);
CommandBlock GetFlashInfo();
CommandBlock GetWriteProtect(const BlockDialect& d = kStandardBlocks);
CommandBlock ReadPages(const DriveRecord& r, uint32_t page, uint16_t count, const BlockDialect& d = kStandardBlocks);
CommandBlock ReadRedundantArea(uint32_t page);
CommandBlock EraseBlock(uint32_t page);
CommandBlock MarkBadBlock(uint32_t page, uint8_t count, const BlockDialect& d = kStandardBlocks);
CommandBlock WritePages(const DriveRecord& r, uint32_t page, uint16_t count, const BlockDialect& d = kStandardBlocks);
CommandBlock WritePagesGuarded(const DriveRecord& r, uint32_t page, uint16_t count, const BlockDialect& d = kStandardBlocks);
CommandBlock GetLunNumber();
CommandBlock FinishFormat();
CommandBlock GetCurrentMedium();
CommandBlock Read29();
CommandBlock FinishBlockScan();
CommandBlock TempSetWriteProtect(uint8_t on);
CommandBlock ReadLogicalSectors(const DriveRecord& r, uint32_t lba, uint16_t count, const BlockDialect& d = kStandardBlocks);
CommandBlock WriteLogicalSectors(const DriveRecord& r, uint32_t lba, uint16_t count, const BlockDialect& d = kStandardBlocks);
CommandBlock ResetDisk();
CommandBlock ReadFlashID();
CommandBlock ReadControllerMemory(uint32_t address, uint8_t space, uint16_t length);
CommandBlock WriteControllerMemory(uint16_t address, uint8_t value, uint8_t space,
                                   uint8_t extra, uint16_t length);
CommandBlock ModeSensePage2();
CommandBlock GetFlashInfoEx();
CommandBlock TurnOnISP();
CommandBlock EnterRamLoad(uint8_t mode);
CommandBlock LeaveRamLoad(uint8_t mode);
CommandBlock RequestSense();
CommandBlock ReadGPIOData();
CommandBlock WriteGPIOData(uint8_t value);
CommandBlock OPLEDMode(uint8_t subCode, uint8_t param);
CommandBlock EjectMedium();
CommandBlock LoadMedium();
CommandBlock SendFD20();
CommandBlock SendFD03();

}  // namespace cmd
}  // namespace mivra
