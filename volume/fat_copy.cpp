// The FAT volume file copier.
//
// The first FAT and the root directory are held in memory for the whole
// copy; file data and sub-directory clusters are written as they are
// produced, the root and both FATs once at the end.  Clusters are always
// taken as the lowest free ones; file data is written along the file's
// cluster chain, so volumes whose free clusters are scattered are filled
// correctly too.  Before an item is placed the copier makes sure the volume
// has every cluster the item needs (its data, a folder's first cluster and
// the directory clusters its entries open), so a volume that runs full
// leaves the item out instead of chaining clusters that do not exist.
//
// The names a directory already holds are read when it is loaded: an item
// whose name is there replaces that file (or joins that folder), and no
// short name the copier stores answers to another entry's short or long
// name.  Every structure read from the volume is checked against the area
// that holds it before anything is sized or written from it.
#include "volume/fat_copy.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/diag.h"
#include "core/drive_table.h"
#include "platform/win32.h"
#include "platform/win32_const.h"
#include "transport/transport_ops.h"
#include "volume/fat_layout.h"

namespace mivra {

namespace {

using win::WIN32_FIND_DATAA;

constexpr uint32_t kSectorBytes = 512;       // the transport's physical sectors
constexpr uint32_t kPieceSectors = 128;      // most sectors per transfer
constexpr uint32_t kEntryBytes = bpb::kDirEntryBytes;
constexpr uint32_t kShortNameBytes = 11;
constexpr uint32_t kLongNameSlotBytes = 640;           // 20 entries
constexpr uint32_t kUnitsPerLongEntry = 13;
constexpr uint32_t kMaxLongNameUnits = 255;            // FAT's longest name
constexpr uint32_t kMaxPathChars = 259;                // MAX_PATH less the terminator
constexpr uint32_t kMaxDirEntries = 65536;             // FAT's largest directory
constexpr uint32_t kPartitionEntries = 4;
constexpr uint32_t kPartitionEntryBytes = 16;
constexpr uint16_t kEndOfChain12 = 0xFFF;
constexpr uint16_t kEndOfChain16 = 0xFFFF;
constexpr uint32_t kEndOfChain32 = 0x0FFFFFFF;
constexpr uint16_t kFat12EntryBits = 0x0FFF;
constexpr uint32_t kFat32EntryBits = 0x0FFFFFFF;       // the upper 4 bits are reserved
constexpr uint32_t kFirstEnd12 = 0xFF8;
constexpr uint32_t kFirstEnd16 = 0xFFF8;
constexpr uint32_t kFirstEnd32 = 0x0FFFFFF8;
constexpr uint32_t kMaxTailNumber = 999999;

// Windows attributes that FAT keeps: read-only, hidden, system, directory,
// archive.  The others (device, normal, ...) have no meaning on FAT, and
// the volume-label bit together with the first three would read as a
// long-name entry.
constexpr uint8_t kFatAttributeBits = 0x37;
constexpr uint8_t kLongNameAttribute = 0x0F;
constexpr uint8_t kLastLongEntry = 0x40;
constexpr uint8_t kCreationTenths = 0x44;
constexpr uint8_t kDeletedEntry = 0xE5;
constexpr uint8_t kDeletedEntryStoredAs = 0x05;      // a name's real first byte 0xE5
constexpr win::WORD kFirstDosDate = 1 << 5 | 1;      // 1980-01-01

// Short directory entry.
namespace entryfield {
constexpr uint32_t kAttributes = 0x0B;
constexpr uint32_t kCase = 0x0C;
constexpr uint32_t kCreationTenths = 0x0D;
constexpr uint32_t kCreationTime = 0x0E;
constexpr uint32_t kCreationDate = 0x10;
constexpr uint32_t kAccessDate = 0x12;
constexpr uint32_t kClusterHigh = 0x14;
constexpr uint32_t kWriteTime = 0x16;
constexpr uint32_t kWriteDate = 0x18;
constexpr uint32_t kClusterLow = 0x1A;
constexpr uint32_t kSize = 0x1C;
}  // namespace entryfield

// Long-name entry: the 13 UTF-16 units lie in three runs.
namespace lfn {
constexpr uint32_t kOrdinal = 0x00;
constexpr uint32_t kAttributes = 0x0B;
constexpr uint32_t kChecksum = 0x0D;
constexpr uint32_t kUnitOffsets[kUnitsPerLongEntry] = {0x01, 0x03, 0x05, 0x07, 0x09, 0x0E, 0x10,
                                                       0x12, 0x14, 0x16, 0x18, 0x1C, 0x1E};
}  // namespace lfn

using ShortName = std::string;   // the 11 bytes as stored
using NameKey = std::u16string;  // a name as looked up: UTF-16, a-z folded to A-Z

// Where a short directory entry lies on the disk.
struct EntryPlace {
  uint32_t sector = 0;
  uint32_t offset = 0;           // bytes into the sector
};

// Where entry `index` of a directory run that begins at firstSector lies.
EntryPlace PlaceOf(uint32_t firstSector, uint32_t index) {
  EntryPlace place;
  place.sector = firstSector + index * kEntryBytes / kSectorBytes;
  place.offset = index * kEntryBytes % kSectorBytes;
  return place;
}

// An entry in use in a directory, as far as placing items needs it.
struct NamedEntry {
  EntryPlace place;
  bool isFolder = false;
  uint32_t firstCluster = 0;
  uint32_t size = 0;
  NameKey longName;              // empty: the entry has no long name
};

// A directory being filled: its buffer, the entry slot, and the cluster the
// buffer belongs to (0: the fixed FAT12/16 root, which does not grow).  Every
// entry in use answers to its short name and, when it has one, its long
// name; `lookup` finds the entry from either.
struct DirCursor {
  uint8_t* buffer = nullptr;
  uint32_t capacity = 0;         // entries in the buffer
  uint32_t slot = 0;
  uint32_t cluster = 0;
  uint32_t sector = 0;           // first sector of that cluster
  uint32_t firstCluster = 0;     // the directory's own first cluster (root: 0)
  uint32_t clustersBefore = 0;   // clusters of the directory before this one
  bool isRoot = false;
  std::set<ShortName> names;     // short names already in the directory
  std::set<ShortName> reserved;  // short names that items of the source
                                 // folder are stored under themselves
  std::vector<NamedEntry> entries;
  std::map<NameKey, size_t> lookup;   // into entries
  std::map<std::string, uint32_t> nextTail;   // numeric tail to try next, by
                                              // base and extension
};

// ---- Buffers --------------------------------------------------------------------

void ReleaseSlot(FatCopyContext& c, uint8_t slot) {
  std::free(c.rawBuffers[slot]);
  c.rawBuffers[slot] = nullptr;
  c.buffers[slot] = nullptr;
}

// The slot's buffer is allocated with `spare` bytes more and used from the
// allocation plus the spare bytes with bit 2 of the address cleared, which
// keeps it 8-byte aligned inside the allocation.  A heap that is exhausted
// ends the process.
void AllocContextBuffer(FatCopyContext& c, uint32_t size, uint32_t spare, uint8_t slot) {
  ReleaseSlot(c, slot);
  void* raw = std::malloc(size_t(size) + spare);
  if (raw == nullptr) {
    ConsolePrintf("Memory Aligned allocation error.  Terminating program\n");
    win::ExitProcess(1);
  }
  std::memset(raw, 0, size_t(size) + spare);
  c.rawBuffers[slot] = raw;
  c.buffers[slot] = reinterpret_cast<uint8_t*>((uintptr_t(raw) + spare) & ~uintptr_t(4));
}

void AllocTransferBuffer(FatCopyContext& c) {
  AllocContextBuffer(c, kPieceSectors * c.bytesPerSector, 4, kSlotTransfer);
}
void AllocClusterBuffer(FatCopyContext& c) {
  AllocContextBuffer(c, c.bytesPerCluster, 4, kSlotCluster);
}
void AllocLongNameBuffer(FatCopyContext& c) {
  AllocContextBuffer(c, kLongNameSlotBytes, 4, kSlotLongName);
}

void ReleaseAll(FatCopyContext& c) {
  for (uint8_t slot = 0; slot < kSlotCount; ++slot) ReleaseSlot(c, slot);
}

// ---- Sector transfers --------------------------------------------------------------

// Reads count sectors in pieces; false when a transfer failed (the
// transport marks that in the record's error flags).
bool ReadRun(FatCopyContext& c, uint32_t lba, uint32_t count, uint8_t* buffer) {
  DriveRecord& r = g_driveTablePtr[c.drive];
  while (count) {
    uint32_t n = count < kPieceSectors ? count : kPieceSectors;
    r.errorFlags = r.errorFlags & ~kErrorFlagCommand;
    g_transport.ReadPhysicalSectors(lba, uint16_t(n), buffer, 0, c.drive);
    if (r.errorFlags & kErrorFlagCommand) {
      ConsolePrintf("Cannot read sector 0x%X (%u)\n", unsigned(lba), unsigned(lba));
      return false;
    }
    lba += n;
    count -= n;
    buffer += n * c.bytesPerSector;
  }
  return true;
}

// Writes count sectors in pieces.  A failed write stops the copy: no
// further items are taken, but the directories and FATs are still written
// so that the volume stays consistent.
bool WriteRun(FatCopyContext& c, uint32_t lba, uint32_t count, uint8_t* buffer) {
  while (count) {
    uint32_t n = count < kPieceSectors ? count : kPieceSectors;
    if (WriteAreaSectors(c.writes, lba, uint16_t(n), buffer, c.drive) != 0) {
      ConsolePrintf("Cannot write sector 0x%X (%u)\n", unsigned(lba), unsigned(lba));
      c.stopped = true;
      c.incomplete = true;
      return false;
    }
    lba += n;
    count -= n;
    buffer += n * c.bytesPerSector;
  }
  return true;
}

uint32_t ClusterSector(const FatCopyContext& c, uint32_t cluster) {
  return c.dataStart + (cluster - 2) * c.sectorsPerCluster;
}

// ---- The FAT image -------------------------------------------------------------------

uint32_t EndOfChain(const FatCopyContext& c) {
  return c.isFat32 ? kEndOfChain32 : c.isFat12 ? kEndOfChain12 : kEndOfChain16;
}

// A FAT12 entry takes one and a half bytes: entry n begins at byte n * 3 / 2,
// in the low 12 bits of the 16-bit value there for an even n, in its high 12
// bits for an odd one.  The FAT image is held whole, so an entry whose two
// bytes lie in two sectors of the FAT is read and written like any other.
uint8_t* Fat12EntryBytes(const FatCopyContext& c, uint32_t cluster) {
  return c.buffers[kSlotFat] + cluster + cluster / 2;
}

uint32_t FatEntry(const FatCopyContext& c, uint32_t cluster) {
  const uint8_t* fat = c.buffers[kSlotFat];
  if (c.isFat32) return GetLE32(fat + 4 * cluster) & kFat32EntryBits;
  if (!c.isFat12) return GetLE16(fat + 2 * cluster);
  const uint16_t pair = GetLE16(Fat12EntryBytes(c, cluster));
  return cluster & 1 ? pair >> 4 : pair & kFat12EntryBits;
}

// Sets one entry of a cluster of the volume (never one beyond it); on
// FAT32 the reserved upper bits stay as they were, on FAT12 the half byte
// of the neighbouring entry.
void SetFatEntry(FatCopyContext& c, uint32_t cluster, uint32_t value) {
  if (cluster < 2 || cluster >= c.clusterLimit) return;
  if (FatEntry(c, cluster) == 0 && value != 0) --c.freeClusters;
  if (FatEntry(c, cluster) != 0 && value == 0) {
    ++c.freeClusters;
    if (cluster < c.firstFree) c.firstFree = cluster;
  }
  uint8_t* fat = c.buffers[kSlotFat];
  if (c.isFat32) {
    uint8_t* p = fat + 4 * cluster;
    PutLE32(p, (GetLE32(p) & ~kFat32EntryBits) | (value & kFat32EntryBits));
  } else if (c.isFat12) {
    uint8_t* p = Fat12EntryBytes(c, cluster);
    const uint16_t pair = GetLE16(p), entry = uint16_t(value & kFat12EntryBits);
    PutLE16(p, cluster & 1 ? uint16_t((pair & 0x000F) | entry << 4)
                           : uint16_t((pair & 0xF000) | entry));
  } else {
    PutLE16(fat + 2 * cluster, uint16_t(value));
  }
}

bool IsCluster(const FatCopyContext& c, uint32_t value) {
  return value >= 2 && value < c.clusterLimit;
}

// The first cluster from `start` on whose FAT entry is 0, or clusterLimit.
// Every cluster below c.firstFree is known to be in use, so a search from
// below it starts there: taking the lowest free cluster for each new file
// costs no walk over the clusters the volume already uses.
uint32_t FindFreeCluster(FatCopyContext& c, uint32_t start) {
  const bool fromLowest = start <= c.firstFree;
  uint32_t cluster = fromLowest ? c.firstFree : start;
  while (cluster < c.clusterLimit && FatEntry(c, cluster) != 0) ++cluster;
  if (fromLowest) c.firstFree = cluster;
  return cluster;
}

uint32_t ClustersFor(const FatCopyContext& c, uint32_t size) {
  return uint32_t((uint64_t(size) + c.bytesPerCluster - 1) / c.bytesPerCluster);
}

// Chains the clusters of a file of `size` bytes from its first cluster
// through the next free ones.
void LinkFileChain(FatCopyContext& c, uint32_t size, uint32_t first) {
  if (size == 0) return;
  uint32_t cluster = first;
  while (size > c.bytesPerCluster) {
    uint32_t next = FindFreeCluster(c, cluster + 1);
    if (!IsCluster(c, next)) {   // cannot happen after the room check
      c.incomplete = true;
      break;
    }
    SetFatEntry(c, cluster, next);
    cluster = next;
    size -= c.bytesPerCluster;
  }
  SetFatEntry(c, cluster, EndOfChain(c));
}

// Only the FAT sectors that hold entries of the volume's clusters are
// loaded and written back: the rest of the FAT is never touched.
bool LoadFat(FatCopyContext& c) {
  const uint32_t sectors = c.fatSectorsInUse;
  AllocContextBuffer(c, sectors * c.bytesPerSector, 4, kSlotFat);
  if (!ReadRun(c, c.fatStart, sectors, c.buffers[kSlotFat])) return false;
  c.freeClusters = 0;
  c.firstFree = 2;
  for (uint32_t cluster = 2; cluster < c.clusterLimit; ++cluster)
    if (FatEntry(c, cluster) == 0) ++c.freeClusters;
  return true;
}

void WriteBothFats(FatCopyContext& c) {
  const uint32_t sectors = c.isFat32 ? c.fatSize32 : c.fatSize16;
  for (uint32_t copy = 0; copy < bpb::kFats; ++copy)
    WriteRun(c, c.fatStart + copy * sectors, c.fatSectorsInUse, c.buffers[kSlotFat]);
}

// A FAT32 volume whose FSInfo sector counts the free clusters gets the
// count after the copy (a volume that does not count them keeps 0xFFFFFFFF).
void UpdateFsInfo(FatCopyContext& c, uint16_t fsInfoSector) {
  if (!c.isFat32 || fsInfoSector == 0 || c.partitionStart + fsInfoSector >= c.fatStart) return;
  uint8_t* s = c.buffers[kSlotTransfer];
  const uint32_t lba = c.partitionStart + fsInfoSector;
  if (!ReadRun(c, lba, 1, s)) return;
  if (GetLE32(s + fsinfo::kLeadSignature) != fsinfo::kLeadValue ||
      GetLE32(s + fsinfo::kStructSignature) != fsinfo::kStructValue ||
      GetLE32(s + fsinfo::kTrailSignature) != fsinfo::kTrailValue ||
      GetLE32(s + fsinfo::kFreeCount) == fsinfo::kFreeUnknown)
    return;
  PutLE32(s + fsinfo::kFreeCount, c.freeClusters);
  WriteRun(c, lba, 1, s);
}

// ---- Directory entries -------------------------------------------------------------

void PutDirEntry(uint8_t* directory, uint32_t capacity, const uint8_t* entry, uint32_t index) {
  if (index < capacity) std::memcpy(directory + index * kEntryBytes, entry, kEntryBytes);
}

void PutRootEntry(FatCopyContext& c, const uint8_t* entry, uint32_t index) {
  PutDirEntry(c.buffers[kSlotRoot], c.rootEntries, entry, index);
}

// Writes one cluster of directory entries and clears the buffer.
void WriteDirectoryCluster(FatCopyContext& c, uint32_t sector, uint8_t* buffer) {
  WriteRun(c, sector, c.sectorsPerCluster, buffer);
  std::memset(buffer, 0, c.bytesPerCluster);
}

void WriteFixedRoot(FatCopyContext& c) {
  WriteRun(c, c.rootStart, c.rootSectors, c.buffers[kSlotRoot]);
}

bool Grows(const DirCursor& d) { return d.cluster != 0; }

// Directory clusters that placing `entries` entries opens.
uint32_t RollOversFor(const DirCursor& d, uint32_t entries) {
  return Grows(d) ? (d.slot + entries) / d.capacity : 0;
}

// The directory's cluster is full: write it, chain a new one and go on
// there.
void RollOver(FatCopyContext& c, DirCursor& d) {
  WriteDirectoryCluster(c, d.sector, d.buffer);
  uint32_t next = FindFreeCluster(c, 2);
  if (!IsCluster(c, next)) {   // cannot happen after the room check
    c.incomplete = true;
    c.stopped = true;
    return;
  }
  SetFatEntry(c, d.cluster, next);
  SetFatEntry(c, next, EndOfChain(c));
  d.sector = ClusterSector(c, next);
  d.cluster = next;
  d.slot = 0;
  ++d.clustersBefore;
}

// Puts an entry at the cursor and answers where it went on the disk.
EntryPlace PutEntry(FatCopyContext& c, DirCursor& d, const uint8_t* entry, bool rollAfter) {
  if (Grows(d) && d.slot >= d.capacity) RollOver(c, d);
  const EntryPlace place = PlaceOf(Grows(d) ? d.sector : c.rootStart, d.slot);
  if (d.isRoot)
    PutRootEntry(c, entry, d.slot);
  else
    PutDirEntry(d.buffer, d.capacity, entry, d.slot);
  ++d.slot;
  if (rollAfter && Grows(d) && d.slot == d.capacity) RollOver(c, d);
  return place;
}

// ---- Names in a directory -------------------------------------------------------

uint16_t FoldUnit(uint16_t unit) { return unit >= 'a' && unit <= 'z' ? uint16_t(unit - 'a' + 'A') : unit; }

NameKey Fold(NameKey name) {
  for (char16_t& unit : name) unit = char16_t(FoldUnit(unit));
  return name;
}

// An ANSI host name as a lookup key.
NameKey KeyOfHostName(const char* name) {
  win::WCHAR wide[kMaxLongNameUnits + 2];
  const int units = win::MultiByteToWideChar(win::CP_ACP, 0, name, -1, wide,
                                             int(sizeof wide / sizeof wide[0]));
  NameKey key;
  for (int i = 0; i + 1 < units; ++i) key += char16_t(wide[i]);
  return Fold(key);
}

// A short name as a reader shows it: the base without its blanks, a dot
// and the extension when there is one.
NameKey KeyOfShortName(const ShortName& name) {
  auto unit = [&](size_t i) {
    uint8_t ch = uint8_t(name[i]);
    return char16_t(i == 0 && ch == kDeletedEntryStoredAs ? kDeletedEntry : ch);
  };
  size_t base = 8, ext = kShortNameBytes;
  while (base > 0 && name[base - 1] == ' ') --base;
  while (ext > 8 && name[ext - 1] == ' ') --ext;
  NameKey key;
  for (size_t i = 0; i < base; ++i) key += unit(i);
  if (ext > 8) {
    key += u'.';
    for (size_t i = 8; i < ext; ++i) key += unit(i);
  }
  return Fold(key);
}

// Whether a short name would answer to a name the directory already knows,
// or to one an item of the source folder is stored under.
bool ShortNameTaken(const DirCursor& d, const ShortName& name) {
  return d.names.count(name) || d.reserved.count(name) || d.lookup.count(KeyOfShortName(name));
}

// Adds an entry in use to the directory's names.  When two entries already
// answer to one name (a damaged directory), the first keeps it.
void RememberEntry(DirCursor& d, const ShortName& name, NamedEntry entry) {
  d.names.insert(name);
  const size_t index = d.entries.size();
  const NameKey shortKey = KeyOfShortName(name);
  if (!shortKey.empty()) d.lookup.emplace(shortKey, index);
  if (!entry.longName.empty()) d.lookup.emplace(entry.longName, index);
  d.entries.push_back(std::move(entry));
}

// The long name being read from the long-name entries before a short one.
struct LongNameScan {
  std::vector<char16_t> units;
  uint8_t checksum = 0;
  uint8_t next = 0;         // the ordinal expected next; 0: none
  bool complete = false;    // ordinal 1 was read
  void Reset() {
    next = 0;
    complete = false;
  }
};

// Takes one long-name entry into the scan; entries out of order or with
// another checksum drop the name.
void ScanLongEntry(LongNameScan& scan, const uint8_t* e) {
  const uint8_t ordinal = e[lfn::kOrdinal] & 0x3F;
  if (e[lfn::kOrdinal] & kLastLongEntry) {
    scan.Reset();
    if (ordinal == 0 || ordinal > kLongNameSlotBytes / kEntryBytes) return;
    scan.units.assign(size_t(ordinal) * kUnitsPerLongEntry, 0);
    scan.checksum = e[lfn::kChecksum];
    scan.next = ordinal;
  }
  if (scan.next == 0 || ordinal != scan.next || e[lfn::kChecksum] != scan.checksum) {
    scan.Reset();
    return;
  }
  for (uint32_t j = 0; j < kUnitsPerLongEntry; ++j)
    scan.units[(ordinal - 1) * kUnitsPerLongEntry + j] = char16_t(GetLE16(e + lfn::kUnitOffsets[j]));
  --scan.next;
  scan.complete = scan.next == 0;
}

// Remembers the entries in use in a directory buffer whose first sector is
// `sector`; false when the buffer has a free (0x00) entry, whose index goes
// to *free.  A long name may begin in an earlier buffer of the directory.
bool ScanEntries(const uint8_t* buffer, uint32_t capacity, uint32_t sector, DirCursor& d,
                 LongNameScan& scan, uint32_t* free) {
  for (uint32_t i = 0; i < capacity; ++i) {
    const uint8_t* e = buffer + i * kEntryBytes;
    const uint8_t attributes = e[entryfield::kAttributes];
    if (e[0] == 0) {
      *free = i;
      return false;
    }
    if (e[0] != kDeletedEntry && attributes == kLongNameAttribute) {
      ScanLongEntry(scan, e);
      continue;
    }
    const bool named = e[0] != kDeletedEntry && !(attributes & bpb::kLabelAttribute) && e[0] != '.';
    if (named) {
      const ShortName name(reinterpret_cast<const char*>(e), kShortNameBytes);
      NamedEntry entry;
      entry.place = PlaceOf(sector, i);
      entry.isFolder = attributes & win::FILE_ATTRIBUTE_DIRECTORY;
      entry.firstCluster = uint32_t(GetLE16(e + entryfield::kClusterHigh)) << 16 |
                           GetLE16(e + entryfield::kClusterLow);
      entry.size = GetLE32(e + entryfield::kSize);
      if (scan.complete && scan.checksum == ShortNameChecksum(e)) {
        NameKey longName;
        for (char16_t unit : scan.units) {
          if (unit == 0 || unit == 0xFFFF) break;
          longName += unit;
        }
        entry.longName = Fold(longName);
      }
      RememberEntry(d, name, std::move(entry));
    }
    scan.Reset();
  }
  *free = capacity;
  return true;
}

bool IsEndOfChain(const FatCopyContext& c, uint32_t value) {
  return value >= (c.isFat32 ? kFirstEnd32 : c.isFat12 ? kFirstEnd12 : kFirstEnd16);
}

// Loads a directory that grows by clusters from its first cluster into
// d.buffer: its chain is followed to the cluster that holds the first free
// entry (or its last cluster when every one is full, so that the first
// entry opens a new cluster), remembering every name on the way.  A
// directory holds at most 65,536 entries: a longer chain is damaged (a
// cycle among its clusters) and the walk ends there.  False when a cluster
// cannot be read or the chain is damaged.
bool LoadDirectoryChain(FatCopyContext& c, DirCursor& d, uint32_t first) {
  uint8_t* staging = c.buffers[kSlotCluster];
  LongNameScan scan;
  uint32_t cluster = first;
  const uint32_t maxClusters = kMaxDirEntries / d.capacity;
  for (uint32_t steps = 0; steps < maxClusters && IsCluster(c, cluster); ++steps) {
    const uint32_t sector = ClusterSector(c, cluster);
    if (!ReadRun(c, sector, c.sectorsPerCluster, staging)) return false;
    const bool full = ScanEntries(staging, d.capacity, sector, d, scan, &d.slot);
    const uint32_t next = FatEntry(c, cluster);
    if (!full || IsEndOfChain(c, next)) {
      std::memcpy(d.buffer, staging, c.bytesPerCluster);
      d.cluster = cluster;
      d.sector = sector;
      d.clustersBefore = steps;
      return true;
    }
    cluster = next;
  }
  return false;
}

// Loads the root directory and places the cursor on its first free entry.
// FAT12/16: the whole fixed root.  FAT32: along its chain.  False when the
// root cannot be read or its chain is damaged.
bool LoadRootDirectory(FatCopyContext& c, DirCursor& d) {
  d.isRoot = true;
  d.capacity = c.rootEntries;
  if (!c.isFat32) {
    AllocContextBuffer(c, c.rootSectors * c.bytesPerSector, 4, kSlotRoot);
    d.buffer = c.buffers[kSlotRoot];
    if (!ReadRun(c, c.rootStart, c.rootSectors, d.buffer)) return false;
    LongNameScan scan;
    ScanEntries(d.buffer, d.capacity, c.rootStart, d, scan, &d.slot);
    return true;
  }
  AllocContextBuffer(c, c.bytesPerCluster, 4, kSlotRoot);
  d.buffer = c.buffers[kSlotRoot];
  if (!LoadDirectoryChain(c, d, c.rootCluster)) {
    ConsolePrintf("Root directory cluster chain is damaged\n");
    return false;
  }
  c.rootStart = d.sector;
  c.rootClusterInUse = d.cluster;
  c.rootClustersBefore = d.clustersBefore;
  return true;
}

// ---- Names -----------------------------------------------------------------------------

uint8_t UpperCase(uint8_t ch) { return ch >= 'a' && ch <= 'z' ? uint8_t(ch - 'a' + 'A') : ch; }

// Characters a short name made here may hold: ASCII only, since short
// names are read in the OEM code page while the host's names are ANSI.
bool IsShortNameChar(uint8_t ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         std::strchr("$%'-_@~`!(){}^#&", ch) != nullptr;
}

// Whether a name already is a valid 8.3 name once upper-cased.
bool IsShortName(const char* name) {
  size_t length = std::strlen(name);
  const char* dot = std::strchr(name, '.');
  size_t base = dot ? size_t(dot - name) : length;
  size_t ext = dot ? length - base - 1 : 0;
  if (base == 0 || base > 8 || ext > 3 || (dot && (ext == 0 || std::strchr(dot + 1, '.'))))
    return false;
  for (size_t i = 0; i < length; ++i)
    if (name + i != dot && !IsShortNameChar(UpperCase(uint8_t(name[i])))) return false;
  return true;
}

bool IsDotName(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// A name that names one item inside the source folder: not empty, no
// folder separators, drive colons or wildcards, not "." or "..".
bool IsPlainName(const char* name) {
  if (name[0] == 0 || IsDotName(name)) return false;
  return std::strpbrk(name, "\\/:*?") == nullptr;
}

// The short name as the source gives it: a NUL or a '.' before position 8
// pads the base with blanks, a '.' from position 8 on is passed over; a NUL
// pads the extension too, so that the source is never read past its end.
ShortName SourceShortName(const char* source, bool upperCase) {
  ShortName name(kShortNameBytes, ' ');
  size_t s = 0;
  for (uint32_t p = 0; p < kShortNameBytes; ++p) {
    uint8_t ch = uint8_t(source[s]);
    if (ch == 0 || (ch == '.' && p < 8)) continue;   // blank, source stays
    if (ch == '.') {
      ++s;
      --p;   // the same position takes the next character
      continue;
    }
    name[p] = char(upperCase ? UpperCase(ch) : ch);
    ++s;
  }
  return name;
}

// A first byte 0xE5 would mark the entry deleted: FAT stores it as 0x05.
void StoreFirstByte(ShortName& name) {
  if (uint8_t(name[0]) == kDeletedEntry) name[0] = char(kDeletedEntryStoredAs);
}

// A short name made from a long name with a numeric tail ("LONGNA~1.TXT")
// that no name of the directory answers to yet; empty when every tail is
// taken.  The search for one base and extension goes on from the tail it
// last tried in this directory: names are only ever added while a copy
// runs, so the tails below it are still taken, and many long names with
// one beginning cost no search over all the tails before theirs.
ShortName NumericTailName(const char* longName, DirCursor& d) {
  const char* start = longName;
  while (*start == '.') ++start;
  const char* lastDot = std::strrchr(start, '.');
  std::string base, ext;
  for (const char* p = start; *p && p != lastDot; ++p) {
    uint8_t ch = UpperCase(uint8_t(*p));
    if (ch == ' ' || ch == '.') continue;
    base += char(IsShortNameChar(ch) ? ch : '_');
  }
  for (const char* p = lastDot ? lastDot + 1 : ""; *p && ext.size() < 3; ++p) {
    uint8_t ch = UpperCase(uint8_t(*p));
    if (ch == ' ') continue;
    ext += char(IsShortNameChar(ch) ? ch : '_');
  }
  if (base.empty()) base = "_";
  uint32_t& next = d.nextTail[base.substr(0, 6) + "." + ext];
  if (next == 0) next = 1;
  for (uint32_t& n = next; n <= kMaxTailNumber; ++n) {
    std::string tail = "~" + std::to_string(n);
    std::string name = base.substr(0, 8 - tail.size()) + tail;
    name.resize(8, ' ');
    name += ext;
    name.resize(kShortNameBytes, ' ');
    StoreFirstByte(name);
    if (!ShortNameTaken(d, name)) return name;
  }
  return ShortName();
}

// The DOS time two seconds later, carried into minutes and hours (a time
// of 23:59:58 stays: the date is not moved).
win::WORD NextDosTime(win::WORD time) {
  uint32_t seconds2 = time & 0x1F, minute = (time >> 5) & 0x3F, hour = time >> 11;
  if (seconds2 < 29) return win::WORD(time + 1);
  if (minute < 59) return win::WORD(hour << 11 | (minute + 1) << 5);
  if (hour < 23) return win::WORD((hour + 1) << 11);
  return time;
}

// An entry's fields other than its name: attributes, times and size.
void FillEntryFields(uint8_t* entry, const WIN32_FIND_DATAA& found) {
  entry[entryfield::kAttributes] = uint8_t(found.dwFileAttributes) & kFatAttributeBits;
  entry[entryfield::kCreationTenths] = kCreationTenths;
  win::WORD date = kFirstDosDate, time = 0;
  if (!win::CoFileTimeToDosDateTime(&found.ftCreationTime, &date, &time)) {
    date = kFirstDosDate;   // before 1980 or after 2107: the first DOS date
    time = 0;
  }
  PutLE16(entry + entryfield::kCreationTime, time);
  PutLE16(entry + entryfield::kCreationDate, date);
  PutLE16(entry + entryfield::kAccessDate, date);
  PutLE16(entry + entryfield::kWriteTime, NextDosTime(time));
  PutLE16(entry + entryfield::kWriteDate, date);
  bool isFolder = found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY;
  PutLE32(entry + entryfield::kSize, isFolder ? 0 : found.nFileSizeLow);
}

// Builds the short entry (and its long-name entries in slot 5) for a search
// result whose name no entry of the directory answers to; *stored takes
// the short name.  Result: the number of long-name entries, or -1 when the
// item cannot get a name in this directory.
int MakeDirEntry(FatCopyContext& c, DirCursor& d, uint8_t* entry, const WIN32_FIND_DATAA& found,
                 ShortName* stored) {
  bool longNames = true;
  ShortName name;
  if (found.cAlternateFileName[0] != 0) {
    name = SourceShortName(found.cAlternateFileName, false);
  } else if (IsShortName(found.cFileName)) {
    name = SourceShortName(found.cFileName, true);
    longNames = false;
  }
  if (!name.empty()) StoreFirstByte(name);
  // A long name without a short one of its own (short names not kept by
  // the host's file system), or a short name that another name of the
  // directory or of the source folder answers to, gets a numeric-tail
  // short name and keeps its long name.  An item stored under its own 8.3
  // name has that name reserved for itself.
  const bool taken = !name.empty() && (longNames ? ShortNameTaken(d, name)
                                                 : d.names.count(name) != 0 ||
                                                       d.lookup.count(KeyOfShortName(name)) != 0);
  if (name.empty() || taken) {
    name = NumericTailName(found.cFileName, d);
    longNames = true;
    if (name.empty()) {
      ConsolePrintf("<%s> cannot be copied, because no short name is left\n", found.cFileName);
      return -1;
    }
  }
  uint32_t count = 0;
  if (longNames) {
    count = MakeLongNameEntries(ShortNameChecksum(reinterpret_cast<const uint8_t*>(name.data())),
                                found.cFileName, c.buffers[kSlotLongName]);
    if (count == 0) {
      ConsolePrintf("<%s> cannot be copied, because file name > %d characters\n",
                    found.cFileName, int(kMaxLongNameUnits));
      return -1;
    }
  }
  std::memset(entry, 0, kEntryBytes);
  std::memcpy(entry, name.data(), kShortNameBytes);
  entry[entryfield::kCase] = 0;
  FillEntryFields(entry, found);
  *stored = name;
  return int(count);
}

void SetFirstCluster(uint8_t* entry, uint32_t cluster) {
  PutLE16(entry + entryfield::kClusterHigh, uint16_t(cluster >> 16));
  PutLE16(entry + entryfield::kClusterLow, uint16_t(cluster));
}

// ---- Files and folders -------------------------------------------------------------

void CloseFile(win::HANDLE& file) {
  if (file != win::INVALID_HANDLE_VALUE) win::CloseHandle(file);
  file = win::INVALID_HANDLE_VALUE;
}

// Fills `bytes` bytes of the buffer from the file; what the file no longer
// has reads as zeros.  False when the file gave fewer bytes.
bool ReadFileBytes(win::HANDLE file, uint8_t* buffer, uint32_t bytes) {
  win::DWORD got = 0;
  if (!win::ReadFile(file, buffer, bytes, &got, nullptr)) got = 0;
  if (got < bytes) std::memset(buffer + got, 0, bytes - got);
  return got == bytes;
}

// Writes a file's data along its chain from the first cluster: consecutive
// clusters go together in pieces of at most 128 sectors, the last sector is
// padded with zeros.  The file is closed in every case.
void WriteFileClusters(FatCopyContext& c, uint32_t size, uint32_t first, win::HANDLE file,
                       const std::string& path) {
  uint8_t* piece = c.buffers[kSlotTransfer];
  const uint32_t pieceBytes = kPieceSectors * c.bytesPerSector;
  uint32_t cluster = first;
  uint32_t remaining = size;
  bool readAll = true;
  while (remaining && !c.stopped && IsCluster(c, cluster)) {
    const uint32_t sector = ClusterSector(c, cluster);
    uint32_t bytes = 0;
    for (;;) {
      bytes += c.bytesPerCluster;
      uint32_t next = FatEntry(c, cluster);
      bool joins = next == cluster + 1 && bytes < remaining && bytes + c.bytesPerCluster <= pieceBytes;
      cluster = next;
      if (!joins) break;
    }
    if (bytes > remaining) bytes = remaining;
    const uint32_t sectors = (bytes + c.bytesPerSector - 1) / c.bytesPerSector;
    readAll = ReadFileBytes(file, piece, bytes) && readAll;
    std::memset(piece + bytes, 0, sectors * c.bytesPerSector - bytes);
    WriteRun(c, sector, sectors, piece);
    remaining -= bytes;
  }
  if (!readAll) {
    ConsolePrintf("<%s> cannot be read\n", path.c_str());
    c.incomplete = true;
  }
  CloseFile(file);
}

void CopyFolderIntoDirectory(FatCopyContext& c, const uint8_t* ownEntry, const std::string& path,
                             uint32_t first, uint32_t parent);
void CopyFolderItems(FatCopyContext& c, DirCursor& d, const std::string& folder,
                     const std::string& shownAs);

// The message that refuses an item with k long-name entries needing
// `clusters` clusters of its own, or nullptr when the directory and the
// volume have room for it.
const char* RoomRefusal(const FatCopyContext& c, const DirCursor& d, uint32_t k, uint32_t clusters) {
  if (!Grows(d))
    return d.slot + k >= c.rootEntries
               ? "Root directory don't have enough space to store this file <%s>\n"
               : clusters > c.freeClusters ? "Disk don't have enough space to store this file <%s>\n"
                                           : nullptr;
  if (d.clustersBefore * d.capacity + d.slot + k + 1 > kMaxDirEntries)
    return "Directory don't have enough space to store this file <%s>\n";
  if (clusters + RollOversFor(d, k + 1) > c.freeClusters)
    return "Disk don't have enough space to store this file <%s>\n";
  return nullptr;
}

// Rewrites the fields of an entry already in the directory (its name
// stays): in the directory's buffer when the entry lies in it, else in
// its sector on the disk.
void UpdateEntry(FatCopyContext& c, const DirCursor& d, const EntryPlace& place,
                 const uint8_t* fields) {
  const uint32_t first = Grows(d) ? d.sector : c.rootStart;
  const uint32_t sectors = Grows(d) ? c.sectorsPerCluster : c.rootSectors;
  auto update = [&](uint8_t* e) {
    std::memcpy(e + entryfield::kAttributes, fields + entryfield::kAttributes, 1);
    std::memcpy(e + entryfield::kCreationTenths, fields + entryfield::kCreationTenths,
                kEntryBytes - entryfield::kCreationTenths);
  };
  if (place.sector >= first && place.sector - first < sectors) {
    update(d.buffer + (place.sector - first) * kSectorBytes + place.offset);
    return;
  }
  uint8_t sector[kSectorBytes];
  if (!ReadRun(c, place.sector, 1, sector)) {
    c.incomplete = true;
    return;
  }
  update(sector + place.offset);
  WriteRun(c, place.sector, 1, sector);
}

// The clusters of an entry's chain, as far as the chain is sound: at most
// as many as its size needs (a folder's: as many as a directory can have),
// ending early at a free entry, a marker or a number outside the volume.
std::vector<uint32_t> ChainOf(const FatCopyContext& c, const NamedEntry& e) {
  std::vector<uint32_t> chain;
  const uint32_t most = e.isFolder ? kMaxDirEntries / c.entriesPerCluster : ClustersFor(c, e.size);
  for (uint32_t cluster = e.firstCluster; chain.size() < most && IsCluster(c, cluster);) {
    const uint32_t next = FatEntry(c, cluster);
    if (next == 0) break;
    chain.push_back(cluster);
    cluster = next;
  }
  return chain;
}

void FreeClusters(FatCopyContext& c, const std::vector<uint32_t>& clusters) {
  for (uint32_t cluster : clusters) SetFatEntry(c, cluster, 0);
}

// Replaces the data of a file the directory already has.  The new data
// goes to free clusters first; only then does the entry take them and the
// old chain become free, so a volume too full for the new data, or a
// failed write, keeps the old file.
void ReplaceFile(FatCopyContext& c, DirCursor& d, NamedEntry& e, const WIN32_FIND_DATAA& found,
                 win::HANDLE file, const std::string& path) {
  const uint32_t size = found.nFileSizeLow;
  if (ClustersFor(c, size) > c.freeClusters) {
    ConsolePrintf("Disk don't have enough space to store this file <%s>\n", path.c_str());
    c.incomplete = true;
    CloseFile(file);
    return;
  }
  const std::vector<uint32_t> old = ChainOf(c, e);
  const uint32_t first = size == 0 ? 0 : FindFreeCluster(c, 2);
  LinkFileChain(c, size, first);
  WriteFileClusters(c, size, first, file, path);
  NamedEntry fresh = e;
  fresh.firstCluster = first;
  fresh.size = size;
  if (c.stopped) {
    FreeClusters(c, ChainOf(c, fresh));
    return;
  }
  uint8_t fields[kEntryBytes] = {};
  FillEntryFields(fields, found);
  SetFirstCluster(fields, first);
  UpdateEntry(c, d, e.place, fields);
  FreeClusters(c, old);
  e = fresh;
}

// A cursor for the sub-directory whose first cluster is `first`, with an
// empty cluster buffer of its own (freed by the caller).
DirCursor SubdirectoryCursor(const FatCopyContext& c, uint32_t first) {
  DirCursor d;
  d.buffer = static_cast<uint8_t*>(AllocateAlignedBuffer(c.bytesPerCluster, 1));
  std::memset(d.buffer, 0, c.bytesPerCluster);
  d.capacity = c.entriesPerCluster;
  d.firstCluster = first;
  return d;
}

// Copies a host folder into a folder the directory already has: its items
// join the existing ones.
void CopyFolderIntoExisting(FatCopyContext& c, const NamedEntry& e, const std::string& path) {
  DirCursor d = SubdirectoryCursor(c, e.firstCluster);
  if (FatEntry(c, e.firstCluster) == 0 || !LoadDirectoryChain(c, d, e.firstCluster)) {
    ConsolePrintf("<%s> cannot be copied, because the folder's cluster chain is damaged\n",
                  path.c_str());
    c.incomplete = true;
  } else {
    CopyFolderItems(c, d, path + "\\", path);
    WriteDirectoryCluster(c, d.sector, d.buffer);
  }
  FreeAlignedBuffer(d.buffer);
}

// An item whose name an entry of the directory already answers to: a file
// replaces the file, a folder is copied into the folder.  A name that is
// only the short name of an entry with another long name, or an entry of
// the other kind, is left alone and the item is not copied.
void PlaceOverEntry(FatCopyContext& c, DirCursor& d, NamedEntry& e, const NameKey& key,
                    const WIN32_FIND_DATAA& found, win::HANDLE file, const std::string& path) {
  const bool isFolder = found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY;
  const char* refusal = nullptr;
  if (!e.longName.empty() && e.longName != key)
    refusal = "<%s> cannot be copied, because another entry has that short name\n";
  else if (e.isFolder != isFolder)
    refusal = isFolder ? "<%s> cannot be copied, because a file of that name exists\n"
                       : "<%s> cannot be copied, because a folder of that name exists\n";
  else if (isFolder && !IsCluster(c, e.firstCluster))
    refusal = "<%s> cannot be copied, because the folder's cluster chain is damaged\n";
  if (refusal) {
    ConsolePrintf(refusal, path.c_str());
    c.incomplete = true;
    CloseFile(file);
    return;
  }
  if (isFolder)
    CopyFolderIntoExisting(c, e, path);
  else
    ReplaceFile(c, d, e, found, file, path);
}

// Places one search result into the directory: its long-name entries, its
// short entry, then its data or its sub-directory; a name the directory
// already has goes over that entry instead.  `label` names the item when it
// cannot be opened.  False when the fixed root is full and takes no
// further items.
bool PlaceItem(FatCopyContext& c, DirCursor& d, const WIN32_FIND_DATAA& found,
               const std::string& path, const char* label) {
  const bool isFolder = found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY;
  if (!isFolder && found.nFileSizeHigh != 0) {
    ConsolePrintf("<%s> cannot be copied, because file size >= 4 GB\n", path.c_str());
    c.incomplete = true;
    return true;
  }
  win::HANDLE file = win::INVALID_HANDLE_VALUE;
  if (!isFolder) {
    file = win::CreateFileA(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                            win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, 0);
    if (file == win::INVALID_HANDLE_VALUE) {
      ConsolePrintf("<%s> cannot be opened\n", label);
      c.incomplete = true;
      return true;
    }
  }
  // (A name that does not convert has no key; it is refused below.)
  const NameKey key = KeyOfHostName(found.cFileName);
  const auto existing = key.empty() ? d.lookup.end() : d.lookup.find(key);
  if (existing != d.lookup.end()) {
    PlaceOverEntry(c, d, d.entries[existing->second], key, found, file, path);
    return true;
  }
  uint8_t entry[kEntryBytes];
  ShortName name;
  const int k = MakeDirEntry(c, d, entry, found, &name);
  const uint32_t size = isFolder ? 0 : found.nFileSizeLow;
  const char* refusal = k < 0 ? nullptr : RoomRefusal(c, d, uint32_t(k), isFolder ? 1 : ClustersFor(c, size));
  if (k < 0 || refusal) {
    if (refusal) ConsolePrintf(refusal, path.c_str());
    c.incomplete = true;
    CloseFile(file);
    return true;
  }
  for (int i = 0; i < k; ++i) PutEntry(c, d, c.buffers[kSlotLongName] + i * kEntryBytes, true);
  const uint32_t first = (size == 0 && !isFolder) ? 0 : FindFreeCluster(c, 2);
  SetFirstCluster(entry, first);
  NamedEntry placed;
  placed.place = PutEntry(c, d, entry, false);
  placed.isFolder = isFolder;
  placed.firstCluster = first;
  placed.size = size;
  if (k > 0) placed.longName = key;
  RememberEntry(d, name, std::move(placed));
  if (isFolder) {
    CopyFolderIntoDirectory(c, entry, path, first, d.firstCluster);
  } else {
    LinkFileChain(c, size, first);
    WriteFileClusters(c, size, first, file, path);
  }
  if (Grows(d) && d.slot == d.capacity) RollOver(c, d);
  if (!Grows(d) && d.slot >= c.rootEntries) {
    ConsolePrintf("Root directory don't have enough space\n");
    return false;
  }
  return true;
}

bool PathFits(FatCopyContext& c, const std::string& path) {
  if (path.size() <= kMaxPathChars) return true;
  ConsolePrintf("<%s> cannot be copied, because path > %d characters\n", path.c_str(),
                int(kMaxPathChars));
  c.incomplete = true;
  return false;
}

// Reserves the short names that items of the source folder are stored
// under themselves (names that already are 8.3 names), so that no other
// item's short name answers to one of them.
void ReserveOwnShortName(DirCursor& d, const char* itemName) {
  if (!IsShortName(itemName)) return;
  ShortName name = SourceShortName(itemName, true);
  StoreFirstByte(name);
  d.reserved.insert(name);
}

// Copies every item of a host folder (`folder` ends with a separator) into
// the directory and prints how many search results there were.  The
// folder is listed whole before the first item is placed.
void CopyFolderItems(FatCopyContext& c, DirCursor& d, const std::string& folder,
                     const std::string& shownAs) {
  const std::string pattern = folder + "*.*";
  std::vector<WIN32_FIND_DATAA> items;
  WIN32_FIND_DATAA found;
  win::HANDLE search = win::INVALID_HANDLE_VALUE;
  if (PathFits(c, pattern)) search = win::FindFirstFileA(pattern.c_str(), &found);
  if (search == win::INVALID_HANDLE_VALUE) {
    if (pattern.size() <= kMaxPathChars) {
      ConsolePrintf("[%s] cannot be found\n", pattern.c_str());
      // A drive's empty root has no entries at all: nothing is missing.
      if (win::GetLastError() != win::ERROR_FILE_NOT_FOUND) c.incomplete = true;
    }
  } else {
    do {
      items.push_back(found);
    } while (win::FindNextFileA(search, &found));
    if (win::GetLastError() != win::ERROR_NO_MORE_FILES) {
      ConsolePrintf("FindNextFile Error\n");
      c.incomplete = true;
    }
    win::FindClose(search);
  }
  for (const WIN32_FIND_DATAA& item : items)
    if (item.cAlternateFileName[0] == 0) ReserveOwnShortName(d, item.cFileName);
  for (size_t i = 0; i < items.size() && !c.stopped; ++i) {
    const WIN32_FIND_DATAA& item = items[i];
    if (IsDotName(item.cFileName)) continue;
    const std::string path = folder + item.cFileName;
    if (!IsPlainName(item.cFileName)) {
      ConsolePrintf("<%s> cannot be copied, because it is not a name inside the folder\n",
                    item.cFileName);
      c.incomplete = true;
    } else if (PathFits(c, path) && !PlaceItem(c, d, item, path, path.c_str())) {
      // The fixed root is full: the copy is incomplete when items are left.
      for (size_t j = i + 1; j < items.size(); ++j)
        if (!IsDotName(items[j].cFileName)) c.incomplete = true;
      break;
    }
  }
  d.reserved.clear();
  ConsolePrintf("FileNum %d be found at <%s>\n", int(items.size()), shownAs.c_str());
}

// Builds a sub-directory at cluster `first` from a host folder, with its
// "." and ".." entries (parent 0: the root), recursively.
void CopyFolderIntoDirectory(FatCopyContext& c, const uint8_t* ownEntry, const std::string& path,
                             uint32_t first, uint32_t parent) {
  SetFatEntry(c, first, EndOfChain(c));
  DirCursor d = SubdirectoryCursor(c, first);
  d.cluster = first;
  d.sector = ClusterSector(c, first);
  uint8_t dots[kEntryBytes];
  std::memcpy(dots, ownEntry, kEntryBytes);
  std::memcpy(dots, ".          ", kShortNameBytes);
  SetFirstCluster(dots, first);
  PutDirEntry(d.buffer, d.capacity, dots, 0);
  std::memcpy(dots, "..         ", kShortNameBytes);
  SetFirstCluster(dots, parent);
  PutDirEntry(d.buffer, d.capacity, dots, 1);
  d.slot = 2;
  CopyFolderItems(c, d, path + "\\", path);
  WriteDirectoryCluster(c, d.sector, d.buffer);
  FreeAlignedBuffer(d.buffer);
}

// ---- Root placement ---------------------------------------------------------------

// Loads the FAT and the root and allocates the work buffers; false (with
// nothing written) when the volume cannot be read.
bool PrepareRoot(FatCopyContext& c, DirCursor& d) {
  AllocClusterBuffer(c);
  if (!LoadFat(c) || !LoadRootDirectory(c, d)) {
    ConsolePrintf("The destination volume cannot be read: nothing was copied\n");
    c.incomplete = true;
    return false;
  }
  AllocTransferBuffer(c);
  AllocLongNameBuffer(c);
  if (!Grows(d) && d.slot >= c.rootEntries) {
    ConsolePrintf("Root directory don't have enough space\n");
    c.incomplete = true;
    return false;
  }
  return true;
}

void FinishRoot(FatCopyContext& c, DirCursor& d, uint16_t fsInfoSector) {
  if (c.isFat32)
    WriteDirectoryCluster(c, d.sector, d.buffer);
  else
    WriteFixedRoot(c);
  WriteBothFats(c);
  UpdateFsInfo(c, fsInfoSector);
}

void CopyFolderIntoRoot(FatCopyContext& c, DirCursor& d, uint16_t fsInfoSector) {
  CopyFolderItems(c, d, c.sourceFolder, c.sourceFolder);
  FinishRoot(c, d, fsInfoSector);
}

void CopyListEntries(FatCopyContext& c, DirCursor& d, uint32_t taken, uint16_t fsInfoSector) {
  const std::string folder = c.sourceFolder;
  uint32_t count = 0;
  for (uint32_t i = 0; i < taken; ++i)
    if (IsPlainName(c.copyList[i])) ReserveOwnShortName(d, c.copyList[i]);
  for (uint32_t i = 0; i < taken && !c.stopped; ++i) {
    ++count;
    const char* name = c.copyList[i];
    if (name[0] == 0) continue;   // a name that was too long
    if (!IsPlainName(name)) {
      ConsolePrintf("<%s> cannot be copied, because it is not a name inside the folder\n", name);
      c.incomplete = true;
      continue;
    }
    if (!PathFits(c, folder + name)) continue;
    WIN32_FIND_DATAA found;
    win::HANDLE search = win::FindFirstFileA((folder + name).c_str(), &found);
    if (search == win::INVALID_HANDLE_VALUE) {
      ConsolePrintf("<%s> cannot be found\n", name);
      c.incomplete = true;
      continue;
    }
    const std::string path = folder + found.cFileName;
    const bool more = !PathFits(c, path) || PlaceItem(c, d, found, path, found.cFileName);
    win::FindClose(search);
    if (!more) {
      if (i + 1 < taken) c.incomplete = true;
      break;
    }
  }
  ConsolePrintf("FileNum %d be found at <%s>\n", int(count), c.sourceFolder);
  FinishRoot(c, d, fsInfoSector);
}

// ---- Copy list ---------------------------------------------------------------------

// Takes the list's names into the context's name buffers; result: the
// number of places taken (a name that is too long keeps its place empty).
uint32_t ReadCopyList(FatCopyContext& c, uint32_t count) {
  const std::string path = std::string(c.sourceFolder) + c.copyListName;
  win::HANDLE file = win::INVALID_HANDLE_VALUE;
  if (IsPlainName(c.copyListName) && path.size() <= kMaxPathChars)
    file = win::CreateFileA(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                            win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, 0);
  if (file == win::INVALID_HANDLE_VALUE) {
    ConsolePrintf("The CopyList File <%s> cannot be opened\n", c.copyListName);
    c.incomplete = true;
    return 0;
  }
  uint32_t taken = 0;
  std::string word;
  auto takeWord = [&]() {
    if (word.empty() || taken >= count) return;
    if (word.size() <= kCopyListNameChars) {
      std::memcpy(c.copyList[taken], word.c_str(), word.size() + 1);
    } else {
      ConsolePrintf("<%s> cannot be copied, because file name > %d characters\n", word.c_str(),
                    int(kCopyListNameChars));
      c.incomplete = true;
    }
    ++taken;
    word.clear();
  };
  char chunk[4096];
  win::DWORD got = 0;
  while (taken < count && win::ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got) {
    for (win::DWORD i = 0; i < got && taken < count; ++i) {
      char ch = chunk[i];
      if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f')
        takeWord();
      else
        word += ch;
    }
  }
  takeWord();
  for (uint32_t i = 0; i < taken; ++i) ConsolePrintf("FileName[%d] = %s\n", int(i), c.copyList[i]);
  win::CloseHandle(file);
  return taken;
}

void CopyFolderTree(FatCopyContext& c, uint16_t fsInfoSector) {
  DirCursor d;
  if (PrepareRoot(c, d)) CopyFolderIntoRoot(c, d, fsInfoSector);
}

void CopyListedFiles(FatCopyContext& c, uint32_t count, uint16_t fsInfoSector) {
  c.copyList = static_cast<char**>(AllocateAlignedBuffer(sizeof(char*) * (count ? count : 1), 1));
  for (uint32_t i = 0; i < count; ++i) {
    c.copyList[i] = static_cast<char*>(AllocateAlignedBuffer(kCopyListNameChars + 1, 1));
    c.copyList[i][0] = 0;
  }
  const uint32_t taken = ReadCopyList(c, count);
  DirCursor d;
  if (PrepareRoot(c, d)) CopyListEntries(c, d, taken, fsInfoSector);
  for (uint32_t i = 0; i < count; ++i) FreeAlignedBuffer(c.copyList[i]);
  FreeAlignedBuffer(c.copyList);
  c.copyList = nullptr;
}

// ---- Boot sector ------------------------------------------------------------------

// Reads the boot sector at partitionStart and fills the geometry, printing
// it.  False for a volume the copier cannot fill: not a FAT volume of
// 512-byte sectors, a FAT count other than 2, or any structure outside the
// area.  FAT12 and FAT16 (told apart by their cluster count) share the
// fixed root; only their FAT entries differ.
bool ParseFatBootSector(FatCopyContext& c, const SectorArea& area, uint16_t* fsInfoSector) {
  uint8_t* s = c.buffers[kSlotTransfer];
  if (!ReadRun(c, c.partitionStart, 1, s)) return false;
  c.bytesPerSector = GetLE16(s + bpb::kBytesPerSector);
  c.sectorsPerCluster = s[bpb::kSectorsPerCluster];
  const uint16_t reserved = GetLE16(s + bpb::kReservedSectors);
  c.rootEntries = GetLE16(s + bpb::kRootEntries);
  c.totalSectors16 = GetLE16(s + bpb::kTotalSectors16);
  c.fatSize16 = GetLE16(s + bpb::kFatSectors16);
  c.totalSectors32 = GetLE32(s + bpb::kTotalSectors32);
  c.bytesPerCluster = uint32_t(c.bytesPerSector) * c.sectorsPerCluster;
  c.entriesPerCluster = uint16_t(c.sectorsPerCluster * (c.bytesPerSector / kEntryBytes));
  c.fatStart = uint32_t(c.partitionStart + reserved);
  ConsolePrintf("Bytes per Sector = %d\n", int(c.bytesPerSector));
  ConsolePrintf("Sectors per Cluster = %d\n", int(c.sectorsPerCluster));
  ConsolePrintf("Bytes per Cluster = %d\n", int(c.bytesPerCluster));
  ConsolePrintf("Root Directory enteies = %d\n", int(c.rootEntries));
  ConsolePrintf("Cluster Directory enteies = %d\n", int(c.entriesPerCluster));
  ConsolePrintf("Total Sector16 Number = 0x%X (%d)\n", unsigned(c.totalSectors16),
                int(c.totalSectors16));
  ConsolePrintf("Total Sector32 Number = 0x%X (%d)\n", unsigned(c.totalSectors32),
                int(c.totalSectors32));
  ConsolePrintf("FAT Original Sector = 0x%X (%d)\n", unsigned(c.fatStart), int(c.fatStart));
  ConsolePrintf("FAT16 Sector Number = 0x%X (%d)\n", unsigned(c.fatSize16), int(c.fatSize16));
  FatVolume v;
  if (!ReadFatVolume(s, c.partitionStart, area, &v) || v.fats != bpb::kFats) return false;

  c.isFat32 = v.type == kFat32;
  c.isFat12 = v.type == kFat12;
  c.totalSectors32 = v.sectors;
  c.fatSize32 = c.isFat32 ? v.fatSectors : 0;
  c.rootCluster = v.rootCluster;
  c.dataStart = v.DataStart();
  c.dataSectors = v.bootSector + v.sectors - c.dataStart;
  c.clusterLimit = v.dataClusters + 2;
  c.fatSectorsInUse = v.FatSectorsInUse();
  *fsInfoSector = v.fsInfoSector;
  if (c.isFat32) {
    ConsolePrintf("FAT32 Sector Number = 0x%X (%d)\n", unsigned(c.fatSize32), int(c.fatSize32));
    ConsolePrintf("Root Directory Original Cluster = 0x%X (%d)\n", unsigned(c.rootCluster),
                  int(c.rootCluster));
  } else {
    c.rootStart = v.RootStart();
    c.rootSectors = uint16_t(v.rootSectors);
    ConsolePrintf("Root Directory Original Sector = 0x%X (%d)\n", unsigned(c.rootStart),
                  int(c.rootStart));
    ConsolePrintf("Root Directory Sectors = %d\n", int(c.rootSectors));
  }
  ConsolePrintf("Data Original Sector = 0x%X (%d)\n", unsigned(c.dataStart), int(c.dataStart));
  ConsolePrintf("Data Sectors = 0x%X (%d)\n", unsigned(c.dataSectors), int(c.dataSectors));
  ConsolePrintf("Total Cluster = 0x%X (%d)\n", unsigned(c.clusterLimit), int(c.clusterLimit));
  if (c.isFat32) {
    c.rootEntries = c.entriesPerCluster;
    c.rootSectors = c.sectorsPerCluster;
    c.rootStart = v.RootStart();
    ConsolePrintf("Root Directory Original Sector = 0x%X(%d)\n", unsigned(c.rootStart),
                  int(c.rootStart));
    ConsolePrintf("Root Directory Sectors = %d\n", int(c.rootSectors));
    ConsolePrintf("Root Directory enteies = %d\n", int(c.rootEntries));
  }
  // No cluster number beyond what the FAT holds or the marker values.
  c.clusterLimit = v.clusterLimit;
  return true;
}

}  // namespace

uint8_t ShortNameChecksum(const uint8_t* shortName) {
  uint8_t sum = 0;
  for (uint32_t i = 0; i < kShortNameBytes; ++i)
    sum = uint8_t(((sum & 1) ? 0x80 : 0) + (sum >> 1) + shortName[i]);
  return sum;
}

uint32_t MakeLongNameEntries(uint8_t checksum, const char* name, uint8_t* out) {
  win::WCHAR wide[kMaxLongNameUnits + 2];
  const int units = win::MultiByteToWideChar(win::CP_ACP, 0, name, -1, wide, int(sizeof wide / sizeof wide[0]));
  if (units < 2 || uint32_t(units) > kMaxLongNameUnits + 1) return 0;   // with the terminator
  const uint32_t length = uint32_t(units);
  const uint32_t count = (length + 11) / kUnitsPerLongEntry;
  for (uint32_t k = count; k >= 1; --k) {
    uint8_t* e = out + (count - k) * kEntryBytes;
    std::memset(e, 0, kEntryBytes);
    e[lfn::kOrdinal] = uint8_t(k == count ? k + kLastLongEntry : k);
    e[lfn::kAttributes] = kLongNameAttribute;
    e[lfn::kChecksum] = checksum;
    for (uint32_t j = 0; j < kUnitsPerLongEntry; ++j) {
      const uint32_t i = (k - 1) * kUnitsPerLongEntry + j;
      PutLE16(e + lfn::kUnitOffsets[j], i < length ? wide[i] : 0xFFFF);
    }
  }
  return count;
}

uint32_t CopyFilesToFatVolume(uint16_t count, uint32_t areaStart, uint32_t areaSectors,
                              const char* sourceFolder, const char* copyListName, uint8_t drive) {
  SectorArea area;
  area.first = areaStart;
  area.count = areaSectors;
  return CopyFilesToFatArea(count, RouteAreaWrites(drive, 0, area), sourceFolder, copyListName,
                            drive);
}

uint32_t CopyFilesToFatArea(uint16_t count, const AreaWriteRoute& route,
                            const char* sourceFolder, const char* copyListName, uint8_t drive) {
  // (An empty area is refused too; it is reported below as holding no
  // volume.)
  if (route.RefusesSectors()) {
    ConsolePrintf("No write reaches the area while this medium is shown: nothing was copied\n");
    return 0;
  }
  FatCopyContext c = {};
  c.drive = drive;
  c.writes = route;
  c.bytesPerSector = kSectorBytes;
  const SectorArea area = route.area;
  const uint32_t areaStart = area.first;
  AllocContextBuffer(c, kSectorBytes, 4, kSlotTransfer);
  uint8_t* s = c.buffers[kSlotTransfer];
  bool usable = area.Holds(areaStart, 1) && ReadRun(c, areaStart, 1, s);
  uint32_t boot = areaStart;
  uint32_t i = 0;
  for (; usable && i < kPartitionEntries; ++i) {
    uint8_t status = s[mbr::kStatus + kPartitionEntryBytes * i];
    if (status == 0x00 || status == mbr::kActive) {
      usable = PartitionInArea(area, GetLE32(s + mbr::kFirstSector + kPartitionEntryBytes * i), &boot);
      break;
    }
  }
  if (i == kPartitionEntries && areaStart != 0) {
    ConsolePrintf("====== Partition %d =========================\n", int(i));
    ConsolePrintf("Boot Original Sector = 0x%X (%d)\n", unsigned(areaStart), int(areaStart));
  }
  ConsolePrintf("====== Destination Boot Sector ======================\n");
  ConsolePrintf("Boot Original Sector = 0x%X (%d)\n", unsigned(boot), int(boot));
  c.partitionStart = boot;
  uint16_t fsInfoSector = 0;
  usable = usable && ParseFatBootSector(c, area, &fsInfoSector);
  ReleaseSlot(c, kSlotTransfer);
  ConsolePrintf("\n");
  if (!usable) {
    ConsolePrintf("No FAT volume found: nothing was copied\n");
    ReleaseAll(c);
    return 0;
  }

  // The folder names items by appending their names: it ends with a
  // separator.
  std::string folder = sourceFolder ? sourceFolder : "";
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  c.sourceFolder = folder.c_str();
  c.copyListName = copyListName ? copyListName : "";
  if (count == kCopyWholeFolder)
    CopyFolderTree(c, fsInfoSector);
  else
    CopyListedFiles(c, count, fsInfoSector);
  ReleaseAll(c);
  return c.incomplete ? 0 : 1;
}

}  // namespace mivra
