// The bulk family: every slot as a bulk-only command wrapper, its data and
// its status wrapper, carried through the controller firmware's descriptor
// tunnel on the hub port that the bulk scan found for the unit
// (DriveRecord::hubPath, DriveRecord::hubPort).  No SCSI driver and no
// volume handle are needed: the hub is opened for each tunnel transfer.
#pragma once

#include <cstdint>

#include "core/drive_table.h"
#include "platform/win32.h"
#include "transport/transport_ops.h"

namespace mivra {

extern const TransportOps kBulkTransport;

// ---- The tunnel ------------------------------------------------------------------

// Piece codes of the tunnel's descriptor requests.
enum TunnelPiece : uint8_t {
  kPieceFirst = 0,   // F5h: the first 4 bytes of a transfer
  kPieceMiddle = 1,  // F4h: 4 more
  kPieceLast4 = 2,   // F3h .. F0h: the last 4, 3, 2 or 1 bytes
  kPieceLast3 = 3,
  kPieceLast2 = 4,
  kPieceLast1 = 5,
  kPiecePlain = 10,  // the plain configuration-descriptor request (255 bytes)
};

constexpr uint32_t kTunnelRequestData = 65535;  // the most bytes of one read
constexpr uint32_t kTunnelRequestSize = 12 + kTunnelRequestData;
constexpr uint32_t kTunnelReadPiece = 4096;     // sector and page reads go in these

// Sends one GET_DESCRIPTOR request (bmRequest 80h) through the hub to the
// device on the port, with `request` (kTunnelRequestSize bytes) as input
// and output: its header is written here, the reply bytes (at most wLength)
// follow it.  The number of reply bytes, or -1 when the hub driver refused
// the request.
int64_t SendDescriptorRequest(win::HANDLE hub, uint8_t port, uint16_t wValue, uint16_t wIndex,
                              uint16_t wLength, uint8_t* request);

// One tunnel request of the piece code with up to 4 bytes: nonzero when the
// hub driver accepted it.
uint32_t SendTunnelChunk(win::HANDLE hub, uint8_t port, uint8_t pieceCode, const uint8_t* bytes);
// One F8h request of `length` (1..65535) bytes: 1 with the bytes copied to
// out when the hub driver returned all of them, else 0 (out untouched).
uint32_t ReadTunnelChunk(win::HANDLE hub, uint8_t port, uint32_t length, uint8_t* out);
// Sends a byte string of 5 or more bytes to the drive's port in pieces
// (nothing for 0 bytes); true when the hub opened and took every piece.
// Strings of 1 to 4 bytes have no framing and are refused (false, nothing
// sent).
bool WriteTunnel(uint8_t drive, const uint8_t* data, uint32_t length);
// Reads `length` bytes from the drive's port; true when all arrived (the
// bytes of a failed request are left as they were).
bool ReadTunnel(uint8_t drive, uint8_t* buffer, uint32_t length);

// ---- Members --------------------------------------------------------------------

u32 OpenDeviceBulk(u8 drive);
u32 CloseDeviceBulk(u8 drive);

// Operations that no exported function uses.
u32 LoadFlashIDBulk(DriveRecord& record, u8 drive);
u32 TryReadPhysicalSectorsBulk(u32 lba, u16 count, u8* buffer, u32 dump, u8 drive);
u32 TryEraseBlockBulk(u32 page, u8* status, u8 drive);
u32 TestReadBulk();
u32 TestWriteZerosBulk();
u32 TestWritePatternBulk();
u32 TestWritePattern4Bulk();

}  // namespace mivra
