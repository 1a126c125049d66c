#include "transport/spti.h"

#include <cstdio>
#include <cstring>

#include "controller/cis_block.h"
#include "controller/codemark_block.h"
#include "core/diag.h"
#include "core/drive_letters.h"
#include "core/drive_table.h"
#include "core/identify.h"
#include "platform/win32_const.h"
#include "transport/command_blocks.h"
#include "transport/pass_through.h"

namespace mivra {

char g_volumePath[16];
win::HANDLE g_lastVolumeHandle;

namespace {

// How one member sends its block.
struct Form {
  bool direct;          // direct request (caller's buffer) or buffered block
  uint8_t senseLength;  // 24 or 0
  uint32_t timeout;     // seconds
  bool dataOutFlag;     // DataIn 0 although no data moves (reset, mark, FD 03)
  bool unitInPathId;    // PathId := the record's lun (ISP and RAM load)
  bool unitInLun;       // Lun := the record's lun (REQUEST SENSE)
  bool allocated;       // block taken from the heap instead of the stack
};

constexpr Form Buffered(uint8_t sense, uint32_t timeout) {
  return {false, sense, timeout, false, false, false, false};
}
constexpr Form Direct(uint8_t sense, uint32_t timeout) {
  return {true, sense, timeout, false, false, false, false};
}
constexpr Form WithDataOutFlag(Form f) { f.dataOutFlag = true; return f; }
constexpr Form OnUnitPath(Form f) { f.unitInPathId = true; f.allocated = true; return f; }
constexpr Form OnUnitLun(Form f) { f.unitInLun = true; f.allocated = true; return f; }

// What came back from one request.
struct Outcome {
  bool request;        // DeviceIoControl succeeded
  uint8_t status;      // ScsiStatus
  uint8_t senseByte2;  // sense byte 2
  uint32_t transferred;
  uint8_t firstBytes[4];  // the first data bytes of a buffered read
  bool Ok() const { return request && status == 0; }
};

// The result forms of the members.
u32 Req(const Outcome& o) { return o.request ? 1 : 0; }
u32 OkStar(const Outcome& o) { return o.Ok() ? 1 : 0; }
u32 StatusByte(const Outcome& o) {
  if (o.Ok()) return 0;
  return (o.request && o.status != 0 && o.senseByte2 == 7) ? 5 : 2;
}

DriveRecord& Record(u8 drive) { return g_driveTablePtr[drive]; }

void SetCommandErrorUnlessOk(const Outcome& o, u8 drive) {
  if (!o.Ok()) Record(drive).errorFlags |= kErrorFlagCommand;
}

PassThroughRequest RequestFor(const CommandBlock& c, const Form& f, const DriveRecord& r,
                              uint32_t dataLength) {
  PassThroughRequest q;
  q.pathId = f.unitInPathId ? r.lun : 0;
  q.targetId = 1;
  q.lun = f.unitInLun ? r.lun : 0;
  q.cdbLength = c.length;
  q.senseLength = f.senseLength;
  q.dataIn = (c.dir == DataDir::Out || f.dataOutFlag) ? win::SCSI_IOCTL_DATA_OUT
                                                      : win::SCSI_IOCTL_DATA_IN;
  q.dataLength = dataLength;
  q.timeout = f.timeout;
  q.cdb = c.cdb;
  return q;
}

// Sends one command on the unit's volume handle.  A buffered read copies
// what came back into buffer (at most the command's data length); a direct
// request moves the data straight to or from buffer.  print/dump are the
// member's diagnostics.
Outcome Send(const CommandBlock& c, uint8_t* buffer, const Form& f, u8 drive,
             bool print = false, u32 dumpFlag = 0) {
  DriveRecord& r = Record(drive);
  Outcome o = {};
  win::DWORD returned = 0;
  if (f.direct) {
    PassThroughDirectBlock block;
    o.request = SendPassThroughDirect(r.handle, RequestFor(c, f, r, c.dataLength),
                                      c.dataLength ? buffer : nullptr, &block, &returned) != 0;
    o.status = block.header.ScsiStatus;
    o.senseByte2 = block.sense[2];
    o.transferred = block.header.DataTransferLength;
    if (o.transferred > c.dataLength) o.transferred = c.dataLength;
    if (print) PrintStatusResults(o.request, returned, &block);
  } else {
    PassThroughBlock stackBlock;
    PassThroughBlock* block = &stackBlock;
    if (f.allocated) block = static_cast<PassThroughBlock*>(AllocateAlignedBuffer(sizeof *block, 4));
    // The buffered block's data area bounds a buffered command's data.
    uint32_t length = c.dataLength <= sizeof block->data ? c.dataLength : sizeof block->data;
    o.request = SendPassThroughBuffered(r.handle, RequestFor(c, f, r, length),
                                        c.dir == DataDir::Out ? buffer : nullptr, block,
                                        &returned) != 0;
    o.status = block->header.ScsiStatus;
    o.senseByte2 = block->sense[2];
    o.transferred = block->header.DataTransferLength;
    if (o.transferred > length) o.transferred = length;
    std::memcpy(o.firstBytes, block->data, sizeof o.firstBytes);
    if (o.request && c.dir == DataDir::In && buffer) std::memcpy(buffer, block->data, o.transferred);
    if (print) PrintStatusResults(o.request, returned, block);
    if (f.allocated) FreeAlignedBuffer(block);
  }
  if (dumpFlag && o.Ok() && buffer) PrintDataBuffer(buffer, o.transferred);
  return o;
}

// Member forms.
constexpr Form kShort = Buffered(24, 2);        // short fixed commands
constexpr Form kShortNoSense = Buffered(0, 20);  // GPIO, LED, eject, load, FD 20
constexpr Form kDirectNoSense = Direct(0, 200);
constexpr Form kDirectSense = Direct(24, 200);
constexpr Form kLongWrite = Direct(24, 5000);
constexpr Form kHostCommand = Direct(24, 20000);

// ---- Members ----------------------------------------------------------------

u32 InquirySPTI(u8* buffer, u8 drive) { return Req(Send(cmd::Inquiry(), buffer, kShort, drive)); }
u32 ReadCapacitySPTI(u8* buffer, u8 drive) {
  return Req(Send(cmd::ReadCapacity(), buffer, kShort, drive));
}
u32 TestUnitReadySPTI(u8 drive) {
  return Req(Send(cmd::TestUnitReady(), nullptr, kShort, drive, true));
}

u32 ReadSectorsSPTI(u32 lba, u16 count, u8* buffer, u32 dump, u8 drive) {
  return Req(Send(cmd::ReadSectors(Record(drive), lba, count), buffer, Direct(0, 10000), drive,
                  false, dump));
}

u32 WriteSectorsSPTI(u32 lba, u16 count, u8* buffer, u8 drive) {
  return StatusByte(Send(cmd::WriteSectors(Record(drive), lba, count), buffer, kLongWrite,
                         drive, true));
}

u32 GetHiddenArea2InfoSPTI(u8* buffer, u8 drive) {
  return Req(Send(cmd::GetHiddenArea2Info(), buffer, Buffered(24, 2), drive));
}

u32 ReadPhysicalSectorsSPTI(u32 lba, u16 count, u8* buffer, u32 dump, u8 drive) {
  // The command error flag is how a caller learns that the read failed.
  Outcome o = Send(cmd::ReadPhysicalSectors(lba, count), buffer, kDirectNoSense, drive, true, dump);
  SetCommandErrorUnlessOk(o, drive);
  return OkStar(o);
}

u32 WritePhysicalSectorsSPTI(u32 lba, u16 count, u8* buffer, u8 drive) {
  return StatusByte(Send(cmd::WritePhysicalSectors(lba, count), buffer, kDirectSense, drive, true));
}

u32 ReadSCSICMDSPTI(u8* cdb, u8 cdbLength, u32 dataLength, u8* buffer, u8 drive) {
  CommandBlock c;
  if (!cmd::HostCommand(cdb, cdbLength, dataLength, DataDir::In, &c)) return 0;
  if (dataLength >= 8) return OkStar(Send(c, buffer, kHostCommand, drive, true));
  // Short replies go through the buffered block and are copied only when
  // the command succeeded.
  uint8_t data[8];
  Outcome o = Send(c, data, Buffered(24, 20000), drive);
  if (!o.Ok()) return 0;
  if (dataLength) std::memcpy(buffer, data, dataLength);
  return 1;
}

u32 WriteSCSICMDSPTI(u8* cdb, u8 cdbLength, u32 dataLength, u8* buffer, u8 drive) {
  CommandBlock c;
  if (!cmd::HostCommand(cdb, cdbLength, dataLength, DataDir::Out, &c)) return 0;
  return OkStar(Send(c, buffer, kHostCommand, drive));
}

u32 SetDeviceNotReadySPTI(u8 drive) { return Req(Send(cmd::SetDeviceNotReady(), nullptr, kShort, drive)); }

u32 SelectMediumSPTI(u8 medium, u8 flag, u8 drive) {
  return Req(Send(cmd::SelectMedium(medium, flag), nullptr, Direct(24, 2), drive));
}

u32 GetFlashInfoSPTI(u8* buffer, u8 drive) { return Req(Send(cmd::GetFlashInfo(), buffer, kShort, drive)); }

u32 GetWriteProtectSPTI(u8 drive) {
  uint8_t data[36] = {};
  Send(cmd::GetWriteProtect(), data, kShort, drive);
  return data[2];
}

u32 ReadPagesSPTI(u32 page, u16 count, u8* buffer, u32 dump, u8 drive) {
  Outcome o = Send(cmd::ReadPages(Record(drive), page, count), buffer, kDirectNoSense, drive, true, dump);
  SetCommandErrorUnlessOk(o, drive);
  return OkStar(o);
}

u32 ReadRedundantAreaSPTI(u32 page, u8* buffer, u32 dump, u8 drive) {
  return OkStar(Send(cmd::ReadRedundantArea(page), buffer, kDirectNoSense, drive, true, dump));
}

u32 EraseBlockSPTI(u32 page, u8 drive) {
  uint8_t status[1] = {0};
  Outcome o = Send(cmd::EraseBlock(page), status, Buffered(0, 20), drive);
  // A request that did not complete never erased anything: report it as a
  // failed erase instead of the zero of an untouched data area.
  if (!o.Ok()) return 0xFF;
  return status[0];
}

u32 MarkBadBlockSPTI(u32 page, u8 count, u8 drive) {
  return Req(Send(cmd::MarkBadBlock(page, count), nullptr, WithDataOutFlag(kDirectSense), drive, true));
}

u32 WritePagesSPTI(u32 page, u16 count, u8* buffer, u8 drive) {
  return StatusByte(Send(cmd::WritePages(Record(drive), page, count), buffer, kLongWrite, drive, true));
}

u32 WritePagesGuardedSPTI(u32 page, u16 count, u8* buffer, u8 drive) {
  return StatusByte(
      Send(cmd::WritePagesGuarded(Record(drive), page, count), buffer, kDirectSense, drive, true));
}

// A one-byte reply; 0xFF when the request failed.
u32 ByteReply(const CommandBlock& c, u8 drive) {
  uint8_t data[1] = {0};
  Outcome o = Send(c, data, kShort, drive);
  return o.request ? data[0] : 0xFF;
}

u32 GetLunNumberSPTI(u8 drive) { return ByteReply(cmd::GetLunNumber(), drive); }
u32 GetCurrentMediumSPTI(u8 drive) { return ByteReply(cmd::GetCurrentMedium(), drive); }
u32 FinishFormatSPTI(u8 drive) { return Req(Send(cmd::FinishFormat(), nullptr, kShort, drive)); }

u32 Read29SPTI(u8* buffer, u8 drive) {
  return OkStar(Send(cmd::Read29(), buffer, Direct(0, 2), drive, true));
}

u32 FinishBlockScanSPTI(u8 drive) { return Req(Send(cmd::FinishBlockScan(), nullptr, kShort, drive, true)); }

u32 TempSetWriteProtectSPTI(u8 on, u8 drive) {
  return Req(Send(cmd::TempSetWriteProtect(on), nullptr, kShort, drive, true));
}

u32 ReadLogicalSectorsSPTI(u32 lba, u16 count, u8* buffer, u32 dump, u8 drive) {
  return OkStar(Send(cmd::ReadLogicalSectors(Record(drive), lba, count), buffer, kDirectNoSense, drive,
                     false, dump));
}

u32 WriteLogicalSectorsSPTI(u32 lba, u16 count, u8* buffer, u8 drive) {
  return OkStar(Send(cmd::WriteLogicalSectors(Record(drive), lba, count), buffer, kDirectSense, drive));
}

u32 ResetDiskSPTI(u8 drive) {
  return OkStar(Send(cmd::ResetDisk(), nullptr, WithDataOutFlag(kShort), drive));
}

u32 ReadFlashIDSPTI(u8* buffer, u8 drive) { return Req(Send(cmd::ReadFlashID(), buffer, kShort, drive)); }

u32 ReadControllerMemorySPTI(u32 address, u8 space, u16 length, u8* buffer, u8 drive) {
  return OkStar(Send(cmd::ReadControllerMemory(address, space, length), buffer, kDirectNoSense, drive));
}

u32 WriteControllerMemorySPTI(u16 address, u8 value, u8 space, u8 extra, u16 length, u8* buffer,
                              u8 drive) {
  return OkStar(Send(cmd::WriteControllerMemory(address, value, space, extra, length), buffer,
                     kHostCommand, drive));
}

u32 ModeSensePage2SPTI(u8* buffer, u8 drive) {
  Outcome o = Send(cmd::ModeSensePage2(), buffer, kDirectSense, drive);
  SetCommandErrorUnlessOk(o, drive);
  return buffer[2];
}

u32 GetFlashInfoExSPTI(u8* buffer, u8 drive) { return Req(Send(cmd::GetFlashInfoEx(), buffer, kShort, drive)); }

u32 TurnOnISPSPTI(u8* buffer, u8 drive) {
  Outcome o = Send(cmd::TurnOnISP(), nullptr, OnUnitPath(kShort), drive);
  SetCommandErrorUnlessOk(o, drive);
  buffer[0] = o.firstBytes[0];  // the data area's byte, even on failure
  return Req(o);
}

u32 EnterRamLoadSPTI(u8 mode, u8 drive) {
  Outcome o = Send(cmd::EnterRamLoad(mode), nullptr, OnUnitPath(kShort), drive);
  SetCommandErrorUnlessOk(o, drive);
  return Req(o);
}

u32 LeaveRamLoadSPTI(u8 mode, u8 drive) {
  Outcome o = Send(cmd::LeaveRamLoad(mode), nullptr, OnUnitPath(kShort), drive);
  SetCommandErrorUnlessOk(o, drive);
  return Req(o);
}

u32 RequestSenseSPTI(u8* buffer, u8 drive) {
  Outcome o = Send(cmd::RequestSense(), buffer, OnUnitLun(Buffered(24, 200)), drive);
  SetCommandErrorUnlessOk(o, drive);
  return Req(o);
}

u32 ReadGPIODataSPTI(u8* buffer, u8 drive) { return OkStar(Send(cmd::ReadGPIOData(), buffer, kShortNoSense, drive)); }
u32 WriteGPIODataSPTI(u8 value, u8 drive) {
  return OkStar(Send(cmd::WriteGPIOData(value), nullptr, kShortNoSense, drive));
}
u32 OPLEDModeSPTI(u8 subCode, u8 param, u8 drive) {
  return OkStar(Send(cmd::OPLEDMode(subCode, param), nullptr, kShortNoSense, drive));
}
u32 EjectMediumSPTI(u8 drive) { return OkStar(Send(cmd::EjectMedium(), nullptr, kShortNoSense, drive)); }
u32 LoadMediumSPTI(u8 drive) { return OkStar(Send(cmd::LoadMedium(), nullptr, kShortNoSense, drive)); }
u32 SendFD20SPTI(u8 drive) { return OkStar(Send(cmd::SendFD20(), nullptr, kShortNoSense, drive)); }

// ---- Scan ---------------------------------------------------------------------

// Loads the older controllers' configuration block and the medium the
// unit presents; false when the unit must be rejected.
bool LoadConfigurationBlock(DriveRecord& r, u8 drive) {
  if (!LoadCISFromEitherCopy(r, drive)) return false;
  QueryCurrentMedium(drive);
  return true;
}

// Identifies the unit behind record k's drive name and completes its
// record; false when the unit is not accepted.
bool ProbeUnit(u8 k) {
  DriveRecord& r = Record(k);
  if (!IdentifyDeviceKind(r, k)) return false;
  if (IsCodeMarkKind(r.kind)) {
    return !ReadFlashInfo3A6(r, k) || LoadCIS3A6(r, k);
  }
  r.lastError = (g_transport.GetWriteProtect(k) & 0xFF) == 0x80 ? kErrWriteProtected
                                                               : kErrNotWriteProtected;
  if (!ReadBlockLength(r, k)) return false;
  if (!ReadFlashInfo(r, k)) return false;
  r.lun = r.lunCopy = uint8_t(g_transport.GetLunNumber(k));
  if (r.flashType != 0 && !LoadConfigurationBlock(r, k)) return false;
  return true;
}

}  // namespace

// ---- Opening and closing ----------------------------------------------------------

u32 OpenDeviceByNameSPTI(u8 drive, const char* name) {
  DriveRecord& r = Record(drive);
  std::snprintf(g_volumePath, sizeof g_volumePath, "\\\\.\\%.8s", name);
  g_lastVolumeHandle = 0;
  r.handle = 0;
  win::HANDLE h = win::CreateFileA(g_volumePath, win::GENERIC_READ | win::GENERIC_WRITE,
                                   win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                   win::OPEN_EXISTING, 0, 0);
  if (h == win::INVALID_HANDLE_VALUE) return 0;
  g_lastVolumeHandle = h;
  r.handle = h;
  return 1;
}

u32 OpenDeviceSPTI(u8 drive) { return OpenDeviceByNameSPTI(drive, Record(drive).driveName); }

void CloseDeviceHandleSPTI(u8 drive) {
  DriveRecord& r = Record(drive);
  if (r.handle == 0) return;
  win::CloseHandle(r.handle);
  // Neither the record nor the volume operations keep a closed handle.
  if (g_lastVolumeHandle == r.handle) g_lastVolumeHandle = 0;
  r.handle = 0;
}

u32 CloseDeviceSPTI(u8 drive) {
  CloseDeviceHandleSPTI(drive);
  return win::GetLastError();
}

u32 SendFD03SPTI(u8 drive) {
  Send(cmd::SendFD03(), nullptr, WithDataOutFlag(kShort), drive, true);
  return 0;
}

u32 ScanDevicesSPTI() {
  ClearDriveTable();
  u8 k = 0;
  for (char letter = 'c'; letter <= 'z' && k < kDriveCount; ++letter) {
    g_lastVolumeHandle = 0;
    DriveRecord& r = Record(k);
    std::snprintf(r.driveName, sizeof r.driveName, "%c:", letter);
    if (!g_transport.OpenDevice(k)) {
      g_transport.CloseDevice(k);
      std::memset(&r, 0, sizeof r);
      continue;
    }
    bool accepted = ProbeUnit(k);
    g_transport.CloseDevice(k);
    if (!accepted) {
      // A rejected unit leaves no usable record behind.
      std::memset(&r, 0, sizeof r);
      continue;
    }
    ++k;
  }
  return 1;
}

// ---- Volume operations ------------------------------------------------------------

namespace {
u32 VolumeControl(win::DWORD code, void* in = nullptr, win::DWORD inSize = 0) {
  if (g_lastVolumeHandle == 0) return 0;
  win::DWORD returned = 0;
  return win::DeviceIoControl(g_lastVolumeHandle, code, in, inSize, nullptr, 0, &returned,
                              nullptr) ? 1 : 0;
}
}  // namespace

u32 DismountAndEjectVolume() {
  VolumeControl(win::FSCTL_DISMOUNT_VOLUME);
  return VolumeControl(win::IOCTL_STORAGE_EJECT_MEDIA);
}
u32 LoadVolumeMedia() { return VolumeControl(win::IOCTL_STORAGE_LOAD_MEDIA); }
u32 CheckVolumeMedia() { return VolumeControl(win::IOCTL_STORAGE_CHECK_VERIFY); }
u32 PreventVolumeRemoval(u8 prevent) {
  uint8_t flag[2] = {prevent, 0};
  return VolumeControl(win::IOCTL_STORAGE_MEDIA_REMOVAL, flag, sizeof flag);
}

const TransportOps kSptiTransport = {
    ScanDevicesSPTI,          OpenDeviceSPTI,           CloseDeviceSPTI,
    InquirySPTI,              ReadCapacitySPTI,         TestUnitReadySPTI,
    ReadSectorsSPTI,          WriteSectorsSPTI,         GetHiddenArea2InfoSPTI,
    ReadPhysicalSectorsSPTI,  WritePhysicalSectorsSPTI, ReadSCSICMDSPTI,
    WriteSCSICMDSPTI,         SetDeviceNotReadySPTI,    SelectMediumSPTI,
    GetFlashInfoSPTI,         GetWriteProtectSPTI,      ReadPagesSPTI,
    ReadRedundantAreaSPTI,    EraseBlockSPTI,           MarkBadBlockSPTI,
    WritePagesSPTI,           WritePagesGuardedSPTI,    GetLunNumberSPTI,
    FinishFormatSPTI,         GetCurrentMediumSPTI,     Read29SPTI,
    FinishBlockScanSPTI,      TempSetWriteProtectSPTI,  ReadLogicalSectorsSPTI,
    WriteLogicalSectorsSPTI,  ResetDiskSPTI,            ReadFlashIDSPTI,
    ReadControllerMemorySPTI, WriteControllerMemorySPTI, ModeSensePage2SPTI,
    GetFlashInfoExSPTI,       TurnOnISPSPTI,            EnterRamLoadSPTI,
    LeaveRamLoadSPTI,         RequestSenseSPTI,         ReadGPIODataSPTI,
    WriteGPIODataSPTI,        OPLEDModeSPTI,            EjectMediumSPTI,
    LoadMediumSPTI,           SendFD20SPTI,
};

}  // namespace mivra
