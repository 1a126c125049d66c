// The device's store: the image file (layout in image_header.h), or the
// same layout in memory for a disk without an image.  Either holds only
// what was written: the file is sparse (erased flash and unwritten sectors
// are holes, a flash erase punches them again), and memory is taken in
// chunks of 64 KiB where something other than zeros was stored.
//
// Processes that name one image file see one device: every command runs
// under a lock on the file (an open-file-description lock, which also
// orders two controllers of one process), reads and writes the file itself
// and leaves the running device's state in the header, so the next command,
// in whichever process, starts from it.  Nothing is kept back for later:
// when a command ends, the file holds all it did.
//
// Each controller holds a shared lock (flock) on its image while it lives.
// The first to open a file finds no such lock held: the device was not
// running, and the controller reads its configuration block again, as at
// power on; later ones join the running device as it is.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "sim/controller_state.h"
#include "sim/image_header.h"

namespace simctl {

static_assert(sizeof(off_t) == 8, "image files of 2 GiB and more need 64-bit file offsets");

namespace {

uint64_t AlignUp(uint64_t v) { return (v + kImageRegionAlign - 1) / kImageRegionAlign * kImageRegionAlign; }

struct Layout {
  uint64_t memory = 0, bad = 0, programmed = 0, spare = 0, pages = 0, sectors = 0, end = 0;
};

Layout LayoutFor(const Controller::State& s) {
  const uint64_t realPages = uint64_t(s.Blocks()) * s.geo.pagesPerBlock;
  Layout l;
  l.memory = kImageRegionAlign;
  l.bad = l.memory + 2 * kImageMemorySpaceBytes;
  l.programmed = l.bad + AlignUp((uint64_t(s.Blocks()) + 7) / 8);
  l.spare = l.programmed + AlignUp((realPages + 7) / 8);
  l.pages = l.spare + AlignUp(realPages * 16);
  l.sectors = l.pages + AlignUp(realPages * s.geo.pageSize);
  l.end = l.sectors + AlignUp(s.StoredSectors() * 512);
  return l;
}

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

void CopyText(char* field, size_t n, const std::string& text) {
  std::memset(field, 0, n);
  std::memcpy(field, text.data(), std::min(n, text.size()));
}

std::string FieldText(const char* field, size_t n) { return std::string(field, strnlen(field, n)); }

}  // namespace

struct Store {
  virtual ~Store() {
    if (fd >= 0) close(fd);
  }
  virtual void Read(uint64_t offset, void* out, size_t n) const = 0;
  virtual void Write(uint64_t offset, const void* in, size_t n) = 0;
  // Makes [offset, offset + n) read as zeros and gives its room back.
  virtual void Zero(uint64_t offset, uint64_t n) = 0;

  uint8_t Byte(uint64_t offset) const {
    uint8_t b;
    Read(offset, &b, 1);
    return b;
  }
  void SetByte(uint64_t offset, uint8_t b) { Write(offset, &b, 1); }

  int fd = -1;                 // the image file, -1 in memory
  bool first = true;           // nobody had the device open before
  bool created = false;        // this instance made the file
  std::string path;
  Layout layout;
};

namespace {

bool AllZero(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return std::all_of(b, b + n, [](uint8_t v) { return v == 0; });
}

[[noreturn]] void StoreFailed(const std::string& path, const char* what) {
  throw std::runtime_error("simctl: image " + path + ": " + SystemError(what));
}

// The image file, read and written in place.
struct FileStore : Store {
  void Read(uint64_t offset, void* out, size_t n) const override {
    uint8_t* p = static_cast<uint8_t*>(out);
    while (n) {
      ssize_t got = pread(fd, p, n, off_t(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) StoreFailed(path, "cannot read");
      if (got == 0) {   // past a file cut short from outside: erased
        std::memset(p, 0, n);
        return;
      }
      p += got;
      offset += uint64_t(got);
      n -= size_t(got);
    }
  }
  void Write(uint64_t offset, const void* in, size_t n) override {
    if (AllZero(in, n)) {
      // Zeros over zeros (a hole above all) are not written.
      std::vector<uint8_t> old(n);
      Read(offset, old.data(), n);
      if (AllZero(old.data(), n)) return;
    }
    WriteAll(offset, in, n);
  }
  void Zero(uint64_t offset, uint64_t n) override {
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(n)) == 0) return;
    std::vector<uint8_t> zeros(size_t(std::min<uint64_t>(n, 1 << 20)), 0);
    for (uint64_t done = 0; done < n; done += zeros.size())
      WriteAll(offset + done, zeros.data(), size_t(std::min<uint64_t>(zeros.size(), n - done)));
  }
  // Writes all n bytes at offset.
  void WriteAll(uint64_t offset, const void* in, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(in);
    while (n) {
      ssize_t put = pwrite(fd, p, n, off_t(offset));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) StoreFailed(path, "cannot write");
      p += put;
      offset += uint64_t(put);
      n -= size_t(put);
    }
  }
};

// Memory in chunks of 64 KiB, found through a directory of 1024 chunks per
// entry.  A chunk that was written from its start with one repeated byte
// keeps only that byte and how far it goes (the rest reads as zeros) until
// something else lands in it; a chunk of zeros is none.
struct MemoryStore : Store {
  static constexpr uint64_t kChunk = 65536;
  static constexpr uint64_t kPerEntry = 1024;
  struct Chunk {
    std::unique_ptr<uint8_t[]> bytes;   // null: `fill` up to `extent`, then 0
    uint8_t fill = 0;
    uint32_t extent = 0;
    bool Empty() const { return !bytes && !extent; }
    void Spell() {   // into bytes
      bytes.reset(new uint8_t[kChunk]);
      std::memset(bytes.get(), fill, extent);
      std::memset(bytes.get() + extent, 0, kChunk - extent);
    }
  };
  std::vector<std::unique_ptr<Chunk[]>> directory;

  explicit MemoryStore(uint64_t bytes)
      : directory(size_t((bytes + kChunk * kPerEntry - 1) / (kChunk * kPerEntry))) {}

  const Chunk* Find(uint64_t c) const {
    if (c / kPerEntry >= directory.size() || !directory[c / kPerEntry]) return nullptr;
    return &directory[c / kPerEntry][c % kPerEntry];
  }
  Chunk& Make(uint64_t c) {
    std::unique_ptr<Chunk[]>& entry = directory.at(size_t(c / kPerEntry));
    if (!entry) entry.reset(new Chunk[kPerEntry]);
    return entry[c % kPerEntry];
  }
  template <class Piece>
  static void Pieces(uint64_t offset, uint64_t n, Piece piece) {
    while (n) {
      uint64_t within = offset % kChunk;
      uint64_t take = std::min(n, kChunk - within);
      piece(offset / kChunk, uint32_t(within), uint32_t(take));
      offset += take;
      n -= take;
    }
  }
  void Read(uint64_t offset, void* out, size_t n) const override {
    uint8_t* p = static_cast<uint8_t*>(out);
    Pieces(offset, n, [&](uint64_t c, uint32_t at, uint32_t take) {
      const Chunk* chunk = Find(c);
      if (chunk && chunk->bytes) {
        std::memcpy(p, chunk->bytes.get() + at, take);
      } else {
        uint32_t filled = chunk && chunk->extent > at ? std::min(take, chunk->extent - at) : 0;
        std::memset(p, filled ? chunk->fill : 0, filled);
        std::memset(p + filled, 0, take - filled);
      }
      p += take;
    });
  }
  void Write(uint64_t offset, const void* in, size_t n) override {
    const uint8_t* p = static_cast<const uint8_t*>(in);
    Pieces(offset, n, [&](uint64_t c, uint32_t at, uint32_t take) {
      const Chunk* found = Find(c);
      const bool uniform = std::all_of(p, p + take, [&](uint8_t b) { return b == p[0]; });
      if (!found || !found->bytes) {
        const uint8_t fill = found ? found->fill : 0;
        const uint32_t extent = found ? found->extent : 0;
        if (uniform && p[0] == 0 && at >= extent) {   // zeros over zeros
          p += take;
          return;
        }
        if (uniform && (extent ? p[0] == fill && at <= extent : at == 0)) {
          Chunk& chunk = Make(c);
          chunk.fill = p[0];
          chunk.extent = std::max(extent, at + take);
          p += take;
          return;
        }
      }
      Chunk& chunk = Make(c);
      if (!chunk.bytes) chunk.Spell();
      std::memcpy(chunk.bytes.get() + at, p, take);
      p += take;
    });
  }
  void Zero(uint64_t offset, uint64_t n) override {
    Pieces(offset, n, [&](uint64_t c, uint32_t at, uint32_t take) {
      const Chunk* found = Find(c);
      if (!found || found->Empty()) return;
      Chunk& chunk = Make(c);
      if (take == kChunk) {
        chunk = Chunk();
      } else if (!chunk.bytes) {
        if (at + take >= chunk.extent)
          chunk.extent = std::min(chunk.extent, at);
        else if (at < chunk.extent) {
          chunk.Spell();
          std::memset(chunk.bytes.get() + at, 0, take);
        }
      } else {
        std::memset(chunk.bytes.get() + at, 0, take);
      }
    });
  }
};

}  // namespace

size_t BadBlocks::count(uint32_t block) const {
  return block < blocks_ && (store_->Byte(offset_ + block / 8) >> (block % 8) & 1);
}

void BadBlocks::insert(uint32_t block) {
  if (block >= blocks_) return;
  store_->SetByte(offset_ + block / 8, uint8_t(store_->Byte(offset_ + block / 8) | 1 << (block % 8)));
}

Controller::State::State() = default;
Controller::State::~State() = default;

std::string PageSizeFault(uint32_t pageSize, bool codeMark) {
  if (pageSize < 512 || pageSize > 16384 || pageSize % 512)
    return "the page size must be a multiple of 512 from 512 to 16384";
  if (codeMark && pageSize < 1024) return "a CodeMark controller needs pages of 1024 bytes or more";
  return "";
}

std::string GeometryFault(const Geometry& g, bool codeMark, const std::array<uint32_t, 2>& copies) {
  std::string pageFault = PageSizeFault(g.pageSize, codeMark);
  if (!pageFault.empty()) return pageFault;
  if (!g.pagesPerBlock || g.pagesPerBlock > 255 || uint64_t(g.pagesPerBlock) * g.pageSize > (1u << 20))
    return "flash blocks too large (at most 255 pages and 1 MiB)";
  if (g.blockSpan < g.pagesPerBlock || g.blockSpan > 0xFFFF)
    return "the block span must lie between the pages per block and 65535";
  if (!g.blocksPerZone || g.blocksPerZone > 0xFFFF || !g.logicalBlocksPerZone)
    return "blocks per zone must lie between 1 and 65535";
  if (g.logicalBlocksPerZone > g.blocksPerZone) return "more logical than physical blocks per zone";
  if (!g.zones || !g.chips) return "no zones or no chips";
  bool tableFits = codeMark ? g.zones <= 16 && 0x200 + 32 * uint64_t(g.chips) <= g.pageSize
                            : g.chips <= 4 && g.zones <= ((g.flashFlags & 0x40) ? 16u : 8u) &&
                                  !((g.flashFlags & 0x40) && g.zones > 8 && g.zones % 2);
  if (!tableFits) return "the good-block table cannot hold this geometry";
  if (uint64_t(g.chips) * g.zones * g.blocksPerZone * g.blockSpan > (uint64_t(1) << 31))
    return "more than 1 TiB of flash";
  if (codeMark && (copies[0] == copies[1] || std::max(copies[0], copies[1]) >= g.blocksPerZone ||
                   g.pagesPerBlock < ((g.flashFlags & 0x0C) == 0x04 ? 9u : 5u)))
    return "the CodeMark copies do not fit in zone 0";
  return "";
}

// ---- Opening and making the store --------------------------------------------

namespace {

// The running device's part of the header: from `medium` to the end.
constexpr size_t kLiveOffset = offsetof(ImageHeader, medium);
constexpr size_t kLiveBytes = sizeof(ImageHeader) - kLiveOffset;

// Moves a field of the state from the header or to it.
struct FromHeader {
  template <class T>
  void operator()(T& mine, const T& stored) const { mine = stored; }
  void operator()(bool& mine, const uint8_t& stored) const { mine = stored != 0; }
  void operator()(Lun1Kind& mine, const uint8_t& stored) const { mine = Lun1Kind(stored); }
  void operator()(int& mine, const uint8_t& stored) const { mine = stored == 0xFF ? -1 : stored ? 1 : 0; }
  template <size_t N>
  void operator()(std::string& mine, const char (&stored)[N]) const { mine = FieldText(stored, N); }
  template <class T, size_t N>
  void operator()(std::array<T, N>& mine, const T (&stored)[N]) const { std::copy(stored, stored + N, mine.begin()); }
};
struct ToHeader {
  template <class T>
  void operator()(const T& mine, T& stored) const { stored = mine; }
  void operator()(const bool& mine, uint8_t& stored) const { stored = mine; }
  void operator()(const Lun1Kind& mine, uint8_t& stored) const { stored = uint8_t(mine); }
  void operator()(const int& mine, uint8_t& stored) const { stored = mine < 0 ? 0xFF : uint8_t(mine); }
  template <size_t N>
  void operator()(const std::string& mine, char (&stored)[N]) const { CopyText(stored, N, mine); }
  template <class T, size_t N>
  void operator()(const std::array<T, N>& mine, T (&stored)[N]) const { std::copy(mine.begin(), mine.end(), stored); }
};

// The flash geometry of the build.
template <class State, class Move>
void BuildFields(State& s, ImageHeader& h, Move move) {
  move(s.geo.pageSize, h.pageSize);
  move(s.geo.pagesPerBlock, h.pagesPerBlock);
  move(s.geo.blockSpan, h.blockSpan);
  move(s.geo.blocksPerZone, h.blocksPerZone);
  move(s.geo.logicalBlocksPerZone, h.logicalBlocksPerZone);
  move(s.geo.zones, h.zones);
  move(s.geo.chips, h.chips);
  move(s.geo.flashType, h.flashType);
  move(s.geo.flashFlags, h.flashFlags);
  move(s.flashId, h.flashId);
  move(s.codeMarkBlocks, h.codeMarkBlocks);
}

// The running device and what the firmware took from its block.
template <class State, class Move>
void LiveFields(State& s, ImageHeader& h, Move move) {
  move(s.medium, h.medium);
  move(s.tempProtect, h.tempProtect);
  move(s.gpio, h.gpio);
  move(s.reloadPending, h.reloadPending);
  move(s.ejected[0], h.ejected[0]);
  move(s.ejected[1], h.ejected[1]);
  move(s.ramLoad, h.ramLoad);
  move(s.cdromHidden, h.cdromHidden);
  move(s.lastSense[0], h.lastSense[0]);
  move(s.lastSense[1], h.lastSense[1]);
  move(s.boot.totalSectors, h.totalSectors);
  move(s.boot.secureStart, h.secureStart);
  move(s.boot.lun1Start, h.lun1Start);
  move(s.boot.protect, h.protect);
  move(s.boot.removable, h.removable);
  move(s.boot.lun1, h.lun1Type);
  move(s.boot.vendor, h.vendor);
  move(s.boot.product, h.product);
  move(s.boot.revision, h.revision);
}

}  // namespace

bool Controller::State::OpenImage() {
  auto refuse = [&](const std::string& what) -> std::runtime_error {
    return std::runtime_error("simctl: image " + imagePath + ": " + what);
  };
  store.reset(new FileStore);
  Store& st = *store;
  st.path = imagePath;
  st.fd = open(imagePath.c_str(), O_RDWR | O_CLOEXEC);
  if (st.fd < 0 && errno == ENOENT) {
    st.fd = open(imagePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    st.created = st.fd >= 0;
    if (st.fd < 0 && errno == EEXIST) st.fd = open(imagePath.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (st.fd < 0) throw refuse(SystemError("cannot open"));
  // First user: nobody holds the device; otherwise wait until whoever makes
  // it has finished.
  st.first = flock(st.fd, LOCK_EX | LOCK_NB) == 0;
  if (!st.first && flock(st.fd, LOCK_SH) != 0) throw refuse(SystemError("cannot lock"));
  struct stat info;
  if (fstat(st.fd, &info) != 0) throw refuse(SystemError("cannot read"));
  if (info.st_size == 0 && st.first) return false;   // a new device: CreateStore
  if (uint64_t(info.st_size) < sizeof(ImageHeader)) throw refuse("file is truncated");
  ImageHeader h;
  st.Read(0, &h, sizeof h);
  if (std::memcmp(h.magic, kImageMagic, 8)) throw refuse("not a simulated controller image");
  if (h.version != kImageVersion)
    throw refuse("unknown format version " + std::to_string(h.version) + " (this controller reads " +
                 std::to_string(kImageVersion) + ")");
  if (h.headerBytes != sizeof h) throw refuse("bad header size");

  kind = FieldText(h.kind, sizeof h.kind);
  const KindInfo* k = FindKind(kind);
  if (!k) throw refuse("unknown controller kind");
  codeMark = k->codeMark;
  if (h.firmwareLength > sizeof h.firmware) throw refuse("bad firmware text");
  firmware.assign(h.firmware, h.firmwareLength);
  if (h.lun1Units > uint8_t(Lun1Kind::Disk)) throw refuse("bad LUN-1 unit");
  buildLun1 = Lun1Kind(h.lun1Units);
  BuildFields(*this, h, FromHeader());
  std::string fault = GeometryFault(geo, codeMark, codeMarkBlocks);
  if (!fault.empty()) throw refuse("cannot serve its flash geometry: " + fault);
  st.layout = LayoutFor(*this);
  if (h.fileBytes != st.layout.end || uint64_t(info.st_size) != st.layout.end)
    throw refuse("file size does not match its geometry");
  bad.Attach(&st, st.layout.bad, Blocks());
  return true;
}

void Controller::State::CreateStore() {
  if (!store) store.reset(new MemoryStore(LayoutFor(*this).end));
  Store& st = *store;
  st.layout = LayoutFor(*this);
  if (st.fd >= 0 && ftruncate(st.fd, off_t(st.layout.end)) != 0) StoreFailed(imagePath, "cannot grow");
  bad.Attach(&st, st.layout.bad, Blocks());

  ImageHeader h = {};
  h.version = kImageVersion;
  h.headerBytes = sizeof h;
  h.fileBytes = st.layout.end;
  CopyText(h.kind, sizeof h.kind, kind);
  CopyText(h.firmware, sizeof h.firmware, firmware);
  h.firmwareLength = uint32_t(std::min(firmware.size(), sizeof h.firmware));
  BuildFields(*this, h, ToHeader());
  h.lun1Units = uint8_t(buildLun1);
  h.tempProtect = 0xFF;
  st.Write(0, &h, sizeof h);
}

void Controller::State::Publish() {
  store->Write(0, kImageMagic, 8);
  store->created = false;
}

void Controller::State::Share() {
  if (store && store->fd >= 0) flock(store->fd, LOCK_SH);   // others may join now
}

void Controller::State::Abandon() {
  if (store && store->created) unlink(imagePath.c_str());
  store.reset();
}

bool Controller::State::FirstUser() const { return store->first; }

// ---- The running device ---------------------------------------------------------

// In memory the fields of the state are the only copy: nothing to move.
void Controller::State::LoadLive() {
  if (store->fd < 0) return;
  ImageHeader h;
  store->Read(kLiveOffset, reinterpret_cast<uint8_t*>(&h) + kLiveOffset, kLiveBytes);
  LiveFields(*this, h, FromHeader());
  // What another process left is taken within the store's bounds.
  boot.totalSectors = uint32_t(std::min<uint64_t>(boot.totalSectors, uint64_t(Blocks()) * geo.blockSpan));
  boot.lun1Start = std::min(boot.lun1Start, boot.totalSectors);
  boot.secureStart = std::min(boot.secureStart, boot.lun1Start);
  if (uint8_t(boot.lun1) > uint8_t(Lun1Kind::Disk)) boot.lun1 = Lun1Kind::None;
}

void Controller::State::StoreLive() const {
  if (store->fd < 0) return;
  ImageHeader h = {};
  LiveFields(*this, h, ToHeader());
  store->Write(kLiveOffset, reinterpret_cast<const uint8_t*>(&h) + kLiveOffset, kLiveBytes);
}

namespace {

// Takes (F_WRLCK, waiting) or gives back (F_UNLCK) the command lock: byte 0
// of the file.
int CommandLock(int fd, short type) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_len = 1;
  return fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &range);
}

}  // namespace

void Controller::State::Lock() const {
  if (store->fd < 0) return;
  while (CommandLock(store->fd, F_WRLCK) != 0 && errno == EINTR) {
  }
}

void Controller::State::Unlock() const {
  if (store->fd >= 0) CommandLock(store->fd, F_UNLCK);
}

void Controller::State::Sync() const {
  if (store && store->fd >= 0 && fdatasync(store->fd) != 0) StoreFailed(imagePath, "cannot write");
}

// ---- Flash, sectors and memory in the store -------------------------------------

namespace {

uint64_t PageIndex(const Controller::State& s, uint32_t address) {
  return uint64_t(address / s.geo.blockSpan) * s.geo.pagesPerBlock + address % s.geo.blockSpan;
}

bool Programmed(const Controller::State& s, uint64_t index) {
  return s.store->Byte(s.store->layout.programmed + index / 8) >> (index % 8) & 1;
}

// Sets or clears the programmed marks of pages [first, first + n).
void MarkProgrammed(Controller::State& s, uint64_t first, uint64_t n, bool on) {
  uint64_t from = first / 8, to = (first + n + 7) / 8;
  std::vector<uint8_t> bits(size_t(to - from));
  s.store->Read(s.store->layout.programmed + from, bits.data(), bits.size());
  for (uint64_t i = first; i < first + n; ++i) {
    uint8_t& b = bits[size_t(i / 8 - from)];
    b = uint8_t(on ? b | 1 << (i % 8) : b & ~(1 << (i % 8)));
  }
  s.store->Write(s.store->layout.programmed + from, bits.data(), bits.size());
}

}  // namespace

std::vector<uint8_t> Controller::State::PageData(uint32_t address) const {
  std::vector<uint8_t> out(geo.pageSize, 0xFF);
  if (!RealPage(address)) return out;
  uint64_t index = PageIndex(*this, address);
  if (Programmed(*this, index)) store->Read(store->layout.pages + index * geo.pageSize, out.data(), out.size());
  return out;
}

std::array<uint8_t, 16> Controller::State::PageSpare(uint32_t address) const {
  std::array<uint8_t, 16> out;
  out.fill(0xFF);
  if (!RealPage(address)) return out;
  uint64_t index = PageIndex(*this, address);
  if (Programmed(*this, index)) store->Read(store->layout.spare + index * 16, out.data(), out.size());
  return out;
}

bool Controller::State::Erased(uint32_t address) const {
  return !RealPage(address) || !Programmed(*this, PageIndex(*this, address));
}

// A page programmed with nothing but ones stays erased.
void Controller::State::StorePage(uint32_t address, const uint8_t* data, size_t n,
                                  const uint8_t* spare16) {
  if (!RealPage(address)) return;
  uint64_t index = PageIndex(*this, address);
  std::vector<uint8_t> page(geo.pageSize, 0xFF);
  std::copy(data, data + std::min<size_t>(n, geo.pageSize), page.begin());
  uint8_t spare[16];
  std::memset(spare, 0xFF, sizeof spare);
  if (spare16) std::memcpy(spare, spare16, sizeof spare);
  auto one = [](uint8_t b) { return b == 0xFF; };
  bool blank = std::all_of(page.begin(), page.end(), one) && std::all_of(spare, spare + 16, one);
  if (!blank) {
    store->Write(store->layout.pages + index * geo.pageSize, page.data(), page.size());
    store->Write(store->layout.spare + index * 16, spare, sizeof spare);
  }
  MarkProgrammed(*this, index, 1, !blank);
}

void Controller::State::EraseBlock(uint32_t block) {
  if (block >= Blocks()) return;
  uint64_t first = uint64_t(block) * geo.pagesPerBlock;
  MarkProgrammed(*this, first, geo.pagesPerBlock, false);
  store->Zero(store->layout.pages + first * geo.pageSize, uint64_t(geo.pagesPerBlock) * geo.pageSize);
  store->Zero(store->layout.spare + first * 16, uint64_t(geo.pagesPerBlock) * 16);
  if (bad.count(block)) MarkBad(block);
}

void Controller::State::ReadSector(uint32_t lba, uint8_t* out) const {
  if (lba >= StoredSectors()) {
    std::memset(out, 0, 512);
    return;
  }
  store->Read(store->layout.sectors + uint64_t(lba) * 512, out, 512);
}

void Controller::State::WriteSector(uint32_t lba, const uint8_t* in) {
  if (lba < StoredSectors()) store->Write(store->layout.sectors + uint64_t(lba) * 512, in, 512);
}

namespace {

// Spaces come in pairs (0 read / 1 write, 2 read / 3 write) on one memory.
uint64_t MemOffset(const Store& st, uint8_t space, uint32_t address) {
  return st.layout.memory + ((space >> 1) & 1) * kImageMemorySpaceBytes + (address & 0xFFFFFF);
}

}  // namespace

uint8_t Controller::State::Mem(uint8_t space, uint32_t address) const {
  return store->Byte(MemOffset(*store, space, address));
}

void Controller::State::SetMem(uint8_t space, uint32_t address, uint8_t value) {
  store->SetByte(MemOffset(*store, space, address), value);
}

}  // namespace simctl
