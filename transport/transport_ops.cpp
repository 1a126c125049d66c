#include "transport/transport_ops.h"

#include <cstring>

namespace mivra {

namespace {

// Failure values by result convention: 0 for "ok", 2 for a status byte,
// 0xFF for a data byte, nonzero for "not ready" and for a failed erase.
u32 NoScan() { return 1; }
u32 NoOpen(u8) { return 0; }
u32 NoClose(u8) { return 0; }
u32 NoBuffer(u8*, u8) { return 0; }
u32 NotReady(u8) { return 1; }
u32 NoRead(u32, u16, u8*, u32, u8) { return 0; }
u32 NoWrite(u32, u16, u8*, u8) { return 2; }
u32 NoCommand(u8*, u8, u32, u8*, u8) { return 0; }
u32 NoOp(u8) { return 0; }
u32 NoSelect(u8, u8, u8) { return 0; }
u32 NoByte(u8) { return 0xFF; }
u32 NoWriteProtect(u8) { return 0; }
u32 NoRedundant(u32, u8*, u32, u8) { return 0; }
u32 NoErase(u32, u8) { return 1; }
u32 NoMark(u32, u8, u8) { return 0; }
u32 NoFlag(u8, u8) { return 0; }
u32 NoMemoryRead(u32, u8, u16, u8*, u8) { return 0; }
u32 NoMemoryWrite(u16, u8, u8, u8, u16, u8*, u8) { return 0; }

}  // namespace

const TransportOps kUnselectedTransport = {
    NoScan,         NoOpen,       NoClose,        NoBuffer,       NoBuffer,
    NotReady,       NoRead,       NoWrite,        NoBuffer,       NoRead,
    NoWrite,        NoCommand,    NoCommand,      NoOp,           NoSelect,
    NoBuffer,       NoWriteProtect, NoRead,       NoRedundant,    NoErase,
    NoMark,         NoWrite,      NoWrite,        NoByte,         NoOp,
    NoByte,         NoBuffer,     NoOp,           NoFlag,         NoRead,
    NoWrite,        NoOp,         NoBuffer,       NoMemoryRead,   NoMemoryWrite,
    NoBuffer,       NoBuffer,     NoBuffer,       NoFlag,         NoFlag,
    NoBuffer,       NoBuffer,     NoFlag,         NoSelect,       NoOp,
    NoOp,           NoOp,
};

TransportOps g_transport = kUnselectedTransport;

void ClearTransport() { std::memset(&g_transport, 0, sizeof g_transport); }

}  // namespace mivra
