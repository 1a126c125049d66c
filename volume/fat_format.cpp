// The MBR writer and the FAT formatter.  Each volume is planned first
// (volume/fat_layout.h) and then written from that one description, in
// pieces of at most one 64 KB work buffer.
#include "volume/fat_format.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/diag.h"
#include "core/drive_table.h"
#include "transport/transport_ops.h"
#include "volume/area_writes.h"

namespace mivra {

namespace {

constexpr uint32_t kWorkBufferBytes = 65536;
constexpr uint8_t kPeripheralCdrom = 5;
constexpr uint8_t kNoSpecialCase = 0xFF;

// Writes count sectors from lba on through the area's route: the first
// piece from `first`, the following ones from `rest` (one work buffer each).
void WriteRun(const AreaWriteRoute& route, uint32_t lba, uint32_t count, uint8_t* first,
              uint8_t* rest, uint32_t bytesPerSector, uint8_t drive) {
  const uint32_t piece = kWorkBufferBytes / bytesPerSector;
  uint8_t* source = first;
  while (count) {
    uint32_t n = count < piece ? count : piece;
    WriteAreaSectors(route, lba, uint16_t(n), source, drive);
    lba += n;
    count -= n;
    source = rest;
  }
}

// The generator is seeded with the time in seconds at every volume; the
// milliseconds keep two volumes of the same second apart.
uint32_t NewVolumeId() {
  using namespace std::chrono;
  int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::srand(unsigned(ms / 1000));
  uint32_t high = uint32_t(std::rand());
  uint32_t low = uint32_t(std::rand());
  return (high << 16) + low + uint32_t(ms % 1000);
}

// Sectors from first to end; an end before the first sector is an empty
// area, not a wrapped-around one.
uint32_t AreaSize(uint32_t first, uint32_t end) { return end > first ? end - first : 0; }

// What every volume of the drive is asked to be.
FatRequest DriveRequest(uint8_t type, uint16_t clusterBytes, const DriveRecord& r) {
  const uint8_t special = r.specialCase;
  FatRequest q;
  q.type = type;
  q.clusterBytes = clusterBytes;
  q.specialCase = special == kNoSpecialCase ? 0 : special;
  q.bytesPerSector = r.peripheralType == kPeripheralCdrom ? 512 : r.blockLength;
  return q;
}

// The bare volume of an area: from its first sector, less the special case.
bool PlanBareVolume(FatRequest q, uint32_t firstSector, uint32_t areaSectors, FatLayout* layout) {
  if (areaSectors < q.specialCase) return false;
  q.firstSector = firstSector;
  q.sectors = areaSectors - q.specialCase;
  return PlanFatVolume(q, layout);
}

// The volume in the partition of an MBR at mbrSector whose entry starts
// `start` sectors after it and holds `sectors` sectors: never beyond the
// disk.
bool PlanPartitionVolume(FatRequest q, const DriveRecord& r, uint32_t mbrSector, uint32_t start,
                         uint32_t sectors, FatLayout* layout) {
  const uint64_t first = uint64_t(mbrSector) + start;
  if (first + sectors > r.totalSectors) return false;
  q.inPartition = true;
  q.mbrSector = mbrSector;
  q.firstSector = uint32_t(first);
  q.sectors = sectors;
  return PlanFatVolume(q, layout);
}

// Works out the volume that FormatFAT is asked for; false: none fits.
bool PlanRequestedVolume(uint8_t type, uint16_t clusterBytes, uint8_t drive, uint32_t useMBR,
                         uint32_t firstSector, uint32_t areaSectors, FatLayout* layout) {
  const DriveRecord& r = g_driveTablePtr[drive];
  const FatRequest q = DriveRequest(type, clusterBytes, r);
  if (!useMBR) return PlanBareVolume(q, firstSector, areaSectors, layout);
  // The partition as the MBR gives it (normally the one just written;
  // after a failed write, whatever stood there).
  uint8_t sector[kImageSectorBytes] = {};
  g_transport.ReadPhysicalSectors(firstSector, 1, sector, 0, drive);
  return PlanPartitionVolume(q, r, firstSector, GetLE32(sector + mbr::kFirstSector),
                             GetLE32(sector + mbr::kSectorCount), layout);
}

// The drive sectors a format writes: from the MBR (when it writes one) or
// the boot sector to the end of the root directory's sectors.
SectorArea WrittenSpan(const FatLayout& l, uint32_t first) {
  SectorArea span;
  span.first = first;
  span.count = uint32_t(uint64_t(l.RootStart()) + l.rootSectors - first);
  return span;
}

// The MBR of an area of areaSectors sectors at firstSector, sent through
// the area's route.
void WriteMbrVia(const AreaWriteRoute& route, uint32_t firstSector, uint32_t areaSectors,
                 uint8_t drive) {
  const DriveRecord& r = g_driveTablePtr[drive];
  SectorImage sector = MBRTemplate;
  if (r.lun != 0) return;
  MbrGeometry g = PlanMbr(areaSectors, r.mediaMarker, r.specialCase);
  sector[mbr::kEndHead] = uint8_t(g.heads - 1);
  sector[mbr::kEndSector] = uint8_t(g.sectorsPerTrack | ((g.endCylinder >> 8) & 0x03) << 6);
  sector[mbr::kEndCylinder] = uint8_t(g.endCylinder);
  PutLE32(&sector[mbr::kFirstSector], g.firstSector);
  PutLE32(&sector[mbr::kSectorCount], g.sectorCount);
  WriteAreaSectors(route, firstSector, 1, sector.data(), drive);
}

// Writes the planned volume through the route.
uint8_t WriteFatVolume(const AreaWriteRoute& route, const FatLayout& l, const char* label,
                       uint8_t drive) {
  const uint32_t b = l.bytesPerSector;
  uint8_t* boot = static_cast<uint8_t*>(AllocateAlignedBuffer(kWorkBufferBytes, 1));
  uint8_t* zero = static_cast<uint8_t*>(AllocateAlignedBuffer(kWorkBufferBytes, 1));
  std::memset(boot, 0, kWorkBufferBytes);
  std::memset(zero, 0, kWorkBufferBytes);

  uint8_t images[3 * kImageSectorBytes];
  BuildBootImages(l, label, NewVolumeId(), images);
  for (uint32_t i = 0; i < fat32::kBootSectors; ++i)
    std::memcpy(boot + i * b, images + i * kImageSectorBytes, kImageSectorBytes);

  const uint32_t p = l.firstSector;
  if (l.type == kFat32) {
    WriteRun(route, p, fat32::kBootSectors, boot, boot, b, drive);
    WriteRun(route, p + fat32::kBackupAt, fat32::kBootSectors, boot, boot, b, drive);
  } else {
    WriteRun(route, p, 1, boot, boot, b, drive);
    if (l.reserved > 1) WriteRun(route, p + 1, l.reserved - 1, zero, zero, b, drive);
  }
  std::memset(boot, 0, 3 * b);
  PutFirstFatEntries(l.type, boot);
  for (int copy = 0; copy < bpb::kFats; ++copy)
    WriteRun(route, l.FatStart(copy), l.fatSectors, boot, zero, b, drive);
  // The root directory: empty but for the volume's label entry, where
  // Windows reads the label from.
  std::memset(boot, 0, 3 * b);
  if (label && label[std::strspn(label, " ")]) PutVolumeLabelEntry(boot, label);
  WriteRun(route, l.RootStart(), l.rootSectors, boot, zero, b, drive);

  FreeAlignedBuffer(boot);
  FreeAlignedBuffer(zero);
  return kFormatWritten;
}

uint8_t FormatArea(const char* title, uint8_t bit, uint32_t first, uint32_t size, uint8_t type,
                   uint16_t clusterBytes, const char* label, uint8_t drive) {
  Trace("%s", title);
  Trace("StartAddr = %X, BlockNum = %X", unsigned(first), unsigned(size));
  SectorArea area;
  area.first = first;
  area.count = size;
  return FormatDriveArea(bit, area, type, clusterBytes, label, drive);
}

}  // namespace

void WriteMBR(uint32_t firstSector, uint32_t areaSectors, uint8_t drive) {
  if (g_driveTablePtr[drive].lun != 0) return;
  SectorArea sector;
  sector.first = firstSector;
  sector.count = 1;
  WriteMbrVia(RouteAreaWrites(drive, 0, sector), firstSector, areaSectors, drive);
}

uint8_t FormatFAT(uint8_t type, uint16_t clusterBytes, const char* label, uint8_t drive,
                  uint32_t useMBR, uint32_t firstSector, uint32_t areaSectors) {
  FatLayout l;
  if (!PlanRequestedVolume(type, clusterBytes, drive, useMBR, firstSector, areaSectors, &l))
    return kFormatNoGeometry;
  const AreaWriteRoute route =
      RouteAreaWrites(drive, 0, WrittenSpan(l, useMBR ? firstSector : l.firstSector));
  if (!route.Allowed()) return kFormatMediumNotShown;
  return WriteFatVolume(route, l, label, drive);
}

uint8_t FormatDriveArea(uint8_t bit, const SectorArea& area, uint8_t type,
                        uint16_t clusterBytes, const char* label, uint8_t drive) {
  const DriveRecord& r = g_driveTablePtr[drive];
  // An area of no sectors has nothing to format, and a volume that stands
  // where it would begin is not the area's to replace.
  if (area.count == 0) return kFormatNoGeometry;
  const FatRequest q = DriveRequest(type, clusterBytes, r);
  // Every area but the public one is a bare volume: its boot sector stands
  // at the area's first sector, whatever the drive's media marker.
  const bool withMbr = bit == kPublicArea;
  FatLayout l;
  MbrGeometry g;
  if (withMbr) g = PlanMbr(area.count, r.mediaMarker, r.specialCase);
  const bool planned =
      withMbr ? PlanPartitionVolume(q, r, area.first, g.firstSector, g.sectorCount, &l)
              : PlanBareVolume(q, area.first, area.count, &l);
  const bool fits = planned && area.Holds(l.firstSector, l.sectors);
  // Only the sectors the format writes need a write that reaches them: the
  // job formats the new layout while the device still shows the old one.
  // An area no volume fits still gets its MBR, which then names no volume
  // that stood there before.
  SectorArea written = WrittenSpan(l, area.first);
  if (!fits) written.count = withMbr ? 1 : 0;
  const AreaWriteRoute route = RouteAreaWrites(drive, bit, written);
  if (!route.Allowed()) return fits || withMbr ? kFormatMediumNotShown : kFormatNoGeometry;
  if (withMbr) WriteMbrVia(route, area.first, area.count, drive);
  return fits ? WriteFatVolume(route, l, label, drive) : kFormatNoGeometry;
}

uint8_t FormatPartitions(uint8_t type, uint16_t clusterBytes, const char* label,
                         uint8_t flags, uint8_t drive) {
  const DriveRecord& r = g_driveTablePtr[drive];
  const uint32_t secureStart = r.requestedSecureStart;
  const uint32_t lun1Start = r.requestedLun1Start;
  const uint32_t total = r.totalSectors;
  // Every area is tried; the result tells whether one of them was refused.
  uint8_t result = FormatArea("Format public partition ", kPublicArea, 0,
                              AreaSize(r.reservedSectors, secureStart), type, clusterBytes,
                              label, drive);
  auto note = [&result](uint8_t area) {
    if (area != kFormatWritten && result != kFormatMediumNotShown) result = area;
  };
  if (secureStart != lun1Start)
    note(FormatArea("Format security partition ", kSecureArea, secureStart,
                    AreaSize(secureStart, lun1Start), type, clusterBytes, label, drive));
  if ((flags & kLeaveLun1Unformatted) || lun1Start == total) return result;
  note(FormatArea("Format LUN1 partition ", kLun1Area, lun1Start, AreaSize(lun1Start, total),
                  type, clusterBytes, label, drive));
  return result;
}

}  // namespace mivra
