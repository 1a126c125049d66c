#include "transport/aspi.h"

#include <cstdio>
#include <cstring>

#include "controller/cis_block.h"
#include "controller/codemark_block.h"
#include "core/diag.h"
#include "core/drive_letters.h"
#include "core/drive_table.h"
#include "core/identify.h"
#include "platform/win32_aspi.h"
#include "transport/command_blocks.h"

namespace mivra {

namespace {

namespace aspi = win::aspi;

// The family's state: the manager's module and entry points, the one
// completion event of every request, the error of the last failed loading
// step, and the text that the time-out operations return.
win::HMODULE g_aspiModule;
win::GetASPI32SupportInfoFn g_getSupportInfo;
win::SendASPI32CommandFn g_sendCommand;
win::HANDLE g_completionEvent;
win::DWORD g_loadError;
char g_timeoutText[32];

constexpr uint8_t kSenseBytes = 24;        // the most sense a member asks for
constexpr uint32_t kAbortWaitMs = 1000;    // for an aborted request to let go
constexpr int kFirstRecordsChecked = 24;   // the records of the letters c..z
constexpr uint8_t kTargets = 8;
constexpr uint8_t kLuns = 2;
constexpr uint16_t kFormatRescanRequest = 0x0F00;

// How one member sends its block: request flags and sense length.
struct Form {
  uint8_t flags;
  uint8_t senseLength;
};

constexpr uint8_t kNotify = aspi::SRB_EVENT_NOTIFY;
constexpr Form kIn = {kNotify | aspi::SRB_DIR_IN, 14};    // reads, most data-less commands
constexpr Form kOut = {kNotify | aspi::SRB_DIR_OUT, 14};  // writes, and the output commands
constexpr Form kPageOut = {kNotify | aspi::SRB_DIR_OUT, 24};
constexpr Form kMarkBad = {kNotify | aspi::SRB_DIR_IN, 24};
constexpr Form kNoSense = {kNotify | aspi::SRB_DIR_IN, 0};
constexpr Form kReady = {kNotify, 14};

// What came back from one request.
struct Outcome {
  bool done = false;  // SRB_Status SS_COMP
  uint8_t sense[kSenseBytes] = {};
};

DriveRecord& Record(u8 drive) { return g_driveTablePtr[drive]; }

// A zeroed request block of the command for the host adapter.
template <typename Block>
Block Request(uint8_t command, uint8_t ha) {
  Block srb;
  std::memset(&srb, 0, sizeof srb);
  srb.SRB_Cmd = command;
  srb.SRB_HaId = ha;
  return srb;
}

// Waits for a pending request; one that does not complete in time is
// aborted, so that the manager no longer writes into the caller's block.
void AwaitCompletion(win::SRB_ExecSCSICmd& srb) {
  if (srb.SRB_Status != aspi::SS_PENDING) return;
  if (win::WaitForSingleObject(g_completionEvent, kAspiCompletionWaitMs) == win::WAIT_OBJECT_0)
    return;
  win::SRB_Abort abort = Request<win::SRB_Abort>(aspi::SC_ABORT_SRB, srb.SRB_HaId);
  abort.SRB_ToAbort = &srb;
  g_sendCommand(&abort);
  if (srb.SRB_Status == aspi::SS_PENDING) win::WaitForSingleObject(g_completionEvent, kAbortWaitMs);
}

// Sends one command block to the unit of the record as an execute request,
// the data moving straight to or from buffer.
Outcome Send(const CommandBlock& c, uint8_t* buffer, const Form& f, u8 drive, u32 dumpFlag = 0) {
  const DriveRecord& r = Record(drive);
  Outcome o;
  // Without a loaded manager nothing can be sent.
  if (!g_sendCommand) return o;
  win::SRB_ExecSCSICmd srb = Request<win::SRB_ExecSCSICmd>(aspi::SC_EXEC_SCSI_CMD, r.haId);
  srb.SRB_Flags = f.flags;
  srb.SRB_Target = r.targetId;
  srb.SRB_Lun = r.aspiLun;
  if (buffer) {
    srb.SRB_BufLen = c.dataLength;
    srb.SRB_BufPointer = c.dataLength ? buffer : nullptr;
  }
  srb.SRB_SenseLen = f.senseLength;
  srb.SRB_CDBLen = c.length;
  std::memcpy(srb.CDBByte, c.cdb, sizeof srb.CDBByte);
  srb.SRB_PostProc = reinterpret_cast<void*>(uintptr_t(g_completionEvent));
  win::ResetEvent(g_completionEvent);
  g_sendCommand(&srb);
  AwaitCompletion(srb);
  o.done = srb.SRB_Status == aspi::SS_COMP;
  std::memcpy(o.sense, srb.SenseArea, f.senseLength);
  if (o.done && dumpFlag && buffer) PrintDataBuffer(buffer, srb.SRB_BufLen);
  return o;
}

// The block with another length (the bytes beyond it stay 0).
CommandBlock Resized(CommandBlock c, uint8_t length) {
  c.length = length;
  return c;
}

// A 6-byte form with an allocation length in byte 4.
CommandBlock SixByte(CommandBlock c, uint8_t allocation) {
  c = Resized(c, 6);
  c.cdb[4] = allocation;
  return c;
}

// The result forms of the members.
u32 Ok(const Outcome& o) { return o.done ? 1 : 0; }
u32 StatusByte(const Outcome& o) {
  if (o.done) return 0;
  return o.sense[2] == 7 ? 5 : 2;  // the whole byte: DATA PROTECT without flags
}

u32 SetCommandErrorUnlessDone(const Outcome& o, u8 drive) {
  if (!o.done) Record(drive).errorFlags |= kErrorFlagCommand;
  return Ok(o);
}

u32 ReportUnlessDone(const Outcome& o, const char* message) {
  if (!o.done) ConsolePrintf("%s", message);
  return Ok(o);
}

const char kReadSectorError[] = "Read sector error \n";

// A one-byte reply into a zeroed work byte; 0xFF when the command did not
// go through.
u32 ByteReply(const CommandBlock& c, const Form& f, u8 drive) {
  uint8_t data[1] = {0};
  return Send(c, data, f, drive).done ? data[0] : 0xFF;
}

// ---- Members ----------------------------------------------------------------

u32 InquiryASPI(u8* buffer, u8 drive) { return Ok(Send(cmd::Inquiry(), buffer, kIn, drive)); }
u32 ReadCapacityASPI(u8* buffer, u8 drive) { return Ok(Send(cmd::ReadCapacity(), buffer, kIn, drive)); }

u32 TestUnitReadyASPI(u8 drive) {
  Outcome o = Send(cmd::TestUnitReady(), nullptr, kReady, drive);
  const uint8_t key = o.sense[2] & 0x0F;
  if (o.done || key == 1) return 0;
  if (key == 6 && o.sense[12] == 0x29 && o.sense[13] == 0x00) return 1;  // power on or reset
  return 99;
}

u32 ReadSectorsASPI(u32 lba, u16 count, u8* buffer, u32 dump, u8 drive) {
  return ReportUnlessDone(Send(cmd::ReadSectors(Record(drive), lba, count), buffer, kIn, drive, dump),
                          kReadSectorError);
}

u32 WriteSectorsASPI(u32 lba, u16 count, u8* buffer, u8 drive) {
  return StatusByte(Send(cmd::WriteSectors(Record(drive), lba, count), buffer, kOut, drive));
}

u32 GetHiddenArea2InfoASPI(u8* buffer, u8 drive) {
  return Ok(Send(cmd::GetHiddenArea2Info(), buffer, kIn, drive));
}

u32 ReadPhysicalSectorsASPI(u32 lba, u16 count, u8* buffer, u32 dump, u8 drive) {
  // The command error flag is how the sector method learns that the read
  // failed.
  Outcome o = Send(cmd::ReadPhysicalSectors(lba, count), buffer, kIn, drive, dump);
  SetCommandErrorUnlessDone(o, drive);
  return ReportUnlessDone(o, kReadSectorError);
}

u32 WritePhysicalSectorsASPI(u32 lba, u16 count, u8* buffer, u8 drive) {
  return StatusByte(Send(cmd::WritePhysicalSectors(lba, count), buffer, kOut, drive));
}

u32 HostCommandASPI(u8* cdb, u8 cdbLength, u32 dataLength, u8* buffer, DataDir dir, const Form& f,
                    u8 drive) {
  CommandBlock c;
  if (!cmd::HostCommand(cdb, cdbLength, dataLength, dir, &c)) return 0;
  return Ok(Send(c, buffer, f, drive));
}

u32 ReadSCSICMDASPI(u8* cdb, u8 cdbLength, u32 dataLength, u8* buffer, u8 drive) {
  return HostCommandASPI(cdb, cdbLength, dataLength, buffer, DataDir::In, kIn, drive);
}

u32 WriteSCSICMDASPI(u8* cdb, u8 cdbLength, u32 dataLength, u8* buffer, u8 drive) {
  return HostCommandASPI(cdb, cdbLength, dataLength, buffer, DataDir::Out, kOut, drive);
}

u32 SetDeviceNotReadyASPI(u8 drive) {
  return Ok(Send(Resized(cmd::SetDeviceNotReady(), 10), nullptr, kIn, drive));
}

u32 SelectMediumASPI(u8 medium, u8 flag, u8 drive) {
  return Ok(Send(cmd::SelectMedium(medium, flag), nullptr, kIn, drive));
}

u32 GetFlashInfoASPI(u8* buffer, u8 drive) {
  return Ok(Send(SixByte(cmd::GetFlashInfo(), 12), buffer, kIn, drive));
}

u32 GetWriteProtectASPI(u8 drive) {
  CommandBlock c = cmd::GetWriteProtect();
  c.cdb[2] = 0;  // page code 0: only the header's byte 2 is read
  uint8_t data[36] = {};
  Send(c, data, kIn, drive);
  return data[2];
}

u32 ReadPagesASPI(u32 page, u16 count, u8* buffer, u32 dump, u8 drive) {
  Outcome o = Send(cmd::ReadPages(Record(drive), page, count), buffer, kIn, drive, dump);
  SetCommandErrorUnlessDone(o, drive);
  return ReportUnlessDone(o, kReadSectorError);
}

u32 ReadRedundantAreaASPI(u32 page, u8* buffer, u32 dump, u8 drive) {
  return ReportUnlessDone(Send(cmd::ReadRedundantArea(page), buffer, kIn, drive, dump),
                          "Read redundant sector error \n");
}

u32 EraseBlockASPI(u32 page, u8 drive) {
  // A request that did not go through never erased anything: it answers as
  // a failed erase, not with the 0 of an untouched work byte.
  return ByteReply(cmd::EraseBlock(page), kNoSense, drive);
}

u32 MarkBadBlockASPI(u32 page, u8 count, u8 drive) {
  return Ok(Send(cmd::MarkBadBlock(page, count), nullptr, kMarkBad, drive));
}

u32 WritePagesASPI(u32 page, u16 count, u8* buffer, u8 drive) {
  return StatusByte(Send(cmd::WritePages(Record(drive), page, count), buffer, kPageOut, drive));
}

u32 WritePagesGuardedASPI(u32 page, u16 count, u8* buffer, u8 drive) {
  return StatusByte(Send(cmd::WritePagesGuarded(Record(drive), page, count), buffer, kPageOut, drive));
}

u32 GetLunNumberASPI(u8 drive) { return ByteReply(cmd::GetLunNumber(), kIn, drive); }
u32 FinishFormatASPI(u8 drive) { return Ok(Send(cmd::FinishFormat(), nullptr, kIn, drive)); }
u32 GetCurrentMediumASPI(u8 drive) { return ByteReply(cmd::GetCurrentMedium(), kIn, drive); }

u32 Read29ASPI(u8* buffer, u8 drive) { return Ok(Send(Resized(cmd::Read29(), 10), buffer, kIn, drive)); }

u32 FinishBlockScanASPI(u8 drive) {
  return Ok(Send(Resized(cmd::FinishBlockScan(), 6), nullptr, kIn, drive));
}

u32 TempSetWriteProtectASPI(u8 on, u8 drive) {
  return Ok(Send(cmd::TempSetWriteProtect(on), nullptr, kIn, drive));
}

u32 ReadLogicalSectorsASPI(u32 lba, u16 count, u8* buffer, u32 dump, u8 drive) {
  return Ok(Send(cmd::ReadLogicalSectors(Record(drive), lba, count), buffer, kIn, drive, dump));
}

u32 WriteLogicalSectorsASPI(u32 lba, u16 count, u8* buffer, u8 drive) {
  return Ok(Send(cmd::WriteLogicalSectors(Record(drive), lba, count), buffer, kOut, drive));
}

u32 ResetDiskASPI(u8 drive) { return Ok(Send(cmd::ResetDisk(), nullptr, kIn, drive)); }

u32 ReadFlashIDASPI(u8* buffer, u8 drive) {
  return Ok(Send(Resized(cmd::ReadFlashID(), 10), buffer, kIn, drive));
}

u32 ReadControllerMemoryASPI(u32 address, u8 space, u16 length, u8* buffer, u8 drive) {
  return Ok(Send(cmd::ReadControllerMemory(address, space, length), buffer, kIn, drive));
}

u32 WriteControllerMemoryASPI(u16 address, u8 value, u8 space, u8 extra, u16 length, u8* buffer,
                              u8 drive) {
  return Ok(Send(cmd::WriteControllerMemory(address, value, space, extra, length), buffer, kOut,
                 drive));
}

u32 ModeSensePage2ASPI(u8* buffer, u8 drive) {
  return SetCommandErrorUnlessDone(Send(cmd::ModeSensePage2(), buffer, kIn, drive), drive);
}

u32 GetFlashInfoExASPI(u8* buffer, u8 drive) {
  return Ok(Send(SixByte(cmd::GetFlashInfoEx(), 33), buffer, kIn, drive));
}

u32 TurnOnISPASPI(u8* buffer, u8 drive) { return Ok(Send(cmd::TurnOnISP(), buffer, kIn, drive)); }
u32 EnterRamLoadASPI(u8 mode, u8 drive) { return Ok(Send(cmd::EnterRamLoad(mode), nullptr, kIn, drive)); }

u32 LeaveRamLoadASPI(u8 mode, u8 drive) {
  return Ok(Send(Resized(cmd::LeaveRamLoad(mode), 6), nullptr, kIn, drive));
}

u32 RequestSenseASPI(u8* buffer, u8 drive) { return Ok(Send(cmd::RequestSense(), buffer, kNoSense, drive)); }
u32 ReadGPIODataASPI(u8* buffer, u8 drive) { return Ok(Send(cmd::ReadGPIOData(), buffer, kIn, drive)); }

u32 WriteGPIODataASPI(u8 value, u8 drive) {
  return Ok(Send(cmd::WriteGPIOData(value), nullptr, kOut, drive));
}

u32 OPLEDModeASPI(u8 subCode, u8 param, u8 drive) {
  return Ok(Send(cmd::OPLEDMode(subCode, param), nullptr, kOut, drive));
}

u32 EjectMediumASPI(u8 drive) { return Ok(Send(cmd::EjectMedium(), nullptr, kOut, drive)); }
u32 LoadMediumASPI(u8 drive) { return Ok(Send(cmd::LoadMedium(), nullptr, kOut, drive)); }
u32 SendFD20ASPI(u8 drive) { return Ok(Send(cmd::SendFD20(), nullptr, kOut, drive)); }

// ---- Scan ---------------------------------------------------------------------

// Sends a request that completes at once (inquiries, device types,
// time-outs); false without a loaded manager.
bool SendImmediate(void* srb) {
  if (!g_sendCommand) return false;
  g_sendCommand(srb);
  return true;
}

uint8_t HostAdapterInquiry(uint8_t ha, uint8_t* count) {
  win::SRB_HAInquiry srb = Request<win::SRB_HAInquiry>(aspi::SC_HA_INQUIRY, ha);
  if (!SendImmediate(&srb)) return aspi::SS_PENDING;
  *count = srb.HA_Count;
  return srb.SRB_Status;
}

// True when a direct-access or CD-ROM unit answers at the address.
bool UnitPresent(uint8_t ha, uint8_t target, uint8_t lun) {
  win::SRB_GDEVBlock srb = Request<win::SRB_GDEVBlock>(aspi::SC_GET_DEV_TYPE, ha);
  srb.SRB_Target = target;
  srb.SRB_Lun = lun;
  SendImmediate(&srb);
  win::Sleep(1);
  return srb.SRB_Status == aspi::SS_COMP &&
         (srb.SRB_DeviceType == aspi::DTYPE_DASD || srb.SRB_DeviceType == aspi::DTYPE_CDROM);
}

// Polls TEST UNIT READY every 100 ms until the unit is ready, at most
// kReadyPollLimit times.
void WaitUntilReady(u8 drive) {
  for (int poll = 0; poll < kReadyPollLimit; ++poll) {
    bool ready = g_transport.TestUnitReady(drive) == 0;
    win::Sleep(100);
    if (ready) return;
  }
}

// Identifies the unit at the address into record k and completes the
// record; false when the unit is not accepted.
bool ProbeUnit(u8 k, uint8_t ha, uint8_t target, uint8_t lun) {
  DriveRecord& r = Record(k);
  r.haId = ha;
  r.targetId = target;
  r.aspiLun = lun;
  if (!IdentifyDeviceKind(r, k)) return false;
  WaitUntilReady(k);
  if (IsCodeMarkKind(r.kind)) {
    ReadFlashInfo3A6(r, k);
    return LoadCIS3A6(r, k);
  }
  r.lastError = (g_transport.GetWriteProtect(k) & 0xFF) == 0x80 ? kErrWriteProtected
                                                               : kErrNotWriteProtected;
  if (!ReadBlockLength(r, k)) return false;
  if (!ReadFlashInfo(r, k)) return false;
  r.lun = uint8_t(g_transport.GetLunNumber(k));
  return r.flashType == 0 || LoadCISFromEitherCopy(r, k);
}

}  // namespace

// ---- Loading ------------------------------------------------------------------

namespace {

uint32_t LoadFailed(const char* message) {
  g_loadError = win::GetLastError();
  ConsolePrintf(message, unsigned(g_loadError));
  PrintError(g_loadError);
  return 0;
}

uint32_t LoadManager() {
  g_aspiModule = win::LoadLibraryA("WNASPI32.DLL");
  if (!g_aspiModule) return LoadFailed("LoadLibrary:\nWNASPI32.DLL not found. Error : %d\n");
  auto support = reinterpret_cast<win::GetASPI32SupportInfoFn>(
      win::GetProcAddress(g_aspiModule, "GetASPI32SupportInfo"));
  if (!support)
    return LoadFailed("GetProcAddress:\nGetASPI32SupportInfo not fount. Error : %d\n");
  auto send = reinterpret_cast<win::SendASPI32CommandFn>(
      win::GetProcAddress(g_aspiModule, "SendASPI32Command"));
  if (!send) return LoadFailed("GetProcAddress:\npfnSendASPI32Command not found. Error : %d\n");
  const uint32_t status = (support() >> 8) & 0xFF;
  switch (status) {
    case aspi::SS_COMP:
      g_completionEvent = win::CreateEventA(nullptr, 1, 0, nullptr);
      if (!g_completionEvent) return 0;
      // Members send only once the family is complete.
      g_getSupportInfo = support;
      g_sendCommand = send;
      return 1;
    case aspi::SS_OLD_MANAGER: ConsolePrintf("Old ASPI manager. \n"); break;
    case aspi::SS_ILLEGAL_MODE: ConsolePrintf("ASPI for Windows does not support real mode. \n"); break;
    case aspi::SS_NO_ASPI: ConsolePrintf("Could not find the ASPI manager. \n"); break;
    default: ConsolePrintf("Error initializing ASPI. ASPI status code : 0x%x\n", unsigned(status));
  }
  return 0;
}

}  // namespace

uint32_t LoadASPI() {
  // Each detection loads the manager again.  The earlier load's event and
  // module reference are released after the new load, so the library stays
  // loaded through its new reference.
  const win::HMODULE previousModule = g_aspiModule;
  const win::HANDLE previousEvent = g_completionEvent;
  g_aspiModule = 0;
  g_completionEvent = 0;
  g_getSupportInfo = nullptr;
  g_sendCommand = nullptr;
  const uint32_t ready = LoadManager();
  if (previousEvent) win::CloseHandle(previousEvent);
  if (previousModule) win::FreeLibrary(previousModule);
  return ready;
}

void UnloadASPI() {
  g_getSupportInfo = nullptr;
  g_sendCommand = nullptr;
  if (g_completionEvent) win::CloseHandle(g_completionEvent);
  g_completionEvent = 0;
  if (g_aspiModule) win::FreeLibrary(g_aspiModule);
  g_aspiModule = 0;
}

// ---- Opening, the scan and the internal operations -------------------------------

u32 OpenDeviceASPI(u8) { return 1; }
u32 CloseDeviceASPI(u8) { return 0; }

u32 ScanDevicesASPI() {
  // A format about to rescan lifts the temporary write protection of the
  // unit that record 0 still addresses.
  if (Record(0).formatRequest == kFormatRescanRequest &&
      (g_transport.GetWriteProtect(0) & 0xFF) == 0x80) {
    g_transport.TempSetWriteProtect(0, 0);
    win::Sleep(100);
    g_transport.TestUnitReady(0);
    win::Sleep(100);
  }
  ClearDriveTable();
  uint8_t adapters = 0;
  if (HostAdapterInquiry(0, &adapters) != aspi::SS_COMP) return 4;
  u8 k = 0;
  for (uint8_t ha = 0; ha < adapters && k < kDriveCount; ++ha) {
    uint8_t ignored = 0;
    if (HostAdapterInquiry(ha, &ignored) != aspi::SS_COMP) {
      std::snprintf(Record(k).deviceString, sizeof Record(k).deviceString,
                    "Host adapter number %u: inquiry failed.", unsigned(ha));
      continue;
    }
    // The table holds kDriveCount records: further units are not taken.
    for (uint8_t target = 0; target < kTargets && k < kDriveCount; ++target) {
      for (uint8_t lun = 0; lun < kLuns && k < kDriveCount; ++lun) {
        if (!UnitPresent(ha, target, lun)) continue;
        if (ProbeUnit(k, ha, target, lun)) {
          ++k;
        } else {
          // A unit that is not accepted leaves no usable record behind.
          std::memset(&Record(k), 0, sizeof(DriveRecord));
        }
      }
    }
  }
  for (int i = 0; i < kFirstRecordsChecked; ++i)
    if (IsUsable(Record(u8(i)))) return 0;
  return 2;
}

u32 SendFD03ASPI(u8 drive) { return Ok(Send(cmd::SendFD03(), nullptr, kIn, drive)); }

namespace {

// A time-out request for the unit (no completion wait: the manager answers
// at once); true when it completed.
bool TimeoutRequest(u8 drive, uint8_t flags, win::DWORD* halfSeconds) {
  const DriveRecord& r = Record(drive);
  win::SRB_GetSetTimeouts srb = Request<win::SRB_GetSetTimeouts>(aspi::SC_GETSET_TIMEOUTS, r.haId);
  srb.SRB_Flags = flags;
  srb.SRB_Target = r.targetId;
  srb.SRB_Lun = r.aspiLun;
  srb.SRB_Timeout = *halfSeconds;
  if (!SendImmediate(&srb) || srb.SRB_Status != aspi::SS_COMP) return false;
  *halfSeconds = srb.SRB_Timeout;
  return true;
}

const char* TimeoutText(bool done, u32 seconds, const char* failure) {
  if (done)
    std::snprintf(g_timeoutText, sizeof g_timeoutText, "%u", unsigned(seconds));
  else
    std::snprintf(g_timeoutText, sizeof g_timeoutText, "%s", failure);
  return g_timeoutText;
}

}  // namespace

const char* GetTimeoutASPI(u8 drive) {
  win::DWORD halfSeconds = 0;
  bool done = TimeoutRequest(drive, aspi::SRB_DIR_IN, &halfSeconds);
  return TimeoutText(done, halfSeconds / 2, "Get Device error.");
}

const char* SetTimeoutASPI(u8 drive, u32 seconds) {
  win::DWORD halfSeconds = seconds * 2;
  bool done = TimeoutRequest(drive, aspi::SRB_DIR_OUT, &halfSeconds);
  return TimeoutText(done, seconds, "Set Device error.");
}

u32 CopySubstring(const char* source, char* target, u32 first, u32 last) {
  if (first == 0) first = 1;  // positions count from 1
  u32 n = 0;
  u32 position = first;
  for (; position <= last && source[position - 1] != '\0'; ++position) target[n++] = source[position - 1];
  target[n] = '\0';
  return position - 1;
}

const TransportOps kAspiTransport = {
    ScanDevicesASPI,          OpenDeviceASPI,           CloseDeviceASPI,
    InquiryASPI,              ReadCapacityASPI,         TestUnitReadyASPI,
    ReadSectorsASPI,          WriteSectorsASPI,         GetHiddenArea2InfoASPI,
    ReadPhysicalSectorsASPI,  WritePhysicalSectorsASPI, ReadSCSICMDASPI,
    WriteSCSICMDASPI,         SetDeviceNotReadyASPI,    SelectMediumASPI,
    GetFlashInfoASPI,         GetWriteProtectASPI,      ReadPagesASPI,
    ReadRedundantAreaASPI,    EraseBlockASPI,           MarkBadBlockASPI,
    WritePagesASPI,           WritePagesGuardedASPI,    GetLunNumberASPI,
    FinishFormatASPI,         GetCurrentMediumASPI,     Read29ASPI,
    FinishBlockScanASPI,      TempSetWriteProtectASPI,  ReadLogicalSectorsASPI,
    WriteLogicalSectorsASPI,  ResetDiskASPI,            ReadFlashIDASPI,
    ReadControllerMemoryASPI, WriteControllerMemoryASPI, ModeSensePage2ASPI,
    GetFlashInfoExASPI,       TurnOnISPASPI,            EnterRamLoadASPI,
    LeaveRamLoadASPI,         RequestSenseASPI,         ReadGPIODataASPI,
    WriteGPIODataASPI,        OPLEDModeASPI,            EjectMediumASPI,
    LoadMediumASPI,           SendFD20ASPI,
};

}  // namespace mivra
