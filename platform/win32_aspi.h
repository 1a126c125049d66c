// ASPI for Win32 (WNASPI32.DLL) and the event calls that its requests use.
//
// The library loads WNASPI32.DLL at run time with win::LoadLibraryA and
// resolves GetASPI32SupportInfo and SendASPI32Command by name; the request
// blocks below have the byte layouts that the ASPI manager reads and writes
// (packed, 32-bit pointers).  The event calls forward to the Win32 calls of
// the same names (platform/windows/aspi.cpp) or to the simulated host
// (platform/sim/host_aspi.cpp).
//
// <windows.h> defines WAIT_TIMEOUT, INFINITE and the other wait results as
// macros: a file that includes both includes this header first.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace win {

// ---- Events -------------------------------------------------------------------

HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState,
                    const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// WAIT_OBJECT_0 when the object is signalled, WAIT_TIMEOUT after
// `milliseconds`, WAIT_FAILED for a handle that is no event.
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD INFINITE = 0xFFFFFFFFu;

namespace aspi {

// Command codes (SRB_Cmd).
constexpr BYTE SC_HA_INQUIRY = 0x00;
constexpr BYTE SC_GET_DEV_TYPE = 0x01;
constexpr BYTE SC_EXEC_SCSI_CMD = 0x02;
constexpr BYTE SC_ABORT_SRB = 0x03;
constexpr BYTE SC_GETSET_TIMEOUTS = 0x08;

// Request status (SRB_Status), and the status in bits 8..15 of
// GetASPI32SupportInfo's result.
constexpr BYTE SS_PENDING = 0x00;
constexpr BYTE SS_COMP = 0x01;
constexpr BYTE SS_ABORTED = 0x02;
constexpr BYTE SS_ABORT_FAIL = 0x03;
constexpr BYTE SS_ERR = 0x04;
constexpr BYTE SS_INVALID_CMD = 0x80;
constexpr BYTE SS_INVALID_HA = 0x81;
constexpr BYTE SS_NO_DEVICE = 0x82;
constexpr BYTE SS_INVALID_SRB = 0xE0;
constexpr BYTE SS_OLD_MANAGER = 0xE1;
constexpr BYTE SS_ILLEGAL_MODE = 0xE2;
constexpr BYTE SS_NO_ASPI = 0xE3;
constexpr BYTE SS_FAILED_INIT = 0xE4;
constexpr BYTE SS_NO_ADAPTERS = 0xE8;

// Request flags (SRB_Flags).
constexpr BYTE SRB_DIR_IN = 0x08;
constexpr BYTE SRB_DIR_OUT = 0x10;
constexpr BYTE SRB_EVENT_NOTIFY = 0x40;

// Host adapter status (SRB_HaStat) of a unit that did not answer.
constexpr BYTE HASTAT_OK = 0x00;
constexpr BYTE HASTAT_SEL_TO = 0x11;

// Peripheral device types (SRB_DeviceType).
constexpr BYTE DTYPE_DASD = 0x00;
constexpr BYTE DTYPE_SEQD = 0x01;
constexpr BYTE DTYPE_CDROM = 0x05;

// Room for the sense data after the command block of an execute request:
// the interface's own area is 16 bytes, a request may ask for 24.
constexpr uint32_t kSenseAreaLength = 32;

}  // namespace aspi

#pragma pack(push, 1)

// The header that every request block begins with.
struct SRB_Header {
  BYTE SRB_Cmd;
  BYTE SRB_Status;
  BYTE SRB_HaId;
  BYTE SRB_Flags;
  DWORD SRB_Hdr_Rsvd;
};
static_assert(sizeof(SRB_Header) == 8, "SRB_Header layout");

// SC_HA_INQUIRY.
struct SRB_HAInquiry : SRB_Header {
  BYTE HA_Count;
  BYTE HA_SCSI_ID;
  BYTE HA_ManagerId[16];
  BYTE HA_Identifier[16];
  BYTE HA_Unique[16];
  WORD HA_Rsvd1;
};
static_assert(sizeof(SRB_HAInquiry) == 60, "SRB_HAInquiry layout");

// SC_GET_DEV_TYPE.
struct SRB_GDEVBlock : SRB_Header {
  BYTE SRB_Target;
  BYTE SRB_Lun;
  BYTE SRB_DeviceType;
  BYTE SRB_Rsvd1;
};
static_assert(sizeof(SRB_GDEVBlock) == 12, "SRB_GDEVBlock layout");

// SC_EXEC_SCSI_CMD.  With SRB_EVENT_NOTIFY, SRB_PostProc holds the event
// that the manager signals when the request completes.
struct SRB_ExecSCSICmd : SRB_Header {
  BYTE SRB_Target;
  BYTE SRB_Lun;
  WORD SRB_Rsvd1;
  DWORD SRB_BufLen;
  BYTE* SRB_BufPointer;
  BYTE SRB_SenseLen;
  BYTE SRB_CDBLen;
  BYTE SRB_HaStat;
  BYTE SRB_TargStat;
  void* SRB_PostProc;
  void* SRB_Rsvd2;
  BYTE SRB_Rsvd3[16];
  BYTE CDBByte[16];
  BYTE SenseArea[aspi::kSenseAreaLength];
};
#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(SRB_ExecSCSICmd) == 64 + aspi::kSenseAreaLength,
              "SRB_ExecSCSICmd layout");
#endif

// SC_ABORT_SRB: asks the manager to give up a pending request.
struct SRB_Abort : SRB_Header {
  void* SRB_ToAbort;
};

// SC_GETSET_TIMEOUTS: flags SRB_DIR_IN gets, SRB_DIR_OUT sets the unit's
// time-out, in half-seconds.
struct SRB_GetSetTimeouts : SRB_Header {
  BYTE SRB_Target;
  BYTE SRB_Lun;
  DWORD SRB_Timeout;
};
static_assert(sizeof(SRB_GetSetTimeouts) == 14, "SRB_GetSetTimeouts layout");

#pragma pack(pop)

// The two entry points of WNASPI32.DLL (C calling convention).
// GetASPI32SupportInfo: bits 8..15 status, bits 0..7 host adapter count.
using GetASPI32SupportInfoFn = DWORD (*)();
using SendASPI32CommandFn = DWORD (*)(void* srb);

}  // namespace win
