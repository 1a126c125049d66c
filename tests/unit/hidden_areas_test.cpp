// The hidden areas through the exports, down to the simulated controller:
// area 1 in flash block 1 (checked in the controller's pages), area 2 as
// whole-disk sectors beyond the disk (checked in its sector store), their
// sizes and bounds, the configuration pages that a rewrite of block 1 must
// keep, and what a failed command does to the result.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/hidden_area.h"
#include "core/diag.h"
#include "packed.h"
#include "sim_fixture.h"
#include "test_bytes.h"

namespace mivra {
namespace {

using Bytes = std::vector<uint8_t>;
using PageRead = std::pair<uint32_t, uint32_t>;  // page in block 1, page count

std::string Ini(const std::string& kind, const std::string& extra = "") {
  return "[host]\nos_build = 2600\nadmin = 1\nrelay = running\n"
         "[disk]\nletter = E\nkind = " + kind + "\ncapacity_mib = 64\nlun1 = none\n"
         "password = secret12\nhint = a hint\n" + extra;
}

class HiddenAreas : public SimHostTest {
 protected:
  void Start(const std::string& kind, const std::string& extra = "") {
    Host(Ini(kind, extra));
    DetectAndSelect();
    const simctl::Geometry& g = Disk().FlashGeometry();
    span_ = g.blockSpan;
    pages_ = g.pagesPerBlock;
    pageSize_ = g.pageSize;
    Disk().ClearLog();
  }

  uint32_t Spp() const { return pageSize_ / 512; }

  // Every page of blocks 0 and 1, data and redundant area.
  std::vector<Bytes> Blocks01() {
    std::vector<Bytes> out;
    for (uint32_t block = 0; block < 2; ++block) {
      for (uint32_t p = 0; p < pages_; ++p) {
        out.push_back(Disk().ReadPage(block * span_ + p));
        out.push_back(Disk().ReadRedundant(block * span_ + p));
      }
    }
    return out;
  }

  // Distinct data in the pages of block 1 from `first` on.
  void PlantArea(uint32_t first) {
    for (uint32_t p = first; p < pages_; ++p) Disk().WritePage(span_ + p, Pattern(pageSize_, uint8_t(p)).data());
  }

  // The contents of block 1 as one image of sectors.
  Bytes Block1Image() {
    Bytes image;
    for (uint32_t p = 0; p < pages_; ++p) {
      Bytes page = Disk().ReadPage(span_ + p);
      image.insert(image.end(), page.begin(), page.end());
    }
    return image;
  }

  // The address in bytes 2..5 of a command block.
  static uint32_t Address(const std::vector<uint8_t>& cdb) { return GetBE32(&cdb[2]); }

  HiddenArea1Info Area1Size() {
    uint32_t out[2] = {0xDEAD, 0xBEEF};
    Mivra_GetHiddenArea1Size(handle_, out);
    return {out[0], out[1]};
  }
  HiddenArea2Info Area2Size() {
    uint32_t out[2] = {0xDEAD, 0xBEEF};
    Mivra_GetHiddenArea2Size(handle_, out);
    return {out[0], out[1]};
  }

  // Whole-disk sector `lba` as the controller stores it.
  Bytes Stored(uint32_t lba) {
    Bytes s(512);
    Disk().ReadWholeSector(lba, s.data());
    return s;
  }

  uint32_t span_ = 0, pages_ = 0, pageSize_ = 0;
};

struct Area1Case {
  const char* name;
  const char* kind;
  const char* extra;
  uint32_t firstSector, sectorCount;  // what GetHiddenArea1Size reports
  bool guarded;                       // block 1 written with the guarded page write
};

// 3A6 and 3B9 keep their configuration copy 0 in block 1: the area begins
// behind that copy's five pages.
const Area1Case kArea1Cases[] = {
    {"3A4, 512-byte pages", "3A4", "", 2, 30, false},
    {"QZ11 firmware, guarded writes", "3A4", "firmware = QZ11\n", 2, 30, true},
    {"3A4, 1024-byte pages", "3A4", "page_size = 1024\n", 4, 60, false},
    {"3A5, 2048-byte pages", "3A5", "", 8, 248, false},
    {"3AB", "3AB", "", 8, 248, false},
    {"3AC", "3AC", "", 8, 248, false},
    {"3A5, span with gaps", "3A5", "block_span = 512\n", 8, 248, false},
    {"3A6, CodeMark copy in block 1", "3A6", "", 20, 236, false},
    {"3B9, CodeMark copy in block 1", "3B9", "", 40, 472, false},
};

TEST_F(HiddenAreas, Area1RoundTripKeepsTheConfigurationPages) {
  for (const Area1Case& c : kArea1Cases) {
    SCOPED_TRACE(c.name);
    Start(c.kind, c.extra);

    const HiddenArea1Info size = Area1Size();
    EXPECT_EQ(size.firstSector, c.firstSector);
    EXPECT_EQ(size.sectorCount, c.sectorCount);
    EXPECT_TRUE(Disk().Log().empty()) << "the size needs no command";

    const uint32_t firstPage = c.firstSector / Spp();
    PlantArea(firstPage);
    const std::vector<Bytes> before = Blocks01();
    Bytes expected = Block1Image();

    // Starts inside a page (when pages hold several sectors) and ends
    // inside another one, at the area's end.
    const uint32_t blockSectors = pages_ * Spp();
    const uint16_t start = uint16_t(c.firstSector + 1);
    const uint16_t count = uint16_t(blockSectors - start);
    const Bytes data = Pattern(count * 512u, 0x5C);
    Disk().ClearLog();
    ASSERT_EQ(Mivra_WriteHiddenArea1(handle_, start, count, const_cast<uint8_t*>(data.data())), 1u);
    std::copy(data.begin(), data.end(), expected.begin() + start * 512u);
    EXPECT_EQ(Block1Image(), expected);

    // Block 0 and the configuration pages of block 1 are as before, their
    // redundant areas included.
    const std::vector<Bytes> after = Blocks01();
    for (uint32_t i = 0; i < pages_ * 2; ++i) EXPECT_EQ(after[i], before[i]) << "block 0 item " << i;
    for (uint32_t p = 0; p < firstPage; ++p) {
      EXPECT_EQ(after[2 * (pages_ + p)], before[2 * (pages_ + p)]) << "block 1 page " << p;
      EXPECT_EQ(after[2 * (pages_ + p) + 1], before[2 * (pages_ + p) + 1]) << "block 1 spare " << p;
    }

    // One erase, of block 1; every page write in the form the firmware asks.
    const auto erases = Sent(0xFE);
    ASSERT_EQ(erases.size(), 1u);
    EXPECT_EQ(Address(erases[0]), span_);
    const auto writes = Sent(0xFA);
    ASSERT_FALSE(writes.empty());
    uint32_t written = 0;
    for (const auto& w : writes) {
      EXPECT_EQ(w[1] == simctl::kGuardByte1 && w[9] == simctl::kGuardByte2, c.guarded);
      EXPECT_LE(w[8] * pageSize_, 65536u);
      EXPECT_EQ(Address(w), span_ + written);
      written += w[8];
    }
    EXPECT_EQ(written, pages_);

    // Read back through the export, also from before the area.
    Bytes back(count * 512u);
    EXPECT_EQ(Mivra_ReadHiddenArea1(handle_, start, count, back.data()), 1u);
    EXPECT_EQ(back, data);
    Bytes whole(blockSectors * 512u);
    EXPECT_EQ(Mivra_ReadHiddenArea1(handle_, 0, uint16_t(blockSectors), whole.data()), 1u);
    EXPECT_EQ(whole, expected);

    // The unit still boots with the same configuration.
    const std::string serial(g_driveTable[0].serialNumber, 14);
    Disk().PowerCycle();
    ASSERT_EQ(Detect(), 1u);
    EXPECT_EQ(std::string(g_driveTable[0].serialNumber, 14), serial);
    EXPECT_EQ(std::string(g_driveTable[0].password, 8), "secret12");
    EXPECT_EQ(std::string(g_driveTable[0].passwordHint), "a hint");
  }
}

// The older controllers boot from the copy in block 1 when block 0 is gone:
// a rewrite of the area leaves that copy loadable.
TEST_F(HiddenAreas, Area1RewriteLeavesTheCopyLoadable) {
  for (const char* kind : {"3A4", "3A5", "3AB", "3AC"}) {
    SCOPED_TRACE(kind);
    Start(kind, "secure_mib = 8\n");
    const uint32_t secure = V(g_driveTable[0].secureStart);
    const Bytes data = Pattern(512, 1);
    ASSERT_EQ(Mivra_WriteHiddenArea1(handle_, uint16_t(2 * Spp()), 1, const_cast<uint8_t*>(data.data())), 1u);
    Disk().EraseFlashBlock(0);
    ASSERT_EQ(Detect(), 1u);
    EXPECT_EQ(V(g_driveTable[0].secureStart), secure);
    EXPECT_EQ(std::string(g_driveTable[0].password, 8), "secret12");
  }
}

// Block 1 of a CodeMark unit holds configuration copy 0, which the
// controller lets a rewrite touch only with the secure medium selected: the
// write selects it and gives the public medium back.
TEST_F(HiddenAreas, Area1OnACodeMarkUnitWithASecureArea) {
  Start("3A6", "secure_mib = 8\n");
  const Bytes data = Pattern(512, 3);
  const uint16_t first = uint16_t(V(HiddenArea1Of(g_driveTable[0]).info.firstSector));
  ASSERT_EQ(Mivra_WriteHiddenArea1(handle_, first, 1, const_cast<uint8_t*>(data.data())), 1u);
  EXPECT_EQ(Disk().CurrentMedium(), 0);
  Bytes back(512);
  ASSERT_EQ(Mivra_ReadHiddenArea1(handle_, first, 1, back.data()), 1u);
  EXPECT_EQ(back, data);
  ASSERT_EQ(Detect(), 1u);
  EXPECT_NE(V(g_driveTable[0].secureStart), V(g_driveTable[0].lun1Start));
}

TEST_F(HiddenAreas, Area1CodeMarkCopiesElsewhereLeaveTheUsualArea) {
  Start("3A6");
  // With both copies recorded outside block 1 only the first two pages of
  // the block stand ahead of the area.
  g_driveTable[0].codeMarkPage0 = 3 * span_;
  g_driveTable[0].codeMarkPage1 = 4 * span_;
  const HiddenArea1Info size = Area1Size();
  EXPECT_EQ(size.firstSector, 2 * Spp());
  EXPECT_EQ(size.sectorCount, pages_ * Spp() - 2 * Spp());
  g_driveTable[0].codeMarkPage0 = kNoCodeMarkPage;
  g_driveTable[0].codeMarkPage1 = span_;
  EXPECT_EQ(Area1Size().firstSector, 5 * Spp());
}

// The request split of a read on 2048-byte pages: a part of one page, whole
// pages in one command, a part of the last page.
TEST_F(HiddenAreas, Area1ReadSplitsAtPageBoundaries) {
  struct Case {
    uint16_t start, count;
    std::vector<PageRead> reads;
  } cases[] = {
      {9, 10, {{2, 1}, {3, 1}, {4, 1}}},
      {8, 8, {{2, 2}}},
      {9, 2, {{2, 1}}},
      {8, 3, {{2, 1}}},
      {11, 5, {{2, 1}, {3, 1}}},
      {0, 4, {{0, 1}}},
      {9, 0, {}},
      {252, 4, {{63, 1}}},
  };
  Start("3A5");
  PlantArea(2);
  const Bytes image = Block1Image();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "+" << c.count);
    Bytes out(c.count * 512u + 512, 0xEE);
    Disk().ClearLog();
    ASSERT_EQ(Mivra_ReadHiddenArea1(handle_, c.start, c.count, out.data()), 1u);
    std::vector<PageRead> reads;
    for (const auto& cdb : Sent(0xF8)) reads.emplace_back(Address(cdb) - span_, cdb[8]);
    EXPECT_EQ(reads, c.reads);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.count * 512, image.begin() + c.start * 512));
    EXPECT_EQ(out[c.count * 512u], 0xEE) << "nothing past the request";
  }
}

TEST_F(HiddenAreas, Area1RequestsOutsideTheBlockSendNothing) {
  struct Case {
    const char* name;
    bool write;
    uint16_t start, count;
    uint32_t result;
  };
  // 3A5: 4 sectors per page, 64 pages: 256 sectors, the area from 8.
  const Case cases[] = {
      {"write to the block's end", true, 200, 56, 1},
      {"write one past the end", true, 200, 57, 0},
      {"write wrapping 16 bits", true, 0xFFFF, 2, 0},
      {"write into the configuration copy", true, 0, 9, 0},
      {"write into the page after the copy", true, 7, 1, 0},
      {"write of nothing at the area", true, 8, 0, 1},
      {"write of nothing before the area", true, 0, 0, 1},
      {"read to the block's end", false, 250, 6, 1},
      {"read one past the end", false, 250, 7, 0},
      {"read wrapping 16 bits", false, 0xFFFF, 2, 0},
  };
  Start("3A5");
  g_driveTable[0].lastError = 77;
  Bytes buffer(64 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk().ClearLog();
    const uint32_t result = c.write ? Mivra_WriteHiddenArea1(handle_, c.start, c.count, buffer.data())
                                    : Mivra_ReadHiddenArea1(handle_, c.start, c.count, buffer.data());
    EXPECT_EQ(result, c.result);
    if (result == 0 || c.count == 0) {
      EXPECT_TRUE(Sent(0xF8).empty() && Sent(0xFE).empty() && Sent(0xFA).empty());
    }
  }
  EXPECT_EQ(V(g_driveTable[0].lastError), 77u) << "a range error is no device error";

  // On 3A6 the configuration copy of block 1 owns pages 0..4.
  Start("3A6");
  EXPECT_EQ(Mivra_WriteHiddenArea1(handle_, 8, 1, buffer.data()), 0u);
  EXPECT_EQ(Mivra_WriteHiddenArea1(handle_, 19, 1, buffer.data()), 0u);
  EXPECT_TRUE(Sent(0xFE).empty());
  EXPECT_EQ(Mivra_WriteHiddenArea1(handle_, 20, 1, buffer.data()), 1u);
}

TEST_F(HiddenAreas, Area1WithoutFlashGeometryIsRefused) {
  struct Case {
    const char* name;
    uint32_t pageSize;
    uint16_t blockSpan;
  } cases[] = {
      {"pages smaller than a sector", 256, 256},
      {"no geometry at all", 0, 256},
      {"pages of no whole sectors", 2112, 256},
      {"a span below the pages per block", 2048, 32},
  };
  Start("3A5");
  Bytes buffer(4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_driveTable[0].pageSize = c.pageSize;
    g_driveTable[0].blockSpan = c.blockSpan;
    Disk().ClearLog();
    const HiddenArea1Info size = Area1Size();
    EXPECT_EQ(size.firstSector, 0u);
    EXPECT_EQ(size.sectorCount, 0u);
    EXPECT_EQ(Mivra_ReadHiddenArea1(handle_, 8, 1, buffer.data()), 0u);
    EXPECT_EQ(Mivra_WriteHiddenArea1(handle_, 8, 1, buffer.data()), 0u);
    EXPECT_TRUE(Disk().Log().empty());
  }
}

enum class Area1Fault { ReadPage, Erase, FirstWrite, FirstWriteTwice };

// A write that left the block's first page (the configuration copy) not as
// it was is written once more; what still fails is reported.
TEST_F(HiddenAreas, Area1FailuresNeverLoseTheBlock) {
  struct Case {
    const char* name;
    Area1Fault fault;
    uint32_t result;
    size_t erases, writes;
  } cases[] = {
      {"a page read fails", Area1Fault::ReadPage, 0, 0, 0},
      {"the erase fails", Area1Fault::Erase, 0, 1, 0},
      {"the first piece's write fails once", Area1Fault::FirstWrite, 1, 2, 4},
      {"the first piece's write fails on both tries", Area1Fault::FirstWriteTwice, 0, 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start("3A5");
    PlantArea(2);
    const Bytes image = Block1Image();
    simctl::Fault fault;
    fault.opcode = c.fault == Area1Fault::ReadPage ? 0xF8 : c.fault == Area1Fault::Erase ? 0xFE : 0xFA;
    // Twice: every piece is refused up to the second try's last one.
    if (c.fault == Area1Fault::FirstWriteTwice) fault.count = 3;
    Disk().InjectFault(fault);
    const Bytes data = Pattern(512, 9);
    Disk().ClearLog();
    EXPECT_EQ(Mivra_WriteHiddenArea1(handle_, 250, 1, const_cast<uint8_t*>(data.data())), c.result);
    EXPECT_EQ(Sent(0xFE).size(), c.erases);
    EXPECT_EQ(Sent(0xFA).size(), c.writes);
    const Bytes now = Block1Image();
    if (c.writes == 0) {
      EXPECT_EQ(now, image);
      continue;
    }
    Bytes expected = image;
    std::copy(data.begin(), data.end(), expected.begin() + 250 * 512);
    // 64 pages of 2048 bytes go in two pieces; the second one always went
    // back, with the new sector in it.
    const uint32_t half = 32 * pageSize_;
    if (c.result == 1) {
      EXPECT_EQ(now, expected);
    } else {
      EXPECT_TRUE(std::equal(expected.begin() + half, expected.end(), now.begin() + half));
    }
  }
}

// On a CodeMark unit whose copy 0 lies in block 1, a first piece refused on
// both tries leaves the copy's page blank (copy 1 loads), the hidden pages
// as written, and the record without copy 0; the next configuration write
// builds copy 0 again in its place around the hidden pages.
TEST_F(HiddenAreas, Area1CopyThatStaysWrongIsBlankedAndBuiltAgain) {
  Start("3A6");
  ASSERT_EQ(V(g_driveTable[0].codeMarkPage0), span_);
  const HiddenArea1Info before = Area1Size();
  PlantArea(before.firstSector / Spp());
  const Bytes copy0 = Disk().ReadPage(span_);
  const Bytes data = Pattern(512, 7);
  const uint16_t at = uint16_t(before.firstSector + 1);
  RefuseWritesIn(span_, span_ + 1, 2);
  EXPECT_EQ(Mivra_WriteHiddenArea1(handle_, at, 1, const_cast<uint8_t*>(data.data())), 0u);
  RefuseNoWrites();
  EXPECT_EQ(Disk().ReadPage(span_), Bytes(pageSize_, 0xFF));
  EXPECT_EQ(V(g_driveTable[0].codeMarkPage0), kNoCodeMarkPage);
  EXPECT_EQ(Area1Size().firstSector, before.firstSector);
  Bytes back(512);
  ASSERT_EQ(Mivra_ReadHiddenArea1(handle_, at, 1, back.data()), 1u);
  EXPECT_EQ(back, data);
  const Bytes area = Block1Image();

  EXPECT_EQ(Mivra_ChangeVIDPID(handle_, 0xBEEF, 0x0BAD), 1u);
  EXPECT_EQ(V(g_driveTable[0].codeMarkPage0), span_);
  const Bytes rebuilt = Disk().ReadPage(span_);
  EXPECT_EQ(Text(rebuilt, 0, 8), "CodeMark");
  EXPECT_EQ(rebuilt[0x0A], 0xBE);
  EXPECT_NE(rebuilt, copy0);
  const Bytes now = Block1Image();
  const size_t from = before.firstSector * 512;
  EXPECT_TRUE(std::equal(area.begin() + from, area.end(), now.begin() + from)) << "hidden pages";
  Disk().PowerCycle();
  ASSERT_EQ(Detect(), 1u);
  EXPECT_EQ(V(g_driveTable[0].codeMarkPage0), span_);
  EXPECT_EQ(std::string(g_driveTable[0].vidText), "BEEF");
}

TEST_F(HiddenAreas, Area1ReadFailureIsReported) {
  Start("3A5");
  simctl::Fault fault;
  fault.opcode = 0xF8;
  Disk().InjectFault(fault);
  Bytes out(40 * 512);
  EXPECT_EQ(Mivra_ReadHiddenArea1(handle_, 9, 40, out.data()), 0u);
  // The failed read does not stick to the next one.
  EXPECT_EQ(Mivra_ReadHiddenArea1(handle_, 9, 40, out.data()), 1u);
}

TEST_F(HiddenAreas, Area2RoundTripLandsBeyondTheDisk) {
  struct Case {
    const char* kind;
    uint32_t start;
    uint16_t count;
  } cases[] = {
      {"3A4", 0, 1},
      {"3A5", 98, 1},
      {"3A6", 1000, 300},  // more than one command carries
      {"3B9", 2047 - 255, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Start(c.kind);
    const uint32_t diskEnd = Disk().WholeDiskSectors();
    const HiddenArea2Info size = Area2Size();
    EXPECT_EQ(size.firstSector, 0u) << "the host gets no place";
    EXPECT_EQ(size.sectorCount, simctl::kHiddenArea2Sectors);

    const Bytes data = Pattern(c.count * 512u, 0x33);
    Disk().ClearLog();
    ASSERT_EQ(Mivra_WriteHiddenArea2(handle_, c.start, c.count, const_cast<uint8_t*>(data.data())), 1u);
    for (uint32_t i = 0; i < c.count; ++i)
      ASSERT_EQ(Stored(diskEnd + c.start + i), Bytes(data.begin() + i * 512, data.begin() + (i + 1) * 512)) << i;
    for (const auto& w : Sent(0xFD, 0x0F)) EXPECT_NE(w[8], 0u) << "a count that fits one byte";
    // Sector 0 is read first, as the firmware expects.
    const auto reads = Sent(0xFD, 0x0E);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(Address(reads[0]), 0u);

    Bytes back(c.count * 512u);
    EXPECT_EQ(Mivra_ReadHiddenArea2(handle_, c.start, c.count, back.data()), 1u);
    EXPECT_EQ(back, data);
  }
}

TEST_F(HiddenAreas, Area2BoundsStopBeforeTheAreasLastSector) {
  struct Case {
    const char* name;
    uint32_t start;
    uint16_t count;
    uint32_t result;
  } cases[] = {
      {"ending at the area's end", 2047, 1, 0},
      {"ending one before", 2046, 1, 1},
      {"far past", 5000, 1, 0},
      {"wrapping 32 bits", 0xFFFFFFFFu, 2, 0},
      {"nothing, inside", 10, 0, 1},
  };
  Start("3A5");
  const uint32_t diskEnd = Disk().WholeDiskSectors();
  Bytes data = Pattern(2 * 512, 7), back(2 * 512);
  const Bytes lastDiskSector = Stored(diskEnd - 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk().ClearLog();
    EXPECT_EQ(Mivra_WriteHiddenArea2(handle_, c.start, c.count, data.data()), c.result);
    EXPECT_EQ(Mivra_ReadHiddenArea2(handle_, c.start, c.count, back.data()), c.result);
    if (!c.result) {
      EXPECT_TRUE(Sent(0xFD, 0x0F).empty() && Sent(0xFD, 0x0E).empty());
    }
  }
  EXPECT_EQ(Stored(diskEnd - 1), lastDiskSector);
  EXPECT_EQ(Stored(diskEnd + 2046), Bytes(data.begin(), data.begin() + 512));
}

// A controller reporting an area that begins near the end of the 32-bit
// sector range: a request whose sectors would wrap to the disk's start is
// refused.
TEST_F(HiddenAreas, Area2PlaceNearTheEndOfTheSectorRangeDoesNotWrap) {
  struct Case {
    const char* name;
    uint32_t start;
    bool sent;  // the request goes to the device (which has no such sector)
  } cases[] = {
      {"last sector below 2^32", 0xFE, true},
      {"wrapping to sector 0", 0x100, false},
      {"wrapping to sector 5", 0x105, false},
  };
  Start("3A5");
  const Bytes sector0 = Stored(0), sector5 = Stored(5);
  Bytes data = Pattern(512, 0x6A), back(512);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // FD 0C answers place 0xFFFFFF00 and 0x1000 sectors.
    simctl::Fault fault;
    fault.opcode = 0xFD;
    fault.subcode = 0x0C;
    fault.count = 2;
    fault.kind = simctl::Fault::PatchReply;
    fault.patch = {0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x10, 0x00, 0x00};
    Disk().InjectFault(fault);
    Disk().ClearLog();
    const uint32_t wrote = Mivra_WriteHiddenArea2(handle_, c.start, 1, data.data());
    const uint32_t read = Mivra_ReadHiddenArea2(handle_, c.start, 1, back.data());
    const auto writes = Sent(0xFD, 0x0F);
    const auto reads = Sent(0xFD, 0x0E);
    if (c.sent) {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(Address(writes[0]), 0xFFFFFF00u + c.start);
      ASSERT_EQ(reads.size(), 3u);  // sector 0 before each, then the area
      EXPECT_EQ(Address(reads[2]), 0xFFFFFF00u + c.start);
    } else {
      EXPECT_EQ(wrote, 0u);
      EXPECT_EQ(read, 0u);
      EXPECT_TRUE(writes.empty());
      EXPECT_TRUE(reads.empty());
    }
  }
  EXPECT_EQ(Stored(0), sector0);
  EXPECT_EQ(Stored(5), sector5);
}

TEST_F(HiddenAreas, Area2ReadOfNothingLeavesSectorZero) {
  Start("3A5");
  const Bytes zero = Pattern(512, 0x42);
  Disk().WriteWholeSector(0, zero.data());
  Bytes out(512, 0);
  EXPECT_EQ(Mivra_ReadHiddenArea2(handle_, 5, 0, out.data()), 1u);
  EXPECT_EQ(out, zero);
}

TEST_F(HiddenAreas, Area2FailuresAreReported) {
  struct Case {
    const char* name;
    bool writeProtect;
    uint8_t subcode;  // FD sub-command that fails (0: none)
    int count;
  } cases[] = {
      {"write-protected disk", true, 0, 0},
      {"the write fails", false, 0x0F, 1},
      {"the reads fail", false, 0x0E, 2},
      {"the size request fails", false, 0x0C, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start("3A5", c.writeProtect ? "write_protect = 1\n" : "");
    if (c.subcode) {
      simctl::Fault fault;
      fault.opcode = 0xFD;
      fault.subcode = c.subcode;
      fault.count = c.count;
      Disk().InjectFault(fault);
    }
    Bytes data = Pattern(512, 3);
    const uint32_t diskEnd = Disk().WholeDiskSectors();
    if (c.subcode == 0x0C) {
      EXPECT_EQ(Area2Size().sectorCount, 0u);
      EXPECT_EQ(Mivra_WriteHiddenArea2(handle_, 1, 1, data.data()), 0u);
      EXPECT_EQ(Mivra_ReadHiddenArea2(handle_, 1, 1, data.data()), 0u);
      EXPECT_TRUE(Sent(0xFD, 0x0F).empty() && Sent(0xFD, 0x0E).empty());
      continue;
    }
    const uint32_t result = c.subcode == 0x0E ? Mivra_ReadHiddenArea2(handle_, 1, 1, data.data())
                                              : Mivra_WriteHiddenArea2(handle_, 1, 1, data.data());
    EXPECT_EQ(result, 0u);
    if (c.subcode != 0x0E) {
      EXPECT_EQ(Stored(diskEnd + 1), Bytes(512, 0));
    }
  }
}

TEST_F(HiddenAreas, UnopenedDriveSendsNothingAndLeavesTheHostsArray) {
  Start("3A5");
  g_driveTable[0].lastError = 77;
  g_transport.OpenDevice = [](uint8_t) -> uint32_t { return 0; };
  Bytes buffer(512);
  EXPECT_EQ(Mivra_WriteHiddenArea1(handle_, 8, 1, buffer.data()), 0u);
  EXPECT_EQ(Mivra_ReadHiddenArea1(handle_, 8, 1, buffer.data()), 0u);
  EXPECT_EQ(Mivra_WriteHiddenArea2(handle_, 0, 1, buffer.data()), 0u);
  EXPECT_EQ(Mivra_ReadHiddenArea2(handle_, 0, 1, buffer.data()), 0u);
  const HiddenArea2Info size = Area2Size();
  EXPECT_EQ(size.firstSector, 0xDEADu);
  EXPECT_EQ(size.sectorCount, 0xBEEFu);
  EXPECT_TRUE(Disk().Log().empty());
  EXPECT_EQ(V(g_driveTable[0].lastError), 77u);
  // The size of area 1 needs no open.
  EXPECT_EQ(Area1Size().firstSector, 8u);
}

}  // namespace
}  // namespace mivra
