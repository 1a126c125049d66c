// The writers of the CodeMark configuration block, through the pass-through
// family down to the simulated 3A6 and 3B9 controllers: both copies change,
// their chunk checksums hold (checked here with our own sums), the
// production record and every other page of the copies' blocks survive, a
// new detection and the controller's own power-on view see the change, and
// a failure leaves the device a copy it can start from.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "controller/codemark_block.h"
#include "controller/codemark_writers.h"
#include "core/diag.h"
#include "packed.h"
#include "sim_fixture.h"
#include "test_bytes.h"

namespace mivra {
namespace {

using Page = std::vector<uint8_t>;
using RecordCheck = std::function<void(const DriveRecord&)>;
using Cdb = std::vector<uint8_t>;

const char* const kKinds[] = {"3A6", "3B9"};
constexpr uint32_t kNone = 0xFFFFFFFF;

std::string Ini(const std::string& kind, const std::string& extra) {
  return "[host]\nos_build = 2600\nadmin = 1\nrelay = running\n"
         "[disk]\nletter = E\nkind = " + kind +
         "\ncapacity_mib = 64\nlun1 = cdrom\nlun1_letter = F\nlun1_mib = 8\nsecure_mib = 16\n"
         "serial = ABCDEFGH123456\nvid = 0x1234\npid = 0x5678\nvendor = ACME\n"
         "product = Stick\nrevision = 2.10\npassword = secret12\nhint = my hint\n" + extra;
}

uint16_t Word(const Page& p, size_t at) { return uint16_t(p[at] << 8 | p[at + 1]); }

// Our own reading of the four 128-byte chunks: their 64 big-endian words
// sum to 0 modulo 0x10000.
bool ChunksClosed(const Page& p) {
  for (size_t c = 0; c < 4; ++c) {
    uint16_t sum = 0;
    for (size_t i = 0; i < 64; ++i) sum = uint16_t(sum + Word(p, c * 128 + 2 * i));
    if (sum != 0) return false;
  }
  return true;
}

void CloseChunksOf(Page& p) {
  for (size_t c = 0; c < 4; ++c) {
    uint16_t sum = 0;
    for (size_t i = 0; i < 63; ++i) sum = uint16_t(sum + Word(p, c * 128 + 2 * i));
    const uint16_t word = uint16_t(0x10000 - sum);
    p[c * 128 + 126] = uint8_t(word >> 8);
    p[c * 128 + 127] = uint8_t(word);
  }
}

class CodeMarkWriters : public SimHostTest {
 protected:
  void Start(const std::string& kind, const std::string& extra = "") {
    Host(Ini(kind, extra));
    ASSERT_EQ(Detect(), 1u);
    ASSERT_EQ(V(g_driveTable[0].lun), 0);
    const simctl::Geometry& g = Disk().FlashGeometry();
    span_ = g.blockSpan;
    pages_ = g.pagesPerBlock;
    pageSize_ = g.pageSize;
    copies_ = {V(g_driveTable[0].codeMarkPage0), V(g_driveTable[0].codeMarkPage1)};
    ASSERT_EQ(copies_[0], span_);
    ASSERT_EQ(copies_[1], 2 * span_);
    lun1_ = Disk().Lun1Start();
    secure_ = Disk().SecureStart();
    Plant();
  }

  // Distinct contents in pages of both copies' blocks that no writer
  // interprets; the production record (page 3) as the device was built.
  void Plant() {
    kept_.clear();
    for (uint32_t copy : copies_) {
      for (uint32_t p : {1u, 5u, 9u, pages_ - 1}) {
        Page page = Pattern(pageSize_, uint8_t(copy + p));
        Disk().WritePage(copy + p, page.data());
      }
      for (uint32_t p : {1u, 3u, 5u, 9u, pages_ - 1}) kept_.push_back({copy + p, Disk().ReadPage(copy + p)});
      ASSERT_TRUE(MPInfoValid(Disk().ReadPage(copy + 3).data()));
    }
  }

  // The planted pages and the production record of every copy not erased;
  // page 4 of a rewritten copy is blank.
  void ExpectKept() {
    for (const auto& k : kept_) {
      if (Disk().ReadPage(k.first - k.first % span_)[0] == 0xFF) continue;  // an erased copy
      EXPECT_EQ(Disk().ReadPage(k.first), k.second) << "page " << k.first;
    }
  }

  // Both copies by the calling rule.
  uint32_t Pair(const std::function<uint32_t(uint32_t, uint32_t)>& writer) {
    return Opened([&] { return RewriteCodeMarkCopies(0, writer); });
  }
  uint32_t PairItem(CISItem item) {
    return Pair([item](uint32_t page, uint32_t isLast) { return UpdateCIS3A6(item, 0, page, isLast); });
  }

  // Both copies hold the same closed block, a blank page 4 and the other
  // pages as planted; `check` looks at the block and the extension page.
  void ExpectBothCopies(const std::function<void(const Page&, const Page&)>& check) {
    const Page c0 = Disk().ReadPage(copies_[0]), c1 = Disk().ReadPage(copies_[1]);
    EXPECT_EQ(c0, c1);
    EXPECT_TRUE(ChunksClosed(c0));
    EXPECT_EQ(Text(c0, 0, 8), "CodeMark");
    for (uint32_t copy : copies_) EXPECT_EQ(Disk().ReadPage(copy + 4), Page(pageSize_, 0xFF));
    EXPECT_EQ(Disk().ReadPage(copies_[0] + 2), Disk().ReadPage(copies_[1] + 2));
    check(c0, Disk().ReadPage(copies_[0] + 2));
    ExpectKept();
  }

  // The record a new detection reads after a power on, from copy 0 and,
  // with copy 0 erased, from copy 1.  Leaves copy 0 erased.
  void ExpectDetectedFromEachCopy(const RecordCheck& check) {
    for (int copy : {0, 1}) {
      SCOPED_TRACE(copy);
      if (copy == 1) Disk().EraseFlashBlock(copies_[0] / span_);
      Disk().PowerCycle();
      ASSERT_EQ(Detect(), 1u);
      check(g_driveTable[0]);
    }
  }

  // Changes page 0 of both copies (closing the chunks again) and detects
  // anew, so that the record holds what the copies hold.
  void EditCopies(const std::function<void(Page&)>& edit) {
    for (uint32_t copy : copies_) {
      Page p = Disk().ReadPage(copy);
      edit(p);
      CloseChunksOf(p);
      Disk().WritePage(copy, p.data());
    }
    ASSERT_EQ(Detect(), 1u);
  }

  // The address in bytes 2..5 of a command block.
  static uint32_t Address(const std::vector<uint8_t>& cdb) { return GetBE32(&cdb[2]); }

  uint32_t span_ = 0, pages_ = 0, pageSize_ = 0, lun1_ = 0, secure_ = 0;
  std::vector<uint32_t> copies_;
  std::vector<std::pair<uint32_t, Page>> kept_;
};

// ---- UpdateCIS3A6 -----------------------------------------------------------

struct ItemCase {
  const char* name;
  CISItem item;
  std::function<void(DriveRecord&)> set;
  std::function<void(const Page& block, const Page& extension)> page;
  RecordCheck detected;
};

const std::string kLongHint = "a hint that runs on past thirty characters into the extension";

uint8_t DescriptorByte(size_t i, uint8_t seed) { return uint8_t(i < 2 ? (i == 0 ? 60 : 3) : i * 3 + seed); }

const ItemCase kItems[] = {
    {"fixed medium", CISItem::MediaType, [](DriveRecord& r) { r.mediaType = 0; },
     [](const Page& p, const Page&) { EXPECT_EQ(p[0x61], 0x00); },
     [](const DriveRecord& r) { EXPECT_EQ(V(r.mediaMarker), kMarkerFixed); }},
    {"password and hint", CISItem::Password,
     [](DriveRecord& r) {
       std::memcpy(r.password, "NEWpassword1234", 15);
       std::memset(r.passwordHint, 0, sizeof r.passwordHint);
       std::memcpy(r.passwordHint, kLongHint.data(), kLongHint.size());
     },
     [](const Page& p, const Page& x) {
       EXPECT_EQ(Text(p, 0x28, 8) + Text(x, 0, 7), "NEWpassword1234");
       EXPECT_EQ(Text(p, 0xE0, 30) + Text(x, 7, kLongHint.size() - 30), kLongHint);
     },
     [](const DriveRecord& r) {
       EXPECT_EQ(std::string(r.password, 15), "NEWpassword1234");
       EXPECT_EQ(std::string(r.passwordHint), kLongHint);
     }},
    {"serial", CISItem::SerialNumber, [](DriveRecord& r) { std::memcpy(r.serialNumber, "ZYXWVUTSRQ0987", 14); },
     [](const Page& p, const Page&) {
       EXPECT_EQ(p[0x102], 'Z');
       EXPECT_EQ(p[0x103], 0);
       EXPECT_EQ(p[0x11C], '7');
     },
     [](const DriveRecord& r) { EXPECT_EQ(std::string(r.serialNumber), "ZYXWVUTSRQ0987"); }},
    {"led", CISItem::LedToggle, [](DriveRecord&) {},
     [](const Page& p, const Page&) { EXPECT_EQ(p[0x19], 0x00); }, nullptr},
    {"vendor and product", CISItem::VendorProduct,
     [](DriveRecord& r) {
       std::memcpy(r.inquiryVendor, "NEWVENDR", 8);
       std::memcpy(r.inquiryProduct, "Another Product ", 16);
     },
     [](const Page& p, const Page&) { EXPECT_EQ(Text(p, 0x88, 24), "NEWVENDRAnother Product "); },
     [](const DriveRecord& r) { EXPECT_EQ(std::string(r.inquiryVendor, 8), "NEWVENDR"); }},
    {"ids", CISItem::VidPid, [](DriveRecord& r) { r.vendorId = 0xABCD; r.productId = 0x1357; },
     [](const Page& p, const Page&) {
       EXPECT_EQ(Word(p, 0x0A), 0xABCD);
       EXPECT_EQ(Word(p, 0x0C), 0x1357);
     },
     [](const DriveRecord& r) { EXPECT_EQ(std::string(r.vidText), "ABCD"); EXPECT_EQ(std::string(r.pidText), "1357"); }},
    {"revision", CISItem::Revision, [](DriveRecord& r) { std::memcpy(r.revision, "9.87", 4); },
     [](const Page& p, const Page&) { EXPECT_EQ(Text(p, 0xA0, 4), "9.87"); },
     [](const DriveRecord& r) { EXPECT_EQ(std::string(r.revision, 4), "9.87"); }},
    {"string descriptors", CISItem::StringDescriptors,
     [](DriveRecord& r) {
       for (size_t i = 0; i < 62; ++i) r.manufacturerDescriptor[i] = DescriptorByte(i, 1);
       for (size_t i = 0; i < 64; ++i) r.productDescriptor[i] = DescriptorByte(i, 2);
     },
     [](const Page& p, const Page&) {
       for (size_t i = 0; i < 62; ++i) EXPECT_EQ(p[0x140 + i], DescriptorByte(i, 1)) << i;
       for (size_t i = 0; i < 64; ++i) EXPECT_EQ(p[0x180 + i], DescriptorByte(i, 2)) << i;
     },
     [](const DriveRecord& r) {
       EXPECT_EQ(V(r.manufacturerDescriptor[5]), DescriptorByte(5, 1));
       EXPECT_EQ(V(r.productDescriptor[63]), DescriptorByte(63, 2));
     }},
};

TEST_F(CodeMarkWriters, ItemsReachBothCopies) {
  for (const char* kind : kKinds) {
    for (const ItemCase& c : kItems) {
      SCOPED_TRACE(std::string(kind) + " " + c.name);
      Start(kind);
      const Page before = Disk().ReadPage(copies_[0]);
      c.set(g_driveTable[0]);
      g_driveTable[0].mediaMarker = 0;
      simhost::TakeDebugOutput();
      Disk().ClearLog();
      ASSERT_EQ(PairItem(c.item), 1u);
      const std::vector<std::string> traces = simhost::TakeDebugOutput();
      EXPECT_TRUE(Traced(traces, "ST UpdateCIS3A6 \r\n"));
      EXPECT_TRUE(Traced(traces, "END UpdateCIS3A6 \r\n"));
      EXPECT_EQ(Traced(traces, "IN UpdateCIS3A6  Rv \r\n"), c.item == CISItem::Revision);
      // One erase per copy; the controller takes the block once, after the
      // last write of copy 1.
      EXPECT_EQ(Sent(0xFE).size(), 2u);
      ASSERT_EQ(Sent(0xFD, 0x16).size(), 1u);
      const std::vector<simctl::LoggedCommand>& log = Disk().Log();
      size_t lastWrite = 0, isp = 0;
      for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].cdb[0] == 0xFA) lastWrite = i;
        if (log[i].cdb[0] == 0xFD && log[i].cdb[1] == 0x16) isp = i;
      }
      EXPECT_GT(isp, lastWrite);
      EXPECT_EQ(Disk().CurrentMedium(), 0);
      ExpectBothCopies([&](const Page& p, const Page& x) {
        c.page(p, x);
        EXPECT_EQ(Word(p, 0x42), Word(before, 0x42));  // the layout untouched
        EXPECT_EQ(Word(p, 0x44), Word(before, 0x44));
        EXPECT_TRUE(std::equal(p.begin() + 0x200, p.end(), before.begin() + 0x200));  // good blocks
      });
      EXPECT_EQ(V(g_driveTable[0].mediaMarker),
                Disk().ReadPage(copies_[0])[0x61] == 0x80 ? kMarkerRemovable : kMarkerFixed);
      Disk().PowerCycle();
      EXPECT_EQ(Disk().Lun1Start(), lun1_);
      EXPECT_EQ(Disk().SecureStart(), secure_);
      if (c.detected) ExpectDetectedFromEachCopy(c.detected);
    }
  }
}

TEST_F(CodeMarkWriters, LedToggle) {
  struct Case {
    uint8_t stored, written;
  } cases[] = {{0x10, 0x00}, {0x00, 0x10}, {0x11, 0x10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.stored));
    Start("3A6");
    EditCopies([&](Page& p) { p[0x19] = c.stored; });
    ASSERT_EQ(PairItem(CISItem::LedToggle), 1u);
    ExpectBothCopies([&](const Page& p, const Page&) { EXPECT_EQ(p[0x19], c.written); });
  }
}

TEST_F(CodeMarkWriters, MediaTypeAndMarker) {
  struct Case {
    uint8_t stored;
    uint16_t mediaType;
    uint8_t written, marker;
  } cases[] = {
      {0x40, 0, 0x00, kMarkerFixed},     {0x40, 1, 0x80, kMarkerRemovable},
      {0x40, 2, 0x40, kMarkerFixed},     {0x40, 3, 0x40, kMarkerFixed},
      {0x00, 7, 0x80, kMarkerRemovable}, {0xFF, 2, 0xFF, kMarkerRemovable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + " " + std::to_string(c.mediaType));
    Start("3B9");
    EditCopies([&](Page& p) { p[0x61] = c.stored; });
    g_driveTable[0].mediaType = c.mediaType;
    ASSERT_EQ(PairItem(CISItem::MediaType), 1u);
    // A stored byte other than 0x00 and 0x80 still leaves a usable record.
    EXPECT_EQ(V(g_driveTable[0].mediaMarker), c.marker);
    ExpectBothCopies([&](const Page& p, const Page&) { EXPECT_EQ(p[0x61], c.written); });
  }
}

TEST_F(CodeMarkWriters, WriteProtectAppliedAtOnceAndAfterPowerOn) {
  struct Case {
    uint16_t request;
    uint8_t stored, sent;
  } cases[] = {{0x180, 2, 1}, {0x240, 1, 1}, {0x100, 0, 0}, {0x200, 0, 0}};
  for (const char* kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + " " + std::to_string(c.request));
      const bool on = c.sent != 0;
      Start(kind, on ? "" : "write_protect = 1\n");
      g_driveTable[0].formatRequest = c.request;
      Disk().ClearLog();
      ASSERT_EQ(PairItem(CISItem::WriteProtect), 1u);
      const std::vector<Cdb> f1 = Sent(0xF1);
      ASSERT_EQ(f1.size(), 1u);  // once, after the last copy
      EXPECT_EQ(f1[0][8], c.sent);
      EXPECT_EQ(Sent(0xF4).size(), 1u);
      EXPECT_EQ(Disk().WriteProtected(), on);
      EXPECT_EQ(V(g_driveTable[0].lastError), on ? kErrWriteProtected : kErrNotWriteProtected);
      EXPECT_EQ(simhost::OpenHandleCount(simhost::HandleKind::Search), 0);
      ExpectBothCopies([&](const Page& p, const Page&) {
        EXPECT_EQ(p[0x1C], c.stored);
        EXPECT_EQ(Text(p, 0x88, 4), "ACME");
      });
      Disk().PowerCycle();
      EXPECT_EQ(Disk().WriteProtected(), on);
    }
  }
}

TEST_F(CodeMarkWriters, ItemsAboveEightWriteNothing) {
  for (uint8_t item : {9, 0x80, 0xFF}) {
    SCOPED_TRACE(int(item));
    Start("3A6");
    const Page before = Disk().ReadPage(copies_[0]);
    Disk().ClearLog();
    EXPECT_EQ(PairItem(CISItem(item)), 0u);
    EXPECT_TRUE(Sent(0xFE).empty());
    EXPECT_TRUE(Sent(0xFA).empty());
    EXPECT_EQ(Disk().ReadPage(copies_[0]), before);
  }
}

// ---- ChangeSettingCIS3A6 ------------------------------------------------------

TEST_F(CodeMarkWriters, ChangeSettingWritesEverySetting) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    Start(kind);
    EditCopies([](Page& p) { p[0x1A] = 0xFF; p[0x68] = 0x08; });
    const Page extension = Disk().ReadPage(copies_[0] + 2);
    DriveRecord& r = g_driveTable[0];
    r.settingA = 0x21;
    r.settingB = 0x01;
    r.lun1Unformatted = 1;
    r.writeProtectBits = 2;
    r.vendorId = 0x0102;
    r.productId = 0x0304;
    std::memcpy(r.inquiryVendor, "SETVEND ", 8);
    std::memcpy(r.inquiryProduct, "Set Product     ", 16);
    std::memcpy(r.revision, "7.77", 4);
    r.manufacturerDescriptor[2] = 'Q';
    r.productDescriptor[63] = 0x5A;
    std::memcpy(r.password, "ignored", 7);  // not a setting
    simhost::TakeDebugOutput();
    ASSERT_EQ(Pair([](uint32_t page, uint32_t isLast) { return ChangeSettingCIS3A6(0, page, isLast); }), 1u);
    EXPECT_FALSE(Traced(simhost::TakeDebugOutput(), "ST UpdateCIS3A6 \r\n"));
    EXPECT_EQ(V(r.mediaMarker), kMarkerRemovable);
    ExpectBothCopies([&](const Page& p, const Page& x) {
      EXPECT_EQ(p[0x10], 0x21);
      EXPECT_EQ(p[0x1A], 0x89);
      EXPECT_EQ(p[0x68], 0x09);
      EXPECT_EQ(p[0x1D], 0x01);
      EXPECT_EQ(p[0x1C], 0x02);
      EXPECT_EQ(Word(p, 0x0A), 0x0102);
      EXPECT_EQ(Word(p, 0x0C), 0x0304);
      EXPECT_EQ(Text(p, 0x88, 24), "SETVEND Set Product     ");
      EXPECT_EQ(Text(p, 0xA0, 4), "7.77");
      EXPECT_EQ(p[0x142], 'Q');
      EXPECT_EQ(p[0x1BF], 0x5A);
      EXPECT_EQ(Text(p, 0x28, 8), std::string("secret12"));
      EXPECT_EQ(x, extension);  // the extension page as read
    });
    Disk().PowerCycle();
    EXPECT_TRUE(Disk().WriteProtected());
    ExpectDetectedFromEachCopy([](const DriveRecord& d) {
      EXPECT_EQ(V(d.settingA), 0x21);
      EXPECT_EQ(V(d.settingB), 0x89);
      EXPECT_EQ(V(d.writeProtectBits), 2);
      EXPECT_EQ(V(d.lun1Mode), 1);
      EXPECT_EQ(V(d.vendorId), 0x0102);
      EXPECT_EQ(std::string(d.inquiryProduct, 16), "Set Product     ");
    });
  }
}

// ---- UpdateCISForPartition3A6 ---------------------------------------------------

TEST_F(CodeMarkWriters, PartitionLayouts) {
  struct Case {
    const char* name;
    uint32_t lun1FromEnd, secureBelowLun1;  // blocks; 0: no such area
    uint8_t storedMode, unformatted, mode;
  } cases[] = {
      {"secure and lun1", 32, 16, 0x06, 1, 0x07},
      {"no lun1", 0, 16, 0x06, 0, 0x00},
      {"no secure area", 32, 0, 0x01, 2, 0x00},
  };
  for (const char* kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + " " + c.name);
      Start(kind);
      EditCopies([&](Page& p) { p[0x61] = 0x00; p[0x1D] = c.storedMode; });
      DriveRecord& r = g_driveTable[0];
      const uint32_t total = r.totalSectors;
      const uint32_t lun1 = total - c.lun1FromEnd * span_, secure = lun1 - c.secureBelowLun1 * span_;
      r.requestedLun1Start = lun1;
      r.requestedSecureStart = secure;
      r.lun1Unformatted = c.unformatted;
      r.progress = 0;
      std::memcpy(r.password, "partition-pass!", 15);
      simhost::TakeDebugOutput();
      ASSERT_EQ(Pair([](uint32_t page, uint32_t isLast) { return UpdateCISForPartition3A6(0, page, isLast); }), 1u);
      const std::vector<std::string> traces = simhost::TakeDebugOutput();
      EXPECT_TRUE(Traced(traces, "UpdateCIS St .. \r\n"));
      EXPECT_TRUE(Traced(traces, "UpdateCIS End .. \r\n"));
      EXPECT_EQ(V(r.progress), 70);
      EXPECT_EQ(Sent(0xFD, 0x16).size(), 1u);
      ExpectBothCopies([&](const Page& p, const Page& x) {
        EXPECT_EQ(Word(p, 0x42), c.lun1FromEnd ? lun1 / span_ : 0xFFFFu);
        EXPECT_EQ(Word(p, 0x44), c.secureBelowLun1 ? secure / span_ : 0xFFFFu);
        EXPECT_EQ(p[0x1E], c.secureBelowLun1 ? 1 : 0);
        EXPECT_EQ(p[0x1F], c.secureBelowLun1 ? 1 : 0);
        EXPECT_EQ(p[0x61], 0x80);
        EXPECT_EQ(p[0x1D], c.mode);
        EXPECT_EQ(Text(p, 0x28, 8) + Text(x, 0, 7), "partition-pass!");
      });
      Disk().PowerCycle();
      EXPECT_EQ(Disk().Lun1Start(), lun1);
      EXPECT_EQ(Disk().SecureStart(), secure);
      ExpectDetectedFromEachCopy([&](const DriveRecord& d) {
        EXPECT_EQ(V(d.lun1Start), lun1);
        EXPECT_EQ(V(d.secureStart), secure);
        EXPECT_EQ(std::string(d.password, 15), "partition-pass!");
        EXPECT_EQ(std::string(d.serialNumber), "ABCDEFGH123456");
        EXPECT_EQ(V(d.mediaMarker), kMarkerRemovable);
      });
    }
  }
}

// The progress counter seen by each page write of the two copies.
std::vector<uint16_t> g_progressAtWrite;
u32 (*g_realWritePages)(u32, u16, u8*, u8) = nullptr;
u32 RecordingWritePages(u32 page, u16 count, u8* buffer, u8 drive) {
  g_progressAtWrite.push_back(g_driveTablePtr[drive].progress);
  return g_realWritePages(page, count, buffer, drive);
}

TEST_F(CodeMarkWriters, PartitionProgress) {
  Start("3A6", "pages_per_block = 128\n");
  DriveRecord& r = g_driveTable[0];
  r.requestedLun1Start = r.requestedSecureStart = r.totalSectors;
  r.progress = 0;
  g_progressAtWrite.clear();
  g_realWritePages = g_transport.WritePages;
  g_transport.WritePages = RecordingWritePages;
  const uint32_t result =
      Pair([](uint32_t page, uint32_t isLast) { return UpdateCISForPartition3A6(0, page, isLast); });
  g_transport.WritePages = g_realWritePages;
  ASSERT_EQ(result, 1u);
  // 5 after the block read, the patch and the medium choice; then 70 x
  // pages written / 128 per piece of 32 pages, up to 70.
  const std::vector<uint16_t> expected = {15, 32, 67, 70, 70, 70, 70, 70};
  EXPECT_EQ(g_progressAtWrite, expected);
  EXPECT_EQ(V(r.progress), 70);
}

TEST_F(CodeMarkWriters, PartitionWithBlocksPastTheFieldsWritesNothing) {
  Start("3A6");
  DriveRecord& r = g_driveTable[0];
  r.totalSectors = 0xFFFFFFFF;
  r.requestedLun1Start = 0xFFFF * span_;
  r.requestedSecureStart = r.requestedLun1Start;
  Disk().ClearLog();
  EXPECT_EQ(Opened([&] { return UpdateCISForPartition3A6(0, copies_[0], 0); }), 0u);
  EXPECT_TRUE(Sent(0xFE).empty());
}

// ---- the block and its pages ------------------------------------------------------

TEST_F(CodeMarkWriters, BlockMovesInPiecesOfAtMost64K) {
  struct Case {
    const char* kind;
    const char* extra;
    uint32_t piecePages, pieces;
  } cases[] = {
      {"3A6", "pages_per_block = 128\n", 32, 4},
      {"3A6", "", 32, 2},
      {"3B9", "", 16, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.extra);
    Start(c.kind, c.extra);
    Disk().ClearLog();
    ASSERT_EQ(Opened([&] { return UpdateCIS3A6(CISItem::LedToggle, 0, copies_[0], 0); }), 1u);
    for (uint8_t opcode : {0xF8, 0xFA}) {
      std::vector<uint32_t> at;
      for (const Cdb& cdb : Sent(opcode))
        if (cdb[8] == c.piecePages) at.push_back(Address(cdb) - copies_[0]);
      std::vector<uint32_t> expected;
      for (uint32_t i = 0; i < c.pieces; ++i) expected.push_back(i * c.piecePages);
      EXPECT_EQ(at, expected) << int(opcode);
    }
    EXPECT_EQ(Sent(0xFA).size(), c.pieces);  // nothing but the pieces
    EXPECT_TRUE(Sent(0xFD, 0x16).empty());    // copy 1 still to come
    ExpectKept();
  }
}

TEST_F(CodeMarkWriters, ExtensionPagePlacedByFlashFlags) {
  struct Case {
    uint8_t flags;
    uint32_t extension;  // page of the block, 0: none
  } cases[] = {{0x0C, 2}, {0x08, 2}, {0x04, 8}, {0x00, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.flags));
    Start("3A6");
    const Page page2 = Disk().ReadPage(copies_[0] + 2);
    const Page page8 = Pattern(pageSize_, 0x88);
    for (uint32_t copy : copies_) Disk().WritePage(copy + 8, page8.data());
    g_driveTable[0].flashFlags = c.flags;
    std::memcpy(g_driveTable[0].password, "head1234TAIL567", 15);
    ASSERT_EQ(PairItem(CISItem::Password), 1u);
    for (uint32_t copy : copies_) {
      const Page p2 = Disk().ReadPage(copy + 2), p8 = Disk().ReadPage(copy + 8);
      EXPECT_EQ(Text(c.extension == 2 ? p2 : p8, 0, 7) == "TAIL567", c.extension != 0);
      if (c.extension != 2) {
        EXPECT_EQ(p2, page2);
      }
      if (c.extension != 8) {
        EXPECT_EQ(p8, page8);
      } else {
        EXPECT_TRUE(std::equal(p8.begin() + 105, p8.end(), page8.begin() + 105));
      }
      EXPECT_EQ(Disk().ReadPage(copy + 4), Page(pageSize_, 0xFF));
      EXPECT_EQ(Text(Disk().ReadPage(copy), 0x28, 8), "head1234");
    }
  }
}

TEST_F(CodeMarkWriters, IspAfterTheLastCopyOnly) {
  struct Case {
    const char* name;
    bool onlyCopy0;
    uint32_t writes, isps;
  } cases[] = {{"two copies", false, 2, 1}, {"copy 0 only", true, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start("3B9");
    if (c.onlyCopy0) {
      Disk().EraseFlashBlock(copies_[1] / span_);
      ASSERT_EQ(Detect(), 1u);
      ASSERT_EQ(V(g_driveTable[0].codeMarkPage1), kNoCodeMarkPage);
    }
    Disk().ClearLog();
    std::vector<uint32_t> calls;
    ASSERT_EQ(Pair([&](uint32_t page, uint32_t isLast) {
                calls.push_back(isLast);
                return UpdateCIS3A6(CISItem::LedToggle, 0, page, isLast);
              }),
              1u);
    EXPECT_EQ(calls.size(), c.writes);
    EXPECT_EQ(calls[0], 0u);  // copy 0 first, not the last of the pair
    EXPECT_EQ(Sent(0xFE).size(), c.writes);
    EXPECT_EQ(Sent(0xFD, 0x16).size(), c.isps);
  }
}

TEST_F(CodeMarkWriters, NoCopyAtAllWritesNothing) {
  Start("3A6");
  g_driveTable[0].codeMarkPage0 = g_driveTable[0].codeMarkPage1 = kNoCodeMarkPage;
  Disk().ClearLog();
  EXPECT_EQ(PairItem(CISItem::LedToggle), 1u);
  EXPECT_TRUE(Disk().Log().empty());
}

TEST_F(CodeMarkWriters, UserModeProbe) {
  struct Case {
    uint32_t os, admin, relayStopped;
    bool probed;
  } cases[] = {{2600, 0, 1, true}, {2600, 1, 1, false}, {2600, 0, 0, false}, {6000, 0, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.os) + " " + std::to_string(c.admin) + " " + std::to_string(c.relayStopped));
    Start("3A6");
    g_osCode = c.os;
    g_isAdmin = c.admin;
    g_relayServiceStopped = c.relayStopped;
    simhost::TakeDebugOutput();
    ASSERT_EQ(Opened([&] { return UpdateCIS3A6(CISItem::LedToggle, 0, copies_[0], 0); }), 1u);
    const std::vector<std::string> traces = simhost::TakeDebugOutput();
    EXPECT_EQ(Traced(traces, "user mode test St..\r\n"), c.probed);
    EXPECT_EQ(Traced(traces, "user mode test End..\r\n"), c.probed);
    EXPECT_EQ(simhost::OpenHandleCount(simhost::HandleKind::Search), 0);
  }
}

TEST_F(CodeMarkWriters, GeometryThatCannotHoldTheCopy) {
  struct Case {
    const char* name;
    uint32_t pageSize, pagesPerBlock, blockSpan;
    uint8_t flags;
    uint32_t pageOffset;  // added to copy 0's page address
  } cases[] = {
      {"no page size", 0, 64, 256, 0x08, 0},       {"page below the block", 256, 64, 256, 0x08, 0},
      {"page past a piece", 0x20000, 64, 256, 0x08, 0}, {"no page 4", 2048, 4, 256, 0x00, 0},
      {"no page 8", 2048, 8, 256, 0x04, 0},        {"span below the pages", 2048, 64, 32, 0x08, 0},
      {"not a block's first page", 2048, 64, 256, 0x08, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start("3A6");
    DriveRecord& r = g_driveTable[0];
    r.pageSize = c.pageSize;
    r.pagesPerBlock = uint8_t(c.pagesPerBlock);
    r.blockSpan = uint16_t(c.blockSpan);
    r.flashFlags = c.flags;
    Disk().ClearLog();
    const uint32_t page = copies_[0] + c.pageOffset;
    EXPECT_EQ(Opened([&] { return UpdateCIS3A6(CISItem::LedToggle, 0, page, 1); }), 0u);
    EXPECT_EQ(Opened([&] { return ChangeSettingCIS3A6(0, page, 1); }), 0u);
    EXPECT_EQ(Opened([&] { return UpdateCISForPartition3A6(0, page, 1); }), 0u);
    EXPECT_TRUE(Sent(0xF8).empty());  // not even a read
    EXPECT_TRUE(Sent(0xFE).empty());
  }
}

// ---- failures -------------------------------------------------------------------

// The transport's page read, failing (bit 3, nothing read) or spoiling one
// byte of every read of one page address once armed; armed from the start
// or by the first erase (the read-back, not the first read).
enum class ReadFault { Fail, Spoil };
uint32_t g_faultyRead = kNone;
ReadFault g_readFault = ReadFault::Fail;
bool g_readsArmed = false;
u32 (*g_realReadPages)(u32, u16, u8*, u32, u8) = nullptr;
u32 (*g_realEraseBlock)(u32, u8) = nullptr;
u32 (*g_realTurnOnISP)(u8*, u8) = nullptr;
u32 FaultyReadPages(u32 page, u16 count, u8* buffer, u32 dump, u8 drive) {
  if (!g_readsArmed || page != g_faultyRead) return g_realReadPages(page, count, buffer, dump, drive);
  if (g_readFault == ReadFault::Fail) {
    g_driveTablePtr[drive].errorFlags |= kErrorFlagCommand;
    return 0;
  }
  const u32 result = g_realReadPages(page, count, buffer, dump, drive);
  buffer[0x30] ^= 0x01;
  return result;
}
u32 ArmingEraseBlock(u32 page, u8 drive) {
  g_readsArmed = true;
  return g_realEraseBlock(page, drive);
}
u32 RefusingTurnOnISP(u8* buffer, u8 drive) {
  const u32 result = g_realTurnOnISP(buffer, drive);
  buffer[0] = 0x01;
  return result;
}

enum class Failure {
  PageRead, ExtensionRead, BlockPiece, Erase, WritePiece, ReadBack, ReadBackDiffers, BlankSerial,
  IspFails, IspRefused,
};

// What a failure leaves: copy 0 as it was, erased, or holding the new
// block; copy 1 holds the new block only when copy 0 went through.
enum class Copy0 { Old, Erased, New };

struct FailureCase {
  const char* name;
  Failure failure;
  Copy0 copy0;
  bool copy1New;
  bool erased;  // an erase was sent
};

const FailureCase kFailures[] = {
    {"first page unreadable", Failure::PageRead, Copy0::Old, false, false},
    {"extension page unreadable", Failure::ExtensionRead, Copy0::Old, false, false},
    {"a piece of the block unreadable", Failure::BlockPiece, Copy0::Old, false, false},
    {"erase refused", Failure::Erase, Copy0::Old, false, true},
    {"a piece not written", Failure::WritePiece, Copy0::Erased, false, true},
    {"read-back fails", Failure::ReadBack, Copy0::New, false, true},
    {"read-back differs", Failure::ReadBackDiffers, Copy0::Erased, false, true},
    {"serial area blank", Failure::BlankSerial, Copy0::Old, false, false},
    {"isp command fails", Failure::IspFails, Copy0::New, true, true},
    {"isp answers an error", Failure::IspRefused, Copy0::New, true, true},
};

class CodeMarkWriterFailures : public CodeMarkWriters {
 protected:
  void Inject(Failure f) {
    g_readsArmed = true;
    g_readFault = ReadFault::Fail;
    g_realReadPages = g_transport.ReadPages;
    g_realEraseBlock = g_transport.EraseBlock;
    g_realTurnOnISP = g_transport.TurnOnISP;
    simctl::Fault fault;
    switch (f) {
      case Failure::PageRead:
        fault.opcode = 0xF8;
        Disk().InjectFault(fault);
        break;
      case Failure::ExtensionRead:
        SwapRead(copies_[0] + 2);
        break;
      case Failure::BlockPiece:
        SwapRead(copies_[0] + 32);
        break;
      case Failure::Erase:
        Disk().MarkBad(copies_[0] / span_);
        break;
      case Failure::WritePiece:
        fault.opcode = 0xFA;
        Disk().InjectFault(fault);
        break;
      case Failure::ReadBack:
      case Failure::ReadBackDiffers:
        SwapRead(copies_[0]);
        g_readsArmed = false;
        g_readFault = f == Failure::ReadBack ? ReadFault::Fail : ReadFault::Spoil;
        g_transport.EraseBlock = ArmingEraseBlock;
        break;
      case Failure::BlankSerial:
        std::memset(g_driveTable[0].serialNumber, 0, sizeof g_driveTable[0].serialNumber);
        break;
      case Failure::IspFails:
        fault.opcode = 0xFD;
        fault.subcode = 0x16;
        Disk().InjectFault(fault);
        break;
      case Failure::IspRefused:
        g_transport.TurnOnISP = RefusingTurnOnISP;
        break;
    }
  }
  void SwapRead(uint32_t page) {
    g_faultyRead = page;
    g_transport.ReadPages = FaultyReadPages;
  }
  void Restore() {
    g_transport.ReadPages = g_realReadPages;
    g_transport.EraseBlock = g_realEraseBlock;
    g_transport.TurnOnISP = g_realTurnOnISP;
    g_faultyRead = kNone;
  }
};

// Every failure reports 0 with the secure medium left unselected, and
// leaves the device a copy it starts from: copy 1 is not touched once copy
// 0 failed.
TEST_F(CodeMarkWriterFailures, EachStep) {
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.name);
    Start("3A6");
    const Page old0 = Disk().ReadPage(copies_[0]), old1 = Disk().ReadPage(copies_[1]);
    DriveRecord& r = g_driveTable[0];
    std::memcpy(r.serialNumber, "NEWSERIAL00001", 14);
    Inject(c.failure);
    Disk().ClearLog();
    simhost::TakeDebugOutput();
    const uint32_t result = PairItem(CISItem::SerialNumber);
    Restore();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(Disk().CurrentMedium(), 0);
    EXPECT_EQ(!Sent(0xFE).empty(), c.erased);
    const bool isp = c.failure == Failure::IspFails || c.failure == Failure::IspRefused;
    EXPECT_EQ(Traced(simhost::TakeDebugOutput(), ">>>>>>>>>> TurnOn_ISP ERROR\n"), isp);

    const Page now0 = Disk().ReadPage(copies_[0]), now1 = Disk().ReadPage(copies_[1]);
    switch (c.copy0) {
      case Copy0::Old: EXPECT_EQ(now0, old0); break;
      case Copy0::Erased: EXPECT_EQ(now0, Page(pageSize_, 0xFF)); break;
      case Copy0::New: EXPECT_EQ(now0[0x102], 'N'); EXPECT_TRUE(ChunksClosed(now0)); break;
    }
    if (c.copy1New) {
      EXPECT_EQ(now1, now0);
    } else {
      EXPECT_EQ(now1, old1);
    }
    ExpectKept();
    Disk().PowerCycle();
    EXPECT_EQ(Disk().Lun1Start(), lun1_);
    EXPECT_EQ(Disk().SecureStart(), secure_);
    ASSERT_EQ(Detect(), 1u);
    EXPECT_EQ(std::string(g_driveTable[0].serialNumber),
              c.copy0 == Copy0::New ? "NEWSERIAL00001" : "ABCDEFGH123456");
  }
}

// The transport's page write, refused by the unit at one page address.
uint32_t g_refuseWriteAt = kNone;
simctl::Controller* g_refusingDisk = nullptr;
u32 RefusingWritePages(u32 page, u16 count, u8* buffer, u8 drive) {
  if (page == g_refuseWriteAt) {
    simctl::Fault fault;
    fault.opcode = 0xFA;
    g_refusingDisk->InjectFault(fault);
  }
  return g_realWritePages(page, count, buffer, drive);
}

// A unit with one copy keeps it whatever fails after its erase: a failed
// later piece or a read-back that differs reports 0 but leaves the copy's
// first page, so the identity stays loadable and the unit can be repaired.
TEST_F(CodeMarkWriterFailures, TheOnlyCopyIsNeverDropped) {
  enum Where { LaterPiece, ReadBackDiffers };
  for (Where where : {LaterPiece, ReadBackDiffers}) {
    SCOPED_TRACE(int(where));
    Start("3A6");
    Disk().EraseFlashBlock(copies_[1] / span_);
    ASSERT_EQ(Detect(), 1u);
    ASSERT_EQ(V(g_driveTable[0].codeMarkPage1), 0xFFFFu);
    ASSERT_GT(pages_ * pageSize_, 0x10000u);  // the block takes two pieces
    std::memcpy(g_driveTable[0].serialNumber, "NEWSERIAL00001", 14);
    Inject(Failure::ReadBackDiffers);
    if (where == LaterPiece) {
      Restore();
      g_realWritePages = g_transport.WritePages;
      g_transport.WritePages = RefusingWritePages;
      g_refusingDisk = &Disk();
      g_refuseWriteAt = copies_[0] + 0x10000 / pageSize_;
    }
    Disk().ClearLog();
    EXPECT_EQ(PairItem(CISItem::SerialNumber), 0u);
    Restore();
    if (where == LaterPiece) g_transport.WritePages = g_realWritePages;
    g_refuseWriteAt = kNone;
    EXPECT_EQ(Sent(0xFE).size(), 1u);  // the rewrite's own erase only
    Disk().PowerCycle();
    EXPECT_EQ(Disk().SecureStart(), secure_);
    ASSERT_EQ(Detect(), 1u);
    EXPECT_EQ(V(g_driveTable[0].codeMarkPage0), copies_[0]);
    EXPECT_EQ(std::string(g_driveTable[0].serialNumber), "NEWSERIAL00001");
    EXPECT_EQ(V(g_driveTable[0].vendorId), 0x1234);
  }
}

// One page write of copy 0 refused, then a retry with copy 1's writes
// refused: the dropped copy leaves the record with the other pages of its
// block (hidden area 1 in block 1) as they were, the retry builds it again
// from copy 1's block before copy 1 is touched, and copy 1, dropped in its
// turn, leaves the rebuilt copy 0 with the new values; the next retry
// writes both copies.  The unit never lacks a copy, its secure area stays
// where it was.
TEST_F(CodeMarkWriterFailures, RetriesAfterDroppedCopies) {
  Start("3A6");
  DriveRecord& r = g_driveTable[0];
  const Page production1 = Disk().ReadPage(copies_[1] + 3);
  simctl::Fault refused;
  refused.opcode = 0xFA;
  Disk().InjectFault(refused);
  EXPECT_EQ(Mivra_ChangeVIDPID(handle_, 0xBEEF, 0x0BAD), 0u);
  EXPECT_EQ(V(r.codeMarkPage0), kNoCodeMarkPage);
  EXPECT_EQ(V(r.codeMarkPage1), copies_[1]);
  EXPECT_EQ(V(r.vendorId), 0x1234);
  EXPECT_EQ(Disk().ReadPage(copies_[0]), Page(pageSize_, 0xFF));
  for (const auto& k : kept_) EXPECT_EQ(Disk().ReadPage(k.first), k.second) << "page " << k.first;
  uint32_t area[2] = {};
  Mivra_GetHiddenArea1Size(handle_, area);
  EXPECT_EQ(area[0], 5 * (pageSize_ / 512));  // the dropped copy keeps its pages

  RefuseWritesIn(copies_[1], copies_[1] + span_, 1);
  EXPECT_EQ(Mivra_ChangeVIDPID(handle_, 0xBEEF, 0x0BAD), 0u);
  RefuseNoWrites();
  EXPECT_EQ(V(r.codeMarkPage0), copies_[0]);
  EXPECT_EQ(V(r.codeMarkPage1), kNoCodeMarkPage);
  EXPECT_EQ(V(r.vendorId), 0xBEEF);
  const Page rebuilt = Disk().ReadPage(copies_[0]);
  EXPECT_TRUE(ChunksClosed(rebuilt));
  EXPECT_EQ(Word(rebuilt, 0x0A), 0xBEEF);
  EXPECT_EQ(Disk().ReadPage(copies_[0] + 3), production1);  // the production page came along
  for (const auto& k : kept_) {
    if (k.first / span_ == copies_[0] / span_ && k.first % span_ != 3) {
      EXPECT_EQ(Disk().ReadPage(k.first), k.second) << "page " << k.first;
    }
  }
  Disk().PowerCycle();
  EXPECT_EQ(Disk().SecureStart(), secure_);

  EXPECT_EQ(Mivra_ChangeVIDPID(handle_, 0xBEEF, 0x0BAD), 1u);
  EXPECT_EQ(V(r.codeMarkPage1), copies_[1]);
  ExpectBothCopies([](const Page& p, const Page&) { EXPECT_EQ(Word(p, 0x0A), 0xBEEF); });
  Disk().PowerCycle();
  EXPECT_EQ(Disk().SecureStart(), secure_);
  ASSERT_EQ(Detect(), 1u);
  EXPECT_EQ(std::string(g_driveTable[0].vidText), "BEEF");
  EXPECT_EQ(std::string(g_driveTable[0].password, 8), "secret12");
}

// Neither copy loads: nothing is written and the writers answer 0.
TEST_F(CodeMarkWriterFailures, NoCopyToStartFrom) {
  Start("3A6");
  for (uint32_t copy : copies_) {
    Page p = Disk().ReadPage(copy);
    p[0x90] ^= 0x20;
    Disk().WritePage(copy, p.data());
  }
  Disk().ClearLog();
  EXPECT_EQ(PairItem(CISItem::LedToggle), 0u);
  EXPECT_TRUE(Sent(0xFE).empty());
  EXPECT_TRUE(Sent(0xFA).empty());
}

TEST_F(CodeMarkWriterFailures, EarlierErrorBitDoesNotCount) {
  // A bit 3 left by some earlier command neither fails the rewrite nor is
  // lost.
  Start("3B9");
  g_driveTable[0].errorFlags |= kErrorFlagCommand;
  EXPECT_EQ(PairItem(CISItem::LedToggle), 1u);
  EXPECT_NE(V(g_driveTable[0].errorFlags) & kErrorFlagCommand, 0u);
  ExpectBothCopies([](const Page& p, const Page&) { EXPECT_EQ(p[0x19], 0x00); });
}

// ---- LoadRamCode3A6 ---------------------------------------------------------------

class RamCode : public CodeMarkWriters {
 protected:
  // Puts 4 KB of code at the page index of the system page table's entry
  // 1 (`entry`; 0 when that is no page) and answers the code.
  Page PlantCode(uint32_t entry) {
    DriveRecord& r = g_driveTable[0];
    r.systemPageTable[1] = entry;
    const uint32_t index = entry < 0x8000 ? entry : 0;
    const uint32_t address = index / pages_ * span_ + index % pages_;
    Page code = Pattern(4096, 0x41);
    for (uint32_t at = 0; at < 4096; at += pageSize_) {
      Page page(code.begin() + at, code.begin() + at + pageSize_);
      Disk().WritePage(address + at / pageSize_, page.data());
    }
    codeAddress_ = address;
    return code;
  }
  Page Memory() {
    Page m(4096);
    for (uint32_t i = 0; i < 4096; ++i) m[i] = Disk().MemoryByte(0xF000 + i);
    return m;
  }
  uint32_t codeAddress_ = 0;
};

TEST_F(RamCode, LoadsAndChecksEveryPiece) {
  struct Case {
    const char* kind;
    uint32_t entry;
  } cases[] = {{"3A6", 5 * 64 + 1}, {"3B9", 7 * 64}, {"3A6", 0xFFFF}, {"3B9", 0x8000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.entry));
    Start(c.kind);
    const Page code = PlantCode(c.entry);
    Disk().ClearLog();
    ASSERT_EQ(Opened([] { return LoadRamCode3A6(0); }), 1u);
    EXPECT_EQ(Memory(), code);
    const std::vector<Cdb> reads = Sent(0xF8);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(Address(reads[0]), codeAddress_);
    EXPECT_EQ(reads[0][8], 4096 / pageSize_);
    const std::vector<Cdb> enter = Sent(0xFD, 0x13), leave = Sent(0xFD, 0x11);
    ASSERT_EQ(enter.size(), 1u);
    EXPECT_EQ(enter[0][2], 1);
    ASSERT_EQ(leave.size(), 1u);
    EXPECT_EQ(leave[0][2], 0);
    size_t writes = 0;
    for (const simctl::LoggedCommand& cmd : Disk().Log()) {
      if (cmd.cdb[0] != 0xFD || cmd.cdb[1] != 0x00 || cmd.direction != simctl::Direction::Out) continue;
      EXPECT_EQ(cmd.cdb[2], 1);  // space 1
      EXPECT_EQ(cmd.cdb[6], 3);  // extra
      EXPECT_EQ(uint32_t(cmd.cdb[3] << 8 | cmd.cdb[4]), 0xF000 + 512 * writes);
      ++writes;
    }
    EXPECT_EQ(writes, 8u);
  }
}

u32 (*g_realReadControllerMemory)(u32, u8, u16, u8*, u8) = nullptr;
u32 SpoilingReadControllerMemory(u32 address, u8 space, u16 length, u8* buffer, u8 drive) {
  const u32 result = g_realReadControllerMemory(address, space, length, buffer, drive);
  if (address == 0xF000 + 3 * 512) buffer[7] ^= 0x20;
  return result;
}

TEST_F(RamCode, Failures) {
  enum Where { CodeRead, Enter, MemoryWrite, MemoryDiffers };
  struct Case {
    const char* name;
    Where where;
    bool entered, left;
  } cases[] = {
      {"code unreadable", CodeRead, false, false},
      {"ram load refused", Enter, true, false},
      {"memory write fails", MemoryWrite, true, false},
      {"memory reads back other bytes", MemoryDiffers, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start("3A6");
    PlantCode(3 * 64);
    simctl::Fault fault;
    fault.opcode = c.where == CodeRead ? 0xF8 : 0xFD;
    fault.subcode = c.where == Enter ? 0x13 : c.where == MemoryWrite ? 0x00 : -1;
    if (c.where != MemoryDiffers) Disk().InjectFault(fault);
    g_realReadControllerMemory = g_transport.ReadControllerMemory;
    if (c.where == MemoryDiffers) g_transport.ReadControllerMemory = SpoilingReadControllerMemory;
    Disk().ClearLog();
    EXPECT_EQ(Opened([] { return LoadRamCode3A6(0); }), 0u);
    g_transport.ReadControllerMemory = g_realReadControllerMemory;
    EXPECT_EQ(!Sent(0xFD, 0x13).empty(), c.entered);
    EXPECT_EQ(!Sent(0xFD, 0x11).empty(), c.left);  // a failed piece stays in RAM-load mode
    if (c.where == CodeRead) {
      EXPECT_TRUE(Sent(0xFD, 0x00).empty());
    }
  }
}

}  // namespace
}  // namespace mivra
