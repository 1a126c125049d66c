// The header of a simulated controller's image file.
//
// An image is the device's live store: a fixed layout that every process
// naming the file maps and works in, so that they all see one device,
// command by command, and the file holds whatever the last command left.
// Numbers are in the host's byte order (little-endian).  The regions follow
// the header at 64 KiB boundaries, sized from the geometry:
//
//   0          the header (this struct), then zeros up to 64 KiB
//   memory     controller memory: two 16 MiB spaces (0/1 and 2/3)
//   bad        one bit per flash block: marked bad
//   programmed one bit per flash page: programmed since its block's erase
//   spare      16 redundant bytes per flash page
//   pages      pageSize bytes per flash page
//   sectors    512 bytes per whole-disk sector: the flash's blocks x span,
//              then hidden area 2
//
// A page whose programmed bit is clear reads as erased (0xFF) whatever its
// bytes hold; an erase clears the bits and punches the block's bytes out,
// so that erased flash and unwritten sectors are holes of a sparse file and
// cost neither disk nor memory.  Pages are counted block by block without
// the addresses past a block's pages (block x pagesPerBlock + page).
#pragma once

#include <cstddef>
#include <cstdint>

namespace simctl {

constexpr char kImageMagic[8] = {'M', 'V', 'S', 'I', 'M', 'C', 'T', 'L'};
constexpr uint32_t kImageVersion = 2;
constexpr uint64_t kImageRegionAlign = 65536;
constexpr uint64_t kImageMemorySpaceBytes = uint64_t(1) << 24;

struct ImageHeader {
  char magic[8];              // kImageMagic, written last when a device is made
  uint32_t version;           // kImageVersion
  uint32_t headerBytes;       // sizeof(ImageHeader)
  uint64_t fileBytes;         // size of the whole layout
  // ---- the build ----
  char kind[8];               // "3A6" etc., zero-padded
  char firmware[64];
  uint32_t firmwareLength;
  uint32_t pageSize, pagesPerBlock, blockSpan, blocksPerZone,
      logicalBlocksPerZone, zones, chips;
  uint32_t codeMarkBlocks[2];
  uint8_t flashType, flashFlags, flashId[5];
  uint8_t lun1Units;          // 0 one unit, 1 a CD-ROM, 2 a disk behind LUN 1
  // ---- the running device ----
  uint8_t medium;             // 0 public, 1 secure
  uint8_t tempProtect;        // 0xFF none, 0 off, 1 on (F1, until power on)
  uint8_t gpio;
  uint8_t reloadPending;      // F4 received: the block is read again
  uint8_t ejected[2];
  uint8_t ramLoad;
  uint8_t cdromHidden;        // FD 0B
  uint8_t lastSense[2][18];
  // ---- what the firmware took from its configuration block ----
  uint32_t totalSectors, secureStart, lun1Start;
  uint8_t protect, removable;
  uint8_t lun1Type;           // as lun1Units
  uint8_t reserved;
  char vendor[8], product[16], revision[4];
};
static_assert(sizeof(ImageHeader) == 232, "the header has no hidden padding");
static_assert(offsetof(ImageHeader, totalSectors) == 188, "fixed header layout");

}  // namespace simctl
