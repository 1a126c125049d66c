// Raw access for the host: logical sectors of either unit of the current
// device, whole-disk sectors, the reset command and host-built command
// blocks.
#include <cstring>

#include "api/cusb_device.h"
#include "core/drive_table.h"
#include "transport/command_blocks.h"
#include "transport/transport_ops.h"

namespace mivra {

namespace {

// A command carries its count in one byte, so longer transfers go out as
// pieces of at most this many sectors.
constexpr uint16_t kMaxSectorsPerCommand = 255;

// The unit of the current device that presents the given LUN: the current
// drive itself, or its partner of the other LUN; kNoDrive when there is
// none.
uint8_t SelectUnit(uint8_t lun) {
  const DriveRecord& current = CurrentRecord();
  if (current.lun == lun) return uint8_t(g_currentDrive);
  return CUSBDevice::FindDriveByName(current.partnerDriveName);
}

// Runs a sector transfer as pieces of at most 255 sectors; transfer(lba,
// count, buffer) answers whether its piece worked.  Stops at the first
// piece that fails.
template <typename Transfer>
bool InPieces(uint32_t lba, uint16_t count, uint8_t* buffer, uint32_t sectorSize,
              Transfer transfer) {
  uint32_t done = 0;
  do {
    uint16_t piece = uint16_t(count - done > kMaxSectorsPerCommand ? kMaxSectorsPerCommand
                                                                    : count - done);
    if (!transfer(lba + done, piece, buffer + size_t(done) * sectorSize)) return false;
    done += piece;
  } while (done < count);
  return true;
}

}  // namespace

uint32_t CUSBDevice::ReadLogicalSectors(uint8_t lun, uint32_t lba, uint16_t count, uint8_t* buffer) {
  uint8_t unit = SelectUnit(lun);
  if (unit == kNoDrive) return 0;
  return InPieces(lba, count, buffer, g_driveTable[unit].blockLength,
                  [&](uint32_t at, uint16_t n, uint8_t* data) {
                    return g_transport.ReadLogicalSectors(at, n, data, 0, unit) != 0;
                  }) ? 1 : 0;
}

uint32_t CUSBDevice::WriteLogicalSectors(uint8_t lun, uint32_t lba, uint16_t count, uint8_t* buffer) {
  uint8_t unit = SelectUnit(lun);
  if (unit == kNoDrive) return 0;
  return InPieces(lba, count, buffer, g_driveTable[unit].blockLength,
                  [&](uint32_t at, uint16_t n, uint8_t* data) {
                    return g_transport.WriteLogicalSectors(at, n, data, unit) != 0;
                  }) ? 1 : 0;
}

uint32_t CUSBDevice::OpenLogicalDrive(uint8_t lun) {
  uint8_t unit = SelectUnit(lun);
  if (unit == kNoDrive) return 0;
  if (g_transport.OpenDevice(unit)) return 1;
  g_transport.CloseDevice(unit);
  return 0;
}

uint32_t CUSBDevice::CloseLogicalDrive(uint8_t lun) {
  uint8_t unit = SelectUnit(lun);
  if (unit == kNoDrive) return 0;
  g_transport.CloseDevice(unit);
  return 1;
}

uint32_t CUSBDevice::ReadPhysicalSectors(uint32_t lba, uint16_t count, uint8_t* buffer) {
  const uint8_t drive = uint8_t(g_currentDrive);
  DriveRecord& r = g_driveTable[drive];
  if (!g_transport.OpenDevice(drive)) {
    g_transport.CloseDevice(drive);
    return 0;
  }
  // The read is judged by the command error flag of this read alone.
  const bool read = CommandsLeftFlagClear(r, [&] {
    InPieces(lba, count, buffer, 512, [&](uint32_t at, uint16_t n, uint8_t* data) {
      g_transport.ReadPhysicalSectors(at, n, data, 0, drive);
      return (r.errorFlags & kErrorFlagCommand) == 0;
    });
  });
  g_transport.CloseDevice(drive);
  return read ? 1 : 0;
}

uint32_t CUSBDevice::WritePhysicalSectors(uint32_t lba, uint16_t count, uint8_t* buffer) {
  const uint8_t drive = uint8_t(g_currentDrive);
  if (!g_transport.OpenDevice(drive)) {
    g_transport.CloseDevice(drive);
    return 2;  // a write that never happened is a failed write, not 0 (good)
  }
  const DriveRecord& r = g_driveTable[drive];
  uint32_t status = 0;
  InPieces(lba, count, buffer, UsesWholeDiskWrite(r) ? 512 : r.blockLength,
           [&](uint32_t at, uint16_t n, uint8_t* data) {
             status = g_transport.WriteSectors(at, n, data, drive) & 0xFF;
             return status == 0;
           });
  g_transport.CloseDevice(drive);
  return status;
}

uint32_t CUSBDevice::ResetDisk() {
  if (!OpenDrive()) {
    CurrentRecord().lastError = kErrDeviceNotOpened;
    return 0;
  }
  g_transport.ResetDisk(g_targetDrive);
  CloseDrive();
  return 1;
}

uint8_t CUSBDevice::ReadSCSICMD(uint8_t* cdb, uint8_t cdbLength, uint32_t dataLength, uint8_t* data) {
  // A command block has room for 16 bytes.
  if (cdbLength == 0 || cdbLength > 16) return 0;
  return uint8_t(g_transport.ReadSCSICMD(cdb, cdbLength, dataLength, data, g_targetDrive));
}

uint8_t CUSBDevice::WriteSCSICMD(uint8_t* cdb, uint8_t cdbLength, uint32_t dataLength, uint8_t* data) {
  if (cdbLength == 0 || cdbLength > 16) return 0;
  return uint8_t(g_transport.WriteSCSICMD(cdb, cdbLength, dataLength, data, g_targetDrive));
}

}  // namespace mivra
