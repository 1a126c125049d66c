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
// No write reaches the area while the unit shows the medium it shows
// (volume/area_writes.h): nothing written.
constexpr uint8_t kFormatMediumNotShown = 1;

// FormatPartitions flag: leave the LUN1 area without a file system.
constexpr uint8_t kLeaveLun1Unformatted = 4;

// Writes an MBR with one active partition (type 0x06) for an area of
// areaSectors sectors at firstSector.  Does nothing on a LUN-1 record, or
// when no write reaches that sector (volume/area_writes.h).
void WriteMBR(uint32_t firstSector, uint32_t areaSectors, uint8_t drive);

// Writes a FAT volume: boot region, both FATs and an empty root directory.
// type: FatType (0 by size); clusterBytes 0 chooses the cluster size; label
// at most 11 characters, empty for "NO NAME".  useMBR nonzero: an MBR
// stands at firstSector and its first entry gives the volume (areaSectors
// is not used); zero: the volume starts at firstSector and has areaSectors
// sectors less the record's special case.  Returns kFormatWritten,
// kFormatNoGeometry when no cluster geometry fits, or kFormatMediumNotShown
// when no write reaches the volume's sectors; nothing is written then.
uint8_t FormatFAT(uint8_t type, uint16_t clusterBytes, const char* label, uint8_t drive,
                  uint32_t useMBR, uint32_t firstSector, uint32_t areaSectors);

// Formats one area of the drive, the area of mask bit `bit`
// (volume/area_writes.h) at `area`: the public area gets an MBR at its
// first sector and the volume in its one partition, every other area a
// bare volume whose boot sector stands at the area's first sector (on
// fixed and removable drives alike).  Only the sectors the format writes
// need to be reachable (volume/area_writes.h); nothing is written when they
// are not (kFormatMediumNotShown).  When no cluster geometry fits the area
// only the public area's MBR is written (kFormatNoGeometry); an area of no
// sectors gets nothing.
uint8_t FormatDriveArea(uint8_t bit, const SectorArea& area, uint8_t type,
                        uint16_t clusterBytes, const char* label, uint8_t drive);

// Formats the public, secure and LUN1 areas of the drive from its requested
// boundaries.  Returns kFormatWritten; kFormatMediumNotShown when an area
// was left because no write reaches it, else kFormatNoGeometry when an
// area could not be formatted (the other areas are formatted all the
// same).
uint8_t FormatPartitions(uint8_t type, uint16_t clusterBytes, const char* label,
                         uint8_t flags, uint8_t drive);

}  // namespace mivra
