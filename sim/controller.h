// A simulated USB flash controller: what sits behind a flash disk's
// volumes on the simulated Windows host.
//
// It is test and demo infrastructure and deliberately knows nothing of the
// library: it includes none of its headers and parses its own configuration
// blocks, so a test that goes through it checks the library against an
// independent reading of the device.
//
// The controller has one or two logical units (LUN 0: the disk with its
// public and secure media; LUN 1: a CD-ROM or a second disk), a flash array
// of pages with 16-byte redundant areas, controller memory, and its
// configuration blocks in flash, from which it sets its units' sizes at power
// on and after a not-ready command, as the firmware does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace simctl {

enum class Lun1Kind { None, Cdrom, Disk };

// Flash geometry; a field left 0 takes the kind's default.
struct Geometry {
  uint32_t pageSize = 0;        // bytes of data per page
  uint32_t pagesPerBlock = 0;   // pages per flash block
  uint32_t blockSpan = 0;       // page-address distance between blocks
  uint32_t blocksPerZone = 0;   // physical blocks per zone
  uint32_t logicalBlocksPerZone = 0;
  uint32_t zones = 0;           // zones per chip
  uint32_t chips = 0;
  uint8_t flashType = 0;        // flash information byte 0
  uint8_t flashFlags = 0;       // flash information byte 1 (page size bits,
                                // 0x40: two good-block rows per chip)
};

// Constants of the simulated controllers.
// WritePagesGuarded: FA G1 page(4) 00 00 count G2.  An FA block with only one
// of the two guards (or a wrong value) is refused.
constexpr uint8_t kGuardByte1 = 0x5A;   // CDB byte 1
constexpr uint8_t kGuardByte2 = 0xA5;   // CDB byte 9
// Bytes 0..5 of the redundant area of a CIS configuration page.  Bytes 4 and
// 5 keep the values of a good page (0x01, 0xFF), so that a flash scan that
// tests them does not take the configuration blocks for bad ones.
constexpr uint8_t kCisSpareSignature[6] = {'Q', 'Z', 'C', 'S', 0x01, 0xFF};
// Hidden area 2: whole-disk sectors right after the disk's last sector, as
// FD 0C reports them.
constexpr uint32_t kHiddenArea2Sectors = 2048;
// Controller memory (space 0) holding the system page table of the CodeMark
// controllers: 13 big-endian words.
constexpr uint32_t kSystemPageTableAddress = 0x4113;

// One [disk] section of the simulated host's description.
struct DiskDescription {
  std::string kind = "3A6";     // 3A4 3A5 3A6 3AB 3AC 3B9
  std::string firmware;         // firmware code text in the INQUIRY data
  uint32_t capacityMiB = 128;
  Lun1Kind lun1 = Lun1Kind::Cdrom;
  std::string image;            // file keeping the device's state, or empty
  std::string serial;           // 14 characters
  uint16_t vid = 0, pid = 0;    // 0: the kind's default
  std::string vendor, product, revision;  // SCSI identification
  uint32_t secureMiB = 0;
  uint32_t lun1MiB = 0;         // 0 with a LUN-1 unit: the kind's default
  std::string password, hint;
  bool writeProtect = false;
  bool blank = false;           // no configuration block written at all
  Geometry geometry;
  // Flash blocks of zone 0 that hold the two CodeMark copies (3A6, 3B9).
  uint32_t codeMarkBlocks[2] = {1, 2};
};

// Why no disk can be built from a description's kind, capacity and flash
// geometry, as the controller's construction would refuse it; empty when
// one can.  *capacity: the flash cannot hold the capacity.
std::string DescriptionFault(const DiskDescription& d, bool* capacity);

enum class Direction { None, In, Out };

// How one command ended, as the device reports it.
struct CommandResult {
  uint8_t status = 0;           // SCSI status: 0 good, 2 check condition
  uint8_t sense[18] = {};       // fixed-format sense data (valid with status 2)
  uint32_t transferred = 0;     // bytes actually moved in the data phase
};

// One entry of the command log.
struct LoggedCommand {
  uint8_t lun = 0;
  std::vector<uint8_t> cdb;
  Direction direction = Direction::None;
  uint32_t dataLength = 0;
  uint8_t status = 0;
};

// A fault to inject into the next matching command.
struct Fault {
  uint8_t opcode = 0;           // CDB byte 0 to match
  int subcode = -1;             // CDB byte 1 to match, -1 = any
  int count = 1;                // how many matching commands it hits
  enum Kind {
    CheckCondition,             // answer CHECK CONDITION (MEDIUM ERROR 03/11/00)
    RequestFailed,              // the request never reaches the device
    CutWrite,                   // a write stores its first cutAfterBytes bytes,
                                // then fails with MEDIUM ERROR 03/0C/00
    PowerCut,                   // the controller carries out `count` more
                                // commands (any opcode; 0: none), then loses
                                // power: every later request fails as one to
                                // a vanished device and nothing more is
                                // stored until PowerCycle()
    PatchReply,                 // the command runs, then its input data has
                                // patch at patchOffset (a device reporting
                                // values of its own)
  } kind = CheckCondition;
  uint32_t cutAfterBytes = 0;
  uint32_t patchOffset = 0;
  std::vector<uint8_t> patch;
};

struct KindInfo;   // a kind's defaults (controller.cpp)

class Controller {
 public:
  explicit Controller(const DiskDescription& description);
  // With an `image`, the file is the device's store: a controller on a
  // file that holds a device joins that device (a running one as it is;
  // one that no process has open as at power on), and every command leaves
  // its effects in the file as it ends.  Without one the store is memory.
  // An image that cannot be served throws std::runtime_error naming it.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // ---- The device as the host sees it ------------------------------------
  int UnitCount() const;                 // 1, or 2 with a LUN-1 unit
  bool UnitIsCdrom(uint8_t lun) const;
  // The unit's medium taken out (START STOP UNIT eject, as Windows' eject
  // request sends it); it comes back with a load, a power on, or the
  // not-ready cycle (F4), after which the firmware presents its media anew.
  bool UnitEjected(uint8_t lun) const;
  void SetUnitEjected(uint8_t lun, bool ejected);
  // Carries out one command block addressed to a unit.  data has room for
  // dataLength bytes; for Direction::In the device fills up to that many.
  CommandResult Execute(uint8_t lun, const uint8_t* cdb, uint8_t cdbLength,
                        Direction direction, uint8_t* data,
                        uint32_t dataLength);
  // True when the next command for that opcode must fail as a request
  // (consumes the fault); the host then fails its DeviceIoControl.
  bool TakeRequestFault(const uint8_t* cdb);

  // ---- Inspection and control for tests and the demo ----------------------
  const std::vector<LoggedCommand>& Log() const;
  void ClearLog();
  void InjectFault(const Fault& fault);

  uint32_t WholeDiskSectors() const;     // 512-byte sectors of the whole disk
  uint32_t SecureStart() const;          // whole-disk sector numbers
  uint32_t Lun1Start() const;
  uint32_t UnitSectors(uint8_t lun) const;      // as READ CAPACITY reports
  uint32_t UnitSectorSize(uint8_t lun) const;   // 512, or 2048 for a CD-ROM
  uint8_t CurrentMedium() const;                // 0 public, 1 secure
  void SetCurrentMedium(uint8_t medium);
  bool WriteProtected() const;            // the block's bits or F1's setting
  void SetWriteProtected(bool on);        // as F1: until the next power on

  // Whole-disk sectors (512 bytes), addressed from the start of the disk.
  void ReadWholeSector(uint32_t lba, uint8_t* out512) const;
  void WriteWholeSector(uint32_t lba, const uint8_t* in512);
  // A unit's logical sector as that unit presents it (UnitSectorSize bytes).
  void ReadUnitSector(uint8_t lun, uint32_t lba, uint8_t* out) const;
  void WriteUnitSector(uint8_t lun, uint32_t lba, const uint8_t* in);

  // Flash pages by page address (block x blockSpan + page in block).  These
  // are the test's own access, without the rules of NAND programming:
  // WritePage overwrites a page (keeping its redundant area when redundant16
  // is null).  Addresses outside the flash throw std::out_of_range.
  const Geometry& FlashGeometry() const;   // every field resolved
  uint32_t FlashBlocks() const;
  std::vector<uint8_t> ReadPage(uint32_t pageAddress) const;      // pageSize
  std::vector<uint8_t> ReadRedundant(uint32_t pageAddress) const; // 16
  void WritePage(uint32_t pageAddress, const uint8_t* data,
                 const uint8_t* redundant16 = nullptr);
  void EraseFlashBlock(uint32_t block);
  void MarkBad(uint32_t block);
  bool IsBad(uint32_t block) const;

  // Controller memory (space 0).
  uint8_t MemoryByte(uint32_t address) const;
  void SetMemoryByte(uint32_t address, uint8_t value);

  // Re-reads the configuration block and sets the units' sizes from it, as
  // the firmware does at power on.  Ends a power cut.
  void PowerCycle();
  bool PoweredOff() const;                // a PowerCut fault has struck
  // Carries out the configuration reload that a not-ready command left for
  // the next command, as the firmware does when Windows mounts the unit's
  // volume again (the reads of the mount are not logged).
  void ApplyPendingReload();
  // Flushes the image file to the disk now.  (Other processes and later
  // controllers see every command's effects without it.)
  void Save() const;

  struct State;
 private:
  void Build(const DiskDescription& description, const KindInfo& kind);
  std::unique_ptr<State> state_;
};

}  // namespace simctl
