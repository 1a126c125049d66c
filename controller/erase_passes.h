// The erase passes of a full format: EraseAllBlocks clears the flash of the
// older controllers block by block, FillZero writes zero sectors over the
// start of the secure area of the CodeMark controllers.  Both run with the
// drive opened by their caller and report progress on the 0..50 part of
// the progress scale in the drive's record.
#pragma once

#include <cstdint>

namespace mivra {

// The format job's running progress counter: the job sets it to 0 when it
// starts; the erase pass caps its progress at this + 50 and adds 50 at its
// end.
extern uint16_t g_jobProgress;

// Erases every block from block 2 on that still looks good and marks the
// blocks that fail or already look bad, then ends the block scan.  Blocks
// 0 and 1 (the configuration block) are never touched.
void EraseAllBlocks(uint8_t drive);

// Writes sectorCount zero sectors from firstSector on; with both 0, zero
// sectors over the secure area (at most 0x15000 sectors).
void FillZero(uint32_t firstSector, uint32_t sectorCount, uint8_t drive);

}  // namespace mivra
