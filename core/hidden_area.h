// The two small storage areas that no Windows volume shows.
//
// Hidden area 1 lies in flash block 1, behind the pages that hold the
// configuration copy; its sectors are 512-byte pieces of the block's pages,
// counted from the block's first page.  Hidden area 2 is a range of
// whole-disk sectors whose place and size the controller reports (FD 0C).
#pragma once

#include <cstdint>

#include "core/drive_table.h"

namespace mivra {

// The 8 bytes that Mivra_GetHiddenArea1Size fills in the host's memory
// (two little-endian words).
struct HiddenArea1Info {
  uint32_t firstSector;  // first sector a write may reach, from block 1's start
  uint32_t sectorCount;  // usable sectors from there on
};
static_assert(sizeof(HiddenArea1Info) == 8, "HiddenArea1Info is 8 bytes");

// The 8-byte reply of FD 0C (two little-endian words).  The host receives
// it with firstSector set to 0.
struct HiddenArea2Info {
  uint32_t firstSector;  // whole-disk sector where the area begins
  uint32_t sectorCount;  // size in 512-byte sectors
};
static_assert(sizeof(HiddenArea2Info) == 8, "HiddenArea2Info is 8 bytes");

constexpr uint32_t kHiddenSectorSize = 512;

// Where hidden area 1 lies in block 1 for a record's flash geometry.
struct HiddenArea1Layout {
  uint32_t pageSize;        // bytes per page (the record's low 16 bits)
  uint32_t sectorsPerPage;  // 0: no geometry the area can be reached with
  uint32_t blockSectors;    // sectors of the whole block: the end of every transfer
  HiddenArea1Info info;
};

// The layout from the record alone.  No geometry (sectorsPerPage 0) when a
// page is not a whole number of sectors, or when block 1's pages would run
// into block 2 (a block span below the pages per block).
//
// The area begins behind the block's first two pages (the configuration
// copy); on the CodeMark controllers whose configuration copy sits in
// block 1 it begins behind that copy's pages instead (the block page, its
// extension page, the production page and the page that every rewrite
// clears), which a write must not reach either.
HiddenArea1Layout HiddenArea1Of(const DriveRecord& record);

// The FD 0C reply as numbers.
HiddenArea2Info ParseHiddenArea2Info(const uint8_t reply[8]);

}  // namespace mivra
