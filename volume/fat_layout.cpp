// Templates, geometry rules and boot-region images of the volumes the
// library writes.
#include "volume/fat_layout.h"

#include <cstring>

#include "core/diag.h"
#include "core/drive_table.h"
#include "platform/win32.h"

namespace mivra {

namespace {

// Real-mode code run by the BIOS at 0000:7C00: prints the zero-terminated
// text that follows it, waits for a key and asks the BIOS to start again.
// Bytes 13 and 14 take the text's address.
constexpr uint8_t kMessageStub[] = {
    0xFA,                    // cli
    0x31, 0xC0,              // xor ax, ax
    0x8E, 0xD8,              // mov ds, ax
    0x8E, 0xD0,              // mov ss, ax
    0xBC, 0x00, 0x7C,        // mov sp, 7C00h
    0xFB,                    // sti
    0xFC,                    // cld
    0xBE, 0x00, 0x00,        // mov si, text
    0xAC,                    // next: lodsb
    0x84, 0xC0,              // test al, al
    0x74, 0x09,              // jz done
    0xB4, 0x0E,              // mov ah, 0Eh
    0xBB, 0x07, 0x00,        // mov bx, 7
    0xCD, 0x10,              // int 10h
    0xEB, 0xF2,              // jmp next
    0x31, 0xC0,              // done: xor ax, ax
    0xCD, 0x16,              // int 16h
    0xCD, 0x19,              // int 19h
};
constexpr uint32_t kStubTextAddress = 13;
constexpr uint16_t kLoadAddress = 0x7C00;

constexpr char kNoSystemText[] = "\r\nThis disk cannot start the computer.\r\n"
                                 "Remove it and press a key.\r\n";

constexpr void PutText(SectorImage& s, uint32_t at, const char* text, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) s[at + i] = uint8_t(text[i]);
}

constexpr void PutCode(SectorImage& s, uint32_t at) {
  for (uint32_t i = 0; i < sizeof kMessageStub; ++i) s[at + i] = kMessageStub[i];
  uint32_t text = at + sizeof kMessageStub;
  uint16_t address = uint16_t(kLoadAddress + text);
  s[at + kStubTextAddress] = uint8_t(address);
  s[at + kStubTextAddress + 1] = uint8_t(address >> 8);
  PutText(s, text, kNoSystemText, sizeof kNoSystemText);  // with its terminator
}

constexpr void PutSignature(SectorImage& s) {
  s[0x1FE] = 0x55;
  s[0x1FF] = 0xAA;
}

constexpr SectorImage MakeMbrTemplate() {
  SectorImage s{};
  PutCode(s, 0);
  s[mbr::kStatus] = mbr::kActive;
  s[mbr::kStartHead] = 1;
  s[mbr::kStartSector] = 1;
  s[mbr::kStartCylinder] = 0;
  s[mbr::kType] = mbr::kPartitionType;
  PutSignature(s);
  return s;
}

constexpr SectorImage MakeBootTemplate(bool isFat32) {
  SectorImage s{};
  s[bpb::kJump] = 0xEB;
  const uint32_t extended = isFat32 ? fat32::kExtended : fat16::kExtended;
  s[bpb::kJump + 1] = uint8_t(extended + ext::kBootCode - 2);
  s[bpb::kJump + 2] = 0x90;
  PutText(s, bpb::kOemName, "MSWIN4.1", 8);
  s[bpb::kBytesPerSector + 1] = 0x02;    // 512
  s[bpb::kFatCount] = bpb::kFats;
  s[bpb::kMedia] = bpb::kMediaFixed;
  if (!isFat32) s[bpb::kReservedSectors] = uint8_t(fat16::kTemplateReserved);
  s[extended + ext::kSignature] = bpb::kExtendedSignature;
  PutCode(s, extended + ext::kBootCode);
  PutSignature(s);
  return s;
}

constexpr SectorImage MakeThirdBootSector() {
  SectorImage s{};
  s[fsinfo::kTrailSignature + 2] = 0x55;
  s[fsinfo::kTrailSignature + 3] = 0xAA;
  return s;
}

static_assert(sizeof kMessageStub + sizeof kNoSystemText <= mbr::kDiskSignature,
              "the MBR code leaves the disk signature alone");
static_assert(fat32::kExtended + ext::kBootCode + sizeof kMessageStub + sizeof kNoSystemText <= bpb::kSignature,
              "the boot code fits its area");

// floor(a / b) for b > 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The reserved count in 1..32 that makes A - (X mod 32) hold modulo 32.
uint32_t AlignedReserved(uint32_t a, uint64_t x) {
  int32_t v = int32_t(a) - int32_t(x % 32);
  v = ((v % 32) + 32) % 32;
  return v == 0 ? 32 : uint32_t(v);
}

bool IsSectorSize(uint32_t b) { return b == 512 || b == 1024 || b == 2048 || b == 4096; }

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

FatType ResolveType(uint8_t requested, uint32_t n) {
  FatType t = FatType(requested);
  if (t == kFatBySize) t = n <= kMaxClustersFat12 ? kFat12 : n <= kMaxClustersFat16 ? kFat16 : kFat32;
  if (t == kFat16 && n >= kFat16LimitSectors) t = kFat32;
  if (t == kFat16 && n < kMaxClustersFat12) t = kFat12;
  return t;
}

uint32_t MaxClusters(FatType t) {
  return t == kFat12 ? kMaxClustersFat12 : t == kFat16 ? kMaxClustersFat16 : kMaxClustersFat32;
}

// The bits of one FAT entry, and the entries that fatSectors sectors of
// bytesPerSector bytes hold.
uint32_t FatEntryBits(FatType t) { return t == kFat12 ? 12 : t == kFat16 ? 16 : 32; }
uint64_t FatEntries(FatType t, uint64_t fatSectors, uint32_t bytesPerSector) {
  return fatSectors * bytesPerSector * 8 / FatEntryBits(t);
}

}  // namespace

const SectorImage MBRTemplate = MakeMbrTemplate();
const SectorImage FAT16BootTemplate = MakeBootTemplate(false);
const SectorImage FAT32BootTemplate = MakeBootTemplate(true);
const SectorImage FAT32BootTemplate2 = MakeThirdBootSector();

MbrGeometry PlanMbr(uint32_t areaSectors, uint8_t mediaMarker, uint8_t specialCase) {
  MbrGeometry g;
  int64_t n = areaSectors;
  int64_t cylinder;
  if (areaSectors < mbr::kLargeAreaSectors) {
    g.heads = 16;
    g.sectorsPerTrack = mediaMarker == kMarkerFixed ? 63 : 32;
    int64_t s = g.sectorsPerTrack;
    cylinder = (FloorDiv(FloorDiv(n - s, s) - 15, 16) & 0xFFFF) - 1;
  } else {
    g.heads = 255;
    g.sectorsPerTrack = 63;
    cylinder = FloorDiv(FloorDiv(n - 63, 63) - 254, 255);
  }
  g.endCylinder = uint16_t(cylinder & 0xFFFF);
  g.firstSector = g.sectorsPerTrack;
  // An area too small for the partition's own start gets an empty entry
  // instead of a size that wraps around.
  uint32_t shorter = specialCase == 1 ? 1 : 0;
  g.sectorCount = areaSectors > g.firstSector + shorter ? areaSectors - g.firstSector - shorter : 0;
  return g;
}

uint8_t ChooseSectorsPerCluster(uint8_t type, uint32_t sectors, uint32_t bytesPerSector,
                                uint32_t maxClusters) {
  if (type == kFat12 || type == kFat16) {
    uint64_t spc = 1, clusterBytes = bytesPerSector, limit = maxClusters;
    for (;;) {
      // Clusters above 64 KB (or sector counts that no byte holds) are no
      // FAT geometry.
      if (clusterBytes > kMaxClusterBytes || spc > 0x80) return 0xFF;
      if (sectors <= limit) return uint8_t(spc);
      spc *= 2;
      clusterBytes *= 2;
      limit *= 2;
    }
  }
  if (type == kFat32) {
    if (sectors <= 66600) return 0;
    if (sectors <= 532480) return 1;
    if (sectors <= 16777216) return 8;
    if (sectors <= 33554432) return 16;
    if (sectors <= 67108864) return 32;
    return 64;
  }
  return 1;
}

bool PlanFatVolume(const FatRequest& q, FatLayout* out) {
  const uint32_t b = q.bytesPerSector, n = q.sectors;
  if (!IsSectorSize(b) || q.type > kFat32) return false;
  FatLayout l;
  l.type = ResolveType(q.type, n);
  l.bytesPerSector = b;
  l.firstSector = q.firstSector;
  l.sectors = n;
  const uint32_t maxClusters = MaxClusters(l.type);
  uint32_t spc = q.clusterBytes ? q.clusterBytes / b
                                : ChooseSectorsPerCluster(l.type, n, b, maxClusters);
  // A FAT16 request with the cluster size left open that no FAT16 cluster
  // size can hold (the sizes just below 4 GiB, under the FAT32 switch at
  // 0x800000 sectors) becomes FAT32 rather than no volume at all.
  if (l.type == kFat16 && q.type == kFat16 && q.clusterBytes == 0 &&
      (spc == 0xFF || n / spc > maxClusters)) {
    FatRequest wider = q;
    wider.type = kFat32;
    return PlanFatVolume(wider, out);
  }
  if (spc == 0 || spc == 0xFF || !IsPowerOfTwo(spc) || n / spc > maxClusters) return false;
  l.sectorsPerCluster = uint8_t(spc);

  const uint32_t align = q.specialCase >= 32 ? 32 : 32 - q.specialCase;
  const uint64_t base = q.inPartition ? q.firstSector : 0;
  const uint64_t perFatSector = 256 * uint64_t(spc) + 2;
  // The boot region for a given FAT size: FAT16 and FAT32 align the data
  // area through it.
  auto reservedFor = [&](uint32_t fatSectors) -> uint32_t {
    if (l.type == kFat12) return 1;
    if (l.type == kFat16) return AlignedReserved(align, uint64_t(fatSectors) * 2 + 64 + base);
    uint32_t reserved = AlignedReserved(align, uint64_t(fatSectors) * 2 + spc + 32 + base);
    // The boot region holds the boot sectors and their backup copy at 6 to
    // 8; a shorter one would put FAT 1 over the FSInfo sector or the backup.
    // 32 more sectors keep the alignment.
    if (reserved < fat32::kBackupAt + fat32::kBootSectors) reserved += 32;
    return reserved;
  };
  if (l.type == kFat32) {
    if (n < 32) return false;
    l.fatSectors = uint32_t(CeilDiv(n - 32, perFatSector / 2));
    l.rootSectors = fat32::kRootWriteBytes / b;
  } else {
    l.rootSectors = uint32_t(CeilDiv(bpb::kRootEntryCount * bpb::kDirEntryBytes, b));
    uint32_t assumedReserved = l.type == kFat12 ? 1 : fat16::kTemplateReserved;
    if (n < assumedReserved + l.rootSectors) return false;
    l.fatSectors = uint32_t(CeilDiv(n - assumedReserved - l.rootSectors, perFatSector));
  }
  l.reserved = reservedFor(l.fatSectors);
  // The size formula assumes a boot region that the alignment may make
  // shorter, and does not count the two entries before cluster 2: grow the
  // FAT until it has an entry for every cluster.  Each step moves the data
  // area by at most one alignment step, so few steps are taken.
  const uint64_t end = uint64_t(q.firstSector) + n;
  for (;;) {
    uint64_t data = uint64_t(q.firstSector) + l.reserved + 2 * uint64_t(l.fatSectors) +
                    (l.type == kFat32 ? 0 : l.rootSectors);
    if (data >= end) return false;
    if ((end - data) / spc + 2 <= FatEntries(l.type, l.fatSectors, b)) break;
    ++l.fatSectors;
    l.reserved = reservedFor(l.fatSectors);
  }

  // Everything the format writes lies inside the volume, which lies on
  // the disk, and at least one cluster remains.
  uint64_t written = uint64_t(q.firstSector) + l.reserved + 2 * uint64_t(l.fatSectors) +
                     (l.type == kFat32 ? (l.rootSectors > spc ? l.rootSectors : spc)
                                       : l.rootSectors + spc);
  if (end > 0xFFFFFFFFull || written > end) return false;

  // A FAT16 volume with fewer clusters than FAT12 allows is read as FAT12
  // by every file system driver: make it a FAT12 volume instead.
  if (l.type == kFat16 && l.Clusters() < kMaxClustersFat12) {
    FatRequest fat12 = q;
    fat12.type = kFat12;
    return PlanFatVolume(fat12, out);
  }

  uint32_t partitionStart = q.firstSector - q.mbrSector;
  l.hiddenSectors = q.inPartition ? partitionStart : l.type == kFat32 ? fat32::kHiddenWithoutMbr : 0;
  l.sectorsPerTrack = q.inPartition ? uint16_t(partitionStart) : 63;
  l.heads = (l.type == kFat12 && n < mbr::kLargeAreaSectors) ? 16 : 255;
  *out = l;
  return true;
}

void BuildBootImages(const FatLayout& l, const char* label, uint32_t volumeId,
                     uint8_t images[3 * kImageSectorBytes]) {
  std::memset(images, 0, 3 * kImageSectorBytes);
  const bool isFat32 = l.type == kFat32;
  uint8_t* s = images;
  std::memcpy(s, (isFat32 ? FAT32BootTemplate : FAT16BootTemplate).data(), kImageSectorBytes);
  PutLE16(s + bpb::kBytesPerSector, uint16_t(l.bytesPerSector));
  s[bpb::kSectorsPerCluster] = l.sectorsPerCluster;
  PutLE16(s + bpb::kReservedSectors, uint16_t(l.reserved));
  s[bpb::kFatCount] = bpb::kFats;
  s[bpb::kMedia] = bpb::kMediaFixed;
  PutLE16(s + bpb::kSectorsPerTrack, l.sectorsPerTrack);
  PutLE16(s + bpb::kHeads, l.heads);
  PutLE32(s + bpb::kHiddenSectors, l.hiddenSectors);
  if (isFat32) {
    PutLE16(s + bpb::kRootEntries, 0);
    PutLE16(s + bpb::kTotalSectors16, 0);
    PutLE16(s + bpb::kFatSectors16, 0);
    PutLE32(s + bpb::kTotalSectors32, l.sectors);
    PutLE32(s + fat32::kFatSectors32, l.fatSectors);
    PutLE16(s + fat32::kExtendedFlags, 0);
    PutLE16(s + fat32::kVersion, 0);
    PutLE32(s + fat32::kRootCluster, fat32::kRootClusterNumber);
    PutLE16(s + fat32::kFsInfoSector, fat32::kFsInfoAt);
    PutLE16(s + fat32::kBackupBootSector, fat32::kBackupAt);

    uint8_t* info = images + kImageSectorBytes;
    PutLE32(info + fsinfo::kLeadSignature, fsinfo::kLeadValue);
    PutLE32(info + fsinfo::kStructSignature, fsinfo::kStructValue);
    PutLE32(info + fsinfo::kFreeCount, fsinfo::kFreeUnknown);
    PutLE32(info + fsinfo::kNextFree, fsinfo::kNextFreeHint);
    PutLE32(info + fsinfo::kTrailSignature, fsinfo::kTrailValue);
    std::memcpy(images + 2 * kImageSectorBytes, FAT32BootTemplate2.data(), kImageSectorBytes);
  } else {
    PutLE16(s + bpb::kRootEntries, bpb::kRootEntryCount);
    bool small = l.sectors < 0x10000;
    PutLE16(s + bpb::kTotalSectors16, small ? uint16_t(l.sectors) : 0);
    PutLE32(s + bpb::kTotalSectors32, small ? 0 : l.sectors);
    PutLE16(s + bpb::kFatSectors16, uint16_t(l.fatSectors));
  }
  uint8_t* e = s + (isFat32 ? fat32::kExtended : fat16::kExtended);
  e[ext::kDriveNumber] = bpb::kDriveNumber;
  PutLE32(e + ext::kVolumeId, volumeId);
  PutLabelField(e + ext::kLabel, label);
  const char* name = l.type == kFat12 ? "FAT12   " : l.type == kFat16 ? "FAT16   " : "FAT32   ";
  std::memcpy(e + ext::kTypeText, name, bpb::kTypeTextLength);
}

uint32_t FatVolume::FatSectorsInUse() const {
  const uint64_t bytes = (uint64_t(clusterLimit) * FatEntryBits(type) + 7) / 8;
  const uint64_t used = CeilDiv(bytes, kImageSectorBytes);
  return uint32_t(used < fatSectors ? used : fatSectors);
}

bool PartitionInArea(const SectorArea& area, uint32_t partitionStart, uint32_t* bootSector) {
  const uint64_t boot = uint64_t(area.first) + partitionStart;
  if (!area.Holds(boot, 1)) return false;
  *bootSector = uint32_t(boot);
  return true;
}

bool ReadFatVolume(const uint8_t* boot, uint32_t bootSector, const SectorArea& area,
                   FatVolume* volume) {
  FatVolume v;
  v.bootSector = bootSector;
  if (GetLE16(boot + bpb::kSignature) != 0xAA55 ||
      GetLE16(boot + bpb::kBytesPerSector) != kImageSectorBytes)
    return false;
  v.sectorsPerCluster = boot[bpb::kSectorsPerCluster];
  v.reserved = GetLE16(boot + bpb::kReservedSectors);
  v.fats = boot[bpb::kFatCount];
  if (!IsPowerOfTwo(v.sectorsPerCluster) || v.reserved == 0 || v.fats == 0) return false;
  const uint16_t total16 = GetLE16(boot + bpb::kTotalSectors16);
  const uint16_t fat16 = GetLE16(boot + bpb::kFatSectors16);
  const uint32_t total32 = GetLE32(boot + bpb::kTotalSectors32);
  if (fat16 != 0) {
    v.type = kFat16;
    v.sectors = total16 ? total16 : total32;
    v.fatSectors = fat16;
    v.rootEntries = GetLE16(boot + bpb::kRootEntries);
    v.rootSectors = uint32_t(CeilDiv(uint64_t(v.rootEntries) * bpb::kDirEntryBytes, kImageSectorBytes));
    if (v.rootEntries == 0) return false;
  } else {
    v.type = kFat32;
    v.sectors = total32;
    v.fatSectors = GetLE32(boot + fat32::kFatSectors32);
    v.rootCluster = GetLE32(boot + fat32::kRootCluster);
    v.fsInfoSector = GetLE16(boot + fat32::kFsInfoSector);
    if (v.fsInfoSector == 0xFFFF || v.fsInfoSector >= v.reserved) v.fsInfoSector = 0;
  }
  if (v.sectors == 0 || v.fatSectors == 0 || !area.Holds(bootSector, v.sectors)) return false;
  // Boot region, FATs and fixed root, then at least one cluster: all inside
  // the volume (and so inside the area).
  const uint64_t end = uint64_t(bootSector) + v.sectors;
  const uint64_t data = uint64_t(bootSector) + v.reserved + uint64_t(v.fats) * v.fatSectors +
                        v.rootSectors;
  if (data + v.sectorsPerCluster > end) return false;
  v.dataClusters = uint32_t((end - data) / v.sectorsPerCluster);
  // Fewer clusters than FAT16 needs make a FAT12 volume.
  if (v.type == kFat16 && v.dataClusters < kMaxClustersFat12) v.type = kFat12;
  const uint64_t fatEntries = FatEntries(v.type, v.fatSectors, kImageSectorBytes);
  const uint64_t markers = v.type == kFat32 ? 0x0FFFFFF7 : v.type == kFat16 ? 0xFFF7 : 0xFF7;
  uint64_t limit = uint64_t(v.dataClusters) + 2;
  if (limit > fatEntries) limit = fatEntries;
  if (limit > markers) limit = markers;
  if (limit <= 2) return false;
  v.clusterLimit = uint32_t(limit);
  if (v.type == kFat32 && (v.rootCluster < 2 || v.rootCluster >= v.clusterLimit)) return false;
  *volume = v;
  return true;
}

void PutLabelField(uint8_t* field, const char* label) {
  std::memset(field, ' ', bpb::kLabelLength);
  if (!label || !label[0]) {
    std::memcpy(field, "NO NAME", 7);
    return;
  }
  for (uint32_t i = 0; i < bpb::kLabelLength && label[i]; ++i) field[i] = uint8_t(label[i]);
}

void PutVolumeLabelEntry(uint8_t* entry, const char* label) {
  const size_t length = strnlen(label, bpb::kLabelLength);
  std::memset(entry, ' ', bpb::kLabelLength);
  std::memcpy(entry, label, length);
  entry[11] = bpb::kLabelAttribute;
  win::SYSTEMTIME now;
  win::GetLocalTime(&now);
  PutLE16(entry + 22, uint16_t(now.wHour * 2048 + now.wMinute * 32 + now.wSecond / 2));
  PutLE16(entry + 24, uint16_t((now.wYear - 1980) * 512 + now.wMonth * 32 + now.wDay));
}

void PutFirstFatEntries(FatType type, uint8_t* fat) {
  if (type == kFat32) {
    PutLE32(fat, 0x0FFFFFF8);
    PutLE32(fat + 4, 0x0FFFFFFF);
    PutLE32(fat + 8, 0x0FFFFFFF);   // cluster 2, the root directory
    return;
  }
  fat[0] = 0xF8;
  fat[1] = 0xFF;
  fat[2] = 0xFF;
  if (type == kFat16) fat[3] = 0xFF;
}

}  // namespace mivra
