// Request blocks of the SCSI pass-through family, built by the library and
// by the relay service alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32.h"

namespace mivra {

// Buffered request: the header, sense area at 48 and a 512-byte data area
// at 80 that the driver copies the data through.
struct PassThroughBlock {
  win::SCSI_PASS_THROUGH header;
  uint32_t filler;
  uint8_t sense[32];
  uint8_t data[512];
};
static_assert(sizeof(PassThroughBlock) == 592, "PassThroughBlock layout");
static_assert(offsetof(PassThroughBlock, sense) == 48, "sense area offset");
static_assert(offsetof(PassThroughBlock, data) == 80, "data area offset");

// Direct request: the driver moves the data straight to or from the
// caller's buffer named in the header.
struct PassThroughDirectBlock {
  win::SCSI_PASS_THROUGH_DIRECT header;
  uint32_t filler;
  uint8_t sense[32];
};
static_assert(sizeof(PassThroughDirectBlock) == 80, "PassThroughDirectBlock layout");
static_assert(offsetof(PassThroughDirectBlock, sense) == 48, "sense area offset");

constexpr uint32_t kSenseOffset = 48;
constexpr uint32_t kDataOffset = 80;

// One pass-through request as the header describes it.  The library's
// pass-through family and the relay service fill it with their own values
// and send it through the same two calls below.
struct PassThroughRequest {
  uint8_t pathId;
  uint8_t targetId;
  uint8_t lun;
  uint8_t cdbLength;
  uint8_t senseLength;
  uint8_t dataIn;        // SCSI_IOCTL_DATA_IN / _OUT
  uint32_t dataLength;
  uint32_t timeout;      // seconds
  const uint8_t* cdb;    // 16 bytes, copied whole
};

// Direct request: zeroes and fills the block (data pointer `data`, NULL
// without data) and sends it on the volume, the block as input and output.
// Both calls send nothing for volume 0 (no open volume): the block is
// filled all the same and the result is 0 with ERROR_INVALID_HANDLE.
win::BOOL SendPassThroughDirect(win::HANDLE volume, const PassThroughRequest& request,
                                void* data, PassThroughDirectBlock* block,
                                win::DWORD* returned);
// Buffered request: zeroes and fills the block, copies dataLength bytes of
// dataOut into its data area when given (dataLength at most 512), and sends
// it with the header as input and the header and dataLength bytes of data
// as output.
win::BOOL SendPassThroughBuffered(win::HANDLE volume, const PassThroughRequest& request,
                                  const void* dataOut, PassThroughBlock* block,
                                  win::DWORD* returned);

}  // namespace mivra
