// The MBR writer and the FAT formatter: lay a master boot record and
// FAT12/FAT16/FAT32 file systems onto a drive's areas through the transport
// operations (never through the operating system's file system).  The
// caller has opened the drive.
#pragma once

#include <cstdint>

#include "volume/fat_layout.h"

namespace mivra {

// FormatFAT results.
constexpr uint8_t kFormatWritten = 0;
constexpr uint8_t kFormatNoGeometry = 3;   // nothing written

// FormatPartitions flag: leave the LUN1 area without a file system.
constexpr uint8_t kLeaveLun1Unformatted = 4;

// Writes an MBR with one active partition (type 0x06) for an area of
// areaSectors sectors at firstSector.  Does nothing on a LUN-1 record.
void WriteMBR(uint32_t firstSector, uint32_t areaSectors, uint8_t drive);

// Writes a FAT volume: boot region, both FATs and an empty root directory.
// type: FatType (0 by size); clusterBytes 0 chooses the cluster size; label
// at most 11 characters, empty for "NO NAME".  useMBR nonzero: an MBR
// stands at firstSector and its first entry gives the volume (areaSectors
// is not used); zero: the volume starts at firstSector and has areaSectors
// sectors less the record's special case.  Returns kFormatWritten, or
// kFormatNoGeometry when no cluster geometry fits.
uint8_t FormatFAT(uint8_t type, uint16_t clusterBytes, const char* label, uint8_t drive,
                  uint32_t useMBR, uint32_t firstSector, uint32_t areaSectors);

// Formats the public, secure and LUN1 areas of the drive from its requested
// boundaries.  Returns kFormatWritten, or kFormatNoGeometry when an area
// could not be formatted (the other areas are formatted all the same).
uint8_t FormatPartitions(uint8_t type, uint16_t clusterBytes, const char* label,
                         uint8_t flags, uint8_t drive);

}  // namespace mivra
