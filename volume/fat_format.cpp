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

namespace mivra {

namespace {

constexpr uint32_t kWorkBufferBytes = 65536;
constexpr uint8_t kPeripheralCdrom = 5;
constexpr uint8_t kNoSpecialCase = 0xFF;

// Writes count sectors from lba on: the first piece from `first`, the
// following ones from `rest` (one work buffer each).
void WriteRun(uint32_t lba, uint32_t count, uint8_t* first, uint8_t* rest,
              uint32_t bytesPerSector, uint8_t drive) {
  const uint32_t piece = kWorkBufferBytes / bytesPerSector;
  uint8_t* source = first;
  while (count) {
    uint32_t n = count < piece ? count : piece;
    g_transport.WriteSectors(lba, uint16_t(n), source, drive);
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

// Works out the volume that FormatFAT is asked for; false: none fits.
bool PlanRequestedVolume(uint8_t type, uint16_t clusterBytes, uint8_t drive, uint32_t useMBR,
                         uint32_t firstSector, uint32_t areaSectors, FatLayout* layout) {
  const DriveRecord& r = g_driveTablePtr[drive];
  uint8_t special = r.specialCase;
  FatRequest q;
  q.type = type;
  q.clusterBytes = clusterBytes;
  q.specialCase = special == kNoSpecialCase ? 0 : special;
  q.bytesPerSector = r.peripheralType == kPeripheralCdrom ? 512 : r.blockLength;
  if (useMBR) {
    uint8_t sector[kImageSectorBytes] = {};
    g_transport.ReadPhysicalSectors(firstSector, 1, sector, 0, drive);
    uint64_t start = uint64_t(firstSector) + GetLE32(sector + mbr::kFirstSector);
    if (start > 0xFFFFFFFFull) return false;
    q.inPartition = true;
    q.mbrSector = firstSector;
    q.firstSector = uint32_t(start);
    q.sectors = GetLE32(sector + mbr::kSectorCount);
  } else {
    if (areaSectors < q.specialCase) return false;
    q.firstSector = firstSector;
    q.sectors = areaSectors - q.specialCase;
  }
  return PlanFatVolume(q, layout);
}

uint8_t FormatArea(const char* title, uint32_t first, uint32_t size, uint8_t type,
                uint16_t clusterBytes, const char* label, uint32_t useMBR, uint8_t drive) {
  Trace("%s", title);
  Trace("StartAddr = %X, BlockNum = %X", unsigned(first), unsigned(size));
  if (useMBR) WriteMBR(first, size, drive);
  return FormatFAT(type, clusterBytes, label, drive, useMBR, first, size);
}

}  // namespace

void WriteMBR(uint32_t firstSector, uint32_t areaSectors, uint8_t drive) {
  const DriveRecord& r = g_driveTablePtr[drive];
  SectorImage sector = MBRTemplate;
  if (r.lun != 0) return;
  MbrGeometry g = PlanMbr(areaSectors, r.mediaMarker, r.specialCase);
  sector[mbr::kEndHead] = uint8_t(g.heads - 1);
  sector[mbr::kEndSector] = uint8_t(g.sectorsPerTrack | ((g.endCylinder >> 8) & 0x03) << 6);
  sector[mbr::kEndCylinder] = uint8_t(g.endCylinder);
  PutLE32(&sector[mbr::kFirstSector], g.firstSector);
  PutLE32(&sector[mbr::kSectorCount], g.sectorCount);
  g_transport.WriteSectors(firstSector, 1, sector.data(), drive);
}

uint8_t FormatFAT(uint8_t type, uint16_t clusterBytes, const char* label, uint8_t drive,
                  uint32_t useMBR, uint32_t firstSector, uint32_t areaSectors) {
  FatLayout l;
  if (!PlanRequestedVolume(type, clusterBytes, drive, useMBR, firstSector, areaSectors, &l))
    return kFormatNoGeometry;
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
    WriteRun(p, fat32::kBootSectors, boot, boot, b, drive);
    WriteRun(p + fat32::kBackupAt, fat32::kBootSectors, boot, boot, b, drive);
  } else {
    WriteRun(p, 1, boot, boot, b, drive);
    if (l.reserved > 1) WriteRun(p + 1, l.reserved - 1, zero, zero, b, drive);
  }
  std::memset(boot, 0, 3 * b);
  PutFirstFatEntries(l.type, boot);
  for (int copy = 0; copy < bpb::kFats; ++copy)
    WriteRun(l.FatStart(copy), l.fatSectors, boot, zero, b, drive);
  WriteRun(l.RootStart(), l.rootSectors, zero, zero, b, drive);

  FreeAlignedBuffer(boot);
  FreeAlignedBuffer(zero);
  return kFormatWritten;
}

uint8_t FormatPartitions(uint8_t type, uint16_t clusterBytes, const char* label,
                         uint8_t flags, uint8_t drive) {
  const DriveRecord& r = g_driveTablePtr[drive];
  const uint32_t secureStart = r.requestedSecureStart;
  const uint32_t lun1Start = r.requestedLun1Start;
  const uint32_t total = r.totalSectors;
  // Every area is tried; the result tells whether one of them was refused.
  uint8_t result = FormatArea("Format public partition ", 0,
                              AreaSize(r.reservedSectors, secureStart), type, clusterBytes,
                              label, 1, drive);
  auto note = [&result](uint8_t area) {
    if (area != kFormatWritten) result = area;
  };
  if (secureStart != lun1Start)
    note(FormatArea("Format security partition ", secureStart, AreaSize(secureStart, lun1Start),
                    type, clusterBytes, label, 0, drive));
  if ((flags & kLeaveLun1Unformatted) || lun1Start == total) return result;
  note(FormatArea("Format LUN1 partition ", lun1Start, AreaSize(lun1Start, total), type,
                  clusterBytes, label, 0, drive));
  return result;
}

}  // namespace mivra
