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

}  // namespace mivra
