// On-disk layouts of the volumes the library writes: the master boot record
// with its one partition entry, the FAT12/FAT16 and FAT32 boot sectors, the
// FSInfo sector, and the geometry rules that place every structure.
//
// The writers first compute one description of a volume (MbrGeometry,
// FatLayout) and then write every structure from it; the FAT copier, the
// drive-letter matcher and the volume-ID changer read the same offsets.
// All multi-byte values on disk are little-endian.
#pragma once

#include <array>
#include <cstdint>

namespace mivra {

constexpr uint32_t kImageSectorBytes = 512;   // size of every template image

// ---- Master boot record -------------------------------------------------------
namespace mbr {
constexpr uint32_t kDiskSignature = 0x1B8;     // left 0
constexpr uint32_t kStatus = 0x1BE;            // 0x80: active
constexpr uint32_t kStartHead = 0x1BF;
constexpr uint32_t kStartSector = 0x1C0;
constexpr uint32_t kStartCylinder = 0x1C1;
constexpr uint32_t kType = 0x1C2;              // 0x06 whatever FAT is inside
constexpr uint32_t kEndHead = 0x1C3;
constexpr uint32_t kEndSector = 0x1C4;         // bits 0-5 sector, 6-7 cylinder bits 8-9
constexpr uint32_t kEndCylinder = 0x1C5;       // cylinder bits 0-7
constexpr uint32_t kFirstSector = 0x1C6;       // relative to the MBR's sector
constexpr uint32_t kSectorCount = 0x1CA;
constexpr uint32_t kOtherEntries = 0x1CE;      // entries 2 to 4: zero
constexpr uint32_t kSignature = 0x1FE;         // 55 AA
constexpr uint8_t kActive = 0x80;
constexpr uint8_t kPartitionType = 0x06;
constexpr uint32_t kLargeAreaSectors = 0xFC000;  // from here: 255 heads, 63 sectors
}  // namespace mbr

// ---- Boot sector fields common to FAT12/16 and FAT32 ------------------------------
namespace bpb {
constexpr uint32_t kJump = 0x00;
constexpr uint32_t kOemName = 0x03;            // 8 characters
constexpr uint32_t kBytesPerSector = 0x0B;
constexpr uint32_t kSectorsPerCluster = 0x0D;
constexpr uint32_t kReservedSectors = 0x0E;
constexpr uint32_t kFatCount = 0x10;
constexpr uint32_t kRootEntries = 0x11;
constexpr uint32_t kTotalSectors16 = 0x13;
constexpr uint32_t kMedia = 0x15;
constexpr uint32_t kFatSectors16 = 0x16;
constexpr uint32_t kSectorsPerTrack = 0x18;
constexpr uint32_t kHeads = 0x1A;
constexpr uint32_t kHiddenSectors = 0x1C;
constexpr uint32_t kTotalSectors32 = 0x20;
constexpr uint32_t kSignature = 0x1FE;         // 55 AA
constexpr uint8_t kMediaFixed = 0xF8;
constexpr uint8_t kFats = 2;
constexpr uint16_t kRootEntryCount = 512;      // FAT12/16
constexpr uint32_t kDirEntryBytes = 32;
constexpr uint8_t kLabelAttribute = 0x08;     // a root entry naming the volume
constexpr uint8_t kDriveNumber = 0x80;
constexpr uint8_t kExtendedSignature = 0x29;
constexpr uint32_t kLabelLength = 11;
constexpr uint32_t kTypeTextLength = 8;
}  // namespace bpb

// The extended boot record: the same fields in FAT12/16 and FAT32 boot
// sectors, from fat16::kExtended or fat32::kExtended on.
namespace ext {
constexpr uint32_t kDriveNumber = 0;
constexpr uint32_t kSignature = 2;             // 0x29
constexpr uint32_t kVolumeId = 3;
constexpr uint32_t kLabel = 7;
constexpr uint32_t kTypeText = 18;
constexpr uint32_t kBootCode = 26;
}  // namespace ext

// FAT12/FAT16 boot sector (FAT16BootTemplate).
namespace fat16 {
constexpr uint32_t kExtended = 0x24;
constexpr uint16_t kTemplateReserved = 4;      // reserved count the FAT size assumes
}  // namespace fat16

// FAT32 boot sector (FAT32BootTemplate).
namespace fat32 {
constexpr uint32_t kFatSectors32 = 0x24;
constexpr uint32_t kExtendedFlags = 0x28;
constexpr uint32_t kVersion = 0x2A;
constexpr uint32_t kRootCluster = 0x2C;
constexpr uint32_t kFsInfoSector = 0x30;
constexpr uint32_t kBackupBootSector = 0x32;
constexpr uint32_t kExtended = 0x40;
constexpr uint32_t kRootClusterNumber = 2;
constexpr uint16_t kFsInfoAt = 1;
constexpr uint16_t kBackupAt = 6;
constexpr uint32_t kBootSectors = 3;           // boot, FSInfo, third sector
constexpr uint32_t kHiddenWithoutMbr = 16;
constexpr uint32_t kRootWriteBytes = 32768;    // root cluster area cleared
}  // namespace fat32

// FSInfo sector (sector 1 of a FAT32 volume) and the third boot sector.
namespace fsinfo {
constexpr uint32_t kLeadSignature = 0x000;
constexpr uint32_t kStructSignature = 0x1E4;
constexpr uint32_t kFreeCount = 0x1E8;
constexpr uint32_t kNextFree = 0x1EC;
constexpr uint32_t kTrailSignature = 0x1FC;
constexpr uint32_t kLeadValue = 0x41615252;
constexpr uint32_t kStructValue = 0x61417272;
constexpr uint32_t kFreeUnknown = 0xFFFFFFFF;
constexpr uint32_t kNextFreeHint = 3;
constexpr uint32_t kTrailValue = 0xAA550000;
}  // namespace fsinfo

using SectorImage = std::array<uint8_t, kImageSectorBytes>;

// The 512-byte images the writers start from.  Their boot code shows a
// message and restarts the computer on a key press.
extern const SectorImage MBRTemplate;
extern const SectorImage FAT16BootTemplate;
extern const SectorImage FAT32BootTemplate;
extern const SectorImage FAT32BootTemplate2;

// ---- Geometry ---------------------------------------------------------------

enum FatType : uint8_t { kFatBySize = 0, kFat12 = 1, kFat16 = 2, kFat32 = 3 };

constexpr uint32_t kMaxClustersFat12 = 4085;
constexpr uint32_t kMaxClustersFat16 = 65526;
constexpr uint32_t kMaxClustersFat32 = 4177918;
constexpr uint32_t kFat16LimitSectors = 0x800000;   // FAT16 requests from here: FAT32
constexpr uint32_t kMaxClusterBytes = 65536;

// The partition entry of an MBR written for an area of areaSectors sectors.
struct MbrGeometry {
  uint8_t heads = 0;
  uint8_t sectorsPerTrack = 0;   // also the partition's first sector
  uint16_t endCylinder = 0;      // bits 0-9 reach the disk
  uint32_t firstSector = 0;      // relative to the MBR
  uint32_t sectorCount = 0;
};
// mediaMarker: kMarkerRemovable or kMarkerFixed; specialCase 1 makes the
// partition one sector shorter.
MbrGeometry PlanMbr(uint32_t areaSectors, uint8_t mediaMarker, uint8_t specialCase);

// Everything that places a FAT volume's structures, in drive sectors.
struct FatLayout {
  FatType type = kFat12;
  uint32_t bytesPerSector = 512;
  uint8_t sectorsPerCluster = 0;
  uint32_t firstSector = 0;      // the boot sector (P)
  uint32_t sectors = 0;          // the volume's sector count (n)
  uint32_t reserved = 0;         // boot region, from firstSector
  uint32_t fatSectors = 0;       // one FAT
  uint32_t rootSectors = 0;      // FAT12/16: the root region; FAT32: sectors
                                 // cleared at cluster 2
  uint32_t hiddenSectors = 0;
  uint16_t sectorsPerTrack = 0;
  uint16_t heads = 0;

  uint32_t FatStart(int copy) const { return firstSector + reserved + copy * fatSectors; }
  uint32_t RootStart() const { return FatStart(2); }
  uint32_t DataStart() const {
    return type == kFat32 ? RootStart() : RootStart() + rootSectors;
  }
  uint32_t Clusters() const {
    return (firstSector + sectors - DataStart()) / sectorsPerCluster;
  }
};

// What a FAT volume is asked to be.
struct FatRequest {
  uint8_t type = kFatBySize;     // FatType; other values are refused
  uint16_t clusterBytes = 0;     // 0: chosen by size
  uint32_t bytesPerSector = 512;
  uint32_t specialCase = 0;      // the record's specialCase byte, 0 for 0xFF
  bool inPartition = false;      // the volume is an MBR partition
  uint32_t mbrSector = 0;        // the MBR's sector (inPartition)
  uint32_t firstSector = 0;      // P
  uint32_t sectors = 0;          // n
};

// Plans the volume; false when no cluster geometry fits (or the structures
// would not fit inside the volume), in which case nothing may be written.
bool PlanFatVolume(const FatRequest& request, FatLayout* layout);

// Sectors per cluster for a volume of `sectors` sectors: FAT12/16 double
// from 1 until the volume fits maxClusters clusters (0xFF: no cluster of at
// most 64 KB does); FAT32 by the size table (0: too small for FAT32); any
// other type 1.
uint8_t ChooseSectorsPerCluster(uint8_t type, uint32_t sectors, uint32_t bytesPerSector,
                                uint32_t maxClusters);

// Builds the boot region images (boot sector, and for FAT32 the FSInfo and
// third sector) of a planned volume into three 512-byte images.
void BuildBootImages(const FatLayout& layout, const char* label, uint32_t volumeId,
                     uint8_t images[3 * kImageSectorBytes]);
// Fills the 11-byte label field of a boot sector's extended record: the
// label's first 11 characters blank padded, "NO NAME" for none.
void PutLabelField(uint8_t* field, const char* label);
// Fills a 32-byte root directory entry as the volume's label entry: the
// label's first 11 characters blank padded, the volume-label attribute and
// the local time and date in FAT form at 22 and 24; the entry's other bytes
// are kept.
void PutVolumeLabelEntry(uint8_t* entry, const char* label);
// The first entries of FAT sector 0 (the rest of the FAT is zero).
void PutFirstFatEntries(FatType type, uint8_t* fatSector);


// ---- Volumes read back --------------------------------------------------------

// A range of drive sectors that one volume may occupy: one area of a drive.
struct SectorArea {
  uint32_t first = 0;
  uint32_t count = 0;
  uint64_t End() const { return uint64_t(first) + count; }
  // Whether sectors [lba, lba + n) lie inside the area.
  bool Holds(uint64_t lba, uint64_t n) const { return lba >= first && lba + n <= End() && n <= count; }
};

// A FAT volume as its boot sector describes it, once every structure was
// found inside the area that holds it.  Sector numbers are drive sectors of
// 512 bytes.
struct FatVolume {
  FatType type = kFat16;         // kFat12 and kFat16 have the fixed root
  uint32_t bootSector = 0;
  uint32_t sectors = 0;          // the volume's sector count
  uint8_t sectorsPerCluster = 0;
  uint32_t reserved = 0;
  uint8_t fats = 0;
  uint32_t fatSectors = 0;       // one FAT
  uint32_t rootEntries = 0;      // fixed root
  uint32_t rootSectors = 0;      // fixed root
  uint32_t rootCluster = 0;      // FAT32
  uint16_t fsInfoSector = 0;     // FAT32; 0 when the volume has none
  uint32_t dataClusters = 0;     // clusters the data area holds
  uint32_t clusterLimit = 0;     // first cluster number that is no cluster of
                                 // the volume: beyond the data area, beyond
                                 // what the FAT holds, or a marker value

  uint32_t FatStart(uint32_t copy) const { return bootSector + reserved + copy * fatSectors; }
  uint32_t DataStart() const { return FatStart(fats) + rootSectors; }
  uint32_t ClusterSector(uint32_t cluster) const {
    return DataStart() + (cluster - 2) * sectorsPerCluster;
  }
  // The fixed root's first sector, or the FAT32 root's first cluster's.
  uint32_t RootStart() const { return type == kFat32 ? ClusterSector(rootCluster) : FatStart(fats); }
  // Sectors of the FAT that hold the entries of every cluster.
  uint32_t FatSectorsInUse() const;
};

// Reads the boot sector image `boot`, found at drive sector bootSector,
// into *volume.  False when it is no FAT volume of 512-byte sectors or when
// any of its structures (boot region, FATs, root, data area, root cluster)
// would lie outside `area`; every sum is taken in 64 bits, so no field can
// wrap a sector number or a size.
bool ReadFatVolume(const uint8_t* boot, uint32_t bootSector, const SectorArea& area,
                   FatVolume* volume);

// The boot sector of the volume in an area whose first sector is `first`:
// the MBR entry's partition start when the sector is an MBR, the area's
// first sector otherwise, found with the caller's rule.  False when the
// partition would begin outside the area.
bool PartitionInArea(const SectorArea& area, uint32_t partitionStart, uint32_t* bootSector);

}  // namespace mivra
