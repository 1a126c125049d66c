#include "transport/command_blocks.h"

#include <cstring>
#include <initializer_list>

#include "core/diag.h"

namespace mivra {

namespace {

CommandBlock Block(uint8_t length, DataDir dir, uint32_t dataLength,
                   std::initializer_list<uint8_t> bytes) {
  CommandBlock b;
  std::memset(&b, 0, sizeof b);
  b.length = length;
  b.dir = dir;
  b.dataLength = dataLength;
  int i = 0;
  for (uint8_t v : bytes) b.cdb[i++] = v;
  return b;
}

// opcode, sub-code, a 32-bit address in bytes 2..5 (most significant first)
// and a count: its low byte in byte 8 (byte 7 stays 0), or in the wide
// dialect the whole count in bytes 7-8.  The data length is computed from
// the whole count.
CommandBlock Addressed(uint8_t opcode, uint8_t sub, uint32_t address,
                       uint16_t count, DataDir dir, uint32_t unitSize,
                       const BlockDialect& d) {
  CommandBlock b = Block(10, dir, uint32_t(count) * unitSize, {opcode, sub});
  PutBE32(&b.cdb[2], address);
  if (d.wideCount) b.cdb[7] = uint8_t(count >> 8);
  b.cdb[8] = uint8_t(count);
  return b;
}

}  // namespace

bool UsesWholeDiskWrite(const DriveRecord& r) {
  switch (r.kind) {
    case kKind3A6:
    case kKind3B9:
      return true;
    case kKind3A4:
      return r.subKind >= 5;
    case kKind3A5:
    case kKind3AC:
      return r.subKind >= 1;
    default:
      return false;
  }
}

namespace cmd {

CommandBlock Inquiry() { return Block(6, DataDir::In, 80, {0x12, 0, 0, 0, 0x50, 0}); }
CommandBlock ReadCapacity() { return Block(10, DataDir::In, 8, {0x25}); }
CommandBlock TestUnitReady() { return Block(6, DataDir::None, 0, {0x00}); }

CommandBlock ReadSectors(const DriveRecord& r, uint32_t lba, uint16_t count, const BlockDialect& d) {
  return Addressed(0x28, 0, lba, count, DataDir::In, r.blockLength, d);
}

CommandBlock WriteSectors(const DriveRecord& r, uint32_t lba, uint16_t count, const BlockDialect& d) {
  if (UsesWholeDiskWrite(r)) return WritePhysicalSectors(lba, count, d);
  return Addressed(0x2A, 0, lba, count, DataDir::Out, r.blockLength, d);
}

CommandBlock GetHiddenArea2Info() { return Block(10, DataDir::In, 8, {0xFD, 0x0C}); }

CommandBlock ReadPhysicalSectors(uint32_t lba, uint16_t count, const BlockDialect& d) {
  return Addressed(0xFD, 0x0E, lba, count, DataDir::In, 512, d);
}

CommandBlock WritePhysicalSectors(uint32_t lba, uint16_t count, const BlockDialect& d) {
  return Addressed(0xFD, 0x0F, lba, count, DataDir::Out, 512, d);
}

bool HostCommand(const uint8_t* cdb, uint8_t cdbLength, uint32_t dataLength,
                 DataDir dir, CommandBlock* out) {
  if (cdbLength == 0 || cdbLength > 16) return false;
  *out = Block(cdbLength, dir, dataLength, {});
  std::memcpy(out->cdb, cdb, cdbLength);
  return true;
}

CommandBlock SetDeviceNotReady() { return Block(6, DataDir::None, 0, {0xF4}); }

CommandBlock SelectMedium(uint8_t medium, uint8_t flag) {
  return Block(10, DataDir::None, 0, {0xFC, 0, 0, 0, 0, 0, 0, flag, medium, 0});
}

CommandBlock GetFlashInfo() { return Block(12, DataDir::In, 12, {0xF2}); }
CommandBlock GetWriteProtect(const BlockDialect& d) {
  return Block(6, DataDir::In, 36, {0x1A, 0, d.writeProtectPage, 0, 0, 0});
}

CommandBlock ReadPages(const DriveRecord& r, uint32_t page, uint16_t count, const BlockDialect& d) {
  return Addressed(0xF8, 0, page, count, DataDir::In, r.pageSize, d);
}

CommandBlock ReadRedundantArea(uint32_t page) {
  CommandBlock b = Addressed(0xF9, 0, page, 0, DataDir::In, 0, kStandardBlocks);
  b.dataLength = 16;
  return b;
}

CommandBlock EraseBlock(uint32_t page) {
  CommandBlock b = Addressed(0xFE, 0, page, 0, DataDir::In, 0, kStandardBlocks);
  b.dataLength = 1;
  return b;
}

CommandBlock MarkBadBlock(uint32_t page, uint8_t count, const BlockDialect& d) {
  return Addressed(0xFB, 0, page, count, DataDir::None, 0, d);
}

CommandBlock WritePages(const DriveRecord& r, uint32_t page, uint16_t count, const BlockDialect& d) {
  return Addressed(0xFA, 0, page, count, DataDir::Out, r.pageSize, d);
}

CommandBlock WritePagesGuarded(const DriveRecord& r, uint32_t page, uint16_t count, const BlockDialect& d) {
  CommandBlock b = Addressed(0xFA, kPageWriteGuard1, page, count, DataDir::Out, r.pageSize, d);
  b.cdb[9] = kPageWriteGuard2;
  return b;
}

CommandBlock GetLunNumber() { return Block(6, DataDir::In, 1, {0xF3}); }
CommandBlock FinishFormat() { return Block(6, DataDir::None, 0, {0xF5}); }
CommandBlock GetCurrentMedium() { return Block(6, DataDir::In, 1, {0xF6}); }
CommandBlock Read29() { return Block(6, DataDir::In, 4096, {0x29}); }
CommandBlock FinishBlockScan() { return Block(10, DataDir::None, 0, {0xF7}); }

CommandBlock TempSetWriteProtect(uint8_t on) {
  return Block(10, DataDir::None, 0, {0xF1, 0, 0, 0, 0, 0, 0, 0, on, 0});
}

CommandBlock ReadLogicalSectors(const DriveRecord& r, uint32_t lba, uint16_t count, const BlockDialect& d) {
  return ReadSectors(r, lba, count, d);
}

CommandBlock WriteLogicalSectors(const DriveRecord& r, uint32_t lba, uint16_t count, const BlockDialect& d) {
  return Addressed(0x2A, 0, lba, count, DataDir::Out, r.blockLength, d);
}

CommandBlock ResetDisk() { return Block(10, DataDir::None, 0, {0xFD, 0x07}); }
CommandBlock ReadFlashID() { return Block(12, DataDir::In, 5, {0xFD, 0x10}); }

CommandBlock ReadControllerMemory(uint32_t address, uint8_t space, uint16_t length) {
  // The controller always answers 512 bytes, whatever the length asked.
  return Block(10, DataDir::In, 512,
               {0xFD, 0x00, space, uint8_t(address >> 8), uint8_t(address), 0,
                uint8_t(address >> 16), uint8_t(length >> 8), uint8_t(length), 0});
}

CommandBlock WriteControllerMemory(uint16_t address, uint8_t value, uint8_t space,
                                   uint8_t extra, uint16_t length) {
  return Block(10, length ? DataDir::Out : DataDir::None, length,
               {0xFD, 0x00, space, uint8_t(address >> 8), uint8_t(address), value,
                extra, uint8_t(length >> 8), uint8_t(length), 0});
}

CommandBlock ModeSensePage2() { return Block(10, DataDir::In, 8, {0x1A, 0, 0x02}); }
CommandBlock GetFlashInfoEx() { return Block(12, DataDir::In, 33, {0xF2}); }
CommandBlock TurnOnISP() { return Block(6, DataDir::In, 1, {0xFD, 0x16}); }
CommandBlock EnterRamLoad(uint8_t mode) { return Block(6, DataDir::None, 0, {0xFD, 0x13, mode}); }
CommandBlock LeaveRamLoad(uint8_t mode) { return Block(10, DataDir::None, 0, {0xFD, 0x11, mode}); }
CommandBlock RequestSense() { return Block(6, DataDir::In, 18, {0x03}); }

CommandBlock ReadGPIOData() {
  return Block(10, DataDir::In, 1, {0xFD, 0x17, 0, 0, 0, 0, 0, 0, 0x01, 0});
}

CommandBlock WriteGPIOData(uint8_t value) {
  return Block(10, DataDir::None, 0, {0xFD, 0x17, 0, value});
}

CommandBlock OPLEDMode(uint8_t subCode, uint8_t param) {
  return Block(10, DataDir::None, 0, {0xFD, subCode, 0, 0, 0, 0, 0, 0, param, 0});
}

CommandBlock EjectMedium() {
  return Block(10, DataDir::None, 0, {0x1B, 2, 2, 2, 2, 2, 2, 2, 2, 2});
}

CommandBlock LoadMedium() {
  return Block(10, DataDir::None, 0, {0x1B, 3, 3, 3, 3, 3, 3, 3, 3, 3});
}

CommandBlock SendFD20() { return Block(10, DataDir::None, 0, {0xFD, 0x20}); }
CommandBlock SendFD03() { return Block(10, DataDir::None, 0, {0xFD, 0x03}); }

}  // namespace cmd
}  // namespace mivra
