// The image file that keeps a simulated device between runs.
//
// Sparse binary format, all numbers little-endian:
//   "MVSIMCTL"  magic (8 bytes)
//   u32         format version (1)
//   str kind, str firmware          (str: u16 length, then the bytes)
//   u8          LUN-1 unit: 0 none, 1 CD-ROM, 2 disk
//   u32 x 7     pageSize pagesPerBlock blockSpan blocksPerZone
//               logicalBlocksPerZone zones chips
//   u8 x 7      flashType flashFlags flashId[5]
//   u32 x 2     CodeMark copy blocks
//   u8 x 3      medium, temporary protection (0xFF none, 0 off, 1 on), GPIO
//   u32 n, n x {u32 page address, pageSize data bytes, 16 redundant bytes}
//   u32 n, n x {u32 bad block}
//   u32 n, n x {u32 (space pair << 24 | address), u8 value}   (nonzero bytes)
//   u32 n, n x {u32 lba, u8 form, form 0: u8 fill | form 1: 512 bytes}
//   "MVSIMEND"  trailer (8 bytes)
// Erased pages, zero memory bytes and all-zero sectors are not stored.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "sim/controller_state.h"

namespace simctl {

namespace {

const char kMagic[8] = {'M', 'V', 'S', 'I', 'M', 'C', 'T', 'L'};
const char kTrailer[8] = {'M', 'V', 'S', 'I', 'M', 'E', 'N', 'D'};
constexpr uint32_t kVersion = 1;

class Writer {
 public:
  explicit Writer(std::ofstream& out) : out_(out) {}
  void Bytes(const void* p, size_t n) { out_.write(static_cast<const char*>(p), std::streamsize(n)); }
  void U8(uint8_t v) { Bytes(&v, 1); }
  void U32(uint32_t v) {
    uint8_t b[4];
    Put32le(b, v);
    Bytes(b, 4);
  }
  void Str(const std::string& s) {
    uint8_t b[2];
    Put16le(b, uint16_t(s.size()));
    Bytes(b, 2);
    Bytes(s.data(), s.size());
  }

 private:
  std::ofstream& out_;
};

class Reader {
 public:
  Reader(std::ifstream& in, const std::string& path) : in_(in), path_(path) {}
  [[noreturn]] void Bad(const char* what) const {
    throw std::runtime_error("simctl: image " + path_ + ": " + what);
  }
  void Bytes(void* p, size_t n) {
    if (!in_.read(static_cast<char*>(p), std::streamsize(n))) Bad("file is truncated");
  }
  uint8_t U8() {
    uint8_t v;
    Bytes(&v, 1);
    return v;
  }
  uint32_t U32() {
    uint8_t b[4];
    Bytes(b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  std::string Str() {
    uint8_t b[2];
    Bytes(b, 2);
    std::string s(Get16le(b), '\0');
    Bytes(&s[0], s.size());
    return s;
  }
  // A count of records of `size` bytes each, checked against the file.
  uint32_t Count(uint64_t size, uint64_t limit) {
    uint32_t n = U32();
    if (n > limit) Bad("record count out of range");
    std::streampos here = in_.tellg();
    in_.seekg(0, std::ios::end);
    uint64_t left = uint64_t(in_.tellg() - here);
    in_.seekg(here);
    if (uint64_t(n) * size > left) Bad("file is truncated");
    return n;
  }

 private:
  std::ifstream& in_;
  std::string path_;
};

}  // namespace

void Controller::State::SaveImage(const std::string& path) const {
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("simctl: cannot write image " + temp);
    Writer w(out);
    w.Bytes(kMagic, 8);
    w.U32(kVersion);
    w.Str(kind);
    w.Str(firmware);
    w.U8(uint8_t(lun1));
    for (uint32_t v : {geo.pageSize, geo.pagesPerBlock, geo.blockSpan, geo.blocksPerZone,
                       geo.logicalBlocksPerZone, geo.zones, geo.chips})
      w.U32(v);
    w.U8(geo.flashType);
    w.U8(geo.flashFlags);
    w.Bytes(flashId.data(), flashId.size());
    w.U32(codeMarkBlocks[0]);
    w.U32(codeMarkBlocks[1]);
    w.U8(medium);
    w.U8(uint8_t(tempProtect));
    w.U8(gpio);
    w.U32(uint32_t(pages.size()));
    for (const auto& [address, page] : pages) {
      w.U32(address);
      w.Bytes(page.data.data(), page.data.size());
      w.Bytes(page.spare.data(), page.spare.size());
    }
    w.U32(uint32_t(bad.size()));
    for (uint32_t block : bad) w.U32(block);
    w.U32(uint32_t(memory.size()));
    for (const auto& [key, value] : memory) {
      w.U32(key);
      w.U8(value);
    }
    w.U32(uint32_t(sectors.size()));
    for (const auto& [lba, sector] : sectors) {
      w.U32(lba);
      w.U8(sector.data.empty() ? 0 : 1);
      if (sector.data.empty())
        w.U8(sector.fill);
      else
        w.Bytes(sector.data.data(), 512);
    }
    w.Bytes(kTrailer, 8);
    out.close();
    if (!out) throw std::runtime_error("simctl: cannot write image " + temp);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0)
    throw std::runtime_error("simctl: cannot replace image " + path);
}

bool Controller::State::LoadImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  Reader r(in, path);
  char magic[8];
  r.Bytes(magic, 8);
  if (std::memcmp(magic, kMagic, 8)) r.Bad("not a simulated controller image");
  if (r.U32() != kVersion) r.Bad("unknown format version");
  kind = r.Str();
  const KindInfo* k = FindKind(kind);
  if (!k) r.Bad("unknown controller kind");
  codeMark = k->codeMark;
  firmware = r.Str();
  uint8_t unit = r.U8();
  if (unit > uint8_t(Lun1Kind::Disk)) r.Bad("bad LUN-1 unit");
  lun1 = Lun1Kind(unit);
  for (uint32_t* v : {&geo.pageSize, &geo.pagesPerBlock, &geo.blockSpan, &geo.blocksPerZone,
                      &geo.logicalBlocksPerZone, &geo.zones, &geo.chips})
    *v = r.U32();
  if (geo.pageSize < 512 || geo.pageSize > 16384 || geo.pageSize % 512 || !geo.pagesPerBlock ||
      geo.pagesPerBlock > 255 || geo.blockSpan < geo.pagesPerBlock || !geo.blocksPerZone ||
      !geo.zones || !geo.chips || geo.zones > 16 || geo.chips > 16 || geo.blocksPerZone > 0xFFFF ||
      uint64_t(Blocks()) * geo.blockSpan > 0xFFFFFFFFull)
    r.Bad("bad flash geometry");
  geo.flashType = r.U8();
  geo.flashFlags = r.U8();
  r.Bytes(flashId.data(), flashId.size());
  codeMarkBlocks[0] = r.U32();
  codeMarkBlocks[1] = r.U32();
  medium = r.U8() ? 1 : 0;
  uint8_t protect = r.U8();
  tempProtect = protect == 0xFF ? -1 : protect ? 1 : 0;
  gpio = r.U8();

  for (uint32_t n = r.Count(4 + geo.pageSize + 16, PageAddresses()); n; --n) {
    uint32_t address = r.U32();
    if (address >= PageAddresses()) r.Bad("page address out of range");
    FlashPage& p = pages[address];
    p.data.resize(geo.pageSize);
    r.Bytes(p.data.data(), p.data.size());
    r.Bytes(p.spare.data(), p.spare.size());
  }
  for (uint32_t n = r.Count(4, Blocks()); n; --n) {
    uint32_t block = r.U32();
    if (block >= Blocks()) r.Bad("bad block out of range");
    bad.insert(block);
  }
  for (uint32_t n = r.Count(5, 0xFFFFFFFFu); n; --n) {
    uint32_t key = r.U32();
    memory[key] = r.U8();
  }
  for (uint32_t n = r.Count(6, 0xFFFFFFFFu); n; --n) {
    uint32_t lba = r.U32();
    DiskSector& s = sectors[lba];
    uint8_t form = r.U8();
    if (form > 1) r.Bad("bad sector record");
    if (form == 0) {
      s.fill = r.U8();
    } else {
      s.data.resize(512);
      r.Bytes(s.data.data(), 512);
      s.fill = s.data[0];
    }
  }
  char trailer[8];
  r.Bytes(trailer, 8);
  if (std::memcmp(trailer, kTrailer, 8)) r.Bad("bad trailer");
  return true;
}

}  // namespace simctl
