// The FAT volume file copier: copies host files and folders into an
// existing FAT12, FAT16 or FAT32 volume of a drive without any file system of the
// operating system.  It parses the volume's boot sector, keeps the first
// FAT and the root directory in memory, writes file data and
// sub-directories straight into clusters with short and long-name
// directory entries, and writes the root directory and both FATs back at
// the end.  The caller has opened the drive.
#pragma once

#include <cstdint>

#include "volume/area_writes.h"

namespace mivra {

// CopyFilesToFatVolume's count that copies a whole folder tree.
constexpr uint16_t kCopyWholeFolder = 255;
// Longest name a copy list may hold.
constexpr uint32_t kCopyListNameChars = 50;

// Work-buffer slots of a copy.
enum FatCopySlot : uint8_t {
  kSlotTransfer = 1,   // one sector while parsing, then 128 sectors
  kSlotFat = 2,        // image of the first FAT
  kSlotRoot = 3,       // image of the root directory (FAT32: one cluster)
  kSlotCluster = 4,    // one cluster of staging
  kSlotLongName = 5,   // long-name entries of one name (20 entries)
  kSlotCount = 6,      // slot 0 is not used
};

// One copy's state.
struct FatCopyContext {
  uint8_t* buffers[kSlotCount];
  void* rawBuffers[kSlotCount];     // the allocations behind the slots
  char** copyList;                  // copy-list mode: one 51-byte name each
  uint32_t partitionStart;          // drive sector of the boot sector
  uint16_t bytesPerSector;
  uint8_t sectorsPerCluster;
  uint32_t bytesPerCluster;
  uint16_t rootEntries;             // FAT32: entriesPerCluster
  uint16_t entriesPerCluster;
  uint32_t fatStart;
  uint16_t totalSectors16;
  uint32_t totalSectors32;          // FAT16: the 16-bit count when 0
  uint16_t fatSize16;               // 0 on FAT32
  uint32_t fatSize32;
  uint32_t rootStart;               // FAT32: first sector of the root's loaded cluster
  uint32_t rootCluster;             // FAT32
  uint16_t rootSectors;             // FAT32: one cluster
  uint32_t dataStart;               // sector of cluster 2
  uint32_t dataSectors;
  uint32_t clusterLimit;            // first cluster number beyond the volume
  const char* sourceFolder;         // host folder, ending with a backslash
  const char* copyListName;
  uint32_t isFat32;
  uint32_t isFat12;                 // 12-bit FAT entries (the fixed root, as FAT16)

  // Kept by the copier beyond the volume's geometry.
  uint8_t drive;
  AreaWriteRoute writes;            // how the area's sectors are written
  uint32_t fatSectorsInUse;         // FAT sectors holding the clusters' entries
  uint32_t freeClusters;            // FAT entries that are 0
  uint32_t firstFree;               // no cluster below it is free
  uint32_t rootClusterInUse;        // FAT32: the root cluster held in slot 3
  uint32_t rootClustersBefore;      // FAT32: root clusters before that one
  bool stopped;                     // a failed write: no further items
  bool incomplete;                  // something was not copied
};

// Copies into the FAT volume of the area of areaSectors sectors that
// begins at drive sector areaStart (an MBR there leads to its first
// partition); a volume any of whose structures lies outside the area is
// not touched.  Count kCopyWholeFolder copies the whole tree of
// sourceFolder into the root, any other count the at most `count` names
// listed in the text file copyListName inside sourceFolder.  A file whose
// name the target folder already has replaces that file, a folder joins
// the folder of its name.  Problems are printed on standard output and the
// copy goes on with the next item.  Returns 1 when every item was copied,
// 0 when the volume could not be used or anything was left out or not
// written.
uint32_t CopyFilesToFatVolume(uint16_t count, uint32_t areaStart, uint32_t areaSectors,
                              const char* sourceFolder, const char* copyListName, uint8_t drive);
// The same copy into the area of `route` (RouteAreaWrites), its sectors
// written only through that route; a refused route writes nothing and
// answers 0.
uint32_t CopyFilesToFatArea(uint16_t count, const AreaWriteRoute& route,
                            const char* sourceFolder, const char* copyListName, uint8_t drive);

// The checksum of an 11-byte short name that its long-name entries carry.
uint8_t ShortNameChecksum(const uint8_t* shortName);

// Builds the long-name entries of `name` (ANSI) into out (room for 20
// entries), highest ordinal first.  Returns their number, 0 when the name
// does not fit 255 UTF-16 units.
uint32_t MakeLongNameEntries(uint8_t checksum, const char* name, uint8_t* out);

}  // namespace mivra
