// Internal state of the simulated controller, shared by its source files.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/controller.h"

namespace simctl {

// The per-kind defaults (table in controller.cpp).
struct KindInfo {
  const char* kind;
  bool codeMark;             // CodeMark block (3A6, 3B9) or CIS page
  const char* firmware;      // INQUIRY text: from byte 36, or from byte 32
                             // (4-character code first) for CodeMark kinds
  uint16_t vid, pid;
  const char* vendor;
  const char* product;
  const char* revision;      // null: the firmware code
  uint32_t pageSize, pagesPerBlock;
  uint32_t lun1MiB;
  const char* serial;
};
const KindInfo* FindKind(const std::string& kind);

struct Store;   // the device's storage (image_file.cpp)

// The bad-block marks of the flash: one bit per block in the store.
class BadBlocks {
 public:
  void Attach(Store* store, uint64_t offset, uint32_t blocks) {
    store_ = store;
    offset_ = offset;
    blocks_ = blocks;
  }
  size_t count(uint32_t block) const;
  void insert(uint32_t block);

 private:
  Store* store_ = nullptr;
  uint64_t offset_ = 0;
  uint32_t blocks_ = 0;
};

// What the firmware takes from its configuration block at power on.
struct BootConfig {
  uint32_t totalSectors = 0;
  uint32_t secureStart = 0;
  uint32_t lun1Start = 0;
  bool protect = false;
  bool removable = true;
  Lun1Kind lun1 = Lun1Kind::None;      // the LUN-1 unit's type, None: the build's
  std::string vendor, product, revision;
};

// What the configuration block is built from.
struct BlockContent {
  std::string serial;
  uint16_t vid = 0, pid = 0;
  std::string vendor, product, revision, password, hint;
  bool writeProtect = false;
  uint16_t lun1StartBlock = 0xFFFF, secureStartBlock = 0xFFFF;
  uint8_t lun1Mode = 0;
  std::vector<uint16_t> goodBlocks;    // chip-major, zones per chip each
};

struct Controller::State {
  State();
  ~State();

  // ---- the device's build (kept in the image) ----
  std::string kind;
  bool codeMark = false;
  std::string firmware;
  Lun1Kind buildLun1 = Lun1Kind::None;   // the units the controller has
  Geometry geo;
  std::array<uint8_t, 5> flashId{};
  std::array<uint32_t, 2> codeMarkBlocks{{1, 2}};
  std::string imagePath;

  // ---- stored state: flash, marks, memory and sectors live in the store ----
  std::unique_ptr<Store> store;
  BadBlocks bad;                         // bad flash blocks

  // ---- the running device (kept in the image, shared by every process
  //      that has it open; LoadLive/StoreLive move it) ----
  uint8_t medium = 0;
  int tempProtect = -1;                  // -1 none, 0 off, 1 on
  uint8_t gpio = 0;
  bool reloadPending = false;            // F4 received
  bool ejected[2] = {false, false};
  bool ramLoad = false;
  bool cdromHidden = false;              // FD 0B: the CD-ROM unit is hidden
  std::array<std::array<uint8_t, 18>, 2> lastSense{};
  BootConfig boot;                       // set from the block at power on

  // ---- this instance only ----
  std::vector<LoggedCommand> log;
  std::vector<Fault> faults;
  int64_t commandsBeforeCut = -1;        // -1: no power cut armed
  bool poweredOff = false;

  // geometry
  uint32_t Blocks() const { return geo.chips * geo.zones * geo.blocksPerZone; }
  uint32_t PageAddresses() const { return Blocks() * geo.blockSpan; }
  bool RealPage(uint32_t address) const {
    return address < PageAddresses() &&
           address % geo.blockSpan < geo.pagesPerBlock;
  }
  uint32_t GeometrySectors() const {
    return geo.blockSpan * geo.logicalBlocksPerZone * geo.zones * geo.chips;
  }
  // Whole-disk sectors the store holds: the flash's blocks and hidden area 2.
  uint64_t StoredSectors() const {
    return uint64_t(Blocks()) * geo.blockSpan + kHiddenArea2Sectors;
  }
  // The LUN-1 unit as it presents itself: as the block sets it, when the
  // controller has one.
  Lun1Kind Lun1() const {
    return buildLun1 == Lun1Kind::None || boot.lun1 == Lun1Kind::None ? buildLun1 : boot.lun1;
  }
  uint8_t SubKind() const;   // INQUIRY byte 39 read as a hex digit
  std::vector<uint8_t> InquiryImage(uint8_t lun) const;

  // flash
  std::vector<uint8_t> PageData(uint32_t address) const;
  std::array<uint8_t, 16> PageSpare(uint32_t address) const;
  bool Erased(uint32_t address) const;
  void StorePage(uint32_t address, const uint8_t* data, size_t n,
                 const uint8_t* spare16);
  void EraseBlock(uint32_t block);
  void MarkBad(uint32_t block);

  // whole-disk sectors and memory
  void ReadSector(uint32_t lba, uint8_t* out) const;
  void WriteSector(uint32_t lba, const uint8_t* in);
  uint8_t Mem(uint8_t space, uint32_t address) const;
  void SetMem(uint8_t space, uint32_t address, uint8_t value);

  // configuration blocks (config_blocks.cpp)
  void WriteConfiguration(const BlockContent& content);
  BootConfig ReadConfiguration() const;
  void Boot(bool powerOn);

  // units
  struct UnitView {
    uint32_t base = 0;       // whole-disk sector of the unit's sector 0
    uint32_t sectors = 0;    // unit sectors
    uint32_t ratio = 1;      // whole-disk sectors per unit sector
  };
  UnitView View(uint8_t lun) const;
  bool Protected() const {
    return tempProtect >= 0 ? tempProtect == 1 : boot.protect;
  }

  // commands (commands.cpp)
  CommandResult Run(uint8_t lun, const uint8_t* cdb, Direction direction,
                    uint8_t* data, uint32_t dataLength);

  // the store (image_file.cpp)
  // Opens the image at imagePath: false when it holds no device yet (the
  // file is then made and kept locked for CreateStore).  Throws
  // std::runtime_error naming the file when it cannot be served.
  bool OpenImage();
  // Makes the store for the build fields set above: the image file opened
  // by OpenImage, or memory without an image.
  void CreateStore();
  void Publish();            // a new image is complete: others may read it
  void Share();              // others may join the running device now
  void Abandon();            // a new image that could not be made goes away
  // True when this instance was the first to open the store: the device
  // was not running in another process.
  bool FirstUser() const;
  void LoadLive();           // the running device from the store
  void StoreLive() const;    // and back
  void Lock() const;         // one command at a time across processes
  void Unlock() const;
  void Sync() const;         // the image on disk, now
};

// Holds the store's command lock and the running device for one call: the
// state is read from the store when the guard is taken and written back
// when it ends (when `writes`).
class LiveGuard {
 public:
  LiveGuard(Controller::State& s, bool writes) : s_(s), writes_(writes) {
    s_.Lock();
    s_.LoadLive();
  }
  ~LiveGuard() {
    if (writes_) s_.StoreLive();
    s_.Unlock();
  }
  LiveGuard(const LiveGuard&) = delete;
  LiveGuard& operator=(const LiveGuard&) = delete;

 private:
  Controller::State& s_;
  bool writes_;
};

// The checks a flash geometry must pass before the controller serves it:
// an empty text, or what is wrong with it.
std::string PageSizeFault(uint32_t pageSize, bool codeMark);
std::string GeometryFault(const Geometry& g, bool codeMark,
                          const std::array<uint32_t, 2>& codeMarkBlocks);

// Byte helpers.
inline uint16_t Get16be(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint16_t Get16le(const uint8_t* p) { return uint16_t(p[1] << 8 | p[0]); }
inline void Put16be(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void Put16le(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline uint32_t Get32be(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void Put32be(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void Put32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Copies text into a field of n bytes, padded with pad.
void PutText(uint8_t* field, size_t n, const std::string& text, uint8_t pad);
std::string GetText(const uint8_t* field, size_t n);   // trailing blanks cut

}  // namespace simctl
