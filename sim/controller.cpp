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
// 1 MiB per block), and on the CodeMark kinds the pages (up to 4096 bytes,
// so a 3A6 disk holds up to 32000 MiB); a capacity past that is refused.
// Physical blocks per zone: the usable blocks plus 1/32 (at least 4) spares,
// at most 1000 (CIS) or 1024 (CodeMark).  A default LUN-1 area that would
// take half the disk or more shrinks to a quarter of it.
#include "sim/controller.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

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

// A capacity that the flash cannot hold.
struct CapacityRefused : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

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
  std::string pageFault = PageSizeFault(r.pageSize, k.codeMark);
  if (!pageFault.empty()) throw std::invalid_argument("simctl: " + pageFault);
  const uint32_t maxPhys = k.codeMark ? 1024 : 1000;
  const uint32_t maxZones = k.codeMark || (r.flashFlags & 0x40) ? 16 : 8;
  const uint64_t wanted = uint64_t(d.capacityMiB) * 2048;
  uint32_t limit = g.logicalBlocksPerZone ? g.logicalBlocksPerZone
                   : g.blocksPerZone       ? g.blocksPerZone
                                           : (k.codeMark ? 1000 : 976);
  uint32_t n = 0;
  bool fits = false;
  for (;;) {
    for (r.pagesPerBlock = g.pagesPerBlock ? g.pagesPerBlock : k.pagesPerBlock;;
         r.pagesPerBlock *= 2) {
      r.blockSpan = g.blockSpan ? g.blockSpan : r.pagesPerBlock * r.pageSize / 512;
      n = CeilDiv(wanted, r.blockSpan);
      ChooseZones(g, n, limit, maxZones, &r.chips, &r.zones);
      fits = CeilDiv(n, r.chips * r.zones) <= limit;
      uint32_t next = r.pagesPerBlock * 2;
      bool canGrow = !g.pagesPerBlock && !g.blockSpan && next <= 128 &&
                     next * r.pageSize <= kMaxBlockBytes;
      if (fits || !canGrow) break;
    }
    // The CodeMark kinds' large-page flash comes with pages of up to 4096
    // bytes: a disk too large for the kind's pages gets larger ones.
    bool largerPages = k.codeMark && !g.pageSize && !g.flashFlags && !g.pagesPerBlock &&
                       !g.blockSpan && r.pageSize < 4096;
    if (fits || !largerPages) break;
    r.pageSize *= 2;
    r.flashFlags = FlagsForPageSize(r.pageSize);
  }
  if (!fits) {
    // No silent smaller disk: the largest this flash can hold is named.
    const uint64_t most = uint64_t(limit) * r.chips * r.zones * r.blockSpan / 2048;
    throw CapacityRefused("simctl: capacity_mib " + std::to_string(d.capacityMiB) +
                                ": a " + k.kind + " disk of this flash holds at most " +
                                std::to_string(most) + " MiB");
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
  std::string fault = GeometryFault(r, k.codeMark, {d.codeMarkBlocks[0], d.codeMarkBlocks[1]});
  if (!fault.empty()) throw std::invalid_argument("simctl: " + fault);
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

std::string DescriptionFault(const DiskDescription& d, bool* capacity) {
  *capacity = false;
  const KindInfo* k = FindKind(d.kind);
  if (!k) return "simctl: unknown controller kind " + d.kind;
  try {
    PlanGeometry(d, *k);
  } catch (const CapacityRefused& e) {
    *capacity = true;
    return e.what();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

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
  bool cd = lun == 1 && Lun1() == Lun1Kind::Cdrom;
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

void Controller::State::Boot(bool powerOn) {
  boot = ReadConfiguration();
  reloadPending = false;
  ejected[0] = ejected[1] = false;
  if (powerOn) {
    medium = 0;
    tempProtect = -1;
    ramLoad = false;
    cdromHidden = false;
    lastSense = {};
  }
}

Controller::State::UnitView Controller::State::View(uint8_t lun) const {
  UnitView v;
  if (lun == 0) {
    v.base = medium ? boot.secureStart : 0;
    v.sectors = medium ? boot.lun1Start - boot.secureStart : boot.secureStart;
  } else {
    v.ratio = Lun1() == Lun1Kind::Cdrom ? 4 : 1;
    v.base = boot.lun1Start;
    v.sectors = Lun1() == Lun1Kind::Cdrom && cdromHidden ? 0 : (boot.totalSectors - boot.lun1Start) / v.ratio;
  }
  return v;
}

// ---- Controller ----------------------------------------------------------

Controller::Controller(const DiskDescription& d) : state_(new State) {
  State& s = *state_;
  const KindInfo* k = FindKind(d.kind);
  if (!k) throw std::invalid_argument("simctl: unknown controller kind " + d.kind);
  s.imagePath = d.image;
  if (!d.image.empty() && s.OpenImage()) {
    if (s.kind != d.kind)
      throw std::runtime_error("simctl: image " + d.image + " holds a " + s.kind +
                               " device, not a " + d.kind);
    if (s.FirstUser()) {
      // The device was not running: it starts from its configuration block.
      LiveGuard live(s, true);
      s.Boot(false);
    }
    s.Share();
    return;
  }
  try {
    Build(d, *k);
  } catch (...) {
    s.Abandon();
    throw;
  }
  s.Publish();
  s.Share();
}

void Controller::Build(const DiskDescription& d, const KindInfo& kind) {
  State& s = *state_;
  const KindInfo* k = &kind;
  s.kind = k->kind;
  s.codeMark = k->codeMark;
  s.firmware = d.firmware.empty() ? k->firmware : d.firmware;
  if (s.firmware.size() > 64) throw std::invalid_argument("simctl: firmware text longer than 64 characters");
  s.buildLun1 = d.lun1;
  Plan plan = PlanGeometry(d, *k);
  s.geo = plan.geo;
  s.flashId = kDefaultFlashId;
  s.codeMarkBlocks = {d.codeMarkBlocks[0], d.codeMarkBlocks[1]};
  s.CreateStore();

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
  LiveGuard live(s, true);
  s.Boot(true);
}

Controller::~Controller() = default;

int Controller::UnitCount() const { return state_->buildLun1 == Lun1Kind::None ? 1 : 2; }
bool Controller::UnitEjected(uint8_t lun) const {
  LiveGuard live(*state_, false);
  return lun < 2 && state_->ejected[lun];
}

void Controller::SetUnitEjected(uint8_t lun, bool ejected) {
  LiveGuard live(*state_, true);
  if (lun < 2) state_->ejected[lun] = ejected;
}

bool Controller::UnitIsCdrom(uint8_t lun) const {
  LiveGuard live(*state_, false);
  return lun == 1 && state_->Lun1() == Lun1Kind::Cdrom;
}

CommandResult Controller::Execute(uint8_t lun, const uint8_t* cdb, uint8_t cdbLength,
                                  Direction direction, uint8_t* data, uint32_t dataLength) {
  uint8_t block[16] = {};
  if (cdb && cdbLength)
    std::memcpy(block, cdb, std::min<size_t>(cdbLength, sizeof block));
  else
    block[0] = 0xFF;   // no command block: an operation code nobody knows
  if (!data) dataLength = 0;
  State& s = *state_;
  if (s.poweredOff) {
    // Nothing answers; a host that asks anyway gets no data and no status.
    CommandResult off;
    off.status = 2;
    return off;
  }
  CommandResult r;
  {
    LiveGuard live(s, true);
    r = s.Run(lun, block, direction, data, dataLength);
  }
  if (s.commandsBeforeCut > 0 && --s.commandsBeforeCut == 0) s.poweredOff = true;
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
  if (state_->poweredOff) return true;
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
  if (fault.kind == Fault::PowerCut) {
    state_->commandsBeforeCut = fault.count > 0 ? fault.count : -1;
    state_->poweredOff = fault.count <= 0;
    return;
  }
  if (fault.count > 0) state_->faults.push_back(fault);
}

uint32_t Controller::WholeDiskSectors() const {
  LiveGuard live(*state_, false);
  return state_->boot.totalSectors;
}
uint32_t Controller::SecureStart() const {
  LiveGuard live(*state_, false);
  return state_->boot.secureStart;
}
uint32_t Controller::Lun1Start() const {
  LiveGuard live(*state_, false);
  return state_->boot.lun1Start;
}
uint32_t Controller::UnitSectors(uint8_t lun) const {
  LiveGuard live(*state_, false);
  return lun < UnitCount() ? state_->View(lun).sectors : 0;
}
uint32_t Controller::UnitSectorSize(uint8_t lun) const { return UnitIsCdrom(lun) ? 2048 : 512; }
uint8_t Controller::CurrentMedium() const {
  LiveGuard live(*state_, false);
  return state_->medium;
}
void Controller::SetCurrentMedium(uint8_t medium) {
  LiveGuard live(*state_, true);
  state_->medium = medium ? 1 : 0;
}
bool Controller::WriteProtected() const {
  LiveGuard live(*state_, false);
  return state_->Protected();
}
void Controller::SetWriteProtected(bool on) {
  LiveGuard live(*state_, true);
  state_->tempProtect = on ? 1 : 0;
}

namespace {
void CheckRange(uint64_t end, uint64_t limit, const char* what) {
  if (end > limit) throw std::out_of_range(std::string("simctl: ") + what + " out of range");
}
}  // namespace

void Controller::ReadWholeSector(uint32_t lba, uint8_t* out512) const {
  LiveGuard live(*state_, false);
  CheckRange(uint64_t(lba) + 1, uint64_t(state_->boot.totalSectors) + kHiddenArea2Sectors, "sector");
  state_->ReadSector(lba, out512);
}

void Controller::WriteWholeSector(uint32_t lba, const uint8_t* in512) {
  LiveGuard live(*state_, false);
  CheckRange(uint64_t(lba) + 1, uint64_t(state_->boot.totalSectors) + kHiddenArea2Sectors, "sector");
  state_->WriteSector(lba, in512);
}

void Controller::ReadUnitSector(uint8_t lun, uint32_t lba, uint8_t* out) const {
  LiveGuard live(*state_, false);
  State::UnitView v = lun < UnitCount() ? state_->View(lun) : State::UnitView();
  CheckRange(uint64_t(lba) + 1, v.sectors, "unit sector");
  for (uint32_t i = 0; i < v.ratio; ++i) state_->ReadSector(v.base + lba * v.ratio + i, out + 512 * i);
}

void Controller::WriteUnitSector(uint8_t lun, uint32_t lba, const uint8_t* in) {
  LiveGuard live(*state_, false);
  State::UnitView v = lun < UnitCount() ? state_->View(lun) : State::UnitView();
  CheckRange(uint64_t(lba) + 1, v.sectors, "unit sector");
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

void Controller::PowerCycle() {
  LiveGuard live(*state_, true);
  state_->commandsBeforeCut = -1;
  state_->poweredOff = false;
  state_->Boot(true);
}

bool Controller::PoweredOff() const { return state_->poweredOff; }

void Controller::ApplyPendingReload() {
  LiveGuard live(*state_, true);
  if (state_->reloadPending && !state_->poweredOff) state_->Boot(false);
}

void Controller::Save() const { state_->Sync(); }

}  // namespace simctl
