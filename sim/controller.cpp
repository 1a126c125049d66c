// The simulated flash controller: construction, geometry, flash and sector
// storage, power on, and the inspection interface.
//
// Per-kind defaults (a description key left empty or 0 takes these):
//
// kind | block    | firmware text        | sub | VID:PID   | vendor   | product          | rev  | page | pages/blk | span | LUN1
// -----+----------+----------------------+-----+-----------+----------+------------------+------+------+-----------+------+-----
// 3A4  | CIS      | "QZ06" (byte 36)     | 6   | 4C1D:0394 | Tavrin   | USB2FlashStorage | 1.00 |  512 | 32        |   32 | 8 MiB
// 3A5  | CIS      | "QZ13" (byte 36)     | 3   | 4C1D:0395 | Tavrin   | USB2FlashStorage | 1.00 | 2048 | 64        |  256 | 8 MiB
// 3AB  | CIS      | "KoL1" (byte 36)     | 1   | 4C1D:09E0 | KoL-9E0a | USB2FlashStorage | 0.00 | 2048 | 64        |  256 | 8 MiB
// 3AC  | CIS      | "QZ21" (byte 36)     | 1   | 4C1D:03AC | Tavrin   | USB2FlashStorage | 1.00 | 2048 | 64        |  256 | 8 MiB
// 3A6  | CodeMark | "0106" + "0002Qzff-A6" | 2 | 6B2E:03A6 | Tavrin   | USB2FlashStorage | 0106 | 2048 | 64        |  256 | 16 MiB
// 3B9  | CodeMark | "0201" + "0001Qzff-BF" | 1 | 6B2E:03B9 | Tavrin   | USB2FlashStorage | 0201 | 4096 | 64        |  512 | 16 MiB
//
// The firmware text of the CodeMark kinds starts at INQUIRY byte 32: its
// first four characters are the firmware code (bytes 32..35), the rest
// follows from byte 36, so that "Qzff" stands at 40..43 and byte 46 is 'F'
// for 3B9 ('6' for 3A6).  The sub-kind is INQUIRY byte 39 read as a hex
// digit.  The product revision of these kinds is their firmware code.
//
// Serial numbers: "<kind>SIM00000001" (14 characters).  Every kind: flash
// type 0x03, flash ID 9B D3 10 95 44, flash flags from the page size (512:
// 0x14, 1024: 0x34, 2048: 0x18, 4096: 0x38; bit 3 places the CodeMark
// extension page at copy + 2).
//
// Geometry: the block span defaults to pagesPerBlock x pageSize / 512, so a
// flash block holds exactly blockSpan whole-disk sectors.  The disk needs
// N = capacity / span good blocks; the zones (CIS: at most 8 per chip;
// CodeMark: 16) and chips (at most 4) are the smallest count that divides N
// with at most 976 (CIS) or 1000 (CodeMark) usable blocks per zone, so the
// capacity is reached exactly and the flash information (span x logical
// blocks x zones x chips) agrees with the good-block tables.  When the flash
// cannot hold N blocks the pages per block are doubled (up to 128 pages and
// 1 MiB per block); past that the capacity is the largest there is.
// Physical blocks per zone: the usable blocks plus 1/32 (at least 4) spares,
// at most 1000 (CIS) or 1024 (CodeMark).  A default LUN-1 area that would
// take half the disk or more shrinks to a quarter of it.
#include "sim/controller.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/controller_state.h"

namespace simctl {

namespace {

const KindInfo kKinds[] = {
    {"3A4", false, "QZ06", 0x4C1D, 0x0394, "Tavrin", "USB2FlashStorage", "1.00", 512, 32, 8, "3A4SIM00000001"},
    {"3A5", false, "QZ13", 0x4C1D, 0x0395, "Tavrin", "USB2FlashStorage", "1.00", 2048, 64, 8, "3A5SIM00000001"},
    {"3AB", false, "KoL1", 0x4C1D, 0x09E0, "KoL-9E0a", "USB2FlashStorage", "0.00", 2048, 64, 8, "3ABSIM00000001"},
    {"3AC", false, "QZ21", 0x4C1D, 0x03AC, "Tavrin", "USB2FlashStorage", "1.00", 2048, 64, 8, "3ACSIM00000001"},
    {"3A6", true, "01060002Qzff-A6", 0x6B2E, 0x03A6, "Tavrin", "USB2FlashStorage", nullptr, 2048, 64, 16, "3A6SIM00000001"},
    {"3B9", true, "02010001Qzff-BF", 0x6B2E, 0x03B9, "Tavrin", "USB2FlashStorage", nullptr, 4096, 64, 16, "3B9SIM00000001"},
};

constexpr uint8_t kDefaultFlashType = 0x03;
constexpr std::array<uint8_t, 5> kDefaultFlashId = {0x9B, 0xD3, 0x10, 0x95, 0x44};
constexpr uint32_t kMaxBlockBytes = 1u << 20;

uint8_t FlagsForPageSize(uint32_t pageSize) {
  switch (pageSize) {
    case 512: return 0x14;
    case 1024: return 0x34;
    case 2048: return 0x18;
    case 4096: return 0x38;
  }
  throw std::invalid_argument("simctl: page size must be 512, 1024, 2048 or 4096");
}

uint32_t CeilDiv(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }

struct Plan {
  Geometry geo;
  std::vector<uint16_t> good;   // per zone, chip-major
};

// Chooses chips x zones for n blocks of at most `limit` usable blocks per
// zone: the smallest count that divides n, else the smallest that holds it,
// else the largest there is.
void ChooseZones(const Geometry& g, uint32_t n, uint32_t limit,
                 uint32_t maxZones, uint32_t* chips, uint32_t* zones) {
  uint32_t best[3][2] = {};   // exact, holding, largest
  for (uint32_t c = g.chips ? g.chips : 1; c <= (g.chips ? g.chips : 4); ++c) {
    for (uint32_t z = g.zones ? g.zones : 1; z <= (g.zones ? g.zones : maxZones); ++z) {
      uint32_t t = c * z;
      bool holds = CeilDiv(n, t) <= limit;
      bool exact = holds && n % t == 0;
      auto better = [&](uint32_t* b, bool largest) {
        uint32_t bt = b[0] * b[1];
        if (!bt || (largest ? t > bt : t < bt)) { b[0] = c; b[1] = z; }
      };
      if (exact) better(best[0], false);
      if (holds) better(best[1], false);
      better(best[2], true);
    }
  }
  for (auto& b : best) {
    if (b[0]) { *chips = b[0]; *zones = b[1]; return; }
  }
}

Plan PlanGeometry(const DiskDescription& d, const KindInfo& k) {
  if (d.capacityMiB == 0) throw std::invalid_argument("simctl: capacity_mib must not be 0");
  const Geometry& g = d.geometry;
  Plan plan;
  Geometry& r = plan.geo;
  r.pageSize = g.pageSize ? g.pageSize : k.pageSize;
  r.flashType = g.flashType ? g.flashType : kDefaultFlashType;
  r.flashFlags = g.flashFlags ? g.flashFlags : FlagsForPageSize(r.pageSize);
  if (r.pageSize % 512 || r.pageSize > 16384 || (k.codeMark && r.pageSize < 1024))
    throw std::invalid_argument("simctl: unusable page size for this kind");
  const uint32_t maxPhys = k.codeMark ? 1024 : 1000;
  const uint32_t maxZones = k.codeMark || (r.flashFlags & 0x40) ? 16 : 8;
  const uint64_t wanted = uint64_t(d.capacityMiB) * 2048;
  uint32_t limit = g.logicalBlocksPerZone ? g.logicalBlocksPerZone
                   : g.blocksPerZone       ? g.blocksPerZone
                                           : (k.codeMark ? 1000 : 976);
  uint32_t n = 0;
  for (r.pagesPerBlock = g.pagesPerBlock ? g.pagesPerBlock : k.pagesPerBlock;;
       r.pagesPerBlock *= 2) {
    r.blockSpan = g.blockSpan ? g.blockSpan : r.pagesPerBlock * r.pageSize / 512;
    n = CeilDiv(wanted, r.blockSpan);
    ChooseZones(g, n, limit, maxZones, &r.chips, &r.zones);
    bool fits = CeilDiv(n, r.chips * r.zones) <= limit;
    uint32_t next = r.pagesPerBlock * 2;
    bool canGrow = !g.pagesPerBlock && !g.blockSpan && next <= 128 &&
                   next * r.pageSize <= kMaxBlockBytes;
    if (fits || !canGrow) break;
  }
  const uint32_t zonesTotal = r.chips * r.zones;
  r.logicalBlocksPerZone = g.logicalBlocksPerZone
                               ? g.logicalBlocksPerZone
                               : std::min(limit, CeilDiv(n, zonesTotal));
  r.blocksPerZone = g.blocksPerZone
                        ? g.blocksPerZone
                        : std::min(maxPhys, std::max(r.logicalBlocksPerZone +
                                                         std::max(4u, r.logicalBlocksPerZone / 32),
                                                     8u));
  if (r.blockSpan < r.pagesPerBlock)
    throw std::invalid_argument("simctl: the block span must not be below the pages per block");
  if (r.logicalBlocksPerZone > r.blocksPerZone)
    throw std::invalid_argument("simctl: more logical than physical blocks per zone");
  if (uint64_t(r.pagesPerBlock) * r.pageSize > kMaxBlockBytes || r.pagesPerBlock > 255)
    throw std::invalid_argument("simctl: flash blocks too large");
  if (k.codeMark ? (r.zones > 16 || 0x200 + 32 * r.chips > r.pageSize)
                 : (r.chips > 4 || r.zones > maxZones || ((r.flashFlags & 0x40) && r.zones > 8 && r.zones % 2)))
    throw std::invalid_argument("simctl: the good-block table cannot hold this geometry");
  uint32_t left = std::min<uint64_t>(n, uint64_t(r.logicalBlocksPerZone) * zonesTotal);
  for (uint32_t i = 0; i < zonesTotal; ++i) {
    uint32_t c = std::min(r.logicalBlocksPerZone, CeilDiv(left, zonesTotal - i));
    plan.good.push_back(uint16_t(c));
    left -= c;
  }
  return plan;
}

uint32_t BlocksFor(uint32_t mib, uint32_t span) { return CeilDiv(uint64_t(mib) * 2048, span); }

}  // namespace

const KindInfo* FindKind(const std::string& kind) {
  for (const KindInfo& k : kKinds)
    if (kind == k.kind) return &k;
  return nullptr;
}

void PutText(uint8_t* field, size_t n, const std::string& text, uint8_t pad) {
  for (size_t i = 0; i < n; ++i) field[i] = i < text.size() ? uint8_t(text[i]) : pad;
}

std::string GetText(const uint8_t* field, size_t n) {
  std::string s(reinterpret_cast<const char*>(field), n);
  size_t end = s.find('\0');
  if (end != std::string::npos) s.resize(end);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// ---- State: storage ------------------------------------------------------

uint8_t Controller::State::SubKind() const {
  uint8_t c = InquiryImage(0)[39];
  return c < ':' ? uint8_t(c - '0') : uint8_t(c - '7');
}

std::vector<uint8_t> Controller::State::InquiryImage(uint8_t lun) const {
  std::vector<uint8_t> q(80, 0);
  bool cd = lun == 1 && lun1 == Lun1Kind::Cdrom;
  q[0] = cd ? 5 : 0;
  q[1] = cd || boot.removable ? 0x80 : 0x00;
  q[2] = 2;
  q[3] = 2;
  q[4] = uint8_t(q.size() - 5);
  PutText(&q[8], 8, boot.vendor, ' ');
  PutText(&q[16], 16, boot.product, ' ');
  if (codeMark) {
    PutText(&q[32], 4, firmware.substr(0, 4), ' ');
    PutText(&q[36], 44, firmware.size() > 4 ? firmware.substr(4) : "", 0);
  } else {
    PutText(&q[32], 4, boot.revision, ' ');
    PutText(&q[36], 44, firmware, 0);
  }
  return q;
}

std::vector<uint8_t> Controller::State::PageData(uint32_t address) const {
  auto it = pages.find(address);
  return it == pages.end() ? std::vector<uint8_t>(geo.pageSize, 0xFF) : it->second.data;
}

std::array<uint8_t, 16> Controller::State::PageSpare(uint32_t address) const {
  std::array<uint8_t, 16> s;
  s.fill(0xFF);
  auto it = pages.find(address);
  return it == pages.end() ? s : it->second.spare;
}

void Controller::State::StorePage(uint32_t address, const uint8_t* data, size_t n,
                                  const uint8_t* spare16) {
  FlashPage p;
  p.data.assign(geo.pageSize, 0xFF);
  std::copy(data, data + std::min<size_t>(n, geo.pageSize), p.data.begin());
  p.spare.fill(0xFF);
  if (spare16) std::copy(spare16, spare16 + 16, p.spare.begin());
  bool blank = std::all_of(p.data.begin(), p.data.end(), [](uint8_t b) { return b == 0xFF; }) &&
               std::all_of(p.spare.begin(), p.spare.end(), [](uint8_t b) { return b == 0xFF; });
  if (blank)
    pages.erase(address);   // programming only ones leaves the page erased
  else
    pages[address] = std::move(p);
}

void Controller::State::EraseBlock(uint32_t block) {
  uint32_t first = block * geo.blockSpan;
  pages.erase(pages.lower_bound(first), pages.lower_bound(first + geo.blockSpan));
  if (bad.count(block)) MarkBad(block);
}

// A bad block carries 0x00 in bytes 4 and 5 of the redundant areas of its
// first and last pages.
void Controller::State::MarkBad(uint32_t block) {
  bad.insert(block);
  for (uint32_t page : {0u, geo.pagesPerBlock - 1}) {
    uint32_t a = block * geo.blockSpan + page;
    std::vector<uint8_t> data = PageData(a);
    std::array<uint8_t, 16> spare = PageSpare(a);
    spare[4] = spare[5] = 0x00;
    StorePage(a, data.data(), data.size(), spare.data());
  }
}

void Controller::State::ReadSector(uint32_t lba, uint8_t* out) const {
  auto it = sectors.find(lba);
  if (it == sectors.end())
    std::memset(out, 0, 512);
  else if (it->second.data.empty())
    std::memset(out, it->second.fill, 512);
  else
    std::memcpy(out, it->second.data.data(), 512);
}

void Controller::State::WriteSector(uint32_t lba, const uint8_t* in) {
  bool uniform = std::all_of(in, in + 512, [&](uint8_t b) { return b == in[0]; });
  if (uniform && in[0] == 0) {
    sectors.erase(lba);
    return;
  }
  DiskSector& s = sectors[lba];
  s.fill = in[0];
  if (uniform)
    s.data.clear();
  else
    s.data.assign(in, in + 512);
}

// Spaces come in pairs (0 read / 1 write, 2 read / 3 write) on one memory.
uint8_t Controller::State::Mem(uint8_t space, uint32_t address) const {
  auto it = memory.find(uint32_t(space >> 1) << 24 | (address & 0xFFFFFF));
  return it == memory.end() ? 0 : it->second;
}

void Controller::State::SetMem(uint8_t space, uint32_t address, uint8_t value) {
  uint32_t key = uint32_t(space >> 1) << 24 | (address & 0xFFFFFF);
  if (value)
    memory[key] = value;
  else
    memory.erase(key);
}

void Controller::State::Boot(bool powerOn) {
  boot = ReadConfiguration();
  reloadPending = false;
  ejected[0] = ejected[1] = false;
  if (powerOn) {
    medium = 0;
    tempProtect = -1;
    ramLoad = false;
    lastSense = {};
  }
}

Controller::State::UnitView Controller::State::View(uint8_t lun) const {
  UnitView v;
  if (lun == 0) {
    v.base = medium ? boot.secureStart : 0;
    v.sectors = medium ? boot.lun1Start - boot.secureStart : boot.secureStart;
  } else {
    v.ratio = lun1 == Lun1Kind::Cdrom ? 4 : 1;
    v.base = boot.lun1Start;
    v.sectors = (boot.totalSectors - boot.lun1Start) / v.ratio;
  }
  return v;
}

// ---- Controller ----------------------------------------------------------

Controller::Controller(const DiskDescription& d) : state_(new State) {
  State& s = *state_;
  const KindInfo* k = FindKind(d.kind);
  if (!k) throw std::invalid_argument("simctl: unknown controller kind " + d.kind);
  s.imagePath = d.image;
  if (!d.image.empty() && s.LoadImage(d.image)) {
    if (s.kind != d.kind)
      throw std::runtime_error("simctl: image " + d.image + " holds a " + s.kind +
                               " device, not a " + d.kind);
    s.Boot(false);
    return;
  }
  s.kind = k->kind;
  s.codeMark = k->codeMark;
  s.firmware = d.firmware.empty() ? k->firmware : d.firmware;
  s.lun1 = d.lun1;
  Plan plan = PlanGeometry(d, *k);
  s.geo = plan.geo;
  s.flashId = kDefaultFlashId;
  s.codeMarkBlocks = {d.codeMarkBlocks[0], d.codeMarkBlocks[1]};
  if (s.codeMark && (s.codeMarkBlocks[0] == s.codeMarkBlocks[1] ||
                     std::max(s.codeMarkBlocks[0], s.codeMarkBlocks[1]) >= s.geo.blocksPerZone ||
                     s.geo.pagesPerBlock < ((s.geo.flashFlags & 0x0C) == 0x04 ? 9u : 5u)))
    throw std::invalid_argument("simctl: the CodeMark copies do not fit in zone 0");

  if (s.codeMark) {
    // System page table: copy 0 and copy 1 as page indexes, no RAM code.
    for (uint32_t i = 0; i < 13; ++i) {
      uint16_t w = 0xFFFF;
      if (!d.blank && (i == 0 || i == 2))
        w = uint16_t(std::min<uint32_t>(0xFFFF, s.codeMarkBlocks[i / 2] * s.geo.pagesPerBlock));
      s.SetMem(0, kSystemPageTableAddress + 2 * i, uint8_t(w >> 8));
      s.SetMem(0, kSystemPageTableAddress + 2 * i + 1, uint8_t(w));
    }
  }

  if (!d.blank) {
    uint32_t total = 0;
    for (uint16_t g : plan.good) total += g;
    if (total > 0xFFFE) throw std::invalid_argument("simctl: too many flash blocks for the block tables");
    uint32_t span = s.geo.blockSpan;
    uint32_t lun1Blocks = 0;
    if (d.lun1 != Lun1Kind::None) {
      lun1Blocks = BlocksFor(d.lun1MiB ? d.lun1MiB : k->lun1MiB, span);
      if (!d.lun1MiB && lun1Blocks * 2 >= total) lun1Blocks = std::max(1u, total / 4);
    }
    uint32_t secureBlocks = BlocksFor(d.secureMiB, span);
    if (lun1Blocks + secureBlocks >= total)
      throw std::invalid_argument("simctl: the secure and LUN-1 areas leave no public area");
    BlockContent c;
    c.serial = d.serial.empty() ? k->serial : d.serial;
    c.vid = d.vid ? d.vid : k->vid;
    c.pid = d.pid ? d.pid : k->pid;
    c.vendor = d.vendor.empty() ? k->vendor : d.vendor;
    c.product = d.product.empty() ? k->product : d.product;
    c.revision = !d.revision.empty() ? d.revision : k->revision ? k->revision : s.firmware.substr(0, 4);
    c.password = d.password;
    c.hint = d.hint;
    c.writeProtect = d.writeProtect;
    uint32_t lun1Start = total - lun1Blocks;
    c.lun1StartBlock = lun1Blocks ? uint16_t(lun1Start) : 0xFFFF;
    c.secureStartBlock = secureBlocks ? uint16_t(lun1Start - secureBlocks) : 0xFFFF;
    c.lun1Mode = d.lun1 == Lun1Kind::Cdrom ? 1 : 0;
    c.goodBlocks = plan.good;
    s.WriteConfiguration(c);
  }
  s.Boot(true);
}

Controller::~Controller() {
  if (state_->imagePath.empty()) return;
  try {
    Save();
  } catch (...) {
    // A destructor must not throw; Save() reports the failure to callers
    // that want to know.
  }
}

int Controller::UnitCount() const { return state_->lun1 == Lun1Kind::None ? 1 : 2; }
bool Controller::UnitEjected(uint8_t lun) const { return lun < 2 && state_->ejected[lun]; }

void Controller::SetUnitEjected(uint8_t lun, bool ejected) {
  if (lun < 2) state_->ejected[lun] = ejected;
}

bool Controller::UnitIsCdrom(uint8_t lun) const {
  return lun == 1 && state_->lun1 == Lun1Kind::Cdrom;
}

CommandResult Controller::Execute(uint8_t lun, const uint8_t* cdb, uint8_t cdbLength,
                                  Direction direction, uint8_t* data, uint32_t dataLength) {
  uint8_t block[16] = {};
  if (cdb && cdbLength)
    std::memcpy(block, cdb, std::min<size_t>(cdbLength, sizeof block));
  else
    block[0] = 0xFF;   // no command block: an operation code nobody knows
  if (!data) dataLength = 0;
  CommandResult r = state_->Run(lun, block, direction, data, dataLength);
  LoggedCommand entry;
  entry.lun = lun;
  entry.cdb.assign(block, block + std::min<size_t>(cdbLength, sizeof block));
  entry.direction = direction;
  entry.dataLength = dataLength;
  entry.status = r.status;
  state_->log.push_back(std::move(entry));
  return r;
}

bool Controller::TakeRequestFault(const uint8_t* cdb) {
  auto& faults = state_->faults;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->kind != Fault::RequestFailed || it->opcode != cdb[0] ||
        (it->subcode >= 0 && it->subcode != cdb[1]))
      continue;
    if (--it->count <= 0) faults.erase(it);
    return true;
  }
  return false;
}

const std::vector<LoggedCommand>& Controller::Log() const { return state_->log; }
void Controller::ClearLog() { state_->log.clear(); }
void Controller::InjectFault(const Fault& fault) {
  if (fault.count > 0) state_->faults.push_back(fault);
}

uint32_t Controller::WholeDiskSectors() const { return state_->boot.totalSectors; }
uint32_t Controller::SecureStart() const { return state_->boot.secureStart; }
uint32_t Controller::Lun1Start() const { return state_->boot.lun1Start; }
uint32_t Controller::UnitSectors(uint8_t lun) const {
  return lun < UnitCount() ? state_->View(lun).sectors : 0;
}
uint32_t Controller::UnitSectorSize(uint8_t lun) const { return UnitIsCdrom(lun) ? 2048 : 512; }
uint8_t Controller::CurrentMedium() const { return state_->medium; }
void Controller::SetCurrentMedium(uint8_t medium) { state_->medium = medium ? 1 : 0; }
bool Controller::WriteProtected() const { return state_->Protected(); }
void Controller::SetWriteProtected(bool on) { state_->tempProtect = on ? 1 : 0; }

namespace {
void CheckRange(uint64_t end, uint64_t limit, const char* what) {
  if (end > limit) throw std::out_of_range(std::string("simctl: ") + what + " out of range");
}
}  // namespace

void Controller::ReadWholeSector(uint32_t lba, uint8_t* out512) const {
  CheckRange(uint64_t(lba) + 1, uint64_t(WholeDiskSectors()) + kHiddenArea2Sectors, "sector");
  state_->ReadSector(lba, out512);
}

void Controller::WriteWholeSector(uint32_t lba, const uint8_t* in512) {
  CheckRange(uint64_t(lba) + 1, uint64_t(WholeDiskSectors()) + kHiddenArea2Sectors, "sector");
  state_->WriteSector(lba, in512);
}

void Controller::ReadUnitSector(uint8_t lun, uint32_t lba, uint8_t* out) const {
  CheckRange(uint64_t(lba) + 1, UnitSectors(lun), "unit sector");
  State::UnitView v = state_->View(lun);
  for (uint32_t i = 0; i < v.ratio; ++i) state_->ReadSector(v.base + lba * v.ratio + i, out + 512 * i);
}

void Controller::WriteUnitSector(uint8_t lun, uint32_t lba, const uint8_t* in) {
  CheckRange(uint64_t(lba) + 1, UnitSectors(lun), "unit sector");
  State::UnitView v = state_->View(lun);
  for (uint32_t i = 0; i < v.ratio; ++i) state_->WriteSector(v.base + lba * v.ratio + i, in + 512 * i);
}

const Geometry& Controller::FlashGeometry() const { return state_->geo; }
uint32_t Controller::FlashBlocks() const { return state_->Blocks(); }

std::vector<uint8_t> Controller::ReadPage(uint32_t pageAddress) const {
  CheckRange(uint64_t(pageAddress) + 1, state_->PageAddresses(), "page");
  return state_->PageData(pageAddress);
}

std::vector<uint8_t> Controller::ReadRedundant(uint32_t pageAddress) const {
  CheckRange(uint64_t(pageAddress) + 1, state_->PageAddresses(), "page");
  std::array<uint8_t, 16> s = state_->PageSpare(pageAddress);
  return std::vector<uint8_t>(s.begin(), s.end());
}

void Controller::WritePage(uint32_t pageAddress, const uint8_t* data, const uint8_t* redundant16) {
  if (!state_->RealPage(pageAddress)) throw std::out_of_range("simctl: no such flash page");
  std::array<uint8_t, 16> spare = state_->PageSpare(pageAddress);
  state_->StorePage(pageAddress, data, state_->geo.pageSize, redundant16 ? redundant16 : spare.data());
}

void Controller::EraseFlashBlock(uint32_t block) {
  CheckRange(uint64_t(block) + 1, FlashBlocks(), "flash block");
  state_->EraseBlock(block);
}

void Controller::MarkBad(uint32_t block) {
  CheckRange(uint64_t(block) + 1, FlashBlocks(), "flash block");
  state_->MarkBad(block);
}

bool Controller::IsBad(uint32_t block) const { return state_->bad.count(block) != 0; }

uint8_t Controller::MemoryByte(uint32_t address) const { return state_->Mem(0, address); }
void Controller::SetMemoryByte(uint32_t address, uint8_t value) { state_->SetMem(0, address, value); }

void Controller::PowerCycle() { state_->Boot(true); }

void Controller::ApplyPendingReload() {
  if (state_->reloadPending) state_->Boot(false);
}

void Controller::Save() const {
  if (!state_->imagePath.empty()) state_->SaveImage(state_->imagePath);
}

}  // namespace simctl
