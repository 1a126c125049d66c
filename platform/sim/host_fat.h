// The simulated host's own FAT12/16/32 file system: what Windows' FAT
// driver does for the file calls on a flash unit's drive letter.
//
// It reads and writes the volume that is really on the unit's current
// medium (behind an MBR or at the unit's first sector) through the
// controller's sector access, and keeps nothing between calls: every call
// mounts the volume afresh from its boot sector, so it always sees what the
// library last wrote.  It is written apart from the library's FAT code, so
// tests that read back through it check the library against an independent
// reading of the volume.
//
// Names: long names are read (and matched) when the volume has them; new
// entries get 8.3 names, with a long-name entry only to keep the case of a
// mixed-case name.  Names that do not fit 8.3 cannot be created.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/sim/host_state.h"

namespace simhost {

// A directory entry of a FAT volume.
struct FatEntry {
  std::string name;              // the long name when there is one, else `shortName`
  std::string shortName;         // "NAME.EXT" as the 8.3 entry shows it
  uint8_t attributes = 0;
  uint32_t firstCluster = 0;
  uint32_t size = 0;
  uint16_t createTime = 0, createDate = 0, accessDate = 0, writeTime = 0, writeDate = 0;
  // Byte positions on the unit of the entry's 32-byte slots: its long-name
  // slots first, the 8.3 slot last.
  std::vector<uint64_t> slots;
  uint64_t Position() const { return slots.back(); }
};

class FatVolume {
 public:
  // Mounts the FAT volume of a unit; false with ERROR_UNRECOGNIZED_VOLUME
  // when its medium holds none.
  bool Mount(DriveUnit& unit, win::DWORD* error);
  // The medium refuses writes (its write protection, or a CD-ROM unit).
  bool WriteProtected() const { return writeProtected_; }

  // The entries of the folder that `folder` names (empty: the root), in
  // directory order, without volume labels and deleted entries.
  bool List(const std::vector<std::string>& folder, std::vector<FatEntry>* out,
            win::DWORD* error);
  // The entry a path names (not empty); ERROR_FILE_NOT_FOUND, or
  // ERROR_PATH_NOT_FOUND when a folder on the way is missing.
  bool Find(const std::vector<std::string>& path, FatEntry* out, win::DWORD* error);
  // The entry at a slot position, as Find found it earlier.
  bool EntryAt(uint64_t position, FatEntry* out, win::DWORD* error);
  // Creates an empty file in the path's folder (which must exist, and must
  // not hold the name yet).
  bool Create(const std::vector<std::string>& path, uint8_t attributes, FatEntry* out,
              win::DWORD* error);
  bool Remove(const FatEntry& entry, win::DWORD* error);
  bool SetAttributes(const FatEntry& entry, uint8_t attributes, win::DWORD* error);
  // Frees the file's clusters: size 0.
  bool Truncate(FatEntry& entry, win::DWORD* error);
  // Reads up to size bytes at offset; *done = bytes read (fewer at the end).
  bool Read(const FatEntry& entry, uint64_t offset, void* buffer, uint32_t size,
            uint32_t* done, win::DWORD* error);
  // Writes at offset, growing the file (a gap reads as zeros); the entry's
  // size, write time and archive attribute follow.
  bool Write(FatEntry& entry, uint64_t offset, const void* buffer, uint32_t size,
             win::DWORD* error);

 private:
  struct Folder {
    bool fixedRoot = false;      // FAT12/16 root: a fixed run of sectors
    uint32_t cluster = 0;        // otherwise its first cluster
  };
  bool ReadSector(uint32_t sector, uint8_t* out);
  bool WriteSector(uint32_t sector, const uint8_t* in);
  bool ReadBytes(uint64_t position, void* out, uint32_t size);
  bool WriteBytes(uint64_t position, const void* in, uint32_t size);
  bool FatEntryOf(uint32_t cluster, uint32_t* next);
  bool SetFatEntry(uint32_t cluster, uint32_t value);
  bool IsEnd(uint32_t value) const;
  bool Chain(uint32_t first, std::vector<uint32_t>* clusters, win::DWORD* error);
  bool Allocate(uint32_t after, uint32_t* cluster, win::DWORD* error);
  bool FreeChain(uint32_t first, win::DWORD* error);
  void AdjustFreeCount(int64_t delta);
  uint64_t ClusterPosition(uint32_t cluster) const;
  bool Slots(const Folder& folder, std::vector<uint64_t>* slots, win::DWORD* error);
  bool Entries(const Folder& folder, std::vector<FatEntry>* out, win::DWORD* error);
  bool FolderOf(const std::vector<std::string>& parts, size_t count, Folder* out,
                win::DWORD* error);
  bool ParseShort(const uint8_t* raw, uint64_t position, FatEntry* out) const;
  bool WriteEntryFields(const FatEntry& entry, win::DWORD* error);

  DriveUnit* unit_ = nullptr;
  uint32_t unitSectors_ = 0;
  uint32_t start_ = 0;           // unit sector of the boot sector
  uint32_t sectorsPerCluster_ = 0, reserved_ = 0, fats_ = 0, fatSectors_ = 0;
  uint32_t rootEntries_ = 0, rootStart_ = 0, rootSectors_ = 0, dataStart_ = 0;
  uint32_t clusters_ = 0, rootCluster_ = 0, infoSector_ = 0;
  int bits_ = 0;                 // 12, 16 or 32
  bool writeProtected_ = false;
  std::map<uint32_t, std::vector<uint8_t>> cache_;  // sectors read in this call
};

// DOS date and time words of the host's local time now.
void DosNow(uint16_t* date, uint16_t* time);

}  // namespace simhost
