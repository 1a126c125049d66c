#include "volume/area_writes.h"

#include <algorithm>

#include "core/drive_letters.h"
#include "transport/command_blocks.h"
#include "transport/transport_ops.h"

namespace mivra {

namespace {

constexpr uint8_t kPublicMedium = 0;
constexpr uint8_t kSecureMedium = 1;
constexpr uint32_t kRefusedStatus = 2;

SectorArea Span(uint32_t first, uint32_t end) {
  SectorArea a;
  a.first = first;
  a.count = end > first ? end - first : 0;
  return a;
}

}  // namespace

bool AreaPresent(const DriveRecord& r, uint8_t bit) {
  const uint32_t secure = r.secureStart, lun1 = r.lun1Start, total = r.totalSectors;
  if (bit == kSecureArea) return secure != lun1;
  if (bit == kLun1Area) return lun1 != total;
  return true;
}

SectorArea DriveArea(const DriveRecord& r, uint8_t bit) {
  const uint32_t secure = r.secureStart, lun1 = r.lun1Start, total = r.totalSectors;
  const uint32_t reserved = r.reservedSectors;
  if (bit == kSecureArea) return Span(secure, std::min(lun1, total));
  if (bit == kLun1Area) return Span(lun1, total);
  const uint32_t end = std::min({secure, lun1, total});
  return Span(0, end > reserved ? end - reserved : 0);
}

AreaWriteRoute RouteAreaWrites(uint8_t drive, uint8_t role, const SectorArea& area) {
  DriveRecord& r = g_driveTablePtr[drive];
  AreaWriteRoute route;
  route.area = area;
  if (area.count == 0) return route;
  if (UsesWholeDiskWrite(r)) {
    route.command = AreaWriteRoute::kSectorWrite;
    return route;
  }
  const uint32_t secure = r.secureStart, lun1 = r.lun1Start, total = r.totalSectors;
  QueryCurrentMedium(drive);
  SectorArea shown;
  if (r.currentMedium == kPublicMedium) shown = Span(0, std::min(secure, total));
  else if (r.currentMedium == kSecureMedium) shown = Span(secure, std::min(lun1, total));
  if (shown.Holds(area.first, area.count)) {
    route.command = AreaWriteRoute::kSectorWrite;
    route.base = shown.first;
    return route;
  }
  // The LUN1 area is no medium of the LUN-0 unit: the whole-disk write
  // reaches it.
  if ((role == kLun1Area && area.End() <= total) || Span(lun1, total).Holds(area.first, area.count))
    route.command = AreaWriteRoute::kWholeDiskWrite;
  return route;
}

uint32_t WriteAreaSectors(const AreaWriteRoute& route, uint32_t lba, uint16_t count,
                          uint8_t* buffer, uint8_t drive) {
  DriveRecord& r = g_driveTablePtr[drive];
  uint32_t status = kRefusedStatus;
  if (route.Allowed() && route.area.Holds(lba, count)) {
    status = route.command == AreaWriteRoute::kWholeDiskWrite
                 ? g_transport.WritePhysicalSectors(lba, count, buffer, drive)
                 : g_transport.WriteSectors(lba - route.base, count, buffer, drive);
    status &= 0xFF;
  }
  if (status != 0) r.errorFlags = r.errorFlags | kErrorFlagCommand;
  return status;
}

}  // namespace mivra
