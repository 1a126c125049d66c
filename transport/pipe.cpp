#include "transport/pipe.h"

#include <cstring>

#include "core/diag.h"
#include "core/drive_table.h"
#include "platform/win32.h"
#include "platform/win32_const.h"
#include "platform/win32_pipe.h"
#include "transport/command_blocks.h"
#include "transport/pipe_protocol.h"
#include "transport/spti.h"

namespace mivra {

namespace {

// How long a call waits for the service's pipe instance to come free.
constexpr win::DWORD kPipeWaitMs = 30000;

// How a member's request travels: PipeRequest::DataIn and ::Method.  Taken
// from the member list below, not from the block's data direction: commands
// without data go as "in" or "out" as each member has it.
struct PipeForm {
  uint8_t dataIn;
  uint8_t method;
};
constexpr PipeForm kIn = {1, kPipeMethodDirect};
constexpr PipeForm kOut = {0, kPipeMethodDirect};
constexpr PipeForm kInByte = {1, kPipeMethodBuffered};

// The letter of the volume that the last successful open asked the service
// for, 0 while none is open.  Host-built commands go to that volume: the
// host opens a unit and then sends its own blocks, whichever unit is its
// current drive.
uint8_t g_pipeOpenLetter = 0;

DriveRecord& Record(u8 drive) { return g_driveTablePtr[drive]; }

uint8_t LetterOf(u8 drive) { return uint8_t(Record(drive).driveName[0]); }

// What one transaction gave.
struct Reply {
  bool answered = false;  // a whole reply for this drive came back
  bool ok = false;        // ... and the command completed with good status
  uint8_t data[4] = {};   // its first data bytes (0 unless answered)
};

// Sends one command block to the service for the drive with that letter and
// judges the reply.  dataOut: the bytes to the device (the block's data
// length); dataIn: where the bytes from the device go, copied only when the
// command succeeded.  A block whose data do not fit the data area is not
// sent.
Reply Transact(const CommandBlock& c, PipeForm form, const uint8_t* dataOut, uint8_t* dataIn,
               uint8_t letter) {
  Reply r;
  if (c.dataLength > kPipeDataSize) return r;
  if (form.method == kPipeMethodBuffered && c.dataLength > kPipeBufferedLimit) return r;
  auto* request = static_cast<PipeRequest*>(AllocateAlignedBuffer(sizeof(PipeRequest), 4));
  auto* reply = static_cast<PipeReply*>(AllocateAlignedBuffer(sizeof(PipeReply), 4));
  // The whole request is zeroed: no stale bytes of this process travel.
  std::memset(request, 0, sizeof *request);
  request->DrvLetter = letter;
  request->Lun = 0;
  request->DataIn = form.dataIn;
  request->Method = form.method;
  request->DataLen = c.dataLength;
  std::memcpy(request->Cdb, c.cdb, sizeof request->Cdb);
  if (form.dataIn == 0 && c.dataLength && dataOut)
    std::memcpy(request->Data, dataOut, c.dataLength);
  win::DWORD read = 0;
  bool called = win::CallNamedPipeA(kRelayPipeName, request, sizeof *request, reply,
                                    sizeof *reply, &read, kPipeWaitMs) != 0;
  // Only a reply that the call filled whole, and that comes from the
  // service holding this drive, is read.
  r.answered = called && read == sizeof *reply && SameDriveLetter(reply->DrvLetter, letter);
  if (r.answered) {
    std::memcpy(r.data, reply->Data, sizeof r.data);
    r.ok = reply->ScsiStatus == 0 && reply->IoctlResult != 0;
    if (r.ok && form.dataIn == 1 && c.dataLength && dataIn)
      std::memcpy(dataIn, reply->Data, c.dataLength);
  }
  FreeAlignedBuffer(reply);
  FreeAlignedBuffer(request);
  return r;
}

Reply Send(const CommandBlock& c, PipeForm form, const uint8_t* dataOut, uint8_t* dataIn, u8 drive) {
  return Transact(c, form, dataOut, dataIn, LetterOf(drive));
}

u32 OneZero(const Reply& r) { return r.ok ? 1 : 0; }

// A sector or page transfer in pieces that fit the data area: build(address,
// count) makes each piece's block.  The form's direction says whether the
// buffer's bytes go to the device or come from it.  Stops at the first piece
// that fails.
template <typename Build>
bool InPieces(uint32_t address, uint16_t count, uint32_t unitSize, PipeForm form, uint8_t* buffer,
              u8 drive, Build build) {
  const uint32_t perPiece = unitSize ? kPipeDataSize / unitSize : count;
  if (perPiece == 0) return false;  // one unit does not fit the data area
  uint32_t done = 0;
  do {
    uint32_t n = count - done < perPiece ? count - done : perPiece;
    const size_t offset = size_t(done) * unitSize;
    uint8_t* piece = buffer ? buffer + offset : nullptr;
    Reply r = Send(build(address + done, uint16_t(n)), form, piece, piece, drive);
    if (!r.ok) return false;
    done += n;
  } while (done < count);
  return true;
}

// ---- Opening and closing ----------------------------------------------------------

// One control message; true when a reply for this letter came back and its
// byte 1 is set.  The service answers every message with a whole reply, so
// a 64-byte reply buffer ends the call with ERROR_MORE_DATA and the
// answer's first 64 bytes: that is the normal outcome.
bool Control(uint8_t op, uint8_t letter) {
  PipeControlMessage message = {};
  message.DrvLetter = letter;
  std::memcpy(message.Tag, kPipeControlTag, sizeof message.Tag);
  message.Op = op;
  uint8_t reply[kPipeControlSize] = {};
  win::DWORD read = 0;
  bool called = win::CallNamedPipeA(kRelayPipeName, &message, sizeof message, reply,
                                    sizeof reply, &read, kPipeWaitMs) != 0;
  bool filled = called || win::GetLastError() == win::ERROR_MORE_DATA;
  return filled && read == sizeof reply && SameDriveLetter(reply[0], letter) && reply[1] != 0;
}

}  // namespace

u32 OpenDevicePipe(u8 drive) {
  const uint8_t letter = LetterOf(drive);
  g_pipeOpenLetter = 0;
  if (!Control(kPipeOpOpen, letter)) return 0;
  g_pipeOpenLetter = letter;
  return 1;
}

u32 CloseDevicePipe(u8 drive) {
  Control(kPipeOpClose, LetterOf(drive));
  g_pipeOpenLetter = 0;
  return 0;
}

namespace {

// ---- Members ----------------------------------------------------------------

u32 InquiryPipe(u8* buffer, u8 drive) { return OneZero(Send(cmd::Inquiry(), kIn, nullptr, buffer, drive)); }
u32 ReadCapacityPipe(u8* buffer, u8 drive) {
  return OneZero(Send(cmd::ReadCapacity(), kIn, nullptr, buffer, drive));
}
u32 TestUnitReadyPipe(u8 drive) { return OneZero(Send(cmd::TestUnitReady(), kIn, nullptr, nullptr, drive)); }

u32 ReadSectorsPipe(u32 lba, u16 count, u8* buffer, u32, u8 drive) {
  const DriveRecord& r = Record(drive);
  return InPieces(lba, count, r.blockLength, kIn, buffer, drive,
                  [&](uint32_t at, uint16_t n) { return cmd::ReadSectors(r, at, n, kPipeBlocks); });
}

u32 ReadLogicalSectorsPipe(u32 lba, u16 count, u8* buffer, u32, u8 drive) {
  const DriveRecord& r = Record(drive);
  return InPieces(lba, count, r.blockLength, kIn, buffer, drive, [&](uint32_t at, uint16_t n) {
    return cmd::ReadLogicalSectors(r, at, n, kPipeBlocks);
  }) ? 1 : 0;
}

u32 WriteLogicalSectorsPipe(u32 lba, u16 count, u8* buffer, u8 drive) {
  const DriveRecord& r = Record(drive);
  return InPieces(lba, count, r.blockLength, kOut, buffer, drive, [&](uint32_t at, uint16_t n) {
    return cmd::WriteLogicalSectors(r, at, n, kPipeBlocks);
  }) ? 1 : 0;
}

u32 WriteSectorsPipe(u32 lba, u16 count, u8* buffer, u8 drive) {
  const DriveRecord& r = Record(drive);
  const uint32_t size = UsesWholeDiskWrite(r) ? 512 : r.blockLength;
  return InPieces(lba, count, size, kOut, buffer, drive, [&](uint32_t at, uint16_t n) {
    return cmd::WriteSectors(r, at, n, kPipeBlocks);
  }) ? 0 : 2;
}

u32 GetHiddenArea2InfoPipe(u8* buffer, u8 drive) {
  return OneZero(Send(cmd::GetHiddenArea2Info(), kIn, nullptr, buffer, drive));
}

u32 ReadPhysicalSectorsPipe(u32 lba, u16 count, u8* buffer, u32, u8 drive) {
  return InPieces(lba, count, 512, kIn, buffer, drive, [](uint32_t at, uint16_t n) {
    return cmd::ReadPhysicalSectors(at, n, kPipeBlocks);
  }) ? 1 : 0;
}

// Answers the status byte like every other family: its callers take any
// nonzero value as a failed write.
u32 WritePhysicalSectorsPipe(u32 lba, u16 count, u8* buffer, u8 drive) {
  return InPieces(lba, count, 512, kOut, buffer, drive, [](uint32_t at, uint16_t n) {
    return cmd::WritePhysicalSectors(at, n, kPipeBlocks);
  }) ? 0 : 2;
}

// Host-built blocks go to the volume the host opened (see g_pipeOpenLetter).
uint8_t HostCommandLetter(u8 drive) { return g_pipeOpenLetter ? g_pipeOpenLetter : LetterOf(drive); }

u32 ReadSCSICMDPipe(u8* cdb, u8 cdbLength, u32 dataLength, u8* buffer, u8 drive) {
  CommandBlock c;
  if (!cmd::HostCommand(cdb, cdbLength, dataLength, DataDir::In, &c)) return 0;
  return OneZero(Transact(c, dataLength == 1 ? kInByte : kIn, nullptr, buffer, HostCommandLetter(drive)));
}

u32 WriteSCSICMDPipe(u8* cdb, u8 cdbLength, u32 dataLength, u8* buffer, u8 drive) {
  CommandBlock c;
  if (!cmd::HostCommand(cdb, cdbLength, dataLength, DataDir::Out, &c)) return 0;
  return OneZero(Transact(c, kOut, buffer, nullptr, HostCommandLetter(drive)));
}

u32 SetDeviceNotReadyPipe(u8 drive) { return OneZero(Send(cmd::SetDeviceNotReady(), kIn, nullptr, nullptr, drive)); }
u32 SelectMediumPipe(u8 medium, u8 flag, u8 drive) {
  return OneZero(Send(cmd::SelectMedium(medium, flag), kIn, nullptr, nullptr, drive));
}
u32 GetFlashInfoPipe(u8* buffer, u8 drive) { return OneZero(Send(cmd::GetFlashInfo(), kIn, nullptr, buffer, drive)); }

// The mode header's byte 2 as the reply carries it, also when the command
// failed (the service zeroes its reply); 0 when no reply came back.
u32 GetWriteProtectPipe(u8 drive) {
  return Send(cmd::GetWriteProtect(kPipeBlocks), kIn, nullptr, nullptr, drive).data[2];
}

u32 ReadPagesPipe(u32 page, u16 count, u8* buffer, u32, u8 drive) {
  const DriveRecord& r = Record(drive);
  return InPieces(page, count, r.pageSize, kIn, buffer, drive,
                  [&](uint32_t at, uint16_t n) { return cmd::ReadPages(r, at, n, kPipeBlocks); });
}

u32 ReadRedundantAreaPipe(u32 page, u8* buffer, u32, u8 drive) {
  return OneZero(Send(cmd::ReadRedundantArea(page), kIn, nullptr, buffer, drive));
}

// A one-byte reply; 0xFF when the command failed.
u32 ByteReply(const CommandBlock& c, u8 drive) {
  uint8_t data[1] = {0};
  return Send(c, kInByte, nullptr, data, drive).ok ? data[0] : 0xFF;
}

// The device's status byte (0 = erased).  A request the service refused, a
// pass-through call that failed and a CHECK CONDITION erased nothing: they
// answer as a failed erase, not with the 0 of the zeroed reply.
u32 EraseBlockPipe(u32 page, u8 drive) { return ByteReply(cmd::EraseBlock(page), drive); }

u32 MarkBadBlockPipe(u32 page, u8 count, u8 drive) {
  return OneZero(Send(cmd::MarkBadBlock(page, count, kPipeBlocks), kIn, nullptr, nullptr, drive));
}

u32 WritePagesPipe(u32 page, u16 count, u8* buffer, u8 drive) {
  const DriveRecord& r = Record(drive);
  return InPieces(page, count, r.pageSize, kOut, buffer, drive,
                  [&](uint32_t at, uint16_t n) { return cmd::WritePages(r, at, n, kPipeBlocks); })
             ? 0 : 2;
}

u32 WritePagesGuardedPipe(u32 page, u16 count, u8* buffer, u8 drive) {
  const DriveRecord& r = Record(drive);
  return InPieces(page, count, r.pageSize, kOut, buffer, drive, [&](uint32_t at, uint16_t n) {
    return cmd::WritePagesGuarded(r, at, n, kPipeBlocks);
  }) ? 0 : 2;
}

u32 GetLunNumberPipe(u8 drive) { return ByteReply(cmd::GetLunNumber(), drive); }
u32 FinishFormatPipe(u8 drive) { return OneZero(Send(cmd::FinishFormat(), kIn, nullptr, nullptr, drive)); }
u32 GetCurrentMediumPipe(u8 drive) { return ByteReply(cmd::GetCurrentMedium(), drive); }
u32 Read29Pipe(u8* buffer, u8 drive) { return OneZero(Send(cmd::Read29(), kIn, nullptr, buffer, drive)); }
u32 FinishBlockScanPipe(u8 drive) { return OneZero(Send(cmd::FinishBlockScan(), kIn, nullptr, nullptr, drive)); }
u32 TempSetWriteProtectPipe(u8 on, u8 drive) {
  return OneZero(Send(cmd::TempSetWriteProtect(on), kIn, nullptr, nullptr, drive));
}
u32 ResetDiskPipe(u8 drive) { return OneZero(Send(cmd::ResetDisk(), kIn, nullptr, nullptr, drive)); }
u32 ReadFlashIDPipe(u8* buffer, u8 drive) { return OneZero(Send(cmd::ReadFlashID(), kIn, nullptr, buffer, drive)); }

u32 ReadControllerMemoryPipe(u32 address, u8 space, u16 length, u8* buffer, u8 drive) {
  return OneZero(Send(cmd::ReadControllerMemory(address, space, length), kIn, nullptr, buffer, drive));
}

u32 WriteControllerMemoryPipe(u16 address, u8 value, u8 space, u8 extra, u16 length, u8* buffer,
                              u8 drive) {
  return OneZero(Send(cmd::WriteControllerMemory(address, value, space, extra, length), kOut, buffer,
                      nullptr, drive));
}

u32 ModeSensePage2Pipe(u8* buffer, u8 drive) {
  return OneZero(Send(cmd::ModeSensePage2(), kIn, nullptr, buffer, drive));
}
u32 GetFlashInfoExPipe(u8* buffer, u8 drive) {
  return OneZero(Send(cmd::GetFlashInfoEx(), kIn, nullptr, buffer, drive));
}
u32 TurnOnISPPipe(u8* buffer, u8 drive) { return OneZero(Send(cmd::TurnOnISP(), kInByte, nullptr, buffer, drive)); }
u32 EnterRamLoadPipe(u8 mode, u8 drive) { return OneZero(Send(cmd::EnterRamLoad(mode), kOut, nullptr, nullptr, drive)); }
u32 LeaveRamLoadPipe(u8 mode, u8 drive) { return OneZero(Send(cmd::LeaveRamLoad(mode), kOut, nullptr, nullptr, drive)); }
u32 RequestSensePipe(u8* buffer, u8 drive) { return OneZero(Send(cmd::RequestSense(), kIn, nullptr, buffer, drive)); }
u32 ReadGPIODataPipe(u8* buffer, u8 drive) { return OneZero(Send(cmd::ReadGPIOData(), kIn, nullptr, buffer, drive)); }
u32 WriteGPIODataPipe(u8 value, u8 drive) {
  return OneZero(Send(cmd::WriteGPIOData(value), kOut, nullptr, nullptr, drive));
}
u32 OPLEDModePipe(u8 subCode, u8 param, u8 drive) {
  return OneZero(Send(cmd::OPLEDMode(subCode, param), kOut, nullptr, nullptr, drive));
}
u32 EjectMediumPipe(u8 drive) { return OneZero(Send(cmd::EjectMedium(), kOut, nullptr, nullptr, drive)); }
u32 LoadMediumPipe(u8 drive) { return OneZero(Send(cmd::LoadMedium(), kOut, nullptr, nullptr, drive)); }
u32 SendFD20Pipe(u8 drive) { return OneZero(Send(cmd::SendFD20(), kOut, nullptr, nullptr, drive)); }

}  // namespace

// The pipe family has no scan of its own: the pass-through scan reaches
// every drive letter through the members below.
const TransportOps kPipeTransport = {
    ScanDevicesSPTI,          OpenDevicePipe,           CloseDevicePipe,
    InquiryPipe,              ReadCapacityPipe,         TestUnitReadyPipe,
    ReadSectorsPipe,          WriteSectorsPipe,         GetHiddenArea2InfoPipe,
    ReadPhysicalSectorsPipe,  WritePhysicalSectorsPipe, ReadSCSICMDPipe,
    WriteSCSICMDPipe,         SetDeviceNotReadyPipe,    SelectMediumPipe,
    GetFlashInfoPipe,         GetWriteProtectPipe,      ReadPagesPipe,
    ReadRedundantAreaPipe,    EraseBlockPipe,           MarkBadBlockPipe,
    WritePagesPipe,           WritePagesGuardedPipe,    GetLunNumberPipe,
    FinishFormatPipe,         GetCurrentMediumPipe,     Read29Pipe,
    FinishBlockScanPipe,      TempSetWriteProtectPipe,  ReadLogicalSectorsPipe,
    WriteLogicalSectorsPipe,  ResetDiskPipe,            ReadFlashIDPipe,
    ReadControllerMemoryPipe, WriteControllerMemoryPipe, ModeSensePage2Pipe,
    GetFlashInfoExPipe,       TurnOnISPPipe,            EnterRamLoadPipe,
    LeaveRamLoadPipe,         RequestSensePipe,         ReadGPIODataPipe,
    WriteGPIODataPipe,        OPLEDModePipe,            EjectMediumPipe,
    LoadMediumPipe,           SendFD20Pipe,
};

}  // namespace mivra
