// Pieces shared by the configuration-block loaders.
#pragma once

#include <cstdint>

#include "core/drive_table.h"

namespace mivra {

// A zeroed work buffer from AllocateAlignedBuffer, released on scope exit.
class WorkBuffer {
 public:
  explicit WorkBuffer(uint32_t size);
  ~WorkBuffer();
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_;
};

// Reads one page at `page` into `buffer` and tells whether that read
// worked, judged by bit 3 of errorFlags.  A bit left set by an earlier
// command does not count against this read and is set again afterwards;
// a bit set by this read stays set.
bool ReadPageJudged(DriveRecord& record, uint32_t page, uint8_t* buffer, uint8_t drive);

// vidText and pidText as four upper-case hexadecimal digits.
void SetIdTexts(DriveRecord& record, uint16_t vendorId, uint16_t productId);

// Sector number of a flash block.
inline uint32_t BlockSectors(uint16_t block, uint16_t span) { return uint32_t(block) * span; }

// The flash whose good-block tables have a layout of their own: maker code
// 0x98 with bit 1 of ID byte 4 set.
inline bool IsSpecialFlash(const uint8_t* flashId) {
  return flashId[0] == 0x98 && (flashId[4] & 0x02) != 0;
}

// Stores a good-block count and the capacity that follows from it; false
// (record untouched) when the count is negative or the capacity does not
// fit in 32 bits.
bool StoreCapacity(DriveRecord& record, int64_t blocks);

}  // namespace mivra
