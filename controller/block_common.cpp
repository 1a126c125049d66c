#include "controller/block_common.h"

#include <cstdio>
#include <cstring>

#include "core/diag.h"
#include "transport/transport_ops.h"

namespace mivra {

WorkBuffer::WorkBuffer(uint32_t size)
    : data_(static_cast<uint8_t*>(AllocateAlignedBuffer(size, 1))) {
  std::memset(data_, 0, size);
}

WorkBuffer::~WorkBuffer() { FreeAlignedBuffer(data_); }

bool ReadPageJudged(DriveRecord& record, uint32_t page, uint8_t* buffer, uint8_t drive) {
  return CommandsLeftFlagClear(record, [&] { g_transport.ReadPages(page, 1, buffer, 0, drive); });
}

void SetIdTexts(DriveRecord& record, uint16_t vendorId, uint16_t productId) {
  std::snprintf(record.vidText, sizeof record.vidText, "%04X", vendorId);
  std::snprintf(record.pidText, sizeof record.pidText, "%04X", productId);
}

bool StoreCapacity(DriveRecord& record, int64_t blocks) {
  if (blocks < 0) return false;
  const uint64_t sectors = uint64_t(blocks) * record.blockSpan;
  if (sectors > UINT32_MAX) return false;
  record.blockCount = uint32_t(blocks);
  record.totalSectors = uint32_t(sectors);
  return true;
}

}  // namespace mivra
