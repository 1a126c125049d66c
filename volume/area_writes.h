// The areas of a drive and where the sector writes of each one go.
//
// Whole-disk reads reach every sector whatever medium the LUN-0 unit
// shows.  The sector write does not on every kind: where it is the
// unit's WRITE(10), it addresses the medium the unit shows (the public
// area from sector 0, or the secure area from its first sector) and never
// the LUN1 area.  An area is therefore written only through a route that
// reaches it: the kind's sector write while the area lies on the shown
// medium, sent relative to that medium's start; the vendor whole-disk
// write for the LUN1 area; and nothing at all otherwise.  The medium is
// never switched for a write: Windows keeps the shown medium mounted.
#pragma once

#include <cstdint>

#include "core/drive_table.h"
#include "volume/fat_layout.h"

namespace mivra {

// Area-mask bits of the methods that fill areas.
constexpr uint8_t kPublicArea = 1;
constexpr uint8_t kSecureArea = 2;
constexpr uint8_t kLun1Area = 4;

// Whether the drive has the area of a mask bit (the public area always).
bool AreaPresent(const DriveRecord& r, uint8_t bit);

// The sectors of an area from the record's detected boundaries: the public
// area ends where the sectors kept back before the secure area begin, the
// secure area at the LUN1 area, the LUN1 area at the end of the disk
// (hidden area 2 lies beyond it).  Boundaries out of order give an empty
// area rather than a wrapped one.
SectorArea DriveArea(const DriveRecord& r, uint8_t bit);

// How the writes of one area travel.
struct AreaWriteRoute {
  enum Command : uint8_t {
    kRefused,         // no write reaches the area now: nothing may be sent
    kSectorWrite,     // the kind's sector write, at drive sector - base
    kWholeDiskWrite,  // the vendor whole-disk write, at the drive sector
  };
  Command command = kRefused;
  uint32_t base = 0;      // first drive sector of the shown medium
  SectorArea area;        // the only drive sectors the route writes

  bool Allowed() const { return command != kRefused; }
  // Sectors to write that no write reaches (an empty area is no refusal).
  bool RefusesSectors() const { return !Allowed() && area.count != 0; }
};

// The route for the drive sectors of `area`, the drive's area of mask bit
// `role` (0: not known; the drive is open).  On the kinds whose sector
// write is WRITE(10) this asks the unit which medium it shows; the media
// lie where the record's detected layout puts them, the layout the device
// runs until it re-reads its configuration block.  An area on the shown
// medium takes the sector write; the LUN1 area, and sectors the LUN1 unit
// holds, take the whole-disk write; any other area is refused.
AreaWriteRoute RouteAreaWrites(uint8_t drive, uint8_t role, const SectorArea& area);

// Writes count sectors from drive sector lba through the route.  Answers
// the write's status byte (0: the sectors were taken); a refused route, or
// sectors outside its area, send nothing and answer 2.  A failed write sets
// the record's command error flag.
uint32_t WriteAreaSectors(const AreaWriteRoute& route, uint32_t lba, uint16_t count,
                          uint8_t* buffer, uint8_t drive);

}  // namespace mivra
