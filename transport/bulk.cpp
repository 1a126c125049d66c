#include "transport/bulk.h"

#include <cstring>

#include "controller/block_common.h"
#include "controller/codemark_block.h"
#include "core/diag.h"
#include "platform/win32_const.h"
#include "platform/win32_usb.h"
#include "transport/command_blocks.h"
#include "transport/usb_walk.h"

namespace mivra {

namespace {

constexpr uint32_t kWrapperSize = 31;
constexpr uint32_t kStatusSize = 13;
constexpr uint32_t kStatusByte = 12;
constexpr uint32_t kWrapperSignature = 0x43425355;  // bytes 55 53 42 43
constexpr uint32_t kWrapperTag = 0x831CAA58;        // the same for every command
constexpr uint32_t kStatusSignature = 0x53425355;   // bytes 55 53 42 53 ("USBS")
constexpr uint8_t kFlagsIn = 0x80;
constexpr uint8_t kFlagsOut = 0x00;
constexpr uint8_t kRequestIn = 0x80;
constexpr uint8_t kFirstPieceType = 0xF5;           // piece code n: F5h - n
constexpr uint8_t kReadType = 0xF8;
constexpr uint8_t kShortestFramedWrite = 5;          // a first and a last piece

DriveRecord& Record(u8 drive) { return g_driveTablePtr[drive]; }

// ---- Hub requests -------------------------------------------------------------------

// The drive's hub, opened for one tunnel transfer.
class HubHandle {
 public:
  explicit HubHandle(u8 drive)
      : handle_(OpenHub(Record(drive).hubPath, sizeof Record(drive).hubPath)),
        port_(Record(drive).hubPort) {}
  ~HubHandle() {
    if (open()) win::CloseHandle(handle_);
  }
  HubHandle(const HubHandle&) = delete;
  HubHandle& operator=(const HubHandle&) = delete;
  bool open() const { return handle_ != win::INVALID_HANDLE_VALUE; }
  win::HANDLE handle() const { return handle_; }
  uint8_t port() const { return port_; }

 private:
  win::HANDLE handle_;
  uint8_t port_;
};

}  // namespace

int64_t SendDescriptorRequest(win::HANDLE hub, uint8_t port, uint16_t wValue, uint16_t wIndex,
                              uint16_t wLength, uint8_t* request) {
  std::memset(request, 0, sizeof(win::USB_DESCRIPTOR_REQUEST));
  win::USB_DESCRIPTOR_REQUEST header;
  header.ConnectionIndex = port;
  header.SetupPacket.bmRequest = kRequestIn;
  header.SetupPacket.bRequest = win::USB_REQUEST_GET_DESCRIPTOR;
  header.SetupPacket.wValue = wValue;
  header.SetupPacket.wIndex = wIndex;
  header.SetupPacket.wLength = wLength;
  std::memcpy(request, &header, sizeof header);
  win::DWORD returned = 0;
  if (!win::DeviceIoControl(hub, win::IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, request,
                            kTunnelRequestSize, request, kTunnelRequestSize, &returned, nullptr))
    return -1;
  if (returned < sizeof header) return 0;
  const uint32_t data = returned - sizeof header;
  return data < wLength ? data : wLength;
}

// ---- The tunnel -------------------------------------------------------------------------

uint32_t SendTunnelChunk(win::HANDLE hub, uint8_t port, uint8_t pieceCode, const uint8_t* bytes) {
  uint16_t wValue, wIndex, wLength;
  if (pieceCode == kPiecePlain) {
    wValue = uint16_t(win::USB_CONFIGURATION_DESCRIPTOR_TYPE << 8);
    wIndex = 0;
    wLength = 0x00FF;
  } else if (pieceCode <= kPieceLast1) {
    // The piece's bytes b0..b3 ride in wValue low, wIndex and wLength low;
    // a last piece of fewer bytes leaves the later fields 0.
    const uint32_t count = pieceCode <= kPieceLast4 ? 4 : uint32_t(6 - pieceCode);
    uint8_t b[4] = {};
    std::memcpy(b, bytes, count);
    wValue = uint16_t((kFirstPieceType - pieceCode) << 8 | b[0]);
    wIndex = uint16_t(b[2] << 8 | b[1]);
    wLength = uint16_t(0x0100 | b[3]);
  } else {
    return 0;
  }
  WorkBuffer request(kTunnelRequestSize);
  return SendDescriptorRequest(hub, port, wValue, wIndex, wLength, request.data()) >= 0 ? 1 : 0;
}

namespace {

// The request buffer of one tunnel read, reused for its requests.
uint32_t ReadChunkInto(win::HANDLE hub, uint8_t port, uint32_t length, uint8_t* out,
                       uint8_t* request) {
  if (length == 0 || length > kTunnelRequestData) return 0;
  const int64_t got = SendDescriptorRequest(hub, port, uint16_t(kReadType << 8), 0,
                                        uint16_t(length), request);
  // A reply shorter than asked is a failed read: its bytes are not used.
  if (got != int64_t(length)) return 0;
  std::memcpy(out, request + sizeof(win::USB_DESCRIPTOR_REQUEST), length);
  return 1;
}

}  // namespace

uint32_t ReadTunnelChunk(win::HANDLE hub, uint8_t port, uint32_t length, uint8_t* out) {
  WorkBuffer request(kTunnelRequestSize);
  return ReadChunkInto(hub, port, length, out, request.data());
}

bool WriteTunnel(uint8_t drive, const uint8_t* data, uint32_t length) {
  if (length == 0) return true;
  if (length < kShortestFramedWrite) return false;
  HubHandle hub(drive);
  if (!hub.open()) return false;
  bool all = SendTunnelChunk(hub.handle(), hub.port(), kPieceFirst, data) != 0;
  uint32_t at = 4;
  for (; length - at > 4; at += 4)
    all = SendTunnelChunk(hub.handle(), hub.port(), kPieceMiddle, data + at) != 0 && all;
  const uint32_t rest = length - at;  // 1..4
  all = SendTunnelChunk(hub.handle(), hub.port(), uint8_t(6 - rest), data + at) != 0 && all;
  return all;
}

bool ReadTunnel(uint8_t drive, uint8_t* buffer, uint32_t length) {
  if (length == 0) return true;
  HubHandle hub(drive);
  if (!hub.open()) return false;
  WorkBuffer request(kTunnelRequestSize);
  bool all = true;
  for (uint32_t at = 0; at < length;) {
    const uint32_t n = length - at < kTunnelRequestData ? length - at : kTunnelRequestData;
    all = ReadChunkInto(hub.handle(), hub.port(), n, buffer + at, request.data()) != 0 && all;
    at += n;
  }
  return all;
}

namespace {

// ---- One command ------------------------------------------------------------------------

// How one member sends its block.  The wrapper's direction flag belongs to
// the member, not to the block: the family's output members carry 00h also
// when no data moves (a zero-length memory write, the LED and GPIO writes),
// every other member 80h.
struct Form {
  bool outMember;  // bmCBWFlags 00h
  bool pieced;     // the data comes in reads of at most 4096 bytes
};

constexpr Form kPlain = {false, false};
constexpr Form kOutMember = {true, false};
constexpr Form kPieced = {false, true};

// What came back from one command.
struct Outcome {
  bool delivered = false;  // every tunnel transfer of the command went through
  uint8_t status = 0;      // bCSWStatus
  bool Passed() const { return delivered && status == 0; }
};

// The wrapper, the data phase and the status wrapper of one command.  A
// command whose tunnel transfers did not all go through has failed, so a
// status wrapper that never arrived does not read as "passed".
Outcome Send(const CommandBlock& c, uint8_t* buffer, const Form& f, u8 drive) {
  Outcome o;
  const bool out = c.dir == DataDir::Out;
  if (c.dataLength && (!buffer || (out && c.dataLength < kShortestFramedWrite))) return o;
  uint8_t wrapper[kWrapperSize] = {};
  PutLE32(wrapper, kWrapperSignature);
  PutLE32(wrapper + 4, kWrapperTag);
  PutLE32(wrapper + 8, c.dataLength);
  wrapper[12] = f.outMember ? kFlagsOut : kFlagsIn;
  wrapper[13] = Record(drive).lun;
  wrapper[14] = c.length;
  std::memcpy(wrapper + 15, c.cdb, sizeof c.cdb);
  if (!WriteTunnel(drive, wrapper, kWrapperSize)) return o;
  if (c.dataLength) {
    bool moved = true;
    if (out) {
      moved = WriteTunnel(drive, buffer, c.dataLength);
    } else {
      const uint32_t piece = f.pieced ? kTunnelReadPiece : c.dataLength;
      for (uint32_t at = 0; at < c.dataLength; at += piece) {
        const uint32_t n = c.dataLength - at < piece ? c.dataLength - at : piece;
        moved = ReadTunnel(drive, buffer + at, n) && moved;
      }
    }
    if (!moved) return o;
  }
  // A status wrapper that is not one (no signature, or the tag of another
  // command) says nothing about this command: it has failed.
  uint8_t status[kStatusSize] = {};
  o.delivered = ReadTunnel(drive, status, kStatusSize) && GetLE32(status) == kStatusSignature &&
                GetLE32(status + 4) == kWrapperTag;
  o.status = status[kStatusByte];
  return o;
}

// The result forms of the members.
u32 Ok(const Outcome& o) { return o.Passed() ? 1 : 0; }
u32 StatusByte(const Outcome& o) { return o.Passed() ? 0 : 2; }

u32 SetCommandErrorUnlessPassed(const Outcome& o, u8 drive) {
  if (!o.Passed()) Record(drive).errorFlags |= kErrorFlagCommand;
  return Ok(o);
}

// A small reply read into a zeroed work buffer and handed over only when
// the command passed.
u32 SmallReply(const CommandBlock& c, uint8_t* buffer, uint32_t handOver, u8 drive) {
  WorkBuffer data(c.dataLength);
  const Outcome o = Send(c, data.data(), kPlain, drive);
  if (o.Passed()) std::memcpy(buffer, data.data(), handOver);
  return Ok(o);
}

// A data byte of a reply in a zeroed work buffer; 0xFF when the command
// failed.
u32 ReplyByte(const CommandBlock& c, uint32_t index, u8 drive) {
  WorkBuffer data(c.dataLength);
  return Send(c, data.data(), kPlain, drive).Passed() ? data.data()[index] : 0xFF;
}

// The block with another length (the bytes beyond it stay 0).
CommandBlock Resized(CommandBlock c, uint8_t length) {
  c.length = length;
  return c;
}

// The flash information as this family asks it: allocation length 40 in
// byte 4, 33 bytes back.
CommandBlock FlashInfoBlock() {
  CommandBlock c = cmd::GetFlashInfoEx();
  c.cdb[4] = 0x28;
  return c;
}

constexpr uint32_t kFlashInfoSlotBytes = 12;  // what GetFlashInfo callers provide

// The sector write: WRITE(10) of whole sectors, or the whole-disk write of
// 512-byte sectors on the CodeMark controllers.
CommandBlock SectorWrite(const DriveRecord& r, uint32_t lba, uint16_t count) {
  return IsCodeMarkKind(r.kind) ? cmd::WritePhysicalSectors(lba, count)
                                : cmd::WriteLogicalSectors(r, lba, count);
}

u32 HostCommandBulk(u8* cdb, u8 cdbLength, u32 dataLength, u8* buffer, DataDir dir, u8 drive) {
  CommandBlock c;
  // CBWCB holds 16 bytes: a longer block is refused.
  if (!cmd::HostCommand(cdb, cdbLength, dataLength, dir, &c)) return 0;
  return Ok(Send(c, buffer, dir == DataDir::Out ? kOutMember : kPlain, drive));
}

// ---- Members ----------------------------------------------------------------------------

u32 InquiryBulk(u8* buffer, u8 drive) { return Ok(Send(cmd::Inquiry(), buffer, kPlain, drive)); }

u32 ReadCapacityBulk(u8* buffer, u8 drive) {
  return SmallReply(cmd::ReadCapacity(), buffer, 8, drive);
}

u32 TestUnitReadyBulk(u8 drive) {
  const Outcome o = Send(cmd::TestUnitReady(), nullptr, kPlain, drive);
  return o.delivered ? o.status : 1;
}

u32 ReadSectorsBulk(u32 lba, u16 count, u8* buffer, u32, u8 drive) {
  return Ok(Send(cmd::ReadSectors(Record(drive), lba, count), buffer, kPieced, drive));
}

u32 WriteSectorsBulk(u32 lba, u16 count, u8* buffer, u8 drive) {
  return StatusByte(Send(SectorWrite(Record(drive), lba, count), buffer, kOutMember, drive));
}

u32 GetHiddenArea2InfoBulk(u8* buffer, u8 drive) {
  return SmallReply(cmd::GetHiddenArea2Info(), buffer, 8, drive);
}

u32 ReadPhysicalSectorsBulk(u32 lba, u16 count, u8* buffer, u32, u8 drive) {
  // The command error flag is how the sector methods learn that the read
  // failed.
  return SetCommandErrorUnlessPassed(
      Send(cmd::ReadPhysicalSectors(lba, count), buffer, kPlain, drive), drive);
}

u32 WritePhysicalSectorsBulk(u32 lba, u16 count, u8* buffer, u8 drive) {
  return StatusByte(Send(cmd::WritePhysicalSectors(lba, count), buffer, kOutMember, drive));
}

u32 ReadSCSICMDBulk(u8* cdb, u8 cdbLength, u32 dataLength, u8* buffer, u8 drive) {
  return HostCommandBulk(cdb, cdbLength, dataLength, buffer, DataDir::In, drive);
}

u32 WriteSCSICMDBulk(u8* cdb, u8 cdbLength, u32 dataLength, u8* buffer, u8 drive) {
  return HostCommandBulk(cdb, cdbLength, dataLength, buffer, DataDir::Out, drive);
}

u32 SetDeviceNotReadyBulk(u8 drive) {
  return Ok(Send(Resized(cmd::SetDeviceNotReady(), 10), nullptr, kPlain, drive));
}

u32 SelectMediumBulk(u8 medium, u8 flag, u8 drive) {
  return Ok(Send(cmd::SelectMedium(medium, flag), nullptr, kPlain, drive));
}

u32 GetFlashInfoExBulk(u8* buffer, u8 drive) {
  return SmallReply(FlashInfoBlock(), buffer, ExtendedFlashInfo::kSize, drive);
}

// The GetFlashInfo slot: the same command, of whose reply the caller's
// 12-byte buffer takes the first 12 bytes.
u32 GetFlashInfoBulk(u8* buffer, u8 drive) {
  return SmallReply(FlashInfoBlock(), buffer, kFlashInfoSlotBytes, drive);
}

u32 GetWriteProtectBulk(u8 drive) { return ReplyByte(cmd::GetWriteProtect(), 2, drive); }

u32 ReadPagesBulk(u32 page, u16 count, u8* buffer, u32, u8 drive) {
  return SetCommandErrorUnlessPassed(
      Send(cmd::ReadPages(Record(drive), page, count), buffer, kPieced, drive), drive);
}

u32 ReadRedundantAreaBulk(u32 page, u8* buffer, u32, u8 drive) {
  return Ok(Send(cmd::ReadRedundantArea(page), buffer, kPlain, drive));
}

u32 EraseBlockBulk(u32 page, u8 drive) {
  // A command that failed erased nothing: it answers as a failed erase, not
  // with the 0 of an untouched work byte.
  return ReplyByte(cmd::EraseBlock(page), 0, drive);
}

u32 MarkBadBlockBulk(u32 page, u8 count, u8 drive) {
  return Ok(Send(cmd::MarkBadBlock(page, count), nullptr, kOutMember, drive));
}

u32 WritePagesBulk(u32 page, u16 count, u8* buffer, u8 drive) {
  return StatusByte(Send(cmd::WritePages(Record(drive), page, count), buffer, kOutMember, drive));
}

u32 WritePagesGuardedBulk(u32 page, u16 count, u8* buffer, u8 drive) {
  return StatusByte(
      Send(cmd::WritePagesGuarded(Record(drive), page, count), buffer, kOutMember, drive));
}

u32 GetLunNumberBulk(u8 drive) { return ReplyByte(cmd::GetLunNumber(), 0, drive); }
u32 FinishFormatBulk(u8 drive) { return Ok(Send(cmd::FinishFormat(), nullptr, kPlain, drive)); }
u32 GetCurrentMediumBulk(u8 drive) { return ReplyByte(cmd::GetCurrentMedium(), 0, drive); }
u32 Read29Bulk(u8* buffer, u8 drive) { return Ok(Send(cmd::Read29(), buffer, kPlain, drive)); }

u32 FinishBlockScanBulk(u8 drive) {
  return Ok(Send(cmd::FinishBlockScan(), nullptr, kPlain, drive));
}

u32 TempSetWriteProtectBulk(u8 on, u8 drive) {
  return Ok(Send(cmd::TempSetWriteProtect(on), nullptr, kPlain, drive));
}

u32 ReadLogicalSectorsBulk(u32 lba, u16 count, u8* buffer, u32, u8 drive) {
  return Ok(Send(cmd::ReadLogicalSectors(Record(drive), lba, count), buffer, kPlain, drive));
}

u32 WriteLogicalSectorsBulk(u32 lba, u16 count, u8* buffer, u8 drive) {
  return Ok(Send(cmd::WriteLogicalSectors(Record(drive), lba, count), buffer, kOutMember, drive));
}

u32 ResetDiskBulk(u8 drive) { return Ok(Send(cmd::ResetDisk(), nullptr, kOutMember, drive)); }

u32 ReadFlashIDBulk(u8* buffer, u8 drive) {
  std::memset(buffer, 0, 4);
  return Ok(Send(Resized(cmd::ReadFlashID(), 6), buffer, kPlain, drive));
}

u32 ReadControllerMemoryBulk(u32 address, u8 space, u16 length, u8* buffer, u8 drive) {
  std::memset(buffer, 0, 4);
  return Ok(Send(cmd::ReadControllerMemory(address, space, length), buffer, kPlain, drive));
}

u32 WriteControllerMemoryBulk(u16 address, u8 value, u8 space, u8 extra, u16 length, u8* buffer,
                              u8 drive) {
  return Ok(Send(cmd::WriteControllerMemory(address, value, space, extra, length), buffer, kOutMember,
                 drive));
}

u32 ModeSensePage2Bulk(u8* buffer, u8 drive) {
  if (!Send(cmd::ModeSensePage2(), buffer, kPlain, drive).Passed()) {
    Record(drive).errorFlags |= kErrorFlagCommand;
    return 0xFF;
  }
  return buffer[2];
}

u32 TurnOnISPBulk(u8* buffer, u8 drive) { return Ok(Send(cmd::TurnOnISP(), buffer, kPlain, drive)); }

u32 EnterRamLoadBulk(u8 mode, u8 drive) {
  return Ok(Send(cmd::EnterRamLoad(mode), nullptr, kPlain, drive));
}

u32 LeaveRamLoadBulk(u8 mode, u8 drive) {
  return Ok(Send(Resized(cmd::LeaveRamLoad(mode), 6), nullptr, kPlain, drive));
}

u32 RequestSenseBulk(u8* buffer, u8 drive) {
  return Ok(Send(cmd::RequestSense(), buffer, kPlain, drive));
}

u32 ReadGPIODataBulk(u8* buffer, u8 drive) { return SmallReply(cmd::ReadGPIOData(), buffer, 1, drive); }

u32 WriteGPIODataBulk(u8 value, u8 drive) {
  return Ok(Send(cmd::WriteGPIOData(value), nullptr, kOutMember, drive));
}

u32 OPLEDModeBulk(u8 subCode, u8 param, u8 drive) {
  return Ok(Send(cmd::OPLEDMode(subCode, param), nullptr, kOutMember, drive));
}

u32 EjectMediumBulk(u8 drive) { return Ok(Send(cmd::EjectMedium(), nullptr, kOutMember, drive)); }
u32 LoadMediumBulk(u8 drive) { return Ok(Send(cmd::LoadMedium(), nullptr, kOutMember, drive)); }
u32 SendFD20Bulk(u8 drive) { return Ok(Send(cmd::SendFD20(), nullptr, kOutMember, drive)); }

// The test patterns: sectors of alternating 55h, AAh at LBA 1 of record 0.
u32 WritePatternSectors(u16 count) {
  const uint32_t size = uint32_t(count) * Record(0).blockLength;
  WorkBuffer data(size);
  for (uint32_t i = 0; i < size; ++i) data.data()[i] = (i % 2) ? 0xAA : 0x55;
  WriteLogicalSectorsBulk(1, count, data.data(), 0);
  return 0;
}

}  // namespace

// ---- Opening, closing and the internal operations -------------------------------------------

u32 OpenDeviceBulk(u8) { return 1; }
u32 CloseDeviceBulk(u8) { return 0; }

u32 LoadFlashIDBulk(DriveRecord& record, u8 drive) {
  WorkBuffer id(4096);
  if (!ReadFlashIDBulk(id.data(), drive)) return 0;
  std::memcpy(record.flashId, id.data(), sizeof record.flashId);
  return 1;
}

u32 TryReadPhysicalSectorsBulk(u32 lba, u16 count, u8* buffer, u32, u8 drive) {
  return Ok(Send(cmd::ReadPhysicalSectors(lba, count), buffer, kPlain, drive));
}

u32 TryEraseBlockBulk(u32 page, u8* status, u8 drive) {
  uint8_t data[1] = {0};
  const Outcome o = Send(Resized(cmd::EraseBlock(page), 6), data, kPlain, drive);
  *status = data[0];
  return Ok(o);
}

u32 TestReadBulk() {
  WorkBuffer data(4 * Record(0).blockLength);
  ReadLogicalSectorsBulk(0, 4, data.data(), 0, 0);
  return 0;
}

u32 TestWriteZerosBulk() {
  WorkBuffer data(30 * Record(0).blockLength);
  WriteLogicalSectorsBulk(1, 30, data.data(), 0);
  return 0;
}

u32 TestWritePatternBulk() { return WritePatternSectors(1); }
u32 TestWritePattern4Bulk() { return WritePatternSectors(4); }

const TransportOps kBulkTransport = {
    ScanDevicesBulk,          OpenDeviceBulk,           CloseDeviceBulk,
    InquiryBulk,              ReadCapacityBulk,         TestUnitReadyBulk,
    ReadSectorsBulk,          WriteSectorsBulk,         GetHiddenArea2InfoBulk,
    ReadPhysicalSectorsBulk,  WritePhysicalSectorsBulk, ReadSCSICMDBulk,
    WriteSCSICMDBulk,         SetDeviceNotReadyBulk,    SelectMediumBulk,
    GetFlashInfoBulk,         GetWriteProtectBulk,      ReadPagesBulk,
    ReadRedundantAreaBulk,    EraseBlockBulk,           MarkBadBlockBulk,
    WritePagesBulk,           WritePagesGuardedBulk,    GetLunNumberBulk,
    FinishFormatBulk,         GetCurrentMediumBulk,     Read29Bulk,
    FinishBlockScanBulk,      TempSetWriteProtectBulk,  ReadLogicalSectorsBulk,
    WriteLogicalSectorsBulk,  ResetDiskBulk,            ReadFlashIDBulk,
    ReadControllerMemoryBulk, WriteControllerMemoryBulk, ModeSensePage2Bulk,
    GetFlashInfoExBulk,       TurnOnISPBulk,            EnterRamLoadBulk,
    LeaveRamLoadBulk,         RequestSenseBulk,         ReadGPIODataBulk,
    WriteGPIODataBulk,        OPLEDModeBulk,            EjectMediumBulk,
    LoadMediumBulk,           SendFD20Bulk,
};

}  // namespace mivra
