// The configuration-block loaders against a small in-memory flash served by
// a fake transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "controller/cis_block.h"
#include "controller/codemark_block.h"
#include "core/drive_table.h"
#include "platform/sim/sim_host.h"
#include "transport/transport_ops.h"

namespace mivra {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kDrive = 3;

// ---- The fake device ---------------------------------------------------------

struct FakeDevice {
  uint32_t pageSize = 2048;
  std::map<uint32_t, Bytes> pages;  // by page address; missing pages are erased
  std::map<uint32_t, Bytes> spares;
  std::set<uint32_t> failingPages;
  std::map<uint32_t, int> goodReadsBeforeFailing;
  std::vector<uint32_t> pageReads;
  std::vector<uint32_t> spareReads;
  uint8_t flashId[5] = {};
  bool flashIdOk = true;
  uint8_t info[33] = {};
  bool infoOk = true;
  uint8_t memory[512] = {};
  bool memoryOk = true;
  uint32_t memoryAddress = 0;
  uint8_t lun = 0;
  uint8_t medium = 0;
  uint8_t capacity[8] = {};
  bool capacityOk = true;
};

FakeDevice* g_device = nullptr;

u32 FakeReadPages(u32 page, u16 count, u8* buffer, u32, u8 drive) {
  for (u32 i = 0; i < count; ++i) {
    const u32 address = page + i;
    g_device->pageReads.push_back(address);
    auto limit = g_device->goodReadsBeforeFailing.find(address);
    const bool exhausted = limit != g_device->goodReadsBeforeFailing.end() && limit->second-- <= 0;
    if (exhausted || g_device->failingPages.count(address)) {
      g_driveTablePtr[drive].errorFlags |= kErrorFlagCommand;
      return 0;
    }
    uint8_t* out = buffer + i * g_device->pageSize;
    auto it = g_device->pages.find(address);
    if (it == g_device->pages.end()) {
      std::memset(out, 0xFF, g_device->pageSize);
    } else {
      const size_t n = std::min<size_t>(it->second.size(), g_device->pageSize);
      std::memcpy(out, it->second.data(), n);
      std::memset(out + n, 0, g_device->pageSize - n);
    }
  }
  return 0;
}

u32 FakeReadRedundantArea(u32 page, u8* buffer, u32, u8) {
  g_device->spareReads.push_back(page);
  auto it = g_device->spares.find(page);
  if (it == g_device->spares.end()) {
    std::memset(buffer, 0xFF, 16);
  } else {
    std::memcpy(buffer, it->second.data(), 16);
  }
  return 0;
}

u32 FakeReadFlashID(u8* buffer, u8) {
  if (!g_device->flashIdOk) return 0;
  std::memcpy(buffer, g_device->flashId, 5);
  return 1;
}

u32 FakeGetFlashInfoEx(u8* buffer, u8) {
  if (!g_device->infoOk) return 0;
  std::memcpy(buffer, g_device->info, 33);
  return 1;
}

u32 FakeReadControllerMemory(u32 address, u8, u16, u8* buffer, u8) {
  g_device->memoryAddress = address;
  if (!g_device->memoryOk) return 0;
  std::memcpy(buffer, g_device->memory, 512);
  return 1;
}

u32 FakeGetLunNumber(u8) { return g_device->lun; }
u32 FakeGetCurrentMedium(u8) { return g_device->medium; }

u32 FakeReadCapacity(u8* buffer, u8) {
  // A failing request still leaves bytes behind, as a partial transfer would.
  std::memcpy(buffer, g_device->capacity, 8);
  return g_device->capacityOk ? 1 : 0;
}

// ---- Page writers --------------------------------------------------------------

void PutBE(Bytes& b, uint32_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void PutLE(Bytes& b, uint32_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void PutText(Bytes& b, uint32_t at, const std::string& text) {
  std::memcpy(b.data() + at, text.data(), text.size());
}
void PutUtf16(Bytes& b, uint32_t at, const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) PutLE(b, uint32_t(at + 2 * i), uint8_t(text[i]));
}

// A configuration page of the older controllers, with both marks and a
// serial descriptor.  Seal() closes both halves and stores the byte sum.
struct CisPage {
  Bytes b;
  explicit CisPage(uint32_t size = 2048) : b(size, 0) {
    PutText(b, 0x39, "mark");
    PutText(b, 0x79, "mark");
    b[0] = 0x1E;
    b[1] = 0x03;
    const std::string serial = "SN000000000042";
    for (size_t i = 0; i < serial.size(); ++i) b[2 + 2 * i] = uint8_t(serial[i]);
  }
  Bytes Sealed() const {
    Bytes s = b;
    uint8_t head = 0, tail = 0;
    for (int i = 0; i < 0x3F; ++i) head = uint8_t(head + s[i]);
    s[0x3F] = uint8_t(-head);
    for (int i = 0x40; i < 0x7F; ++i) tail = uint8_t(tail + s[i]);
    s[0x7F] = uint8_t(-tail);
    uint16_t sum = 0;
    for (int i = 0; i < 0x80; ++i) sum = uint16_t(sum + s[i]);
    PutBE(s, 0x80, sum);
    return s;
  }
};

uint16_t ChunkSum(const uint8_t* chunk, int words) {
  uint16_t sum = 0;
  for (int i = 0; i < words; ++i) sum = uint16_t(sum + (chunk[2 * i] << 8 | chunk[2 * i + 1]));
  return sum;
}

// A first page of a CodeMark copy.  Seal() closes the four chunks.
struct CodeMarkPage {
  Bytes b;
  explicit CodeMarkPage(uint32_t size = 2048) : b(size, 0) { PutText(b, 0, "CodeMark"); }
  void Entry(uint32_t row, uint32_t column, uint16_t v) { PutBE(b, 0x200 + 32 * row + 2 * column, v); }
  Bytes Sealed() const {
    Bytes s = b;
    for (int c = 0; c < 4; ++c) PutBE(s, c * 128 + 0x7E, uint16_t(0x10000 - ChunkSum(&s[c * 128], 63)));
    return s;
  }
};

// ---- Fixtures ------------------------------------------------------------------

class ConfigBlock : public testing::Test {
 protected:
  void SetUp() override {
    device_ = FakeDevice();
    g_device = &device_;
    g_transport = kUnselectedTransport;
    g_transport.ReadPages = FakeReadPages;
    g_transport.ReadRedundantArea = FakeReadRedundantArea;
    g_transport.ReadFlashID = FakeReadFlashID;
    g_transport.GetFlashInfoEx = FakeGetFlashInfoEx;
    g_transport.ReadControllerMemory = FakeReadControllerMemory;
    g_transport.GetLunNumber = FakeGetLunNumber;
    g_transport.GetCurrentMedium = FakeGetCurrentMedium;
    g_transport.ReadCapacity = FakeReadCapacity;
    g_driveTablePtr = g_driveTable;
    std::memset(&R(), 0, sizeof(DriveRecord));
    simhost::TakeDebugOutput();
  }
  void TearDown() override {
    g_transport = kUnselectedTransport;
    std::memset(&R(), 0, sizeof(DriveRecord));
    g_device = nullptr;
  }
  static DriveRecord& R() { return g_driveTable[kDrive]; }
  static std::vector<std::string> Traces() { return simhost::TakeDebugOutput(); }
  FakeDevice device_;
};

// Older controllers: block span 64, 32 pages per block; the flash
// information gave 999 blocks.
class ConfigBlockCis : public ConfigBlock {
 protected:
  void SetUp() override {
    ConfigBlock::SetUp();
    DriveRecord& r = R();
    r.kind = kKind3AB;
    std::memcpy(r.firmwareRevision, "QZ10", 4);
    r.blockSpan = 64;
    r.pagesPerBlock = 32;
    r.chipCount = 1;
    r.zonesPerChip = 2;
    r.pageSize = 2048;
    r.blockCount = kInfoBlocks;
    r.totalSectors = kInfoSectors;
  }
  static constexpr uint32_t kInfoBlocks = 999;
  static constexpr uint32_t kInfoSectors = 999 * 64;

  // A page whose capacity fields hold: entry z of row at offset o is
  // o + z, so every entry is distinct.
  static CisPage CapacityPage() {
    CisPage p;
    p.b[0x3E] = 0xFE;
    for (uint32_t at = 0xC0; at < 0x150; at += 2) PutBE(p.b, at, uint16_t(at));
    for (uint32_t at = 0x100; at < 0x110; ++at) p.b[at] = 0;  // settings area between the parts
    return p;
  }
  uint8_t Load(const CisPage& p, uint8_t block = 0) {
    device_.pages[block * R().blockSpan] = p.Sealed();
    return LoadCIS(R(), block, kDrive);
  }
  bool KeptFlashCapacity() const {
    return R().blockCount == kInfoBlocks && R().totalSectors == kInfoSectors;
  }
};

// Sum of the CIS entries named by (row offset, entries) pairs of CapacityPage.
uint32_t RowSum(std::initializer_list<std::pair<uint32_t, uint32_t>> rows) {
  uint32_t sum = 0;
  for (auto [row, n] : rows)
    for (uint32_t z = 0; z < n; ++z) sum += row + 2 * z;
  return sum;
}

constexpr uint32_t A0 = 0xC0, A1 = 0xD0, A2 = 0xE0, A3 = 0xF0;
constexpr uint32_t B0 = 0x110, B1 = 0x120, B2 = 0x130, B3 = 0x140;

TEST_F(ConfigBlockCis, ChecksumRules) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;  // applied after sealing
    uint8_t result;
    bool tableCapacity;
  };
  const Case cases[] = {
      {"sealed page", [](Bytes&) {}, kCISTaken, true},
      {"second half off by one", [](Bytes& b) { b[0x7F]++; }, kCISBadChecksum, false},
      {"first half off by one (only the byte sum sees it)", [](Bytes& b) { b[0x3F]++; }, kCISTaken, false},
      {"blank page", [](Bytes& b) { std::fill(b.begin(), b.end(), 0xFF); }, kCISBadChecksum, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Bytes page = CapacityPage().Sealed();
    c.spoil(page);
    device_.pages[0] = page;
    EXPECT_EQ(LoadCIS(R(), 0, kDrive), c.result);
    EXPECT_EQ(!KeptFlashCapacity(), c.tableCapacity);
  }
}

TEST_F(ConfigBlockCis, MarkedPageFillsIdentityPasswordAndSettings) {
  CisPage p;
  PutLE(p.b, 0x22, 0xAB1C);
  PutLE(p.b, 0x24, 0x00F2);
  PutText(p.b, 0x2A, "pass");
  PutText(p.b, 0x71, "word");
  p.b[0x2E] = 0x21;
  p.b[0x38] = 0xFE;
  p.b[0x3D] = 0x01;
  PutText(p.b, 0x60, "1.23");
  PutText(p.b, 0x82, "a hint of thirty-two characters!");
  p.b[0x100] = 0x88;
  p.b[0x10F] = 0x5C;
  ASSERT_EQ(Load(p), kCISTaken);
  const DriveRecord& r = R();
  EXPECT_EQ(+r.vendorId, 0xAB1C);
  EXPECT_EQ(+r.productId, 0x00F2);
  EXPECT_STREQ(r.vidText, "AB1C");
  EXPECT_STREQ(r.pidText, "00F2");
  EXPECT_EQ(std::string(r.password, 8), "password");
  EXPECT_EQ(std::string(r.passwordHint, 32), "a hint of thirty-two characters!");
  EXPECT_EQ(+r.passwordHint[32], 0);
  EXPECT_EQ(std::string(r.revision, 4), "1.23");
  EXPECT_STREQ(r.serialNumber, "SN000000000042");
  EXPECT_EQ(+r.writeProtectBits, 2);
  EXPECT_EQ(+r.settingA, 0x21);
  EXPECT_EQ(+r.settingB, 0x88);
  EXPECT_EQ(+r.flashParam, 0x5C);
  EXPECT_EQ(+r.lun1Mode, 0x01);
}

TEST_F(ConfigBlockCis, CopyOneIsReadAtTheBlockSpan) {
  CisPage p;
  PutLE(p.b, 0x22, 0x1234);
  ASSERT_EQ(Load(p, 1), kCISTaken);
  EXPECT_EQ(device_.pageReads, std::vector<uint32_t>{64});
  EXPECT_STREQ(R().vidText, "1234");
}

TEST_F(ConfigBlockCis, ModeByteBelowSevenOnly) {
  const std::pair<uint8_t, uint8_t> cases[] = {{0, 0}, {6, 6}, {7, 0}, {0xFF, 0}};
  for (auto [stored, expected] : cases) {
    SCOPED_TRACE(int(stored));
    SetUp();
    CisPage p;
    p.b[0x7D] = stored;
    ASSERT_EQ(Load(p), kCISTaken);
    EXPECT_EQ(+R().modeByte, expected);
  }
}

TEST_F(ConfigBlockCis, SerialOnlyFromADescriptorHead) {
  const struct {
    uint8_t length, type;
    const char* serial;
  } cases[] = {{0x1E, 0x03, "SN000000000042"}, {0x1E, 0x04, "OLDSERIAL00001"}, {0x10, 0x03, "OLDSERIAL00001"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    SetUp();
    std::memcpy(R().serialNumber, "OLDSERIAL00001", 14);
    CisPage p;
    p.b[0] = c.length;
    p.b[1] = c.type;
    ASSERT_EQ(Load(p), kCISTaken);
    EXPECT_STREQ(R().serialNumber, c.serial);
  }
}

TEST_F(ConfigBlockCis, CapacityOnlyWhenEveryConditionHolds) {
  struct Case {
    const char* name;
    const char* firmware;
    std::function<void(Bytes&)> spoil;  // applied after sealing
    bool tableCapacity;
  };
  const Case cases[] = {
      {"all hold", "QZ10", [](Bytes&) {}, true},
      {"firmware not QZ", "KoL1", [](Bytes&) {}, false},
      {"validity byte not 0xFE", "QZ10", [](Bytes& b) { b[0x3E] = 0xFD; b[0x3F]++; }, false},
      {"byte 0x81 not 0", "QZ10", [](Bytes& b) { b[0x81] = 1; }, false},
      {"byte sum differs", "QZ10", [](Bytes& b) { b[0x80]++; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::memcpy(R().firmwareRevision, c.firmware, 4);
    Bytes page = CapacityPage().Sealed();
    c.spoil(page);
    device_.pages[0] = page;
    ASSERT_EQ(LoadCIS(R(), 0, kDrive), kCISTaken);
    if (c.tableCapacity) {
      EXPECT_EQ(+R().blockCount, RowSum({{A0, 2}}));
      EXPECT_EQ(+R().totalSectors, RowSum({{A0, 2}}) * 64);
    } else {
      EXPECT_TRUE(KeptFlashCapacity());
    }
  }
}

TEST_F(ConfigBlockCis, ChipRowLayouts) {
  const uint8_t special[5] = {0x98, 0, 0, 0, 0x02};
  const uint8_t otherMaker[5] = {0xEC, 0, 0, 0, 0x02};
  const uint8_t noSpecialBit[5] = {0x98, 0, 0, 0, 0x00};
  struct Case {
    const char* name;
    uint8_t flags, chips, zones;
    const char* firmware;
    const uint8_t* flashId;
    uint32_t blocks;
    std::vector<std::string> traces;
  };
  const Case cases[] = {
      {"one row per chip", 0x00, 2, 3, "QZ10", special, RowSum({{A0, 3}, {A1, 3}}), {}},
      {"paired rows, first rows only", 0x40, 4, 4, "QZ10", special,
       RowSum({{A0, 4}, {A2, 4}, {B0, 4}, {B2, 4}}), {"1"}},
      {"paired rows, both rows above 8 zones", 0x40, 3, 10, "QZ10", special,
       RowSum({{A0, 5}, {A1, 5}, {A2, 5}, {A3, 5}, {B0, 5}, {B1, 5}}), {"1"}},
      {"special flash, 10 zones", 0x40, 2, 10, "QZ07", special, RowSum({{A0, 8}, {A1, 8}}), {"1", "2", "3"}},
      {"special flash, 20 zones", 0x40, 2, 20, "QZ21", special,
       RowSum({{A0, 8}, {A1, 8}, {A2, 8}, {A3, 8}}), {"1", "2", "3"}},
      {"special firmware, other maker", 0x40, 2, 4, "QZ09", otherMaker, RowSum({{A0, 4}, {A2, 4}}), {"1", "2"}},
      {"special firmware, bit clear", 0x40, 2, 10, "QZ25", noSpecialBit,
       RowSum({{A0, 5}, {A1, 5}, {A2, 5}, {A3, 5}}), {"1", "2"}},
      {"firmware QZ05 has no special walk", 0x40, 1, 4, "QZ05", special, RowSum({{A0, 4}}), {"1"}},
      {"firmware QZ26 has no special walk", 0x40, 1, 4, "QZ26", special, RowSum({{A0, 4}}), {"1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::memcpy(R().firmwareRevision, c.firmware, 4);
    std::memcpy(device_.flashId, c.flashId, 5);
    R().flashFlags = c.flags;
    R().chipCount = c.chips;
    R().zonesPerChip = c.zones;
    ASSERT_EQ(Load(CapacityPage()), kCISTaken);
    EXPECT_EQ(+R().blockCount, c.blocks);
    EXPECT_EQ(+R().totalSectors, c.blocks * 64);
    EXPECT_EQ(Traces(), c.traces);
  }
}

TEST_F(ConfigBlockCis, SpecialWalkReadsTheFlashIdIntoTheRecord) {
  const uint8_t special[5] = {0x98, 0xD3, 0x51, 0x95, 0x02};
  std::memcpy(device_.flashId, special, 5);
  std::memcpy(R().firmwareRevision, "QZ20", 4);
  R().flashFlags = 0x40;
  ASSERT_EQ(Load(CapacityPage()), kCISTaken);
  EXPECT_EQ(0, std::memcmp(R().flashId, special, 5));
}

TEST_F(ConfigBlockCis, LayoutsOutsideTheTableKeepTheFlashCapacity) {
  const uint8_t special[5] = {0x98, 0, 0, 0, 0x02};
  struct Case {
    const char* name;
    uint8_t flags, chips, zones;
    const char* firmware;
  };
  const Case cases[] = {
      {"special walk with 12 zones", 0x40, 2, 12, "QZ07"},
      {"five chips, one row each", 0x00, 5, 2, "QZ10"},
      {"nine zones in one row", 0x00, 1, 9, "QZ10"},
      {"five chips, paired rows", 0x40, 5, 2, "QZ10"},
      {"18 zones in a row pair", 0x40, 1, 18, "QZ10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::memcpy(R().firmwareRevision, c.firmware, 4);
    std::memcpy(device_.flashId, special, 5);
    R().flashFlags = c.flags;
    R().chipCount = c.chips;
    R().zonesPerChip = c.zones;
    ASSERT_EQ(Load(CapacityPage()), kCISTaken);
    EXPECT_TRUE(KeptFlashCapacity());
  }
}

TEST_F(ConfigBlockCis, TableThatWrapsTheCapacityIsRefused) {
  R().blockSpan = 0xFFFF;
  R().zonesPerChip = 8;
  CisPage p;
  p.b[0x3E] = 0xFE;
  for (int z = 0; z < 8; ++z) PutBE(p.b, A0 + 2 * z, 0xFFFF);
  ASSERT_EQ(Load(p), kCISTaken);
  EXPECT_TRUE(KeptFlashCapacity());
}

TEST_F(ConfigBlockCis, AreaBoundaries) {
  constexpr uint32_t kBefore = 7;
  struct Case {
    uint8_t lun;
    uint16_t lun1Block, secureBlock;
    uint32_t lun1Start, secureStart;
  };
  const Case cases[] = {
      {0, 0x10, 0xFFFF, 1024, 1024}, {0, 0x10, 0x0008, 1024, 512},
      {0, 0x0000, 0x0008, kInfoSectors, 512}, {0, 0xFFFF, 0x0000, kInfoSectors, kInfoSectors},
      {1, 0x10, 0x0000, 1024, 1024},  {2, 0x10, 0x0008, kBefore, kBefore},
      {2, 0xFFFF, 0x0008, kInfoSectors, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "lun " << int(c.lun) << " lun1 " << c.lun1Block << " secure "
                                    << c.secureBlock);
    SetUp();
    R().lun = c.lun;
    R().lun1Start = R().secureStart = kBefore;
    CisPage p;
    PutLE(p.b, 0x26, c.lun1Block);
    PutLE(p.b, 0x28, c.secureBlock);
    ASSERT_EQ(Load(p), kCISTaken);
    EXPECT_EQ(+R().lun1Start, c.lun1Start);
    EXPECT_EQ(+R().secureStart, c.secureStart);
  }
}

TEST_F(ConfigBlockCis, KeptBackBlocksByKind) {
  struct Case {
    uint16_t kind, subKind, reserved;
    uint32_t sectors;
  };
  const Case cases[] = {
      {kKind3A4, 5, 3, 0}, {kKind3A4, 6, 3, 192}, {kKind3A4, 9, 3, 192}, {kKind3A5, 0, 3, 0},
      {kKind3A5, 2, 3, 192}, {kKind3AC, 0, 3, 0}, {kKind3AC, 1, 3, 192}, {kKind3AB, 4, 3, 0},
      {kKind3A4, 7, 0xFFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.kind << " sub " << c.subKind);
    SetUp();
    R().kind = c.kind;
    R().subKind = c.subKind;
    CisPage p;
    PutLE(p.b, 0x10A, c.reserved);
    ASSERT_EQ(Load(p), kCISTaken);
    EXPECT_EQ(+R().reservedSectors, c.sectors);
  }
}

TEST_F(ConfigBlockCis, PagesWithoutTheMark) {
  constexpr uint32_t kBefore = 7;
  struct Case {
    const char* name;
    uint16_t kind, subKind;
    uint8_t lun;
    uint16_t lun1Block;
    uint32_t lun1Start, secureStart;
    const char* vidText;
  };
  const Case cases[] = {
      {"3AB sub-kind 0: no areas", kKind3AB, 0, 0, 0x10, kInfoSectors, kInfoSectors, ""},
      {"3A4: no areas", kKind3A4, 6, 0, 0x10, kInfoSectors, kInfoSectors, ""},
      {"3AB sub-kind 3, LUN 0", kKind3AB, 3, 0, 0x10, 1024, 512, "4321"},
      {"3AB sub-kind 3, LUN 1 counts back", kKind3AB, 3, 1, 0x10, kInfoSectors - 1024, kInfoSectors - 1024,
       "4321"},
      {"3AB sub-kind 3, LUN 1 without LUN1 area", kKind3AB, 3, 1, 0xFFFF, kInfoSectors, 512, "4321"},
      {"3AB sub-kind 3, LUN 2", kKind3AB, 3, 2, 0x10, kBefore, kBefore, "4321"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    R().kind = c.kind;
    R().subKind = c.subKind;
    R().lun = c.lun;
    R().lun1Start = R().secureStart = kBefore;
    CisPage p;
    PutText(p.b, 0x39, "MARK");
    PutLE(p.b, 0x22, 0x4321);
    PutLE(p.b, 0x26, c.lun1Block);
    PutLE(p.b, 0x28, 0x0008);
    PutText(p.b, 0x2A, "abcd");
    p.b[0x2E] = 0x55;
    ASSERT_EQ(Load(p), kCISTaken);
    EXPECT_EQ(+R().lun1Start, c.lun1Start);
    EXPECT_EQ(+R().secureStart, c.secureStart);
    EXPECT_STREQ(R().vidText, c.vidText);
    EXPECT_EQ(+R().vendorId, 0);     // only a marked page sets the numbers
    EXPECT_EQ(+R().settingA, 0);
  }
}

TEST_F(ConfigBlockCis, ZeroPageFromAFailedReadIsNotTaken) {
  // The device answers copy 0 with a failed read (the buffer stays zero).
  device_.failingPages.insert(0);
  EXPECT_EQ(LoadCIS(R(), 0, kDrive), kCISBadChecksum);
  EXPECT_TRUE(R().errorFlags & kErrorFlagCommand);
  EXPECT_EQ(+R().secureStart, 0u);  // nothing parsed, no area layout chosen
}

TEST_F(ConfigBlockCis, ZeroPageThatWasReadHasNoAreas) {
  device_.pages[0] = Bytes(2048, 0);
  EXPECT_EQ(LoadCIS(R(), 0, kDrive), kCISTaken);
  EXPECT_EQ(+R().secureStart, kInfoSectors);
  EXPECT_EQ(+R().lun1Start, kInfoSectors);
}

TEST_F(ConfigBlockCis, ReadIsJudgedByItsOwnErrorBit) {
  struct Case {
    const char* name;
    bool bitBefore, readFails;
    uint8_t result;
  };
  const Case cases[] = {
      {"earlier failure, good read", true, false, kCISTaken},
      {"earlier failure, failed read", true, true, kCISBadChecksum},
      {"no earlier failure, failed read", false, true, kCISBadChecksum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    R().errorFlags = c.bitBefore ? (kErrorFlagCommand | 0x100) : 0x100;
    if (c.readFails) device_.failingPages.insert(0);
    EXPECT_EQ(Load(CisPage()), c.result);
    EXPECT_EQ(+R().errorFlags, kErrorFlagCommand | 0x100);  // sticky, other bits kept
  }
}

TEST_F(ConfigBlockCis, PageSizeBoundsTheRead) {
  for (uint32_t size : {0u, 65537u}) {
    SCOPED_TRACE(size);
    SetUp();
    R().pageSize = size;
    device_.pages[0] = CisPage().Sealed();
    EXPECT_EQ(LoadCIS(R(), 0, kDrive), kCISBadChecksum);
    EXPECT_TRUE(device_.pageReads.empty());
  }
  // A page larger than the usual buffer lands whole.
  SetUp();
  R().pageSize = device_.pageSize = 32768;
  CisPage big(32768);
  PutLE(big.b, 0x22, 0x0BAD);
  EXPECT_EQ(Load(big), kCISTaken);
  EXPECT_STREQ(R().vidText, "0BAD");
}

TEST_F(ConfigBlockCis, SpareSignatureOf3A5SubKind1) {
  const Bytes good(kCISSpareSignature, kCISSpareSignature + 6);
  Bytes wrong = good;
  wrong[5] ^= 1;
  struct Case {
    const char* name;
    uint16_t subKind;
    bool marked;
    Bytes spare;
    uint8_t result;
  };
  const Case cases[] = {
      {"signature present", 1, true, good, kCISTaken},
      {"signature differs", 1, true, wrong, kCISBadSignature},
      {"other sub-kind ignores it", 0, true, wrong, kCISTaken},
      {"no mark: not tested", 1, false, wrong, kCISTaken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    R().kind = kKind3A5;
    R().subKind = c.subKind;
    Bytes spare = c.spare;
    spare.resize(16, 0xFF);
    device_.spares[64] = spare;
    CisPage p;
    if (!c.marked) PutText(p.b, 0x39, "none");
    PutLE(p.b, 0x22, 0x1111);
    const uint8_t result = Load(p, 1);
    EXPECT_EQ(result, c.result);
    EXPECT_STREQ(R().vidText, result == kCISBadSignature ? "" : (c.marked ? "1111" : ""));
    if (c.subKind == 1 && c.marked) {
      EXPECT_EQ(device_.spareReads, std::vector<uint32_t>{64});
    }
  }
}

// ---- CodeMark ---------------------------------------------------------------------

// 3A6 geometry: 16 blocks per zone, 2 zones, 2 chips, block span 64, 32
// pages per block, 2048-byte pages.
class ConfigBlockCodeMark : public ConfigBlock {
 protected:
  void SetUp() override {
    ConfigBlock::SetUp();
    R().kind = kKind3A6;
    SetInfo(0x21, 0x00, 16, 2, 2, 64, 14, 32, 2048);
    device_.info[31] = 0x5A;
    const uint8_t id[5] = {0xEC, 0xD3, 0x51, 0x95, 0x00};
    std::memcpy(device_.flashId, id, 5);
    device_.capacity[6] = 0x02;  // 512-byte sectors
  }
  void SetInfo(uint8_t type, uint8_t flags, uint16_t blocksPerZone, uint8_t zones, uint8_t chips,
               uint16_t span, uint16_t logical, uint8_t pagesPerBlock, uint16_t pageSize) {
    uint8_t* i = device_.info;
    i[0] = type;
    i[1] = flags;
    i[3] = uint8_t(blocksPerZone >> 8);
    i[4] = uint8_t(blocksPerZone);
    i[5] = zones;
    i[6] = chips;
    i[7] = uint8_t(span >> 8);
    i[8] = uint8_t(span);
    i[9] = uint8_t(logical >> 8);
    i[10] = uint8_t(logical);
    i[13] = pagesPerBlock;
    i[22] = uint8_t(pageSize >> 8);
    i[23] = uint8_t(pageSize);
    device_.pageSize = pageSize;
  }
  // Reads the flash information and loads the block stored in `block`.
  void LoadFrom(uint32_t block, const CodeMarkPage& page) {
    ASSERT_EQ(ReadFlashInfo3A6(R(), kDrive), 1u);
    device_.pages[block * R().blockSpan] = page.Sealed();
    LoadCIS3A6(R(), kDrive);
  }
  static constexpr uint32_t kInfoBlocks = 2 * 2 * 16;
  static constexpr uint32_t kInfoSectors = 2 * 2 * 14 * 64;
  bool KeptFlashCapacity() const {
    return R().blockCount == kInfoBlocks && R().totalSectors == kInfoSectors;
  }
};

TEST_F(ConfigBlockCodeMark, FlashInformationFillsTheGeometry) {
  device_.info[1] = 0x0C;
  ASSERT_EQ(ReadFlashInfo3A6(R(), kDrive), 1u);
  const DriveRecord& r = R();
  EXPECT_EQ(0, std::memcmp(r.flashId, device_.flashId, 5));
  EXPECT_EQ(+r.flashType, 0x21);
  EXPECT_EQ(+r.flashFlags, 0x0C);
  EXPECT_EQ(+r.blocksPerZone, 16);
  EXPECT_EQ(+r.zonesPerChip, 2);
  EXPECT_EQ(+r.chipCount, 2);
  EXPECT_EQ(+r.blockSpan, 64);
  EXPECT_EQ(+r.blockSpanCopy, 64);
  EXPECT_EQ(+r.logicalBlocksPerZone, 14);
  EXPECT_EQ(+r.pagesPerBlock, 32);
  EXPECT_EQ(+r.pageSize, 2048u);
  EXPECT_EQ(+r.flashParam, 0x5A);
  EXPECT_EQ(+r.blockCount, kInfoBlocks);
  EXPECT_EQ(+r.totalSectors, kInfoSectors);
}

TEST_F(ConfigBlockCodeMark, FixedGeometryFlashCountsByType) {
  const std::pair<uint8_t, uint32_t> cases[] = {
      {0x72, 2 * 4096 * 2}, {0x73, 2 * 8192 * 2}, {0x74, 2 * 8192 * 4}, {0x76, 2 * 16384 * 4}, {0x75, 0}};
  for (auto [type, blocks] : cases) {
    SCOPED_TRACE(int(type));
    SetUp();
    device_.flashId[0] = 7;
    device_.info[0] = type;
    ASSERT_EQ(ReadFlashInfo3A6(R(), kDrive), 1u);
    EXPECT_EQ(+R().blockCount, blocks);
    EXPECT_EQ(+R().totalSectors, kInfoSectors);
  }
}

TEST_F(ConfigBlockCodeMark, FlashInformationFailures) {
  R().blockCount = 77;
  device_.info[0] = 0;  // no flash type: geometry stored, nothing computed
  EXPECT_EQ(ReadFlashInfo3A6(R(), kDrive), 0u);
  EXPECT_EQ(+R().zonesPerChip, 2);
  EXPECT_EQ(+R().blockCount, 77u);
  EXPECT_EQ(+R().pageSize, 0u);

  SetUp();
  device_.infoOk = false;
  EXPECT_EQ(ReadFlashInfo3A6(R(), kDrive), 0u);
  EXPECT_EQ(+R().flashId[0], 0xEC);
  EXPECT_EQ(+R().zonesPerChip, 0);

  SetUp();
  device_.flashIdOk = false;
  EXPECT_EQ(ReadFlashInfo3A6(R(), kDrive), 0u);
  EXPECT_EQ(+R().flashId[0], 0);
  EXPECT_EQ(+R().zonesPerChip, 0);
}

TEST_F(ConfigBlockCodeMark, SearchFindsTwoCopiesInTheFirstZone) {
  struct Case {
    const char* name;
    std::vector<uint32_t> tagged;  // blocks carrying the exact tag
    std::vector<uint32_t> upper;   // blocks carrying "CODEMARK"
    uint32_t page0, page1;
    uint16_t result;
  };
  const Case cases[] = {
      {"two copies and a third", {3, 7, 9}, {}, 3 * 64, 7 * 64, 3 * 32},
      {"upper-case tag not found", {5}, {2}, 5 * 64, kNoCodeMarkPage, 5 * 32},
      {"beyond the first zone", {16}, {}, kNoCodeMarkPage, kNoCodeMarkPage, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_EQ(ReadFlashInfo3A6(R(), kDrive), 1u);
    for (uint32_t b : c.tagged) device_.pages[b * 64] = CodeMarkPage().Sealed();
    for (uint32_t b : c.upper) {
      CodeMarkPage p;
      PutText(p.b, 0, "CODEMARK");
      device_.pages[b * 64] = p.Sealed();
    }
    EXPECT_EQ(FindCodeMarkPages(R(), kDrive), c.result);
    EXPECT_EQ(+R().codeMarkPage0, c.page0);
    EXPECT_EQ(+R().codeMarkPage1, c.page1);
    EXPECT_EQ(device_.pageReads.front(), 0u);
    EXPECT_EQ(device_.pageReads.back(), c.page1 != kNoCodeMarkPage ? c.page1 : 15u * 64);
  }
}

// However many blocks per zone a device reports, the search reads at most
// the first 1000 blocks.
TEST_F(ConfigBlockCodeMark, SearchIsBoundedWhateverTheZoneSize) {
  struct Case {
    uint16_t blocksPerZone;
    uint32_t taggedBlock;  // 0: no copy anywhere
    uint32_t page0;
    size_t reads;
  } cases[] = {
      {65535, 0, kNoCodeMarkPage, 1000},
      {65535, 999, 999 * 64, 1000},
      {65535, 1000, kNoCodeMarkPage, 1000},
      {1000, 0, kNoCodeMarkPage, 1000},
      {999, 0, kNoCodeMarkPage, 999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.blocksPerZone) + " " + std::to_string(c.taggedBlock));
    SetUp();
    SetInfo(0x21, 0x00, c.blocksPerZone, 1, 1, 64, 900, 32, 2048);
    ASSERT_EQ(ReadFlashInfo3A6(R(), kDrive), 1u);
    if (c.taggedBlock) device_.pages[c.taggedBlock * 64] = CodeMarkPage().Sealed();
    FindCodeMarkPages(R(), kDrive);
    EXPECT_EQ(+R().codeMarkPage0, c.page0);
    EXPECT_EQ(device_.pageReads.size(), c.reads);
  }
}

TEST_F(ConfigBlockCodeMark, CopyWhosePageIndexExceeds16BitsIsReadWhereFound) {
  SetInfo(0x21, 0x00, 700, 1, 1, 256, 600, 128, 2048);
  CodeMarkPage p;
  PutBE(p.b, 0x0A, 0x1A2B);
  ASSERT_EQ(ReadFlashInfo3A6(R(), kDrive), 1u);
  device_.pages[600 * 256] = p.Sealed();
  EXPECT_EQ(FindCodeMarkPages(R(), kDrive), uint16_t(600 * 128));
  LoadCIS3A6(R(), kDrive);
  EXPECT_EQ(+R().codeMarkPage0, 600u * 256);
  EXPECT_STREQ(R().vidText, "1A2B");
}

TEST_F(ConfigBlockCodeMark, PageIndexAndAddress) {
  ASSERT_EQ(ReadFlashInfo3A6(R(), kDrive), 1u);
  EXPECT_EQ(PageIndexToAddress(R(), 3 * 32 + 5), 3u * 64 + 5);
  EXPECT_EQ(PageAddressToIndex(R(), 3 * 64 + 5), 3u * 32 + 5);
  R().pagesPerBlock = 0;
  EXPECT_EQ(PageIndexToAddress(R(), 5), kNoCodeMarkPage);
  EXPECT_EQ(PageAddressToIndex(R(), 5), kNoCodeMarkPage);
}

TEST_F(ConfigBlockCodeMark, SystemPageTable) {
  const uint16_t words[13] = {0x0000, 0x0001, 0x7FFF, 0x8000, 0xFFFF, 0x1234, 0x9000,
                              0x0200, 0x0300, 0x0400, 0x0500, 0x0600, 0xC000};
  for (int i = 0; i < 13; ++i) {
    device_.memory[2 * i] = uint8_t(words[i] >> 8);
    device_.memory[2 * i + 1] = uint8_t(words[i]);
  }
  ReadSystemPageTable3A6(R(), kDrive);
  EXPECT_EQ(device_.memoryAddress, 0x4113u);
  for (int i = 0; i < 13; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(+R().systemPageTable[i], words[i] < 0x8000 ? words[i] : 0xFFFFu);
  }

  SetUp();
  device_.memoryOk = false;
  R().systemPageTable[4] = 0xAB;
  ReadSystemPageTable3A6(R(), kDrive);
  EXPECT_EQ(+R().systemPageTable[4], 0xABu);
}

CodeMarkPage FullBlock() {
  CodeMarkPage p;
  PutBE(p.b, 0x0A, 0xBEEF);
  PutBE(p.b, 0x0C, 0x03A7);
  p.b[0x10] = 0x44;
  p.b[0x1A] = 0x40;
  p.b[0x1C] = 0x02;
  p.b[0x1D] = 0x01;
  p.b[0x23] = 0x10;
  PutText(p.b, 0x28, "eightchr");
  PutBE(p.b, 0x42, 0x0010);
  PutBE(p.b, 0x44, 0x0008);
  PutBE(p.b, 0x46, 0x0002);
  PutText(p.b, 0xA0, "2.01");
  PutText(p.b, 0xE0, "hint head of thirty characters");
  const std::string serial = "ABCDEFGHIJKLMN";
  for (size_t i = 0; i < serial.size(); ++i) p.b[0x102 + 2 * i] = uint8_t(serial[i]);
  p.b[0x140] = 0x0A;
  p.b[0x141] = 0x03;
  PutUtf16(p.b, 0x142, "Makr");
  p.b[0x180] = 0x08;
  p.b[0x181] = 0x03;
  PutUtf16(p.b, 0x182, "Dsk");
  p.Entry(0, 0, 10);
  p.Entry(0, 1, 11);
  p.Entry(1, 0, 12);
  p.Entry(1, 1, 13);
  return p;
}

TEST_F(ConfigBlockCodeMark, LoaderParsesCopyZero) {
  device_.lun = 1;
  device_.medium = 0;
  device_.capacity[6] = 0x08;  // 2048-byte sectors, as a CD-ROM unit has
  R().peripheralType = 5;
  LoadFrom(2, FullBlock());
  const DriveRecord& r = R();
  EXPECT_EQ(+r.codeMarkPage0, 2u * 64);
  EXPECT_EQ(+r.lun, 1);
  EXPECT_EQ(+r.lunCopy, 1);
  EXPECT_EQ(+r.currentMedium, 0);
  EXPECT_EQ(+r.vendorId, 0xBEEF);
  EXPECT_EQ(+r.productId, 0x03A7);
  EXPECT_STREQ(r.vidText, "BEEF");
  EXPECT_STREQ(r.pidText, "03A7");
  EXPECT_EQ(+r.settingA, 0x44);
  EXPECT_EQ(+r.settingB, 0x40);
  EXPECT_EQ(+r.writeProtectBits, 0x02);
  EXPECT_EQ(+r.lun1Mode, 0x01);
  EXPECT_EQ(+r.specialCase, 0x10);
  EXPECT_EQ(std::string(r.revision, 4), "2.01");
  EXPECT_STREQ(r.serialNumber, "ABCDEFGHIJKLMN");
  EXPECT_EQ(std::string(r.password, 8), "eightchr");
  EXPECT_EQ(std::string(r.passwordHint, 30), "hint head of thirty characters");
  EXPECT_EQ(+r.blockCount, 46u);
  EXPECT_EQ(+r.totalSectors, 46u * 64);
  EXPECT_EQ(+r.lun1Start, 0x10u * 64);
  EXPECT_EQ(+r.secureStart, 8u * 64);
  EXPECT_EQ(+r.reservedSectors, 2u * 64);
  EXPECT_EQ(0, std::memcmp(r.manufacturerDescriptor, "\x0A\x03M\0a\0k\0r\0", 10));
  EXPECT_EQ(0, std::memcmp(r.productDescriptor, "\x08\x03" "D\0s\0k\0", 8));
  EXPECT_EQ(+r.blockLength, 2048u);
}

TEST_F(ConfigBlockCodeMark, DefaultImageIsACompleteBlock) {
  ASSERT_EQ(ReadFlashInfo3A6(R(), kDrive), 1u);
  const auto& image = g_defaultCodeMarkBlock;
  for (int c = 0; c < 4; ++c) EXPECT_EQ(ChunkSum(&image[c * 128], 64), 0) << "chunk " << c;
  EXPECT_TRUE(std::all_of(image.begin() + 0x200, image.end(), [](uint8_t b) { return b == 0xFF; }));
  Bytes page(image.begin(), image.end());
  page.resize(2048, 0);
  device_.pages[0] = page;
  LoadCIS3A6(R(), kDrive);
  EXPECT_STREQ(R().vidText, "6B2E");
  EXPECT_STREQ(R().pidText, "03A6");
  EXPECT_STREQ(R().serialNumber, "00000000000000");
  EXPECT_EQ(+R().settingA, 0x44);
  EXPECT_EQ(+R().lun1Start, +R().totalSectors);  // the image has no areas
  EXPECT_EQ(size_t(R().manufacturerDescriptor[0]), 2 + 2 * std::strlen("Tavrin_FlashManufacture"));
}

TEST_F(ConfigBlockCodeMark, ChunkChecksumHelpers) {
  Bytes chunk(128);
  for (int i = 0; i < 126; ++i) chunk[i] = uint8_t(i * 7);
  const uint16_t word = CodeMarkChunkChecksum(chunk.data());
  PutBE(chunk, 0x7E, word);
  EXPECT_EQ(ChunkSum(chunk.data(), 64), 0);
  EXPECT_TRUE(CodeMarkChunkValid(chunk.data()));
  chunk[0x7F]++;
  EXPECT_FALSE(CodeMarkChunkValid(chunk.data()));
}

TEST_F(ConfigBlockCodeMark, ChecksumOffByOneInAnyChunkGivesTheDefaults) {
  for (int chunk = 0; chunk < 4; ++chunk) {
    SCOPED_TRACE(chunk);
    SetUp();
    ASSERT_EQ(ReadFlashInfo3A6(R(), kDrive), 1u);
    Bytes page = FullBlock().Sealed();
    page[chunk * 128 + 0x7F]++;
    device_.pages[0] = page;
    LoadCIS3A6(R(), kDrive);
    EXPECT_EQ(+R().blockLength, 512u);
    EXPECT_EQ(+R().vendorId, 0x6B2E);
    EXPECT_EQ(+R().productId, 0x03A6);
    EXPECT_STREQ(R().vidText, "");
    EXPECT_EQ(+R().lun1Start, 0u);
    EXPECT_TRUE(KeptFlashCapacity());
  }
}

TEST_F(ConfigBlockCodeMark, LoaderTagTestIgnoresCase) {
  // No copy is found, so the loader reads page address 0xFFFF, where an
  // upper-case block stands.
  ASSERT_EQ(ReadFlashInfo3A6(R(), kDrive), 1u);
  CodeMarkPage p = FullBlock();
  PutText(p.b, 0, "CODEMARK");
  device_.pages[0xFFFF] = p.Sealed();
  LoadCIS3A6(R(), kDrive);
  EXPECT_EQ(+R().codeMarkPage0, kNoCodeMarkPage);
  EXPECT_STREQ(R().vidText, "BEEF");
}

TEST_F(ConfigBlockCodeMark, NoCopyGivesTheDefaults) {
  ASSERT_EQ(ReadFlashInfo3A6(R(), kDrive), 1u);
  LoadCIS3A6(R(), kDrive);
  EXPECT_EQ(device_.pageReads.back(), 0xFFFFu);
  EXPECT_EQ(+R().vendorId, 0x6B2E);
  EXPECT_EQ(+R().blockLength, 512u);
}

TEST_F(ConfigBlockCodeMark, ExtensionPageByFlashFlags) {
  struct Case {
    uint8_t flags;
    const char* passwordTail;
    char hintChar;
  };
  const Case cases[] = {{0x0C, "extpls2", '2'}, {0x08, "extpls2", '2'}, {0x04, "extpls8", '8'}, {0x00, "", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.flags));
    SetUp();
    device_.info[1] = c.flags;
    for (uint32_t offset : {2u, 8u}) {
      Bytes ext(2048, 0);
      PutText(ext, 0, offset == 2 ? "extpls2" : "extpls8");
      std::fill(ext.begin() + 7, ext.begin() + 105, uint8_t(offset == 2 ? '2' : '8'));
      ext[105] = '!';
      device_.pages[3 * 64 + offset] = ext;
    }
    LoadFrom(3, FullBlock());
    EXPECT_EQ(std::string(R().password + 8, strnlen(R().password + 8, 7)), c.passwordTail);
    EXPECT_EQ(+R().passwordHint[30], c.hintChar);
    EXPECT_EQ(+R().passwordHint[127], c.hintChar);
  }
}

TEST_F(ConfigBlockCodeMark, CurrentMediumByQuery) {
  const std::pair<uint8_t, uint8_t> cases[] = {{0, 0}, {1, 1}, {0xFF, 1}, {2, 9}};
  for (auto [answer, medium] : cases) {
    SCOPED_TRACE(int(answer));
    SetUp();
    R().currentMedium = 9;
    device_.medium = answer;
    LoadFrom(0, FullBlock());
    EXPECT_EQ(+R().currentMedium, medium);
  }
}

TEST_F(ConfigBlockCodeMark, GoodBlockColumns) {
  const uint8_t special[5] = {0x98, 0, 0, 0, 0x02};
  struct Case {
    const char* name;
    const uint8_t* flashId;  // nullptr: the fixture's ordinary flash
    uint8_t zones;
    uint32_t columns;  // 0: the table is refused
  };
  const Case cases[] = {
      {"ordinary flash, 2 zones", nullptr, 2, 2},
      {"ordinary flash, 16 zones", nullptr, 16, 16},
      {"special flash, 20 zones", special, 20, 16},
      {"special flash, 10 zones", special, 10, 8},
      {"special flash, 12 zones", special, 12, 12},
      {"ordinary flash, 17 zones overlap the next row", nullptr, 17, 0},
      {"ordinary flash, 20 zones overlap the next row", nullptr, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.flashId) std::memcpy(device_.flashId, c.flashId, 5);
    device_.info[5] = c.zones;
    CodeMarkPage p;
    uint32_t expected = 0;
    for (uint32_t row = 0; row < 2; ++row) {
      for (uint32_t col = 0; col < 16; ++col) {
        p.Entry(row, col, uint16_t(100 * row + col + 1));
        if (col < c.columns) expected += 100 * row + col + 1;
      }
    }
    LoadFrom(0, p);
    const uint32_t info = 2u * c.zones * 16;
    EXPECT_EQ(+R().blockCount, c.columns ? expected : info);
  }
}

TEST_F(ConfigBlockCodeMark, RefusedTablesKeepTheFlashCapacity) {
  struct Case {
    const char* name;
    uint16_t pageSize, span;
    uint16_t entry;  // every used entry
    uint8_t flashType;
  };
  const Case cases[] = {
      {"table past the end of a 512-byte page", 512, 64, 10, 0x21},
      {"negative count", 2048, 64, 0xFFF0, 0x21},
      {"capacity wraps 32 bits", 2048, 0xFFFF, 0x7FFF, 0x21},
      {"flash family without a table", 2048, 64, 10, 0x72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    SetInfo(c.flashType, 0x00, 16, 2, 2, c.span, 14, 32, c.pageSize);
    CodeMarkPage p(c.pageSize < 0x240 ? 0x240 : c.pageSize);
    for (uint32_t row = 0; row < 2; ++row)
      for (uint32_t col = 0; col < 2; ++col) p.Entry(row, col, c.entry);
    p.b.resize(c.pageSize);
    ASSERT_EQ(ReadFlashInfo3A6(R(), kDrive), 1u);
    const uint32_t blocks = R().blockCount, sectors = R().totalSectors;
    device_.pages[0] = p.Sealed();
    LoadCIS3A6(R(), kDrive);
    EXPECT_STREQ(R().vidText, "0000");  // the block itself was taken
    EXPECT_EQ(+R().blockCount, blocks);
    EXPECT_EQ(+R().totalSectors, sectors);
  }
}

TEST_F(ConfigBlockCodeMark, SignedEntriesSubtract) {
  CodeMarkPage p;
  p.Entry(0, 0, 100);
  p.Entry(0, 1, 0xFFFE);
  p.Entry(1, 0, 7);
  p.Entry(1, 1, 0xFFFF);
  LoadFrom(0, p);
  EXPECT_EQ(+R().blockCount, uint32_t(100 - 2 + 7 - 1));
  EXPECT_EQ(+R().totalSectors, R().blockCount * 64);
}

TEST_F(ConfigBlockCodeMark, AreaBoundaries) {
  struct Case {
    uint16_t lun1Block, secureBlock, reserved;
    uint32_t lun1Start, secureStart, reservedSectors;
  };
  const uint32_t total = 46 * 64;  // from FullBlock's table
  const Case cases[] = {
      {0x0000, 0xFFFF, 0xFFFF, total, total, 5}, {0xFFFF, 0x0004, 0x0001, total, 256, 64},
      {0x0010, 0x0000, 0xFFFF, 1024, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lun1Block << "/" << c.secureBlock);
    SetUp();
    R().reservedSectors = 5;
    CodeMarkPage p = FullBlock();
    PutBE(p.b, 0x42, c.lun1Block);
    PutBE(p.b, 0x44, c.secureBlock);
    PutBE(p.b, 0x46, c.reserved);
    LoadFrom(0, p);
    EXPECT_EQ(+R().lun1Start, c.lun1Start);
    EXPECT_EQ(+R().secureStart, c.secureStart);
    EXPECT_EQ(+R().reservedSectors, c.reservedSectors);
  }
}

TEST_F(ConfigBlockCodeMark, SectorLengthFromReadCapacity) {
  struct Case {
    const char* name;
    uint8_t peripheralType;
    bool ok;
    uint8_t hi, lo;
    bool accepted;
    uint32_t length;
  };
  const Case cases[] = {
      {"disk, 512", 0, true, 0x02, 0x00, true, 512},
      {"CD-ROM, 2048", 5, true, 0x08, 0x00, true, 2048},
      {"0 means 512", 0, true, 0, 0, true, 512},
      {"failed read", 0, false, 0x08, 0x00, true, 512},
      {"disk, 4096: refused", 0, true, 0x10, 0x00, false, 512},
      {"disk, 2048: refused", 0, true, 0x08, 0x00, false, 512},
      {"CD-ROM, 512: refused", 5, true, 0x02, 0x00, false, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    device_.capacityOk = c.ok;
    device_.capacity[6] = c.hi;
    device_.capacity[7] = c.lo;
    R().peripheralType = c.peripheralType;
    ASSERT_EQ(ReadFlashInfo3A6(R(), kDrive), 1u);
    device_.pages[0] = FullBlock().Sealed();
    EXPECT_EQ(LoadCIS3A6(R(), kDrive), c.accepted);
    EXPECT_EQ(+R().blockLength, c.length);
  }
}

TEST_F(ConfigBlockCodeMark, FailedReadsStopTheLoader) {
  struct Case {
    const char* name;
    uint8_t flags;
    uint32_t failing;  // page address within the copy's block
    int goodReads;     // reads of that page that still work
  };
  const Case cases[] = {{"copy page", 0x00, 0, 1}, {"extension page", 0x08, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    device_.info[1] = c.flags;
    device_.lun = 1;
    device_.medium = 1;
    device_.goodReadsBeforeFailing[64 + c.failing] = c.goodReads;  // the search reads the copy once
    LoadFrom(1, FullBlock());
    EXPECT_EQ(+R().lun, 1);
    EXPECT_EQ(+R().currentMedium, 1);
    EXPECT_STREQ(R().vidText, "");
    EXPECT_EQ(+R().blockLength, 0u);
    EXPECT_TRUE(R().errorFlags & kErrorFlagCommand);
  }
}

TEST_F(ConfigBlockCodeMark, EarlierReadFailureDoesNotStopTheLoader) {
  // Block 1 fails to read during the search; the copy in block 2 is good.
  device_.failingPages.insert(64);
  LoadFrom(2, FullBlock());
  EXPECT_STREQ(R().vidText, "BEEF");
  EXPECT_TRUE(R().errorFlags & kErrorFlagCommand);  // still visible to others
}

TEST_F(ConfigBlockCodeMark, LargePageLandsWhole) {
  SetInfo(0x21, 0x08, 16, 2, 2, 64, 14, 32, 32768);
  Bytes ext(32768, 0);
  PutText(ext, 0, "bigpage");
  device_.pages[2] = ext;
  LoadFrom(0, FullBlock());
  EXPECT_STREQ(R().vidText, "BEEF");
  EXPECT_EQ(std::string(R().password + 8, 7), "bigpage");
}

TEST_F(ConfigBlockCodeMark, MPInfoChecksum) {
  Bytes record(64, 0);
  for (int i = 0; i < 48; ++i) record[i] = uint8_t(3 * i + 1);
  record[13] = 0;
  uint8_t sum = 0;
  for (int i = 0; i < 48; ++i) sum = uint8_t(sum + record[i]);
  record[13] = uint8_t(-sum);
  record[48] = 0x55;  // beyond the record
  EXPECT_TRUE(MPInfoValid(record.data()));
  record[20]++;
  EXPECT_FALSE(MPInfoValid(record.data()));
}

}  // namespace
}  // namespace mivra
