// The controller's configuration blocks: how the device is laid out in flash
// when it is built, and how its firmware reads them back at power on.
//
// CIS kinds (3A4 3A5 3AB 3AC): one page at page address 0 and its copy at
// page address blockSpan; two 64-byte halves closed by checksum bytes, a
// 16-bit byte sum, "mark" at 0x39 and 0x79, good-block rows at 0xC0 and
// 0x110, the spare-area signature in the redundant area of both pages.
//
// CodeMark kinds (3A6 3B9): two copies in two blocks of zone 0; the first
// 512 bytes of the block's first page hold four 128-byte chunks, each closed
// by a big-endian word that makes its 64 words sum to 0; the good-block rows
// follow at page byte 0x200; the extension page (password 8..14, hint
// 30..127) at copy + 2 or copy + 8; the production record at copy + 3.
#include <algorithm>
#include <cstring>

#include "sim/controller_state.h"

namespace simctl {

namespace {

const char kMark[4] = {'m', 'a', 'r', 'k'};
const char kCodeMarkTag[8] = {'C', 'o', 'd', 'e', 'M', 'a', 'r', 'k'};
constexpr uint32_t kCodeMarkTable = 0x200;
constexpr uint32_t kProductionRecordBytes = 48;

uint8_t Sum8(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = uint8_t(s + p[i]);
  return s;
}

uint16_t Sum16(const uint8_t* p, size_t n) {
  uint16_t s = 0;
  for (size_t i = 0; i < n; ++i) s = uint16_t(s + p[i]);
  return s;
}

uint16_t ChunkSum(const uint8_t* chunk, size_t words) {
  uint16_t s = 0;
  for (size_t i = 0; i < words; ++i) s = uint16_t(s + Get16be(chunk + 2 * i));
  return s;
}

void PutUtf16(uint8_t* p, size_t units, const std::string& text, uint8_t pad) {
  for (size_t i = 0; i < units; ++i) Put16le(p + 2 * i, i < text.size() ? uint8_t(text[i]) : pad);
}

// Byte offset of the good-block count of a chip's zone.
//
// CIS rows A0..A3 (0xC0) and B0..B3 (0x110) of 8 zones each.  Without flash
// flag 0x40 chip c uses row Ac.  With it every chip has two rows (chips 0
// and 1: A0/A1 and A2/A3; chips 2 and 3: B0/B1 and B2/B3): up to 8 zones
// stand in the first row; more zones are split evenly between both rows.
uint32_t CisEntry(const Geometry& g, uint32_t chip, uint32_t zone) {
  auto row = [](uint32_t r) { return r < 4 ? 0xC0 + 16 * r : 0x110 + 16 * (r - 4); };
  if (!(g.flashFlags & 0x40)) return row(chip) + 2 * zone;
  uint32_t half = g.zones <= 8 ? 8 : g.zones / 2;
  return zone < half ? row(2 * chip) + 2 * zone : row(2 * chip + 1) + 2 * (zone - half);
}

uint32_t CodeMarkEntry(uint32_t chip, uint32_t zone) { return kCodeMarkTable + 32 * chip + 2 * zone; }

uint32_t TableEntry(const Controller::State& s, uint32_t chip, uint32_t zone) {
  return s.codeMark ? CodeMarkEntry(chip, zone) : CisEntry(s.geo, chip, zone);
}

void PutGoodBlocks(const Controller::State& s, uint8_t* page, const std::vector<uint16_t>& good) {
  for (uint32_t c = 0; c < s.geo.chips; ++c)
    for (uint32_t z = 0; z < s.geo.zones; ++z) Put16be(page + TableEntry(s, c, z), good[c * s.geo.zones + z]);
}

// Entries of 0x8000 and above are no block counts (a blank table reads
// 0xFFFF) and count as 0.
uint32_t SumGoodBlocks(const Controller::State& s, const uint8_t* page) {
  uint32_t n = 0;
  for (uint32_t c = 0; c < s.geo.chips; ++c)
    for (uint32_t z = 0; z < s.geo.zones; ++z) {
      uint16_t v = Get16be(page + TableEntry(s, c, z));
      if (v < 0x8000) n += v;
    }
  return n;
}

// The 36-byte INQUIRY image both formats keep.
void PutInquiryImage(uint8_t* p, const BlockContent& c) {
  const uint8_t header[8] = {0x00, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00};
  std::memcpy(p, header, sizeof header);
  PutText(p + 0x08, 8, c.vendor, ' ');
  PutText(p + 0x10, 16, c.product, ' ');
  PutText(p + 0x20, 4, c.revision, ' ');
}

// Page address of the CodeMark extension page of the copy at `copy`, or 0
// when the flash has none.
uint32_t ExtensionPage(const Geometry& g, uint32_t copy) {
  if (g.flashFlags & 0x08) return copy + 2;
  if (g.flashFlags & 0x04) return copy + 8;
  return 0;
}

void WriteCis(Controller::State& s, const BlockContent& c) {
  std::vector<uint8_t> p(s.geo.pageSize, 0x00);
  uint8_t* b = p.data();
  b[0x00] = 0x1E;
  b[0x01] = 0x03;
  PutUtf16(b + 0x02, 14, c.serial, ' ');
  Put16le(b + 0x1E, uint16_t(s.geo.blocksPerZone));
  Put16le(b + 0x22, c.vid);
  Put16le(b + 0x24, c.pid);
  Put16le(b + 0x26, c.lun1StartBlock);
  Put16le(b + 0x28, c.secureStartBlock);
  PutText(b + 0x2A, 4, c.password, 0);
  b[0x37] = 0x10;
  b[0x38] = c.writeProtect ? 0x02 : 0x00;
  std::memcpy(b + 0x39, kMark, 4);
  b[0x3D] = c.lun1Mode;
  b[0x3E] = 0xFE;
  PutInquiryImage(b + 0x40, c);
  PutText(b + 0x71, 4, c.password.size() > 4 ? c.password.substr(4) : "", 0);
  std::memcpy(b + 0x79, kMark, 4);
  Put16le(b + 0x10A, 0xFFFF);
  PutGoodBlocks(s, b, c.goodBlocks);
  b[0x3F] = uint8_t(-Sum8(b, 0x3F));
  b[0x7F] = uint8_t(-Sum8(b + 0x40, 0x3F));
  Put16be(b + 0x80, Sum16(b, 0x80));
  PutText(b + 0x82, 32, c.hint, 0);
  uint8_t spare[16];
  std::memset(spare, 0xFF, sizeof spare);
  std::memcpy(spare, kCisSpareSignature, sizeof kCisSpareSignature);
  for (uint32_t address : {0u, s.geo.blockSpan}) s.StorePage(address, b, p.size(), spare);
}

void WriteCodeMark(Controller::State& s, const BlockContent& c) {
  std::vector<uint8_t> p(s.geo.pageSize, 0x00);
  uint8_t* b = p.data();
  std::fill(p.begin() + kCodeMarkTable, p.end(), 0xFF);
  std::memcpy(b, kCodeMarkTag, 8);
  Put16be(b + 0x0A, c.vid);
  Put16be(b + 0x0C, c.pid);
  b[0x19] = 0x10;
  b[0x1C] = c.writeProtect ? 0x02 : 0x00;
  b[0x1D] = c.lun1Mode;
  b[0x1E] = b[0x1F] = c.secureStartBlock != 0xFFFF ? 1 : 0;
  b[0x23] = 0xFF;
  PutText(b + 0x28, 8, c.password, 0);
  Put16be(b + 0x42, c.lun1StartBlock);
  Put16be(b + 0x44, c.secureStartBlock);
  Put16be(b + 0x46, 0xFFFF);
  b[0x61] = 0x80;
  PutInquiryImage(b + 0x80, c);
  PutText(b + 0xE0, 30, c.hint, 0);
  PutUtf16(b + 0x102, 14, c.serial, ' ');
  struct { uint32_t offset, units; const std::string& text; } strings[] = {
      {0x140, 30, c.vendor}, {0x180, 31, c.product}};
  for (const auto& d : strings) {
    b[d.offset] = uint8_t(2 + 2 * std::min<size_t>(d.units, d.text.size()));
    b[d.offset + 1] = 0x03;
    PutUtf16(b + d.offset + 2, d.units, d.text, 0);
  }
  PutGoodBlocks(s, b, c.goodBlocks);
  for (uint32_t chunk = 0; chunk < 4; ++chunk) {
    uint8_t* base = b + 128 * chunk;
    Put16be(base + 126, uint16_t(0x10000 - ChunkSum(base, 63)));
  }

  std::vector<uint8_t> ext(s.geo.pageSize, 0x00);
  PutText(ext.data(), 7, c.password.size() > 8 ? c.password.substr(8) : "", 0);
  PutText(ext.data() + 7, 98, c.hint.size() > 30 ? c.hint.substr(30) : "", 0);

  // Production record: tool name, firmware code, record version, checksum
  // byte 13 making the 48 bytes sum to 0, serial number, flash ID.
  std::vector<uint8_t> mp(s.geo.pageSize, 0xFF);
  std::fill(mp.begin(), mp.begin() + kProductionRecordBytes, 0x00);
  PutText(mp.data(), 6, "MPTOOL", ' ');
  PutText(mp.data() + 6, 4, s.firmware.substr(0, 4), ' ');
  mp[10] = 0x01;
  PutText(mp.data() + 14, 14, c.serial, ' ');
  std::copy(s.flashId.begin(), s.flashId.end(), mp.begin() + 28);
  mp[13] = uint8_t(-Sum8(mp.data(), kProductionRecordBytes));

  for (uint32_t block : s.codeMarkBlocks) {
    uint32_t copy = block * s.geo.blockSpan;
    s.StorePage(copy, b, p.size(), nullptr);
    if (uint32_t e = ExtensionPage(s.geo, copy)) s.StorePage(e, ext.data(), ext.size(), nullptr);
    s.StorePage(copy + 3, mp.data(), mp.size(), nullptr);
  }
}

// The sectors the good-block tables give, at most what the flash holds.
uint32_t GoodSectors(const Controller::State& s, const uint8_t* page) {
  return uint32_t(std::min<uint64_t>(SumGoodBlocks(s, page), s.Blocks()) * s.geo.blockSpan);
}

void SetAreas(BootConfig& c, uint32_t span, uint16_t lun1Block, uint16_t secureBlock,
              bool secureZeroIsNone) {
  c.lun1Start = lun1Block == 0 || lun1Block == 0xFFFF
                    ? c.totalSectors
                    : uint32_t(std::min<uint64_t>(c.totalSectors, uint64_t(lun1Block) * span));
  c.secureStart = secureBlock == 0xFFFF || (secureZeroIsNone && secureBlock == 0)
                      ? c.lun1Start
                      : uint32_t(std::min<uint64_t>(c.lun1Start, uint64_t(secureBlock) * span));
}

// Settings both formats hold: write-protect bits (bits 0 and 1; 0xFF is an
// erased byte), the media byte, the LUN-1 mode (bit 0: an area without a
// file system, which the LUN-1 unit presents as a CD-ROM; 0xFF: never set,
// the unit stays as built) and the INQUIRY image's strings.
void TakeIdentity(BootConfig& c, const uint8_t* inquiry, uint8_t protectBits, uint8_t mediaByte,
                  uint8_t lun1Mode) {
  c.protect = protectBits != 0xFF && (protectBits & 3);
  c.removable = mediaByte & 0x80;
  if (lun1Mode != 0xFF) c.lun1 = lun1Mode & 1 ? Lun1Kind::Cdrom : Lun1Kind::Disk;
  c.vendor = GetText(inquiry + 0x08, 8);
  c.product = GetText(inquiry + 0x10, 16);
  c.revision = GetText(inquiry + 0x20, 4);
}

bool ReadCisCopy(const Controller::State& s, uint32_t address, BootConfig& c) {
  std::vector<uint8_t> p = s.PageData(address);
  const uint8_t* b = p.data();
  if (Sum8(b, 0x40) || Sum8(b + 0x40, 0x40) || std::memcmp(b + 0x39, kMark, 4) ||
      std::memcmp(b + 0x79, kMark, 4))
    return false;
  if (s.kind == "3A5" && s.SubKind() == 1) {
    std::array<uint8_t, 16> spare = s.PageSpare(address);
    if (std::memcmp(spare.data(), kCisSpareSignature, sizeof kCisSpareSignature)) return false;
  }
  if (b[0x3E] == 0xFE && Get16be(b + 0x80) == Sum16(b, 0x80)) c.totalSectors = GoodSectors(s, b);
  SetAreas(c, s.geo.blockSpan, Get16le(b + 0x26), Get16le(b + 0x28), true);
  TakeIdentity(c, b + 0x40, b[0x38], b[0x41], b[0x3D]);
  return true;
}

bool ReadCodeMarkCopy(const Controller::State& s, uint32_t address, BootConfig& c) {
  std::vector<uint8_t> p = s.PageData(address);
  const uint8_t* b = p.data();
  for (uint32_t chunk = 0; chunk < 4; ++chunk)
    if (ChunkSum(b + 128 * chunk, 64)) return false;
  if ((s.geo.flashType >> 4) != 7) c.totalSectors = GoodSectors(s, b);
  SetAreas(c, s.geo.blockSpan, Get16be(b + 0x42), Get16be(b + 0x44), false);
  TakeIdentity(c, b + 0x80, b[0x1C], b[0x61], b[0x1D]);
  return true;
}

// The first two blocks of zone 0 whose first page starts with the tag.
std::vector<uint32_t> FindCodeMarkCopies(const Controller::State& s) {
  std::vector<uint32_t> copies;
  for (uint32_t block = 0; block < s.geo.blocksPerZone && copies.size() < 2; ++block) {
    uint32_t address = block * s.geo.blockSpan;
    if (!std::memcmp(s.PageData(address).data(), kCodeMarkTag, 8)) copies.push_back(address);
  }
  return copies;
}

}  // namespace

void Controller::State::WriteConfiguration(const BlockContent& content) {
  if (codeMark)
    WriteCodeMark(*this, content);
  else
    WriteCis(*this, content);
}

BootConfig Controller::State::ReadConfiguration() const {
  const KindInfo* k = FindKind(kind);
  BootConfig c;
  c.totalSectors = GeometrySectors();
  c.secureStart = c.lun1Start = c.totalSectors;
  c.vendor = k->vendor;
  c.product = k->product;
  c.revision = k->revision ? k->revision : firmware.substr(0, 4);
  std::vector<uint32_t> copies =
      codeMark ? FindCodeMarkCopies(*this) : std::vector<uint32_t>{0, geo.blockSpan};
  for (uint32_t address : copies) {
    BootConfig read = c;
    if (codeMark ? ReadCodeMarkCopy(*this, address, read) : ReadCisCopy(*this, address, read))
      return read;
  }
  return c;
}

}  // namespace simctl
