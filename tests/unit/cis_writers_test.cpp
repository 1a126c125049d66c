// The writers of the older controllers' configuration page, through the
// pass-through family down to the simulated controller: both copies change,
// their checksums hold (checked here with our own sums), the other live
// pages of blocks 0 and 1 survive, and a failed erase or write leaves a
// configuration the unit can still boot from.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "controller/cis_block.h"
#include "controller/cis_writers.h"
#include "core/diag.h"
#include "packed.h"
#include "sim_fixture.h"
#include "test_bytes.h"

namespace mivra {
namespace {

using Page = std::vector<uint8_t>;
using RecordCheck = std::function<void(const DriveRecord&)>;
using PageCheck = std::function<void(const Page&)>;

const char* const kKinds[] = {"3A5", "3A4", "3AC", "3AB"};

std::string Ini(const std::string& kind, const std::string& extra) {
  return "[host]\nos_build = 2600\nadmin = 1\nrelay = running\n"
         "[disk]\nletter = E\nkind = " + kind +
         "\ncapacity_mib = 64\nlun1 = disk\nlun1_letter = F\nlun1_mib = 8\nsecure_mib = 16\n"
         "serial = ABCDEFGH123456\nvid = 0x1234\npid = 0x5678\nvendor = ACME\n"
         "product = Stick\nrevision = 2.10\npassword = secret12\nhint = my hint\n" + extra;
}

// Our own reading of the page's closing bytes: each 64-byte half sums to 0,
// and 0x80..0x81 hold the big-endian 16-bit sum of the 128 bytes.
bool Closed(const Page& p) {
  uint8_t head = 0, tail = 0;
  uint16_t sum = 0;
  for (int i = 0; i < 0x40; ++i) head = uint8_t(head + p[i]);
  for (int i = 0x40; i < 0x80; ++i) tail = uint8_t(tail + p[i]);
  for (int i = 0; i < 0x80; ++i) sum = uint16_t(sum + p[i]);
  return head == 0 && tail == 0 && p[0x81] == 0 && p[0x80] == (sum >> 8) && (sum & 0xFF) == 0;
}

class CisWriters : public SimHostTest {
 protected:
  void Start(const std::string& kind, const std::string& extra = "") {
    Host(Ini(kind, extra));
    ASSERT_EQ(Detect(), 1u);
    ASSERT_EQ(V(g_driveTable[0].lun), 0);
    const simctl::Geometry& g = Disk().FlashGeometry();
    span_ = g.blockSpan;
    pages_ = g.pagesPerBlock;
    pageSize_ = g.pageSize;
    secure_ = Disk().SecureStart();
    Plant();
  }

  // Distinct contents in the hub page, its copy and hidden area 1.
  void Plant() {
    planted_.clear();
    for (uint32_t a : PlantedAddresses()) {
      planted_.push_back(Pattern(pageSize_, uint8_t(a)));
      Disk().WritePage(a, planted_.back().data());
    }
  }
  std::vector<uint32_t> PlantedAddresses() const {
    return {4, span_ + 1, span_ + 2, span_ + 5, span_ + pages_ - 1};
  }
  void ExpectPlantedKept() {
    std::vector<uint32_t> at = PlantedAddresses();
    for (size_t i = 0; i < at.size(); ++i) EXPECT_EQ(Disk().ReadPage(at[i]), planted_[i]) << "page " << at[i];
  }

  // Both copies are the same closed page; `check` looks at it.
  void ExpectBothCopies(const PageCheck& check) {
    const Page p0 = Disk().ReadPage(0), p1 = Disk().ReadPage(span_);
    EXPECT_TRUE(std::equal(p0.begin(), p0.begin() + CISBlock::kSize, p1.begin()));
    EXPECT_TRUE(Closed(p0));
    check(p0);
  }

  // A new detection reads copy 0; with copy 0 erased it reads copy 1.  Both
  // must give the same record.  Leaves block 0 erased.
  void ExpectDetectedFromEachCopy(const RecordCheck& check) {
    for (int copy : {0, 1}) {
      SCOPED_TRACE(copy);
      if (copy == 1) Disk().EraseFlashBlock(0);
      ASSERT_EQ(Detect(), 1u);
      check(g_driveTable[0]);
    }
  }

  uint32_t span_ = 0, pages_ = 0, pageSize_ = 0, secure_ = 0;
  std::vector<Page> planted_;
};

struct ItemCase {
  const char* name;
  CISItem item;
  std::function<void(DriveRecord&)> set;
  PageCheck page;
  RecordCheck detected;  // after a new detection; null: nothing to read back
};

TEST_F(CisWriters, UpdateCISItemsReachBothCopies) {
  const ItemCase cases[] = {
      {"fixed medium", CISItem::MediaType, [](DriveRecord& r) { r.mediaType = 0; },
       [](const Page& p) { EXPECT_EQ(p[0x41], 0x00); }, nullptr},
      {"no media choice", CISItem::MediaType, [](DriveRecord& r) { r.mediaType = 3; },
       [](const Page& p) { EXPECT_EQ(p[0x41], 0x80); }, nullptr},
      {"password", CISItem::Password, [](DriveRecord& r) { std::memcpy(r.password, "NEWpass8", 8); },
       [](const Page& p) { EXPECT_EQ(Text(p, 0x2A, 4) + Text(p, 0x71, 4), "NEWpass8"); },
       [](const DriveRecord& r) { EXPECT_EQ(std::string(r.password, 8), "NEWpass8"); }},
      {"serial", CISItem::SerialNumber, [](DriveRecord& r) { std::memcpy(r.serialNumber, "ZYXWVUTSRQ0987", 14); },
       [](const Page& p) { EXPECT_EQ(p[0x02], 'Z'); EXPECT_EQ(p[0x03], 0); EXPECT_EQ(p[0x1C], '7'); },
       [](const DriveRecord& r) { EXPECT_EQ(std::string(r.serialNumber), "ZYXWVUTSRQ0987"); }},
      {"led", CISItem::LedToggle, [](DriveRecord&) {},
       [](const Page& p) { EXPECT_EQ(p[0x37], 0x00); }, nullptr},
      {"vendor and product", CISItem::VendorProduct,
       [](DriveRecord& r) {
         std::memcpy(r.inquiryVendor, "NEWVENDR", 8);
         std::memcpy(r.inquiryProduct, "Another Product ", 16);
       },
       [](const Page& p) { EXPECT_EQ(Text(p, 0x48, 24), "NEWVENDRAnother Product "); },
       [](const DriveRecord& r) { EXPECT_EQ(std::string(r.inquiryVendor, 8), "NEWVENDR"); }},
      {"ids", CISItem::VidPid, [](DriveRecord& r) { r.vendorId = 0xABCD; r.productId = 0x1357; },
       [](const Page& p) { EXPECT_EQ(p[0x22], 0xCD); EXPECT_EQ(p[0x23], 0xAB); EXPECT_EQ(p[0x24], 0x57); },
       [](const DriveRecord& r) { EXPECT_EQ(std::string(r.vidText), "ABCD"); EXPECT_EQ(V(r.productId), 0x1357); }},
      {"revision", CISItem::Revision, [](DriveRecord& r) { std::memcpy(r.revision, "9.87", 4); },
       [](const Page& p) { EXPECT_EQ(Text(p, 0x60, 4), "9.87"); },
       [](const DriveRecord& r) { EXPECT_EQ(std::string(r.revision, 4), "9.87"); }},
  };
  for (const char* kind : kKinds) {
    for (const ItemCase& c : cases) {
      SCOPED_TRACE(std::string(kind) + " " + c.name);
      Start(kind);
      const Page before = Disk().ReadPage(0);
      c.set(g_driveTable[0]);
      g_driveTable[0].mediaMarker = 0;
      simhost::TakeDebugOutput();
      ASSERT_EQ(Opened([&] { return UpdateCIS(c.item, 0); }), 1u);
      const std::vector<std::string> traces = simhost::TakeDebugOutput();
      EXPECT_EQ(Traced(traces, "UpdateCIS  Rv \r\n"), c.item == CISItem::Revision);
      EXPECT_TRUE(Traced(traces, "UpdateCIS  Rv END\r\n"));
      ExpectBothCopies([&](const Page& p) {
        c.page(p);
        EXPECT_EQ(Text(p, 0x39, 4), "mark");
        EXPECT_EQ(Text(p, 0x79, 4), "mark");
        EXPECT_EQ(p[0x26], before[0x26]);  // the layout is untouched
        EXPECT_EQ(p[0x28], before[0x28]);
      });
      EXPECT_EQ(V(g_driveTable[0].mediaMarker),
                (Disk().ReadPage(0)[0x41] & 0x80) ? kMarkerRemovable : kMarkerFixed);
      ExpectPlantedKept();
      Disk().PowerCycle();
      EXPECT_EQ(Disk().SecureStart(), secure_);  // the areas as before
      if (c.detected) ExpectDetectedFromEachCopy(c.detected);
    }
  }
}

TEST_F(CisWriters, LedToggleGoesBackAndForth) {
  Start("3A5");
  for (uint8_t expected : {0x00, 0x10, 0x00}) {
    ASSERT_EQ(Opened([] { return UpdateCIS(CISItem::LedToggle, 0); }), 1u);
    ExpectBothCopies([&](const Page& p) { EXPECT_EQ(p[0x37], expected); });
  }
}

TEST_F(CisWriters, ItemsWithoutAChangeWriteNothing) {
  for (uint8_t item : {3, 8, 9, 0xFF}) {
    SCOPED_TRACE(int(item));
    Start("3A5");
    const Page before = Disk().ReadPage(0);
    Disk().ClearLog();
    EXPECT_EQ(Opened([&] { return UpdateCIS(CISItem(item), 0); }), 0u);
    EXPECT_TRUE(Sent(0xFE).empty());
    EXPECT_TRUE(Sent(0xFA).empty());
    EXPECT_EQ(Disk().ReadPage(0), before);
  }
}

TEST_F(CisWriters, BlankOrForeignPageIsNotRewritten) {
  enum Page0 { Blank, Foreign };
  for (Page0 how : {Blank, Foreign}) {
    SCOPED_TRACE(int(how));
    Start("3A5", how == Blank ? "blank = 1\n" : "");
    if (how == Foreign) {
      for (uint32_t a : {0u, span_}) {
        Page p = Disk().ReadPage(a);
        p[0x00] = 0x20;  // no serial descriptor head; the halves still close
        p[0x3F] = uint8_t(p[0x3F] - 2);
        Disk().WritePage(a, p.data());
      }
    }
    Disk().ClearLog();
    EXPECT_EQ(Opened([] { return UpdateCIS(CISItem::LedToggle, 0); }), 0u);
    EXPECT_EQ(Opened([] { return UpdateCISPassword(0); }), 0u);
    EXPECT_EQ(Opened([] { return ChangeSettingCIS(0); }), 0u);
    EXPECT_TRUE(Sent(0xFE).empty());
  }
}

TEST_F(CisWriters, PasswordRewrite) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    Start(kind);
    DriveRecord& r = g_driveTable[0];
    std::memcpy(r.password, "pw345678", 8);
    std::memset(r.passwordHint, 0, sizeof r.passwordHint);
    std::strcpy(r.passwordHint, "the new hint");
    r.modeByte = 3;
    const uint8_t marker = r.mediaMarker = 0x11;
    ASSERT_EQ(Opened([] { return UpdateCISPassword(0); }), 1u);
    EXPECT_EQ(V(r.mediaMarker), marker);
    ExpectBothCopies([](const Page& p) {
      EXPECT_EQ(p[0x7D], 3);
      EXPECT_EQ(Text(p, 0x82, 13), std::string("the new hint", 13));
    });
    ExpectPlantedKept();
    ExpectDetectedFromEachCopy([](const DriveRecord& d) {
      EXPECT_EQ(std::string(d.password, 8), "pw345678");
      EXPECT_EQ(std::string(d.passwordHint), "the new hint");
      EXPECT_EQ(V(d.modeByte), 3);
    });
  }
}

TEST_F(CisWriters, ChangeSettingKeepsTwoBitsOfSettingB) {
  Start("3AC");
  for (uint32_t a : {0u, span_}) {
    Page p = Disk().ReadPage(a);
    p[0x100] = 0xFF;  // outside the checksummed halves
    Disk().WritePage(a, p.data());
  }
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
  ASSERT_EQ(Opened([] { return ChangeSettingCIS(0); }), 1u);
  ExpectBothCopies([](const Page& p) {
    EXPECT_EQ(p[0x100], 0x89);
    EXPECT_EQ(p[0x2E], 0x21);
    EXPECT_EQ(p[0x3D], 0x01);
    EXPECT_EQ(p[0x38], 0x02);
    EXPECT_EQ(Text(p, 0x48, 8), "SETVEND ");
    EXPECT_EQ(Text(p, 0x60, 4), "7.77");
  });
  ExpectPlantedKept();
  Disk().PowerCycle();
  EXPECT_TRUE(Disk().WriteProtected());
  ExpectDetectedFromEachCopy([](const DriveRecord& d) {
    EXPECT_EQ(V(d.settingB), 0x89);
    EXPECT_EQ(V(d.vendorId), 0x0102);
    EXPECT_EQ(V(d.writeProtectBits), 2);
  });
}

TEST_F(CisWriters, GuardedWritesOnQZ11) {
  for (const char* firmware : {"QZ11", "QZ13"}) {
    SCOPED_TRACE(firmware);
    Start("3A5", std::string("firmware = ") + firmware + "\n");
    Disk().ClearLog();
    ASSERT_EQ(Opened([] { return UpdateCIS(CISItem::LedToggle, 0); }), 1u);
    // Page 0 and its copy: guarded on QZ11 only; the saved pages go back
    // with the plain write.
    std::vector<std::vector<uint8_t>> writes = Sent(0xFA);
    ASSERT_GE(writes.size(), 4u);
    int configurationPages = 0;
    for (const std::vector<uint8_t>& w : writes) {
      const uint32_t address = uint32_t(w[2]) << 24 | w[3] << 16 | w[4] << 8 | w[5];
      const bool configuration = address == 0 || address == span_;
      configurationPages += configuration;
      const bool guarded = w[1] == 0x5A && w[9] == 0xA5;
      EXPECT_EQ(guarded, configuration && std::string(firmware) == "QZ11") << address;
    }
    EXPECT_EQ(configurationPages, 2);
    ExpectBothCopies([](const Page& p) { EXPECT_EQ(p[0x37], 0x00); });
  }
}

TEST_F(CisWriters, WriteProtectAppliedAtOnceAndAfterPowerOn) {
  struct Case {
    uint16_t request;
    uint8_t stored;
    bool on;
  } cases[] = {{0x180, 0x02, true}, {0x100, 0x00, false}, {0x240, 0x01, true}, {0x200, 0x00, false}};
  for (const char* kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + " " + std::to_string(c.request));
      Start(kind, c.on ? "" : "write_protect = 1\n");
      g_driveTable[0].formatRequest = c.request;
      ASSERT_EQ(Opened([] { return UpdateCISWriteProtect(0); }), 1u);
      EXPECT_EQ(Disk().WriteProtected(), c.on);
      EXPECT_EQ(V(g_driveTable[0].lastError), c.on ? kErrWriteProtected : kErrNotWriteProtected);
      ExpectBothCopies([&](const Page& p) {
        EXPECT_EQ(p[0x38], c.stored);
        EXPECT_EQ(Text(p, 0x48, 4), "ACME");  // the rest of the page as it was
      });
      ExpectPlantedKept();
      Disk().PowerCycle();
      EXPECT_EQ(Disk().WriteProtected(), c.on);
      EXPECT_EQ(Disk().SecureStart(), secure_);
    }
  }
}

TEST_F(CisWriters, WriteProtectStartsFromTheCopyOrTheImage) {
  enum Damage { Page0, Both };
  for (Damage d : {Page0, Both}) {
    SCOPED_TRACE(int(d));
    Start("3A5");
    for (uint32_t a : d == Page0 ? std::vector<uint32_t>{0} : std::vector<uint32_t>{0, span_}) {
      Page p = Disk().ReadPage(a);
      p[0x50] ^= 0x01;
      Disk().WritePage(a, p.data());
    }
    g_driveTable[0].formatRequest = 0x180;
    ASSERT_EQ(Opened([] { return UpdateCISWriteProtect(0); }), 1u);
    ExpectBothCopies([&](const Page& p) {
      EXPECT_EQ(p[0x38], 0x02);
      EXPECT_EQ(Text(p, 0x48, 8), d == Page0 ? "ACME    " : "KoL-9E0a");
    });
    ExpectPlantedKept();
  }
}

struct LayoutCase {
  const char* name;
  uint32_t lun1FromEnd, secureBelowLun1;  // sectors; 0: no such area
};

TEST_F(CisWriters, PartitionLayouts) {
  const LayoutCase cases[] = {
      {"secure and lun1", 4 * 2048, 8 * 2048},
      {"no lun1", 0, 8 * 2048},
      {"no secure area", 4 * 2048, 0},
  };
  for (const char* kind : kKinds) {
    for (const LayoutCase& c : cases) {
      SCOPED_TRACE(std::string(kind) + " " + c.name);
      Start(kind);
      DriveRecord& r = g_driveTable[0];
      const uint32_t total = r.totalSectors;
      const uint32_t lun1 = total - c.lun1FromEnd, secure = lun1 - c.secureBelowLun1;
      r.requestedLun1Start = lun1;
      r.requestedSecureStart = secure;
      r.mediaType = 1;
      r.lun1Unformatted = 1;
      std::memcpy(r.password, "partpass", 8);
      ASSERT_EQ(Opened([] { return UpdateCISForPartition(0); }), 1u);
      EXPECT_EQ(V(r.requestedLun1Start), lun1);
      EXPECT_EQ(V(r.requestedSecureStart), secure);
      EXPECT_EQ(V(r.mediaMarker), kMarkerRemovable);
      ExpectBothCopies([&](const Page& p) {
        const uint16_t lun1Block = uint16_t(p[0x26] | p[0x27] << 8);
        const uint16_t secureBlock = uint16_t(p[0x28] | p[0x29] << 8);
        EXPECT_EQ(lun1Block, c.lun1FromEnd ? lun1 / span_ : 0u);
        EXPECT_EQ(secureBlock, c.secureBelowLun1 ? secure / span_ : 0xFFFFu);
        EXPECT_EQ(p[0x3D] & 1, 1);
        EXPECT_EQ(p[0x7D], 0);
        EXPECT_EQ(p[0x2F], 0x20);
        EXPECT_EQ(p[0x30], 0x85);
      });
      ExpectPlantedKept();
      Disk().PowerCycle();
      EXPECT_EQ(Disk().Lun1Start(), lun1);
      EXPECT_EQ(Disk().SecureStart(), secure);
      ExpectDetectedFromEachCopy([&](const DriveRecord& d) {
        EXPECT_EQ(V(d.lun1Start), lun1);
        EXPECT_EQ(V(d.secureStart), secure);
        EXPECT_EQ(std::string(d.password, 8), "partpass");
        EXPECT_EQ(std::string(d.serialNumber), "ABCDEFGH123456");
      });
    }
  }
}

TEST_F(CisWriters, PartitionOfABlankDeviceWritesTheImage) {
  for (const char* kind : {"3A5", "3AB"}) {
    SCOPED_TRACE(kind);
    Start(kind, "blank = 1\n");
    DriveRecord& r = g_driveTable[0];
    r.requestedLun1Start = r.totalSectors / 2;
    r.requestedSecureStart = r.totalSectors / 4;
    r.mediaType = 0;
    ASSERT_EQ(Opened([] { return UpdateCISForPartition(0); }), 1u);
    EXPECT_EQ(V(r.mediaMarker), kMarkerFixed);
    const bool qz = std::string(kind) != "3AB";
    ExpectBothCopies([&](const Page& p) {
      EXPECT_EQ(Text(p, 0x39, 4), "mark");
      EXPECT_EQ(Text(p, 0x48, 8), qz ? "Tavrin  " : "KoL-9E0a");
      EXPECT_EQ(p[0x24] | p[0x25] << 8, qz ? 0x0394 : 0x09E0);
      EXPECT_EQ(p[0x26] | p[0x27] << 8, 0);
      EXPECT_EQ(p[0x41], 0x00);
      EXPECT_EQ(p[0x2F], 0x80);
      EXPECT_EQ(p[0x35], 0x31);
    });
    Disk().PowerCycle();
    EXPECT_EQ(Disk().Lun1Start(), Disk().WholeDiskSectors());  // no areas
    EXPECT_EQ(Disk().SecureStart(), Disk().WholeDiskSectors());
  }
}

TEST_F(CisWriters, HubPageWriters) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    Start(kind);
    const Page config = Disk().ReadPage(0);
    Page hub = Pattern(pageSize_, 0x33);
    ASSERT_EQ(WriteHubPageCIS(hub.data(), 0), 1u);
    EXPECT_EQ(Disk().ReadPage(4), hub);
    EXPECT_EQ(Disk().ReadPage(span_ + 5), hub);
    hub[0x82] = 0x1A;
    ASSERT_EQ(WriteHubPageCIS(hub.data(), 0), 1u);
    ASSERT_EQ(ChangePortTypeCIS(0), 1u);
    hub[0x82] = 0x20;  // bits 1, 3, 4 cleared, bit 5 set
    EXPECT_EQ(Disk().ReadPage(4), hub);
    EXPECT_EQ(Disk().ReadPage(span_ + 5), hub);
    EXPECT_EQ(Disk().ReadPage(0), config);  // the configuration page as read
    EXPECT_EQ(Disk().ReadPage(span_), config);
    EXPECT_EQ(Disk().ReadPage(span_ + 2), planted_[2]);
  }
}

TEST_F(CisWriters, DeviceIdsGoToBlockZeroOnly) {
  Start("3A4");
  const Page copy = Disk().ReadPage(span_);
  DriveRecord* const table = g_driveTablePtr;
  std::vector<DriveRecord> other(table, table + kDriveCount);
  std::strcpy(other[0].vidText, "BEEF");
  std::strcpy(other[0].pidText, "0042");
  std::memcpy(other[0].inquiryVendor, "IDVENDOR", 8);
  other[0].mediaMarker = 0;
  ASSERT_EQ(WriteDeviceIDsCIS(other.data(), 0), 1u);
  EXPECT_EQ(g_driveTablePtr, table);
  EXPECT_EQ(V(other[0].mediaMarker), kMarkerRemovable);
  const Page p = Disk().ReadPage(0);
  EXPECT_TRUE(Closed(p));
  EXPECT_EQ(p[0x22] | p[0x23] << 8, 0xBEEF);
  EXPECT_EQ(p[0x24] | p[0x25] << 8, 0x0042);
  EXPECT_EQ(Text(p, 0x48, 8), "IDVENDOR");
  EXPECT_EQ(Text(p, 0x82, 7), "my hint");  // the rest of the page kept
  EXPECT_EQ(Disk().ReadPage(span_), copy);
  ExpectPlantedKept();
  ASSERT_EQ(Detect(), 1u);
  EXPECT_EQ(std::string(g_driveTable[0].vidText), "BEEF");
}

// ---- failures -------------------------------------------------------------

// The transport's page write with a failure at one page address.
uint32_t g_failWriteAt = 0xFFFFFFFF;
u32 (*g_realWritePages)(u32, u16, u8*, u8) = nullptr;
u32 FailingWritePages(u32 page, u16 count, u8* buffer, u8 drive) {
  if (page == g_failWriteAt) return 2;
  return g_realWritePages(page, count, buffer, drive);
}

// The transport's page read, spoiling every read of the listed addresses
// once the first erase has been sent (the read-backs, not the first reads).
std::vector<uint32_t> g_spoilReadsAt;
bool g_spoilArmed = false;
u32 (*g_realReadPages)(u32, u16, u8*, u32, u8) = nullptr;
u32 (*g_realEraseBlock)(u32, u8) = nullptr;
u32 SpoilingReadPages(u32 page, u16 count, u8* buffer, u32 dump, u8 drive) {
  const u32 result = g_realReadPages(page, count, buffer, dump, drive);
  for (uint32_t at : g_spoilReadsAt)
    if (g_spoilArmed && page == at) buffer[0x40] ^= 0x05;  // an invalid inquiry head
  return result;
}
u32 ArmingEraseBlock(u32 page, u8 drive) {
  g_spoilArmed = true;
  return g_realEraseBlock(page, drive);
}

enum class Failure { EraseBlock0, WritePage0, CutPage0, WriteHubBack, EraseBlock1, WriteCopy, WriteSavedBack };

struct FailureCase {
  const char* name;
  Failure failure;
  bool copy0New;  // block 0 holds the new page afterwards
  bool copy1Old;  // block 1 still holds the old copy
};

class CisWriterFailures : public CisWriters {
 protected:
  void Inject(Failure f) {
    simctl::Fault fault;
    switch (f) {
      case Failure::EraseBlock0:
        fault.opcode = 0xFE;
        Disk().InjectFault(fault);
        break;
      case Failure::WritePage0:
        fault.opcode = 0xFA;
        Disk().InjectFault(fault);
        break;
      case Failure::CutPage0:
        fault.opcode = 0xFA;
        fault.kind = simctl::Fault::CutWrite;
        fault.cutAfterBytes = 0x40;
        Disk().InjectFault(fault);
        break;
      case Failure::EraseBlock1:
        Disk().MarkBad(1);
        break;
      case Failure::WriteHubBack:
      case Failure::WriteCopy:
      case Failure::WriteSavedBack:
        g_realWritePages = g_transport.WritePages;
        g_transport.WritePages = FailingWritePages;
        g_failWriteAt = f == Failure::WriteHubBack ? 4 : f == Failure::WriteCopy ? span_ : span_ + 1;
        break;
    }
  }
  // The transport as it was, after a failure at a page address.
  void Heal() {
    if (g_failWriteAt != 0xFFFFFFFF) g_transport.WritePages = g_realWritePages;
    g_failWriteAt = 0xFFFFFFFF;
  }
  // The planted pages, but for the one whose write kept failing.
  void ExpectPlantedKeptBut(Failure f) {
    std::vector<uint32_t> at = PlantedAddresses();
    for (size_t i = 0; i < at.size(); ++i) {
      // The failing write of the saved pages is their first piece of 64 KB.
      const bool firstPiece = at[i] > span_ && at[i] <= span_ + 65536 / pageSize_;
      if ((f == Failure::WriteHubBack && at[i] == 4) || (f == Failure::WriteSavedBack && firstPiece))
        continue;
      EXPECT_EQ(Disk().ReadPage(at[i]), planted_[i]) << "page " << at[i];
    }
  }
  void TearDown() override {
    g_failWriteAt = 0xFFFFFFFF;
    g_spoilReadsAt.clear();
    CisWriters::TearDown();
  }
};

const FailureCase kFailures[] = {
    {"erase of block 0", Failure::EraseBlock0, false, true},
    {"write of page 0", Failure::WritePage0, false, true},
    {"cut write of page 0", Failure::CutPage0, false, true},
    {"write of the hub page", Failure::WriteHubBack, true, true},
    {"erase of block 1", Failure::EraseBlock1, true, true},
    {"write of the copy", Failure::WriteCopy, true, false},
    {"write of the saved pages", Failure::WriteSavedBack, true, false},
};

// A failed step reports 0 and leaves a page the unit boots from: the old one
// when block 0 could not take the new page, else the new one; the saved
// pages are back in every erased block.
TEST_F(CisWriterFailures, CommonSequence) {
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.name);
    Start("3A5");
    const Page old1 = Disk().ReadPage(span_);
    std::memcpy(g_driveTable[0].password, "failpass", 8);
    Inject(c.failure);
    EXPECT_EQ(Opened([] { return UpdateCIS(CISItem::Password, 0); }), 0u);
    Heal();
    if (c.copy1Old) {
      EXPECT_EQ(Disk().ReadPage(span_), old1);  // copy untouched
    }
    ExpectPlantedKeptBut(c.failure);
    ASSERT_EQ(Detect(), 1u);
    EXPECT_EQ(std::string(g_driveTable[0].password, 8), c.copy0New ? "failpass" : "secret12");
    EXPECT_EQ(std::string(g_driveTable[0].serialNumber), "ABCDEFGH123456");
    Disk().PowerCycle();
    EXPECT_EQ(Disk().SecureStart(), secure_);
  }
}

// A saved page that does not go back is a failed rewrite for every writer.
TEST_F(CisWriterFailures, EveryWriterReportsASavedPageNotWrittenBack) {
  const std::function<uint32_t()> writers[] = {
      [&] { return Opened([] { return UpdateCISPassword(0); }); },
      [&] { return Opened([] { return ChangeSettingCIS(0); }); },
      [&] {
        g_driveTable[0].requestedLun1Start = g_driveTable[0].lun1Start;
        g_driveTable[0].requestedSecureStart = g_driveTable[0].secureStart;
        return Opened([] { return UpdateCISForPartition(0); });
      },
      [&] { return Opened([] { return UpdateCISWriteProtect(0); }); },
      [] { return ChangePortTypeCIS(0); },
      [&] { return WriteDeviceIDsCIS(g_driveTablePtr, 0); }};
  for (Failure f : {Failure::WriteHubBack, Failure::WriteSavedBack}) {
    for (size_t i = 0; i < sizeof writers / sizeof writers[0]; ++i) {
      SCOPED_TRACE(std::to_string(int(f)) + " writer " + std::to_string(i));
      Start("3A4");
      g_driveTable[0].formatRequest = 0x200;
      const bool blockZeroOnly = i == 5;  // WriteDeviceIDsCIS leaves block 1 alone
      if (blockZeroOnly && f == Failure::WriteSavedBack) continue;
      Inject(f);
      EXPECT_EQ(writers[i](), 0u);
      Heal();
      if (i != 4) ExpectPlantedKeptBut(f);  // the port-type writer changes the hub page
      ASSERT_EQ(Detect(), 1u);
      EXPECT_EQ(std::string(g_driveTable[0].serialNumber), "ABCDEFGH123456");
    }
  }
}

TEST_F(CisWriterFailures, PasswordRewriteReportsAFailedCopy) {
  Start("3AB");
  Inject(Failure::WriteCopy);
  EXPECT_EQ(Opened([] { return UpdateCISPassword(0); }), 0u);
  Heal();
  ExpectPlantedKept();
}

TEST_F(CisWriterFailures, WriteProtect) {
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.name);
    Start("3AC");
    g_driveTable[0].formatRequest = 0x180;
    Inject(c.failure);
    // Every failure is reported.  A copy that could not be written still
    // leaves the setting in force from block 0, so it is applied.
    const bool applied = !c.copy1Old;
    EXPECT_EQ(Opened([] { return UpdateCISWriteProtect(0); }), 0u);
    Heal();
    EXPECT_EQ(Disk().WriteProtected(), applied);
    ExpectPlantedKeptBut(c.failure);
    Disk().PowerCycle();
    EXPECT_EQ(Disk().WriteProtected(), c.copy0New);
    EXPECT_EQ(Disk().SecureStart(), secure_);
  }
}

// The block without a good page is rewritten first, so that a refused
// write never leaves the unit without one: with block 1's copy spoiled,
// block 1 goes first and block 0 keeps its page until block 1 holds the new
// one; with block 0 spoiled, or both good, block 0 goes first as ever.
TEST_F(CisWriterFailures, TheOnlyGoodPageIsRewrittenLast) {
  enum class Spoiled { None, Copy, Page0 };
  struct Case {
    const char* name;
    Spoiled spoiled;
    bool refused;          // the first page write is refused
    uint32_t firstErase;   // page address of the first erase (in blocks)
    const char* password;  // the next detection's
  } cases[] = {
      {"copy spoiled", Spoiled::Copy, false, 1, "failpass"},
      {"copy spoiled, write refused", Spoiled::Copy, true, 1, "secret12"},
      {"page 0 spoiled, write refused", Spoiled::Page0, true, 0, "secret12"},
      {"both good", Spoiled::None, false, 0, "failpass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start("3A5");
    if (c.spoiled != Spoiled::None) {
      const uint32_t at = c.spoiled == Spoiled::Copy ? span_ : 0;
      Page p = Disk().ReadPage(at);
      p[0x45] ^= 0x10;
      Disk().WritePage(at, p.data());
    }
    const Page good = Disk().ReadPage(c.spoiled == Spoiled::Page0 ? span_ : 0);
    std::memcpy(g_driveTable[0].password, "failpass", 8);
    if (c.refused) {
      simctl::Fault fault;
      fault.opcode = 0xFA;
      Disk().InjectFault(fault);
    }
    Disk().ClearLog();
    EXPECT_EQ(Opened([] { return UpdateCIS(CISItem::Password, 0); }), c.refused ? 0u : 1u);
    ASSERT_FALSE(Sent(0xFE).empty());
    EXPECT_EQ(GetBE32(&Sent(0xFE)[0][2]), c.firstErase * span_);
    if (c.refused) {
      EXPECT_EQ(Disk().ReadPage(c.spoiled == Spoiled::Page0 ? span_ : 0), good);  // the good page untouched
    }
    ExpectPlantedKept();
    Disk().PowerCycle();
    EXPECT_EQ(Disk().SecureStart(), secure_);
    ASSERT_EQ(Detect(), 1u);
    EXPECT_EQ(std::string(g_driveTable[0].password, 8), c.password);
  }
}

TEST_F(CisWriterFailures, HubPageWriterKeepsTheConfiguration) {
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.name);
    Start("3A4");
    const Page config = Disk().ReadPage(span_);
    const Page hub = Pattern(pageSize_, 0x77);
    Inject(c.failure);
    EXPECT_EQ(WriteHubPageCIS(hub.data(), 0), 0u);
    Heal();
    ASSERT_EQ(Detect(), 1u);
    EXPECT_EQ(std::string(g_driveTable[0].serialNumber), "ABCDEFGH123456");
    if (c.failure != Failure::WriteHubBack) {
      EXPECT_EQ(Disk().ReadPage(4), c.copy0New ? hub : planted_[0]);
    }
    if (c.copy1Old) {
      EXPECT_EQ(Disk().ReadPage(span_), config);
      EXPECT_EQ(Disk().ReadPage(span_ + 5), planted_[3]);  // the old hub copy
    }
  }
}

// The transport's page read, refused by the unit at one page address.
uint32_t g_refuseReadAt = 0xFFFFFFFF;
simctl::Controller* g_refusingDisk = nullptr;
u32 RefusingReadPages(u32 page, u16 count, u8* buffer, u32 dump, u8 drive) {
  if (page == g_refuseReadAt) {
    simctl::Fault fault;
    fault.opcode = 0xF8;
    g_refusingDisk->InjectFault(fault);
  }
  return g_realReadPages(page, count, buffer, dump, drive);
}

// A page whose read failed is never a source, whichever of the two it is:
// neither the 0xFF of a failed read nor a refused page 0 may be spread over
// a good copy, and the built-in block never replaces a page that could not
// be read.
TEST_F(CisWriterFailures, APageThatCouldNotBeReadIsNoSource) {
  struct Case {
    const char* name;
    bool spoilPage0;  // else the copy is spoilt
    bool readPage0;   // else the read of the copy fails
  } cases[] = {
      {"page 0 unreadable, copy spoilt", false, false},
      {"page 0 spoilt, copy unreadable", true, true},
  };
  // The hub-page writer opens the unit itself.
  const std::function<uint32_t()> writers[] = {
      [&] { return Opened([] { return UpdateCIS(CISItem::LedToggle, 0); }); },
      [&] { return Opened([] { return UpdateCISPassword(0); }); },
      [&] { return Opened([] { return ChangeSettingCIS(0); }); },
      [&] { return Opened([] { return UpdateCISForPartition(0); }); },
      [&] { return Opened([] { return UpdateCISWriteProtect(0); }); },
      [] { return ChangePortTypeCIS(0); }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start("3A5");
    const uint32_t spoilt = c.spoilPage0 ? 0 : span_;
    Page p = Disk().ReadPage(spoilt);
    p[0x50] ^= 1;
    Disk().WritePage(spoilt, p.data());
    const Page page0 = Disk().ReadPage(0), copy = Disk().ReadPage(span_);
    g_realReadPages = g_transport.ReadPages;
    g_transport.ReadPages = RefusingReadPages;
    g_refusingDisk = &Disk();
    g_refuseReadAt = c.readPage0 ? span_ : 0;
    for (const auto& writer : writers) {
      Disk().ClearLog();
      EXPECT_EQ(writer(), 0u);
      EXPECT_TRUE(Sent(0xFE).empty());
      EXPECT_TRUE(Sent(0xFA).empty());
    }
    g_transport.ReadPages = g_realReadPages;
    g_refuseReadAt = 0xFFFFFFFF;
    EXPECT_EQ(Disk().ReadPage(0), page0);
    EXPECT_EQ(Disk().ReadPage(span_), copy);
  }
}

TEST_F(CisWriterFailures, PartitionVerification) {
  struct Case {
    const char* name;
    std::vector<uint32_t> spoil;  // 0 and/or 1 (block numbers)
    bool layoutKept;              // requested boundaries after the call
  } cases[] = {
      {"block 0 never reads back", {0}, true},
      {"block 1 never reads back", {1}, false},
      {"neither reads back", {0, 1}, false},
  };
  for (const char* kind : {"3A5", "3AB"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + " " + c.name);
      Start(kind);
      DriveRecord& r = g_driveTable[0];
      const uint32_t total = r.totalSectors;
      r.requestedLun1Start = total - 2048 * 4;
      r.requestedSecureStart = total - 2048 * 12;
      g_spoilReadsAt.clear();
      for (uint32_t b : c.spoil) g_spoilReadsAt.push_back(b * span_);
      g_spoilArmed = false;
      g_realReadPages = g_transport.ReadPages;
      g_realEraseBlock = g_transport.EraseBlock;
      g_transport.ReadPages = SpoilingReadPages;
      g_transport.EraseBlock = ArmingEraseBlock;
      const uint32_t result = Opened([] { return UpdateCISForPartition(0); });
      g_transport.ReadPages = g_realReadPages;
      g_transport.EraseBlock = g_realEraseBlock;
      EXPECT_EQ(result, 0u);  // a copy that does not verify is a failure
      EXPECT_EQ(V(r.requestedLun1Start), c.layoutKept ? total - 2048 * 4 : total);
      EXPECT_EQ(V(r.requestedSecureStart), c.layoutKept ? total - 2048 * 12 : total);
      for (uint32_t b : c.spoil) EXPECT_TRUE(Disk().ReadPage(b * span_)[0] == 0xFF) << b;
      ExpectPlantedKept();
      if (c.layoutKept) {
        Disk().PowerCycle();  // boots from the copy
        EXPECT_EQ(Disk().Lun1Start(), total - 2048 * 4);
      }
    }
  }
}

TEST_F(CisWriterFailures, PartitionEraseOfBlockOneFails) {
  Start("3A5");
  DriveRecord& r = g_driveTable[0];
  r.requestedLun1Start = r.totalSectors - 2048 * 4;
  r.requestedSecureStart = r.requestedLun1Start;
  const Page old1 = Disk().ReadPage(span_);
  Disk().MarkBad(1);
  EXPECT_EQ(Opened([] { return UpdateCISForPartition(0); }), 0u);
  EXPECT_EQ(Disk().ReadPage(span_), old1);
  ExpectPlantedKept();
  Disk().PowerCycle();
  EXPECT_EQ(Disk().Lun1Start(), V(r.totalSectors) - 2048 * 4);
}

TEST_F(CisWriterFailures, GeometryThatCannotHoldTheBlocks) {
  struct Case {
    uint32_t pageSize, pagesPerBlock, blockSpan;
  } cases[] = {{0, 64, 256}, {65536, 64, 256}, {2048, 4, 256}, {2048, 64, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pageSize);
    Start("3A5");
    DriveRecord& r = g_driveTable[0];
    r.pageSize = c.pageSize;
    r.pagesPerBlock = uint8_t(c.pagesPerBlock);
    r.blockSpan = uint16_t(c.blockSpan);
    Disk().ClearLog();
    EXPECT_EQ(Opened([] { return UpdateCIS(CISItem::LedToggle, 0); }), 0u);
    EXPECT_EQ(WriteHubPageCIS(Pattern(65536, 1).data(), 0), 0u);
    EXPECT_TRUE(Sent(0xF8).empty());  // not even a read
    EXPECT_TRUE(Sent(0xFE).empty());
  }
}

}  // namespace
}  // namespace mivra
