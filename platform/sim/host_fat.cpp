// The simulated host's FAT12/16/32 file system (see host_fat.h).
#include "platform/sim/host_fat.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "platform/win32_const.h"

namespace simhost {

namespace {

using namespace win;

// Mount refuses a unit or boot sector with another sector size, so the offset arithmetic below can
// use this constant throughout.
constexpr uint32_t kSector = 512;
constexpr uint32_t kSlot = 32;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint8_t kLongName = 0x0F;
constexpr uint8_t kLabel = 0x08;
constexpr uint8_t kLowerBase = 0x08, kLowerExtension = 0x10;  // byte 12 of an 8.3 entry

bool SameNoCase(const std::string& a, const std::string& b) {
  return EqualTextNoCase(a.c_str(), b.c_str());
}

// Checksum that ties long-name slots to their 8.3 entry: the sum is rotated right by one bit, then
// the next byte is added, wrapping at 8 bits. Bytes 0x41, 0x42 give 0x41, then 0x80 + 0x20 + 0x42
// = 0xE2. It runs over the 11 stored bytes, blanks included, so it must be taken after the name is
// padded and in upper case.
uint8_t ShortChecksum(const uint8_t* name11) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

// Characters of the long-name slot, in order (13 UTF-16 units).
constexpr int kLongOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// An 8.3 name to be created: its 11 bytes, the case bits, and whether only
// a long-name entry keeps its case.
struct ShortName {
  uint8_t raw[11];
  uint8_t caseBits = 0;
  bool needsLongName = false;
};

bool ShortChar(char c) {
  return std::isalnum(uint8_t(c)) || uint8_t(c) >= 0x80 || std::strchr("$%'-_@~`!(){}^#&", c);
}

// The case of a part: 0 no letters or upper case, 1 lower case, 2 mixed.
int PartCase(const std::string& part) {
  bool lower = false, upper = false;
  for (char c : part) {
    lower |= std::islower(uint8_t(c)) != 0;
    upper |= std::isupper(uint8_t(c)) != 0;
  }
  return lower && upper ? 2 : lower ? 1 : 0;
}

// Splits at the first dot and takes no other: "a.b.c" leaves "b.c" as the extension, and ShortChar
// refuses its dot. False also for an empty base, a trailing dot, or parts longer than 8 and 3. As
// at most 12 characters pass, one long-name slot of 13 units is enough for Create.
bool MakeShortName(const std::string& name, ShortName* out) {
  const size_t dot = name.find('.');
  const std::string base = name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || extension.size() > 3 ||
      (dot != std::string::npos && extension.empty()))
    return false;
  if (!std::all_of(base.begin(), base.end(), ShortChar) ||
      !std::all_of(extension.begin(), extension.end(), ShortChar))
    return false;
  std::memset(out->raw, ' ', 11);
  for (size_t i = 0; i < base.size(); ++i) out->raw[i] = uint8_t(std::toupper(uint8_t(base[i])));
  for (size_t i = 0; i < extension.size(); ++i)
    out->raw[8 + i] = uint8_t(std::toupper(uint8_t(extension[i])));
  // 0xE5 in the first byte marks a deleted slot, so a name that really begins with it is stored
  // with 0x05 instead; ParseShort turns it back.
  if (out->raw[0] == kDeleted) out->raw[0] = 0x05;
  const int baseCase = PartCase(base), extensionCase = PartCase(extension);
  // The case bits cover a whole part, so a part of mixed case needs a long name. "readme.TXT" gets
  // by with bit 0x08 and "README.txt" with 0x10, while "ReadMe.txt" needs the extra slot.
  out->needsLongName = baseCase == 2 || extensionCase == 2;
  out->caseBits = uint8_t((baseCase == 1 ? kLowerBase : 0) | (extensionCase == 1 ? kLowerExtension : 0));
  if (out->needsLongName) out->caseBits = 0;
  return true;
}

std::string Trimmed(const uint8_t* p, size_t length, bool lower) {
  std::string text(reinterpret_cast<const char*>(p), length);
  // For a part of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
  // text is erased. That is how an absent extension becomes an empty string.
  text.erase(text.find_last_not_of(' ') + 1);
  if (lower)
    for (char& c : text) c = char(std::tolower(uint8_t(c)));
  return text;
}

}  // namespace

void DosNow(uint16_t* date, uint16_t* time) {
  std::time_t now = std::time(nullptr);
  std::tm local = {};
  localtime_r(&now, &local);
  // The date word counts years from 1980 in its top bits, so an earlier clock is raised to 1980 to
  // keep the difference from going negative. 2010 is stored as 30. The time word holds seconds in
  // steps of two: 58 is stored as 29.
  const int year = std::max(local.tm_year + 1900, 1980);
  *date = uint16_t((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  *time = uint16_t(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
}

// ---- Sectors and the allocation table ------------------------------------------

bool FatVolume::ReadSector(uint32_t sector, uint8_t* out) {
  auto cached = cache_.find(sector);
  if (cached == cache_.end()) {
    // Added in 64 bits: a wrapped 32-bit sum could pass the limit check and reach a wrong sector.
    const uint64_t lba = uint64_t(start_) + sector;
    if (lba >= unitSectors_) return false;
    std::vector<uint8_t> data(kSector);
    unit_->controller->ReadUnitSector(unit_->lun, uint32_t(lba), data.data());
    cached = cache_.emplace(sector, std::move(data)).first;
  }
  std::memcpy(out, cached->second.data(), kSector);
  return true;
}

bool FatVolume::WriteSector(uint32_t sector, const uint8_t* in) {
  const uint64_t lba = uint64_t(start_) + sector;
  if (lba >= unitSectors_) return false;
  unit_->controller->WriteUnitSector(unit_->lun, uint32_t(lba), in);
  // The cache is written through, so a later ReadSector in the same mount sees the new bytes.
  // Changes to the table and to folders are reread this way at once.
  cache_[sector].assign(in, in + kSector);
  return true;
}

// Reads any byte range by cutting it at sector borders: 4 bytes at position 510 are two from
// sector 0 and two from sector 1. On failure the pieces already copied stay in the caller's
// buffer.
bool FatVolume::ReadBytes(uint64_t position, void* out, uint32_t size) {
  uint8_t sector[kSector];
  auto* to = static_cast<uint8_t*>(out);
  while (size) {
    const uint32_t at = uint32_t(position % kSector);
    const uint32_t n = std::min(size, kSector - at);
    if (!ReadSector(uint32_t(position / kSector), sector)) return false;
    std::memcpy(to, sector + at, n);
    to += n;
    position += n;
    size -= n;
  }
  return true;
}

bool FatVolume::WriteBytes(uint64_t position, const void* in, uint32_t size) {
  uint8_t sector[kSector];
  auto* from = static_cast<const uint8_t*>(in);
  while (size) {
    const uint32_t at = uint32_t(position % kSector);
    const uint32_t n = std::min(size, kSector - at);
    const uint32_t index = uint32_t(position / kSector);
    // A piece smaller than a sector must first fetch the sector, or the bytes around it would be
    // overwritten with leftovers of the local buffer. Whole sectors skip the read.
    if (n < kSector && !ReadSector(index, sector)) return false;
    std::memcpy(sector + at, from, n);
    if (!WriteSector(index, sector)) return false;
    from += n;
    position += n;
    size -= n;
  }
  return true;
}

// Looks the entry up in the first copy of the table. FAT12 packs two entries into three bytes:
// cluster 4 takes the low 12 bits of the word at byte 6, cluster 5 the high 12 bits of the word at
// byte 7. Such a word can straddle two sectors (cluster 341 lies at bytes 511 and 512), which
// ReadBytes handles.
bool FatVolume::FatEntryOf(uint32_t cluster, uint32_t* next) {
  const uint64_t fat = uint64_t(reserved_) * kSector;
  uint8_t b[4] = {};
  switch (bits_) {
    case 12:
      if (!ReadBytes(fat + cluster + cluster / 2, b, 2)) return false;
      *next = (cluster & 1) ? Le16(b) >> 4 : Le16(b) & 0xFFF;
      return true;
    case 16:
      if (!ReadBytes(fat + uint64_t(cluster) * 2, b, 2)) return false;
      *next = Le16(b);
      return true;
    default:
      if (!ReadBytes(fat + uint64_t(cluster) * 4, b, 4)) return false;
      *next = Le32(b) & 0x0FFFFFFF;
      return true;
  }
}

// Sets an entry in every copy of the table.
bool FatVolume::SetFatEntry(uint32_t cluster, uint32_t value) {
  for (uint32_t copy = 0; copy < fats_; ++copy) {
    const uint64_t fat = (uint64_t(reserved_) + uint64_t(copy) * fatSectors_) * kSector;
    uint8_t b[4];
    bool ok;
    if (bits_ == 12) {
      const uint64_t at = fat + cluster + cluster / 2;
      ok = ReadBytes(at, b, 2);
      uint16_t word = Le16(b);
      // A 12-bit entry shares one byte with its neighbour, so the neighbour's four bits are read
      // and put back. Dropping the masks would damage the chain of the cluster next to this one.
      word = (cluster & 1) ? uint16_t((word & 0x000F) | (value << 4))
                           : uint16_t((word & 0xF000) | (value & 0xFFF));
      Put16(b, word);
      ok = ok && WriteBytes(at, b, 2);
    } else if (bits_ == 16) {
      Put16(b, value);
      ok = WriteBytes(fat + uint64_t(cluster) * 2, b, 2);
    } else {
      const uint64_t at = fat + uint64_t(cluster) * 4;
      ok = ReadBytes(at, b, 4);
      Put32(b, (Le32(b) & 0xF0000000) | (value & 0x0FFFFFFF));  // the top bits are reserved
      ok = ok && WriteBytes(at, b, 4);
    }
    if (!ok) return false;
  }
  return true;
}

// The end mark is a range, not one value. The limits match the widths FatEntryOf returns: 12, 16
// or 28 bits.
bool FatVolume::IsEnd(uint32_t value) const {
  return value >= (bits_ == 12 ? 0xFF8u : bits_ == 16 ? 0xFFF8u : 0x0FFFFFF8u);
}

// The clusters of a chain; a chain that leaves the volume or loops is
// ERROR_FILE_CORRUPT.
bool FatVolume::Chain(uint32_t first, std::vector<uint32_t>* clusters, DWORD* error) {
  clusters->clear();
  *error = ERROR_FILE_CORRUPT;
  // A first cluster of 0, as an empty file has, gives an empty chain and success. Note that the
  // error is set before the walk, so it has a meaning for the caller just when the result is
  // false.
  for (uint32_t c = first; c != 0 && !IsEnd(c);) {
    // Data clusters are numbered 2 to clusters_ + 1. A chain cannot hold more clusters than the
    // volume has, so reaching that count with a further link means a loop; a chain that uses the
    // whole volume still passes, as its end mark leaves the loop first.
    if (c < 2 || c >= clusters_ + 2 || clusters->size() >= clusters_) return false;
    clusters->push_back(c);
    if (!FatEntryOf(c, &c)) return false;
  }
  return true;
}

// The byte position counts from the boot sector, as ReadSector expects. The cluster must be at
// least 2, or the subtraction wraps. With dataStart_ 100 and 4 sectors per cluster, cluster 5 lies
// at sector 112, byte 57344.
uint64_t FatVolume::ClusterPosition(uint32_t cluster) const {
  return (uint64_t(dataStart_) + uint64_t(cluster - 2) * sectorsPerCluster_) * kSector;
}

// Keeps the free-cluster count of a FAT32 volume's information sector in step with the table: -1
// for an allocation, the chain's length when one is freed. The sector is left alone unless both
// signatures match. Failures are not reported, so the change to the table stands without it.
void FatVolume::AdjustFreeCount(int64_t delta) {
  if (bits_ != 32 || !infoSector_) return;
  uint8_t s[kSector];
  if (!ReadSector(infoSector_, s) || Le32(s) != 0x41615252 || Le32(s + 484) != 0x61417272) return;
  const uint32_t count = Le32(s + 488);
  if (count == 0xFFFFFFFF) return;  // not kept on this volume
  Put32(s + 488, uint32_t(int64_t(count) + delta));
  WriteSector(infoSector_, s);
}

// Takes a free cluster, ends the chain there and links it after `after`
// (0: a new chain).
bool FatVolume::Allocate(uint32_t after, uint32_t* cluster, DWORD* error) {
  // The search starts at the chain's last cluster and wraps round, which favours neighbouring
  // clusters. With 100 clusters and `after` 101 the hint is 99, so 101 is tried first, then 2, 3
  // and on.
  const uint32_t hint = after >= 2 ? after - 2 : 0;
  for (uint32_t i = 0; i < clusters_; ++i) {
    const uint32_t c = 2 + (hint + i) % clusters_;
    uint32_t value;
    if (!FatEntryOf(c, &value)) break;
    if (value != 0) continue;
    // The new cluster gets its end mark before the old end is linked to it, so the chain does not
    // lead to an entry still marked free. SetFatEntry cuts the 28-bit mark down to the width of
    // the table.
    if (!SetFatEntry(c, 0x0FFFFFFF) || (after && !SetFatEntry(after, c))) break;
    AdjustFreeCount(-1);
    *cluster = c;
    return true;
  }
  *error = ERROR_DISK_FULL;
  return false;
}

bool FatVolume::FreeChain(uint32_t first, DWORD* error) {
  std::vector<uint32_t> chain;
  // The whole chain is collected and checked before an entry is cleared: clearing during the walk
  // would lose the link to the next cluster, and a corrupt chain is left as it was. Chain also
  // leaves ERROR_FILE_CORRUPT behind for a failure in the loop below.
  if (!Chain(first, &chain, error)) return false;
  for (uint32_t c : chain)
    if (!SetFatEntry(c, 0)) return false;
  AdjustFreeCount(int64_t(chain.size()));
  return true;
}

// ---- Mounting ---------------------------------------------------------------------

bool FatVolume::Mount(DriveUnit& unit, DWORD* error) {
  *error = ERROR_UNRECOGNIZED_VOLUME;
  unit_ = &unit;
  // The object may have been mounted before, and sectors of an earlier medium must not answer for
  // this one.
  cache_.clear();
  // The caller found the medium in (Ejected), which applied a reload the
  // device had pending.
  simctl::Controller& c = *unit.controller;
  if (c.UnitSectorSize(unit.lun) != kSector) return false;
  unitSectors_ = c.UnitSectors(unit.lun);
  start_ = 0;
  uint8_t s[kSector];
  if (!ReadSector(0, s) || Le16(s + 510) != 0xAA55) return false;
  // An MBR: not itself a boot sector (no jump) and a first partition.
  if (s[0] != 0xEB && s[0] != 0xE9 && s[450] != 0) {
    start_ = Le32(s + 454);
    // start_ has just moved, so cached sector 0 is still the MBR. Without this the next read would
    // return it again in place of the partition's boot sector.
    cache_.clear();
    if (!ReadSector(0, s) || Le16(s + 510) != 0xAA55) return false;
  }
  const uint32_t bytesPerSector = Le16(s + 11);
  sectorsPerCluster_ = s[13];
  reserved_ = Le16(s + 14);
  fats_ = s[16];
  rootEntries_ = Le16(s + 17);
  // The 16-bit total is used unless it is zero; then the 32-bit field counts. The table size below
  // follows the same pattern.
  const uint32_t total = Le16(s + 19) ? Le16(s + 19) : Le32(s + 32);
  fatSectors_ = Le16(s + 22) ? Le16(s + 22) : Le32(s + 36);
  if (bytesPerSector != kSector || sectorsPerCluster_ == 0 ||
      (sectorsPerCluster_ & (sectorsPerCluster_ - 1)) || reserved_ == 0 || fats_ == 0 ||
      fatSectors_ == 0)
    return false;
  // Every structure inside the volume, the volume inside the unit: the
  // sums are taken in 64 bits, so that no field wraps a sector number.
  const uint64_t rootStart = reserved_ + uint64_t(fats_) * fatSectors_;
  // Rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors. A volume without a fixed
  // root has 0 entries and gets 0 sectors, so its data area starts right after the tables.
  rootSectors_ = (rootEntries_ * kSlot + kSector - 1) / kSector;
  // The second test also guarantees that total exceeds dataStart_, so the subtraction for
  // clusters_ cannot wrap.
  if (uint64_t(start_) + total > unitSectors_ || rootStart + rootSectors_ >= total) return false;
  rootStart_ = uint32_t(rootStart);
  dataStart_ = rootStart_ + rootSectors_;
  clusters_ = (total - dataStart_) / sectorsPerCluster_;
  // The FAT width follows from the cluster count alone: 4084 clusters make a FAT12 volume, 4085 a
  // FAT16 one, 65525 a FAT32 one. The table check that follows depends on it: 250 sectors of
  // 16-bit entries hold 64000, enough for 63998 clusters, since entries 0 and 1 stand for none.
  bits_ = clusters_ < 4085 ? 12 : clusters_ < 65525 ? 16 : 32;
  // The table must hold an entry for every cluster.
  if (uint64_t(fatSectors_) * kSector * 8 / uint32_t(bits_) < uint64_t(clusters_) + 2) return false;
  rootCluster_ = bits_ == 32 ? Le32(s + 44) : 0;
  infoSector_ = bits_ == 32 ? Le16(s + 48) : 0;
  // The information sector must lie in the reserved area. Otherwise it is taken as absent (0), so
  // AdjustFreeCount cannot write into a table or a file.
  if (infoSector_ >= reserved_) infoSector_ = 0;
  if (bits_ == 32 && (rootCluster_ < 2 || rootCluster_ >= clusters_ + 2)) return false;
  if (bits_ != 32 && rootEntries_ == 0) return false;
  writeProtected_ = c.WriteProtected() || c.UnitIsCdrom(unit.lun);
  return true;
}

// ---- Folders ------------------------------------------------------------------------

bool FatVolume::Slots(const Folder& folder, std::vector<uint64_t>* slots, DWORD* error) {
  slots->clear();
  if (folder.fixedRoot) {
    for (uint32_t i = 0; i < rootEntries_; ++i)
      slots->push_back(uint64_t(rootStart_) * kSector + uint64_t(i) * kSlot);
    return true;
  }
  std::vector<uint32_t> chain;
  if (!Chain(folder.cluster, &chain, error)) return false;
  const uint32_t perCluster = sectorsPerCluster_ * kSector / kSlot;
  for (uint32_t c : chain)
    for (uint32_t i = 0; i < perCluster; ++i) slots->push_back(ClusterPosition(c) + i * kSlot);
  return true;
}

// Decodes an 8.3 slot. shortName stays as stored, while name applies the case bits; Entries
// replaces name when a long one belongs to the slot. The position is appended to out->slots, so
// long-name slots must already be there for Position() to give the 8.3 slot.
bool FatVolume::ParseShort(const uint8_t* raw, uint64_t position, FatEntry* out) const {
  uint8_t name[11];
  std::memcpy(name, raw, 11);
  if (name[0] == 0x05) name[0] = kDeleted;
  const std::string base = Trimmed(name, 8, false), extension = Trimmed(name + 8, 3, false);
  out->shortName = extension.empty() ? base : base + "." + extension;
  const std::string shownBase = Trimmed(name, 8, raw[12] & kLowerBase);
  const std::string shownExtension = Trimmed(name + 8, 3, raw[12] & kLowerExtension);
  out->name = shownExtension.empty() ? shownBase : shownBase + "." + shownExtension;
  out->attributes = raw[11];
  out->createTime = Le16(raw + 14);
  out->createDate = Le16(raw + 16);
  out->accessDate = Le16(raw + 18);
  out->writeTime = Le16(raw + 22);
  out->writeDate = Le16(raw + 24);
  // The high half of the first cluster is taken on FAT32 alone; on FAT12/16 those two bytes are
  // ignored.
  out->firstCluster = uint32_t(bits_ == 32 ? Le16(raw + 20) : 0) << 16 | Le16(raw + 26);
  out->size = Le32(raw + 28);
  out->slots.push_back(position);
  return true;
}

bool FatVolume::Entries(const Folder& folder, std::vector<FatEntry>* out, DWORD* error) {
  std::vector<uint64_t> slots;
  if (!Slots(folder, &slots, error)) return false;
  out->clear();
  // A long name being gathered: its UTF-16 units by slot order, the slots,
  // the checksum and the ordinal expected next.
  std::vector<uint16_t> units;
  std::vector<uint64_t> longSlots;
  uint8_t checksum = 0;
  int expected = 0;
  for (uint64_t position : slots) {
    uint8_t raw[kSlot];
    if (!ReadBytes(position, raw, kSlot)) {
      *error = ERROR_FILE_CORRUPT;
      return false;
    }
    // A zero first byte ends the folder: slots behind it are not looked at.
    if (raw[0] == 0) break;
    if (raw[0] == kDeleted) {
      expected = 0;
      continue;
    }
    // This test has to come before the label test: 0x0F contains the label bit 0x08, so long-name
    // slots would be dropped as volume labels.
    if (raw[11] == kLongName) {
      const int ordinal = raw[0] & 0x1F;
      // The slots of a long name are stored last part first, and bit 0x40 marks that first one
      // met. A name of 20 characters comes as 0x42, then 0x01: the first fills units 13 to 25, the
      // second 0 to 12, and expected counts down from 2 to 0. The units start as 0xFFFF, the
      // filler that ends the name when it is read out.
      if (raw[0] & 0x40) {
        expected = ordinal;
        units.assign(size_t(ordinal) * 13, 0xFFFF);
        longSlots.clear();
        checksum = raw[13];
      }
      if (ordinal == 0 || ordinal != expected || raw[13] != checksum) {
        expected = 0;
        continue;
      }
      for (int i = 0; i < 13; ++i) units[size_t(ordinal - 1) * 13 + i] = Le16(raw + kLongOffsets[i]);
      longSlots.push_back(position);
      --expected;
      continue;
    }
    // The long name is used when its countdown reached 0 and its checksum fits this 8.3 slot. A
    // checksum that differs means the name belongs to another entry, for instance after software
    // without long names reused the slot.
    const bool longComplete = expected == 0 && !longSlots.empty() && ShortChecksum(raw) == checksum;
    const bool label = (raw[11] & kLabel) != 0;
    if (!label) {
      FatEntry entry;
      if (longComplete) entry.slots = longSlots;
      ParseShort(raw, position, &entry);
      if (longComplete) {
        std::string name;
        for (uint16_t u : units) {
          if (u == 0 || u == 0xFFFF) break;
          name.push_back(u < 0x100 ? char(u) : '?');  // the ANSI page's first half
        }
        if (!name.empty()) entry.name = name;
      }
      out->push_back(std::move(entry));
    }
    longSlots.clear();
    expected = 0;
  }
  return true;
}

// The folder of the first `count` components.
bool FatVolume::FolderOf(const std::vector<std::string>& parts, size_t count, Folder* out,
                         DWORD* error) {
  Folder folder;
  folder.fixedRoot = bits_ != 32;
  folder.cluster = rootCluster_;
  for (size_t i = 0; i < count; ++i) {
    std::vector<FatEntry> entries;
    if (!Entries(folder, &entries, error)) return false;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const FatEntry& e) {
      return SameNoCase(e.name, parts[i]) || SameNoCase(e.shortName, parts[i]);
    });
    if (it == entries.end() || !(it->attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      *error = ERROR_PATH_NOT_FOUND;
      return false;
    }
    folder.fixedRoot = it->firstCluster == 0 && bits_ != 32;
    // A ".." that leads to the root holds cluster 0. On FAT32 this becomes the root's real
    // cluster; on FAT12/16 the line above has chosen the fixed root.
    folder.cluster = it->firstCluster ? it->firstCluster : rootCluster_;  // ".." of the root's children
  }
  *out = folder;
  return true;
}

bool FatVolume::List(const std::vector<std::string>& parts, std::vector<FatEntry>* out,
                     DWORD* error) {
  Folder folder;
  return FolderOf(parts, parts.size(), &folder, error) && Entries(folder, out, error);
}

// The path must have at least one component; the last is looked up in the folder of the others.
// The entry returned carries its long-name slots as well, which Remove needs.
bool FatVolume::Find(const std::vector<std::string>& path, FatEntry* out, DWORD* error) {
  std::vector<FatEntry> entries;
  Folder folder;
  if (path.empty()) return false;
  if (!FolderOf(path, path.size() - 1, &folder, error) || !Entries(folder, &entries, error))
    return false;
  for (FatEntry& e : entries) {
    if (SameNoCase(e.name, path.back()) || SameNoCase(e.shortName, path.back())) {
      *out = std::move(e);
      return true;
    }
  }
  *error = ERROR_FILE_NOT_FOUND;
  return false;
}

// Reads the single slot at the position again, so size and first cluster are current even if
// another handle changed them. The entry has its 8.3 name and that one slot, without long-name
// slots: enough for Read, Write and Truncate, but Remove wants an entry from Find.
bool FatVolume::EntryAt(uint64_t position, FatEntry* out, DWORD* error) {
  uint8_t raw[kSlot];
  *error = ERROR_FILE_CORRUPT;
  if (!ReadBytes(position, raw, kSlot) || raw[0] == 0 || raw[0] == kDeleted ||
      raw[11] == kLongName)
    return false;  // the entry went away under an open handle
  *out = FatEntry();
  return ParseShort(raw, position, out);
}

// ---- Changes ---------------------------------------------------------------------------

bool FatVolume::WriteEntryFields(const FatEntry& entry, DWORD* error) {
  uint8_t raw[kSlot];
  if (!ReadBytes(entry.Position(), raw, kSlot)) {
    *error = ERROR_FILE_CORRUPT;
    return false;
  }
  raw[11] = entry.attributes;
  Put16(raw + 18, entry.accessDate);
  Put16(raw + 20, bits_ == 32 ? entry.firstCluster >> 16 : 0);
  Put16(raw + 22, entry.writeTime);
  Put16(raw + 24, entry.writeDate);
  Put16(raw + 26, entry.firstCluster & 0xFFFF);
  Put32(raw + 28, entry.size);
  if (!WriteBytes(entry.Position(), raw, kSlot)) {
    *error = ERROR_FILE_CORRUPT;
    return false;
  }
  return true;
}

// Does not look for an existing entry of the same name; the caller has to call Find first, as
// OpenUnitFile does. The file starts without clusters: first cluster and size are 0 until Write
// allocates.
bool FatVolume::Create(const std::vector<std::string>& path, uint8_t attributes, FatEntry* out,
                       DWORD* error) {
  if (writeProtected_) {
    *error = ERROR_WRITE_PROTECT;
    return false;
  }
  ShortName shortName;
  if (path.empty() || !MakeShortName(path.back(), &shortName)) {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  Folder folder;
  if (!FolderOf(path, path.size() - 1, &folder, error)) return false;
  const size_t need = shortName.needsLongName ? 2 : 1;
  std::vector<uint64_t> slots;
  size_t first = 0;
  for (;;) {
    if (!Slots(folder, &slots, error)) return false;
    size_t run = 0;
    // Looks for `need` free slots in a row, as a long-name slot must stand directly before its 8.3
    // slot. With two needed and slots 5 and 6 free, run becomes 1 and then 2 while first stays 5.
    // A used slot sets run back to 0.
    for (size_t i = 0; i < slots.size() && run < need; ++i) {
      uint8_t mark;
      if (!ReadBytes(slots[i], &mark, 1)) {
        *error = ERROR_FILE_CORRUPT;
        return false;
      }
      run = (mark == 0 || mark == kDeleted) ? run + 1 : 0;
      first = i + 1 - run;
    }
    if (run == need) break;
    // A full folder: the root of FAT12/16 cannot grow, another folder takes
    // one more cluster, cleared.
    uint32_t added;
    std::vector<uint32_t> chain;
    if (folder.fixedRoot || !Chain(folder.cluster, &chain, error) ||
        !Allocate(chain.empty() ? 0 : chain.back(), &added, error)) {
      *error = ERROR_DISK_FULL;
      return false;
    }
    // The new cluster still holds old data, which would be read as folder entries if it were not
    // cleared. The loop then lists the slots again, and a run may begin in the old last cluster
    // and end in the new one.
    const std::vector<uint8_t> zeros(size_t(sectorsPerCluster_) * kSector, 0);
    if (!WriteBytes(ClusterPosition(added), zeros.data(), uint32_t(zeros.size()))) {
      *error = ERROR_FILE_CORRUPT;
      return false;
    }
  }
  uint16_t date, time;
  DosNow(&date, &time);
  if (shortName.needsLongName) {
    uint8_t raw[kSlot];
    std::memset(raw, 0, kSlot);
    raw[0] = 0x41;  // the first and last long-name slot
    raw[11] = kLongName;
    raw[13] = ShortChecksum(shortName.raw);
    const std::string& name = path.back();
    for (int i = 0; i < 13; ++i) {
      const size_t n = size_t(i);
      // The characters, one 0 as terminator, then 0xFFFF as filler. "ReadMe.txt" has 10
      // characters: units 0 to 9 hold them, unit 10 is 0, units 11 and 12 are 0xFFFF.
      Put16(raw + kLongOffsets[i], n < name.size() ? uint8_t(name[n]) : n == name.size() ? 0 : 0xFFFF);
    }
    if (!WriteBytes(slots[first], raw, kSlot)) {
      *error = ERROR_FILE_CORRUPT;
      return false;
    }
  }
  uint8_t raw[kSlot];
  std::memset(raw, 0, kSlot);
  std::memcpy(raw, shortName.raw, 11);
  raw[11] = attributes;
  raw[12] = shortName.caseBits;
  Put16(raw + 14, time);
  Put16(raw + 16, date);
  Put16(raw + 18, date);
  Put16(raw + 22, time);
  Put16(raw + 24, date);
  const uint64_t position = slots[first + need - 1];
  if (!WriteBytes(position, raw, kSlot)) {
    *error = ERROR_FILE_CORRUPT;
    return false;
  }
  if (!EntryAt(position, out, error)) return false;
  // EntryAt knows the 8.3 slot alone, so the long name and its slot are added here, in front, to
  // keep the 8.3 slot last.
  if (shortName.needsLongName) {
    out->name = path.back();
    out->slots.insert(out->slots.begin(), slots[first]);
  }
  return true;
}

bool FatVolume::Remove(const FatEntry& entry, DWORD* error) {
  if (writeProtected_) {
    *error = ERROR_WRITE_PROTECT;
    return false;
  }
  // An empty file has no chain to free. A corrupt chain stops the removal here, with the entry
  // still in its folder.
  if (entry.firstCluster && !FreeChain(entry.firstCluster, error)) return false;
  // Marks the long-name slots too; those left out of entry.slots would stay behind without their
  // 8.3 entry.
  for (uint64_t slot : entry.slots) {
    if (!WriteBytes(slot, &kDeleted, 1)) {
      *error = ERROR_FILE_CORRUPT;
      return false;
    }
  }
  return true;
}

bool FatVolume::SetAttributes(const FatEntry& entry, uint8_t attributes, DWORD* error) {
  if (writeProtected_) {
    *error = ERROR_WRITE_PROTECT;
    return false;
  }
  FatEntry changed = entry;
  changed.attributes = attributes;
  return WriteEntryFields(changed, error);
}

bool FatVolume::Truncate(FatEntry& entry, DWORD* error) {
  if (writeProtected_) {
    *error = ERROR_WRITE_PROTECT;
    return false;
  }
  // The chain must be freed while the entry still knows its first cluster. The fields are then
  // reset together, so the slot written below no longer refers to the freed clusters.
  if (entry.firstCluster && !FreeChain(entry.firstCluster, error)) return false;
  entry.firstCluster = 0;
  entry.size = 0;
  DosNow(&entry.writeDate, &entry.writeTime);
  entry.attributes |= FILE_ATTRIBUTE_ARCHIVE;
  return WriteEntryFields(entry, error);
}

bool FatVolume::Read(const FatEntry& entry, uint64_t offset, void* buffer, uint32_t size,
                     uint32_t* done, DWORD* error) {
  *done = 0;
  // Reading at or behind the end is a success with 0 bytes. Otherwise the size is cut to what is
  // left: 500 bytes asked at offset 900 of a 1000-byte file give 100.
  if (offset >= entry.size || size == 0) return true;
  size = uint32_t(std::min<uint64_t>(size, entry.size - offset));
  std::vector<uint32_t> chain;
  if (!Chain(entry.firstCluster, &chain, error)) return false;
  const uint64_t clusterBytes = uint64_t(sectorsPerCluster_) * kSector;
  auto* to = static_cast<uint8_t*>(buffer);
  while (*done < size) {
    const uint64_t at = offset + *done;
    const size_t index = size_t(at / clusterBytes);
    if (index >= chain.size()) {
      *error = ERROR_FILE_CORRUPT;  // a chain shorter than the size
      return false;
    }
    // Each step stays within one cluster, as the next in the chain may lie anywhere. With clusters
    // of 2048 bytes, offset 3000 is cluster index 1 at byte 952, so at most 1096 bytes go in that
    // step.
    const uint32_t n = uint32_t(std::min<uint64_t>(size - *done, clusterBytes - at % clusterBytes));
    if (!ReadBytes(ClusterPosition(chain[index]) + at % clusterBytes, to + *done, n)) {
      *error = ERROR_FILE_CORRUPT;
      return false;
    }
    *done += n;
  }
  return true;
}

bool FatVolume::Write(FatEntry& entry, uint64_t offset, const void* buffer, uint32_t size,
                      DWORD* error) {
  if (writeProtected_) {
    *error = ERROR_WRITE_PROTECT;
    return false;
  }
  const uint64_t end = offset + size;
  if (end > 0xFFFFFFFFull) {
    *error = ERROR_DISK_FULL;  // beyond what a FAT entry can size
    return false;
  }
  std::vector<uint32_t> chain;
  if (!Chain(entry.firstCluster, &chain, error)) return false;
  const uint64_t clusterBytes = uint64_t(sectorsPerCluster_) * kSector;
  // Clusters needed, rounded up, for the larger of the new end and the present size: an end of
  // 5000 with 2048-byte clusters takes 3. All are allocated before a data byte is written, so a
  // full volume is found out in time.
  const size_t needed = size_t((std::max<uint64_t>(end, entry.size) + clusterBytes - 1) / clusterBytes);
  const size_t had = chain.size();
  while (chain.size() < needed) {
    uint32_t added;
    if (!Allocate(chain.empty() ? 0 : chain.back(), &added, error)) {
      // The volume is full: give back the clusters this call took (none
      // when the first one failed), end the old chain where it ended, and
      // write nothing.
      DWORD ignored;
      if (chain.size() > had) {
        FreeChain(chain[had], &ignored);
        if (had)
          SetFatEntry(chain[had - 1], 0x0FFFFFFF);
        else
          entry.firstCluster = 0;
      }
      *error = ERROR_DISK_FULL;
      return false;
    }
    // Must come before push_back, while an empty chain still shows that this is the file's first
    // cluster.
    if (chain.empty()) entry.firstCluster = added;
    chain.push_back(added);
  }
  const std::vector<uint8_t> zeros(size_t(std::min<uint64_t>(clusterBytes, 1 << 16)), 0);
  // Writes length bytes at a file offset, cluster by cluster; a null `from` writes zeros instead,
  // in steps no larger than the zero buffer.
  auto put = [&](uint64_t at, const uint8_t* from, uint64_t length) {
    while (length) {
      const size_t index = size_t(at / clusterBytes);
      if (index >= chain.size()) return false;
      const uint32_t n = uint32_t(std::min<uint64_t>({length, clusterBytes - at % clusterBytes,
                                                      from ? length : zeros.size()}));
      if (!WriteBytes(ClusterPosition(chain[index]) + at % clusterBytes, from ? from : zeros.data(), n))
        return false;
      at += n;
      length -= n;
      if (from) from += n;
    }
    return true;
  };
  // A gap between the old end and the offset reads as zeros.
  bool ok = offset <= entry.size || put(entry.size, nullptr, offset - entry.size);
  ok = ok && put(offset, static_cast<const uint8_t*>(buffer), size);
  // A write inside the file does not shrink it, and a failed one keeps the old size.
  if (ok) entry.size = uint32_t(std::max<uint64_t>(end, entry.size));
  DosNow(&entry.writeDate, &entry.writeTime);
  entry.accessDate = entry.writeDate;
  entry.attributes |= FILE_ATTRIBUTE_ARCHIVE;
  // The entry is stored even when the data write failed: a first cluster allocated above has to be
  // recorded, or its chain would belong to no file.
  if (!WriteEntryFields(entry, error)) return false;
  if (!ok) *error = ERROR_FILE_CORRUPT;
  return ok;
}

}  // namespace simhost
