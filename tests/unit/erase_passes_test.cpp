// The erase passes of a full format through the pass-through family down to
// the simulated controller: which blocks end erased or marked bad, which
// sectors get overwritten, and the progress the pass leaves in the record.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "controller/erase_passes.h"
#include "packed.h"
#include "sim_fixture.h"

namespace mivra {
namespace {

std::string Ini(const std::string& kind, const std::string& extra = "") {
  return "[host]\nos_build = 2600\nadmin = 1\nrelay = running\n"
         "[disk]\nletter = E\nkind = " + kind +
         "\ncapacity_mib = 64\nlun1 = none\nsecure_mib = 16\n" + extra;
}

// Progress of the record as each erase is sent.
std::vector<uint16_t> g_progressSeen;
u32 (*g_realEraseBlock)(u32, u8) = nullptr;
u32 SamplingEraseBlock(u32 page, u8 drive) {
  g_progressSeen.push_back(g_driveTablePtr[drive].progress);
  return g_realEraseBlock(page, drive);
}

// Sector number and the record's progress as each sector write is sent.
std::vector<std::pair<uint32_t, uint16_t>> g_writesSeen;
u32 (*g_realWriteSectors)(u32, u16, u8*, u8) = nullptr;
u32 SamplingWriteSectors(u32 lba, u16 count, u8* buffer, u8 drive) {
  g_writesSeen.push_back({lba, g_driveTablePtr[drive].progress});
  return g_realWriteSectors(lba, count, buffer, drive);
}

class ErasePasses : public SimHostTest {
 protected:
  void Start(const std::string& kind, const std::string& extra = "") {
    Host(Ini(kind, extra));
    ASSERT_EQ(Detect(), 1u);
    ASSERT_EQ(V(g_driveTable[0].lun), 0);
    span_ = Disk().FlashGeometry().blockSpan;
    g_jobProgress = 0;  // as the format job starts
    Disk().ClearLog();
  }
  void TearDown() override {
    g_jobProgress = 0;
    SimHostTest::TearDown();
  }

  // Runs `pass` with every sector write sampled.
  template <class Pass>
  void Sampled(Pass pass) {
    g_writesSeen.clear();
    g_realWriteSectors = g_transport.WriteSectors;
    g_transport.WriteSectors = SamplingWriteSectors;
    Opened(pass);
    g_transport.WriteSectors = g_realWriteSectors;
  }

  void FillSector(uint32_t lba, uint8_t value) {
    std::vector<uint8_t> s(512, value);
    Disk().WriteWholeSector(lba, s.data());
  }
  uint8_t SectorByte(uint32_t lba) {
    std::vector<uint8_t> s(512);
    Disk().ReadWholeSector(lba, s.data());
    return std::all_of(s.begin(), s.end(), [&](uint8_t b) { return b == s[0]; }) ? s[0] : 0xEE;
  }

  uint32_t span_ = 0;
};

std::vector<uint8_t> Spare(uint8_t byte4, uint8_t byte5) {
  std::vector<uint8_t> s(16, 0xFF);
  s[4] = byte4;
  s[5] = byte5;
  return s;
}

// Firmware without the fast way: block by block from block 2.
TEST_F(ErasePasses, BlockByBlock) {
  struct Case {
    const char* kind;
    const char* extra;
    uint16_t jobProgress;
    bool flashFailsErase;  // block 2's erase answers a nonzero flash status
  } cases[] = {{"3AB", "", 0, false},
               {"3AB", "", 0, true},
               {"3A5", "firmware = QZ10\n", 0, false},
               {"3A5", "firmware = QZ20\n", 50, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.extra);
    Start(c.kind, c.extra);
    simctl::Controller& d = Disk();
    const uint32_t blocks = g_driveTable[0].blockCount;
    const uint32_t pages = d.FlashGeometry().pagesPerBlock;
    ASSERT_GT(blocks, 12u);
    const std::vector<uint8_t> config0 = d.ReadPage(0), config1 = d.ReadPage(span_);
    const std::vector<uint8_t> data(d.FlashGeometry().pageSize, 0x42);
    d.WritePage(3 * span_, data.data());
    d.WritePage(4 * span_ + 7, data.data());
    d.MarkBad(5);
    d.WritePage(6 * span_, data.data(), Spare(0x01, 0xFF).data());  // good
    d.WritePage(7 * span_, data.data(), Spare(0x00, 0xFF).data());  // bad first page
    d.WritePage(8 * span_ + pages - 1, data.data(), Spare(0xFF, 0x00).data());  // bad last page
    d.WritePage(9 * span_, data.data(), Spare(0xFF, 0x01).data());  // bad first page
    if (c.flashFailsErase) {
      // The flash refuses to erase a block whose spares still look good.
      d.MarkBad(2);
      for (uint32_t page : {2 * span_, 2 * span_ + pages - 1}) d.WritePage(page, data.data(), Spare(0xFF, 0xFF).data());
    }
    g_jobProgress = c.jobProgress;
    g_driveTable[0].progress = 0;
    g_progressSeen.clear();
    g_realEraseBlock = g_transport.EraseBlock;
    g_transport.EraseBlock = SamplingEraseBlock;
    Opened([] { EraseAllBlocks(0); });
    g_transport.EraseBlock = g_realEraseBlock;

    std::vector<uint32_t> bad = {5, 7, 8, 9};
    if (c.flashFailsErase) bad.push_back(2);
    for (uint32_t b = 2; b < blocks; ++b) {
      const bool expectBad = std::find(bad.begin(), bad.end(), b) != bad.end();
      EXPECT_EQ(d.IsBad(b), expectBad) << b;
      if (!expectBad) {
        EXPECT_EQ(d.ReadPage(b * span_), std::vector<uint8_t>(data.size(), 0xFF)) << b;
      }
    }
    EXPECT_EQ(d.ReadPage(4 * span_ + 7)[0], 0xFF);
    EXPECT_EQ(d.ReadPage(0), config0);  // the configuration blocks untouched
    EXPECT_EQ(d.ReadPage(span_), config1);
    EXPECT_EQ(Sent(0xFB).size(), bad.size());  // 5 again: its spares say bad
    // Blocks found bad beforehand are never erased.
    const uint32_t erases = blocks - 2 - 4;
    EXPECT_EQ(Sent(0xFE).size(), erases);
    ASSERT_EQ(Sent(0xF7).size(), 1u);
    EXPECT_EQ(Disk().Log().back().cdb[0], 0xF7);
    // Before the i-th erase i blocks are handled, of blocks - 2: a block
    // marked bad before its erase is not counted.
    ASSERT_EQ(g_progressSeen.size(), erases);
    for (uint32_t i = 0; i < erases; ++i) EXPECT_EQ(g_progressSeen[i], i * 50 / (blocks - 2)) << i;
    EXPECT_EQ(V(g_driveTable[0].progress), c.jobProgress + 50);
    EXPECT_EQ(g_jobProgress, c.jobProgress + 50);
  }
}

// An erase request that does not reach the unit, or that the unit answers
// with an error instead of a flash status, is no bad block: nothing is
// marked and the pass ends there.
TEST_F(ErasePasses, FailedEraseRequestEndsThePass) {
  for (simctl::Fault::Kind kind : {simctl::Fault::RequestFailed, simctl::Fault::CheckCondition}) {
    SCOPED_TRACE(int(kind));
    Start("3AB");
    simctl::Controller& d = Disk();
    const std::vector<uint8_t> data(d.FlashGeometry().pageSize, 0x42);
    d.WritePage(3 * span_, data.data());
    simctl::Fault fault;
    fault.opcode = 0xFE;
    fault.kind = kind;
    d.InjectFault(fault);
    g_driveTable[0].progress = 0;
    Opened([] { EraseAllBlocks(0); });
    EXPECT_FALSE(d.IsBad(2));
    EXPECT_TRUE(Sent(0xFB).empty());
    EXPECT_EQ(Sent(0xFE).size(), kind == simctl::Fault::RequestFailed ? 0u : 1u);  // the one refused
    EXPECT_EQ(d.ReadPage(3 * span_), data);  // no block after it touched
    EXPECT_EQ(Sent(0xF7).size(), 1u);
    EXPECT_EQ(V(g_driveTable[0].progress), 50);
  }
}

// A sector write that does not go through ends an overwriting pass: the
// writes after it would fail as well.
TEST_F(ErasePasses, FailedWriteEndsTheOverwritingPasses) {
  struct Case {
    const char* kind;
    bool fillZero;  // else the fast way of EraseAllBlocks
  } cases[] = {{"3A5", false}, {"3A6", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Start(c.kind);
    simctl::Fault fault;
    fault.opcode = 0xFD;
    fault.subcode = 0x0F;
    fault.kind = simctl::Fault::RequestFailed;
    Disk().InjectFault(fault);
    if (c.fillZero) {
      Sampled([] { FillZero(100, 1000, 0); });
    } else {
      Sampled([] { EraseAllBlocks(0); });
      EXPECT_EQ(Sent(0xF7).size(), 1u);
    }
    EXPECT_EQ(g_writesSeen.size(), 1u);
  }
}

// A spare-area read that brings nothing back is taken for an erased page,
// never for what the read before it left in the buffer.
uint32_t g_sparelessPage = 0xFFFFFFFF;
u32 (*g_realReadRedundantArea)(u32, u8*, u32, u8) = nullptr;
u32 SparelessReadRedundantArea(u32 page, u8* buffer, u32 dump, u8 drive) {
  if (page == g_sparelessPage) return 0;
  return g_realReadRedundantArea(page, buffer, dump, drive);
}

TEST_F(ErasePasses, AFailedSpareReadIsNoBadBlock) {
  Start("3AB");
  simctl::Controller& d = Disk();
  const std::vector<uint8_t> data(d.FlashGeometry().pageSize, 0x42);
  d.WritePage(7 * span_, data.data(), Spare(0x00, 0x00).data());  // bad: read just before block 8
  g_sparelessPage = 8 * span_;
  g_realReadRedundantArea = g_transport.ReadRedundantArea;
  g_transport.ReadRedundantArea = SparelessReadRedundantArea;
  Opened([] { EraseAllBlocks(0); });
  g_transport.ReadRedundantArea = g_realReadRedundantArea;
  g_sparelessPage = 0xFFFFFFFF;
  EXPECT_TRUE(d.IsBad(7));
  EXPECT_FALSE(d.IsBad(8));
  const std::vector<std::vector<uint8_t>> marks = Sent(0xFB);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(uint32_t(marks[0][2] << 24 | marks[0][3] << 16 | marks[0][4] << 8 | marks[0][5]), 7 * span_);
}

TEST_F(ErasePasses, TooFewBlocksStillEndTheScan) {
  for (uint32_t blocks : {0u, 1u, 2u}) {
    SCOPED_TRACE(blocks);
    Start("3AB");
    g_driveTable[0].blockCount = blocks;
    Opened([] { EraseAllBlocks(0); });
    EXPECT_TRUE(Sent(0xFE).empty());
    EXPECT_TRUE(Sent(0xF9).empty());
    EXPECT_EQ(Sent(0xF7).size(), 1u);
    EXPECT_EQ(V(g_driveTable[0].progress), 50);
  }
}

// "QZ" firmware with a fourth character of '1' or above: 0xFF sectors over
// the first half of the disk from block 2 on, nothing erased or marked.
TEST_F(ErasePasses, FastWayOverwritesTheFirstHalf) {
  for (const char* kind : {"3A5", "3AC", "3A4"}) {
    SCOPED_TRACE(kind);
    Start(kind);
    const uint32_t half = g_driveTable[0].blockCount * span_ / 2;
    const uint32_t first = 2 * span_;
    for (uint32_t lba : {first - 1, first, half - 1, half}) FillSector(lba, 0x5A);
    Disk().ClearLog();
    g_driveTable[0].progress = 0;
    Sampled([] { EraseAllBlocks(0); });
    // Before the writes of block 2 + k: k blocks of sectors of the half.
    for (const auto& seen : g_writesSeen) {
      const uint32_t k = (seen.first - first) / span_;
      EXPECT_EQ(seen.second, k * span_ * 50 / half) << seen.first;
    }
    EXPECT_EQ(SectorByte(first - 1), 0x5A);
    EXPECT_EQ(SectorByte(first), 0xFF);
    EXPECT_EQ(SectorByte((first + half) / 2), 0xFF);
    EXPECT_EQ(SectorByte(half - 1), 0xFF);
    EXPECT_EQ(SectorByte(half), 0x5A);
    EXPECT_TRUE(Sent(0xFE).empty());
    EXPECT_TRUE(Sent(0xFB).empty());
    EXPECT_EQ(Sent(0xF7).size(), 1u);
    uint32_t sectors = 0;
    for (const auto& cdb : Sent(0xFD, 0x0F)) {
      const uint32_t count = cdb[7] << 8 | cdb[8];
      EXPECT_LE(count, 128u);
      sectors += count;
    }
    EXPECT_EQ(sectors, half - first);
    EXPECT_EQ(V(g_driveTable[0].progress), 50);
  }
}

TEST_F(ErasePasses, FillZero) {
  struct Case {
    const char* name;
    uint32_t secureStart, lun1Start;  // in the record
    uint32_t first, count;            // arguments
    uint32_t zeroFrom, zeroTo;        // expected zero sectors [from, to)
    uint16_t progressIn, progressOut;
    bool traced;
  } cases[] = {
      {"secure area of 10", 1000, 1010, 0, 0, 1000, 1009, 0, 50, true},
      {"secure area of 0x20000", 0, 0x20000, 0, 0, 0, 86015, 0, 50, true},
      {"no secure area", 5000, 5000, 0, 0, 5000, 5000, 0, 0, false},
      {"boundaries crossed", 6000, 5000, 0, 0, 5000, 5000, 0, 0, false},
      {"a range", 0, 0, 100, 300, 100, 400, 10, 50, false},
      {"progress already done", 0, 0, 100, 300, 100, 400, 60, 60, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start("3A6");
    DriveRecord& r = g_driveTable[0];
    r.secureStart = c.secureStart;
    r.lun1Start = c.lun1Start;
    r.progress = c.progressIn;
    const uint32_t probes[] = {c.zeroFrom ? c.zeroFrom - 1 : c.zeroTo + 1, c.zeroFrom, c.zeroTo - 1, c.zeroTo};
    for (uint32_t lba : probes) FillSector(lba, 0x5A);
    Disk().ClearLog();
    simhost::TakeDebugOutput();
    Sampled([&] { FillZero(c.first, c.count, 0); });
    EXPECT_EQ(Traced(simhost::TakeDebugOutput(), "FillZero Secure"), c.traced);
    // Before each write: the share written so far, until it reaches 50.
    for (const auto& seen : g_writesSeen) {
      const uint32_t written = seen.first - c.zeroFrom;
      const uint32_t expected = c.progressIn >= 50 || written == 0 ? c.progressIn
                                                                   : written * 50 / (c.zeroTo - c.zeroFrom);
      EXPECT_EQ(seen.second, expected) << seen.first;
    }
    const bool any = c.zeroTo > c.zeroFrom;
    EXPECT_EQ(SectorByte(probes[0]), 0x5A);
    EXPECT_EQ(SectorByte(c.zeroFrom), any ? 0x00 : 0x5A);
    EXPECT_EQ(SectorByte(c.zeroTo - 1), any ? 0x00 : 0x5A);
    EXPECT_EQ(SectorByte(c.zeroTo), 0x5A);
    uint32_t sectors = 0;
    for (const auto& cdb : Sent(0xFD, 0x0F)) {
      const uint32_t count = cdb[7] << 8 | cdb[8];
      EXPECT_LE(count, 128u);
      sectors += count;
    }
    EXPECT_EQ(sectors, c.zeroTo - c.zeroFrom);
    EXPECT_EQ(V(r.progress), c.progressOut);
  }
}

}  // namespace
}  // namespace mivra
