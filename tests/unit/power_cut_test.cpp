// Every rewrite of a configuration block, cut off by a power loss after each
// of its commands in turn: the simulated controller stops after its N-th
// command, and a fresh power-on and detection must then find one valid copy
// holding either the old or the new configuration, never none and never a
// mix of the two.  On the older controllers the hub page must be on the
// flash at every cut, and hidden area 1 whole or not yet written back.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "controller/cis_writers.h"
#include "controller/codemark_writers.h"
#include "core/detection.h"
#include "packed.h"
#include "sim_fixture.h"
#include "test_bytes.h"

namespace mivra {
namespace {

std::string Ini(const std::string& kind, bool secure) {
  return "[host]\nos_build = 2600\nadmin = 1\nrelay = running\n"
         "[disk]\nletter = E\nkind = " + kind +
         "\ncapacity_mib = 32\nlun1 = disk\nlun1_letter = F\nlun1_mib = 4\nsecure_mib = " +
         (secure ? "8" : "0") + "\n"
         "serial = ABCDEFGH123456\nvid = 0x1234\npid = 0x5678\nvendor = ACME\n"
         "product = Stick\nrevision = 2.10\npassword = secret12\nhint = my hint\n";
}

// What a detection and the controller itself take from the configuration
// after a power-on.
struct Seen {
  std::string serial, password, hint, vid;
  uint32_t lun1Start = 0, secureStart = 0, writeProtect = 0;
  uint32_t deviceLun1 = 0, deviceSecure = 0;
  bool deviceProtected = false;

  bool operator==(const Seen& o) const {
    return serial == o.serial && password == o.password && hint == o.hint && vid == o.vid &&
           lun1Start == o.lun1Start && secureStart == o.secureStart && writeProtect == o.writeProtect &&
           deviceLun1 == o.deviceLun1 && deviceSecure == o.deviceSecure && deviceProtected == o.deviceProtected;
  }
  std::string Show() const {
    return serial + " " + password + " " + hint + " " + vid + " lun1 " + std::to_string(lun1Start) +
           " secure " + std::to_string(secureStart) + " wp " + std::to_string(writeProtect) + " device " +
           std::to_string(deviceLun1) + "/" + std::to_string(deviceSecure) + "/" + std::to_string(deviceProtected);
  }
};

enum class Rewrite { Item, Partition, WriteProtect, HiddenArea1 };

struct Case {
  const char* kind;
  Rewrite rewrite;
  bool secure;  // with a secure area
};

class PowerCut : public SimHostTest {
 protected:
  void Start(const Case& c) {
    Host(Ini(c.kind, c.secure));
    DetectAndSelect();
    codeMark_ = IsCodeMarkKind(V(g_driveTable[0].kind));
    const simctl::Geometry& g = Disk().FlashGeometry();
    span_ = g.blockSpan;
    pages_ = g.pagesPerBlock;
    pageSize_ = g.pageSize;
    if (!codeMark_) Plant();
  }

  // The older controllers' live pages: the hub page with its copy (as a
  // hub-page writer leaves them) and hidden area 1.
  void Plant() {
    const Bytes hub = Pattern(pageSize_, 0x44);
    Disk().WritePage(4, hub.data());
    Disk().WritePage(span_ + 5, hub.data());
    for (uint32_t p : {2u, 3u, pages_ - 1}) Disk().WritePage(span_ + p, Pattern(pageSize_, uint8_t(p)).data());
  }
  std::vector<uint32_t> HiddenArea1Pages() const { return {span_ + 2, span_ + 3, span_ + pages_ - 1}; }

  // Runs one rewrite as its caller does: the new values into the record,
  // the unit opened, the writer (both CodeMark copies by the calling rule).
  uint32_t Run(Rewrite rewrite) {
    DriveRecord& r = g_driveTable[0];
    switch (rewrite) {
      case Rewrite::Item:
        std::memset(r.password, 0, sizeof r.password);
        std::memset(r.passwordHint, 0, sizeof r.passwordHint);
        std::memcpy(r.password, "cutpassword1234", codeMark_ ? 15 : 8);
        std::strcpy(r.passwordHint, "a hint long enough to reach the extension page");
        return Opened([&] {
          return codeMark_ ? Pair([](uint32_t page, uint32_t isLast) {
                   return UpdateCIS3A6(CISItem::Password, 0, page, isLast);
                 })
                           : UpdateCIS(CISItem::Password, 0);
        });
      case Rewrite::Partition:
        r.requestedLun1Start = r.totalSectors - 2 * 2048;
        r.requestedSecureStart = r.requestedLun1Start - 4 * 2048;
        r.lun1Unformatted = 1;
        r.mediaType = 1;
        return Opened([&] {
          return codeMark_ ? Pair([](uint32_t page, uint32_t isLast) {
                   return UpdateCISForPartition3A6(0, page, isLast);
                 })
                           : UpdateCISForPartition(0);
        });
      case Rewrite::WriteProtect:
        r.formatRequest = 0x180;
        return Opened([&] {
          return codeMark_ ? Pair([](uint32_t page, uint32_t isLast) {
                   return UpdateCIS3A6(CISItem::WriteProtect, 0, page, isLast);
                 })
                           : UpdateCISWriteProtect(0);
        });
      case Rewrite::HiddenArea1: {
        uint32_t info[2] = {};
        Mivra_GetHiddenArea1Size(handle_, info);
        Bytes data = Pattern(512, 0x99);
        return Mivra_WriteHiddenArea1(handle_, uint16_t(info[0]), 1, data.data());
      }
    }
    return 0;
  }
  static uint32_t Pair(const CodeMarkCopyWriter& writer) { return RewriteCodeMarkCopies(0, writer); }

  // A fresh power-on and detection.
  Seen Look() {
    Disk().PowerCycle();
    Seen s;
    s.deviceLun1 = Disk().Lun1Start();
    s.deviceSecure = Disk().SecureStart();
    s.deviceProtected = Disk().WriteProtected();
    EXPECT_EQ(Detect(), 1u);
    const DriveRecord& r = g_driveTable[0];
    s.serial = std::string(r.serialNumber, strnlen(r.serialNumber, sizeof r.serialNumber));
    s.password = std::string(r.password, strnlen(r.password, sizeof r.password));
    s.hint = std::string(r.passwordHint, strnlen(r.passwordHint, sizeof r.passwordHint));
    s.vid = r.vidText;
    s.lun1Start = r.lun1Start;
    s.secureStart = r.secureStart;
    s.writeProtect = r.writeProtectBits;
    return s;
  }

  // The hub page is on the flash (page 4 or its copy in block 1), and each
  // page of hidden area 1 holds its old or its new data or, while block 1
  // waits for it, nothing.
  void ExpectLivePagesKept() {
    const Bytes hub = Pattern(pageSize_, 0x44);
    EXPECT_TRUE(Disk().ReadPage(4) == hub || Disk().ReadPage(span_ + 5) == hub) << "hub page lost";
    for (uint32_t a : HiddenArea1Pages()) {
      const Bytes old = Pattern(pageSize_, uint8_t(a - span_));
      Bytes written = old;
      if (a == span_ + 2) {
        const Bytes sector = Pattern(512, 0x99);
        std::copy(sector.begin(), sector.end(), written.begin());
      }
      const Bytes now = Disk().ReadPage(a);
      EXPECT_TRUE(now == old || now == written || now == Bytes(pageSize_, 0xFF)) << "page " << a;
    }
  }

  bool codeMark_ = false;
  uint32_t span_ = 0, pages_ = 0, pageSize_ = 0;
};

TEST_F(PowerCut, EveryCommandOfEveryRewrite) {
  // The CodeMark unit whose hidden area 1 is written has no secure area:
  // with one, its controller takes no rewrite of the copy in block 1 on the
  // public medium, which that write keeps.
  const Case cases[] = {
      {"3A5", Rewrite::Item, true},         {"3A5", Rewrite::Partition, true},
      {"3A5", Rewrite::WriteProtect, true}, {"3A5", Rewrite::HiddenArea1, true},
      {"3A6", Rewrite::Item, true},         {"3A6", Rewrite::Partition, true},
      {"3A6", Rewrite::WriteProtect, true}, {"3A6", Rewrite::HiddenArea1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " rewrite " + std::to_string(int(c.rewrite)));
    // The rewrite whole: what the old and the new configuration look like,
    // and how many commands it takes.
    Start(c);
    const Seen before = Look();
    ASSERT_EQ(before.serial, "ABCDEFGH123456");
    Disk().ClearLog();
    ASSERT_EQ(Run(c.rewrite), 1u);
    const size_t commands = Disk().Log().size();
    const Seen after = Look();
    if (c.rewrite != Rewrite::HiddenArea1) {
      ASSERT_FALSE(after == before) << "the rewrite changes nothing the sweep could see";
    }
    for (size_t n = 0; n < commands; ++n) {
      SCOPED_TRACE("cut after command " + std::to_string(n));
      Start(c);
      simctl::Fault cut;
      cut.kind = simctl::Fault::PowerCut;
      cut.count = int(n);
      Disk().InjectFault(cut);
      Run(c.rewrite);
      ASSERT_TRUE(Disk().PoweredOff());
      if (!codeMark_) ExpectLivePagesKept();
      const Seen seen = Look();
      EXPECT_TRUE(seen == before || seen == after)
          << "found " << seen.Show() << "\nold   " << before.Show() << "\nnew   " << after.Show();
    }
  }
}

// ---- a failure, then a retry ----------------------------------------------------

// The identity writers as the host calls them, each with the bytes it
// changes in a CodeMark copy's first page and in an older controller's
// configuration page (0: the older controllers keep no such field).
struct IdentityWriter {
  const char* name;
  std::function<uint32_t(MivraHandle)> call;
  uint32_t codeMarkAt, cisAt, length;
};

const IdentityWriter kIdentityWriters[] = {
    {"ChangeVIDPID", [](MivraHandle h) { return Mivra_ChangeVIDPID(h, 0xBEEF, 0x0BAD); }, 0x0A, 0x22, 4},
    {"ChangeVendorProductName",
     [](MivraHandle h) {
       char vendor[] = "NEWVEND", product[] = "New Product";
       return Mivra_ChangeVendorProductName(h, vendor, product);
     },
     0x88, 0x48, 24},
    {"SetSerialNumber",
     [](MivraHandle h) {
       uint8_t serial[] = "ZYXWVU98765432";
       return Mivra_SetSerialNumber(h, serial);
     },
     0x102, 0x02, 28},
    {"ChangeRevision",
     [](MivraHandle h) {
       uint8_t revision[] = "7.65";
       return Mivra_ChangeRevision(h, revision);
     },
     0xA0, 0x60, 4},
    {"ChangeDescriptor",
     [](MivraHandle h) {
       char maker[] = "New Maker", product[] = "New Stick";
       return Mivra_ChangeDescriptor(h, maker, product);
     },
     0x140, 0, 62},
    {"ChangeDeviceType", [](MivraHandle h) { return Mivra_ChangeDeviceType(h, 0); }, 0x61, 0x41, 1},
};

// The transport's erases and page writes, counted; the unit refuses the
// one whose number is g_refuseAt.
int g_writeCommands = 0;
int g_refuseAt = -1;
simctl::Controller* g_unit = nullptr;
u32 (*g_erase)(u32, u8) = nullptr;
u32 (*g_write)(u32, u16, u8*, u8) = nullptr;
u32 (*g_writeGuarded)(u32, u16, u8*, u8) = nullptr;
void CountWriteCommand(uint8_t opcode) {
  if (g_writeCommands++ != g_refuseAt) return;
  simctl::Fault fault;
  fault.opcode = opcode;
  g_unit->InjectFault(fault);
}
u32 CountedErase(u32 page, u8 drive) {
  CountWriteCommand(0xFE);
  return g_erase(page, drive);
}
u32 CountedWrite(u32 page, u16 count, u8* data, u8 drive) {
  CountWriteCommand(0xFA);
  return g_write(page, count, data, drive);
}
u32 CountedWriteGuarded(u32 page, u16 count, u8* data, u8 drive) {
  CountWriteCommand(0xFA);
  return g_writeGuarded(page, count, data, drive);
}

enum class Fault { PowerCut, Refused };
const std::pair<Fault, bool> kFailures[] = {
    {Fault::PowerCut, false}, {Fault::Refused, false}, {Fault::PowerCut, true}, {Fault::Refused, true}};

class FailureThenRetry : public PowerCut {
 protected:
  // The configuration copies as the unit itself starts from them, by our
  // own reading: the first two tagged blocks of zone 0 whose four chunks
  // sum to 0, or the older controllers' pages with both halves closed and
  // the mark.  Answers their pages.
  std::vector<Bytes> ValidCopies() {
    std::vector<Bytes> valid;
    if (!codeMark_) {
      for (uint32_t a : {0u, span_}) {
        const Bytes p = Disk().ReadPage(a);
        uint8_t head = 0, tail = 0;
        for (int i = 0; i < 0x40; ++i) head = uint8_t(head + p[i]);
        for (int i = 0x40; i < 0x80; ++i) tail = uint8_t(tail + p[i]);
        if (head == 0 && tail == 0 && Text(p, 0x39, 4) == "mark") valid.push_back(p);
      }
      return valid;
    }
    int tagged = 0;
    for (uint32_t b = 0; b < Disk().FlashGeometry().blocksPerZone && tagged < 2; ++b) {
      const Bytes p = Disk().ReadPage(b * span_);
      if (Text(p, 0, 8) != "CodeMark") continue;
      ++tagged;
      bool closed = true;
      for (int c = 0; c < 4; ++c) {
        uint16_t sum = 0;
        for (int i = 0; i < 64; ++i) sum = uint16_t(sum + (p[c * 128 + 2 * i] << 8 | p[c * 128 + 2 * i + 1]));
        closed = closed && sum == 0;
      }
      if (closed) valid.push_back(p);
    }
    return valid;
  }

  Bytes Field(const Bytes& page, const IdentityWriter& w) const {
    const uint32_t at = codeMark_ ? w.codeMarkAt : w.cisAt;
    return Bytes(page.begin() + at, page.begin() + at + w.length);
  }

  // The pages of hidden area 1 that no configuration write may lose.
  std::vector<uint32_t> AreaPages() const {
    if (!codeMark_) return HiddenArea1Pages();
    return {span_ + 10, span_ + pages_ - 1};
  }
  void PlantArea() {
    if (!codeMark_) return;  // Plant() did
    for (uint32_t a : AreaPages()) Disk().WritePage(a, Pattern(pageSize_, uint8_t(a - span_)).data());
  }
  void ExpectAreaKept() {
    for (uint32_t a : AreaPages()) EXPECT_EQ(Disk().ReadPage(a), Pattern(pageSize_, uint8_t(a - span_))) << a;
  }

  // Copy 1 (a CodeMark copy's chunk, the older controllers' block-1 page)
  // no longer passes its checksum.
  void Spoil() {
    const uint32_t at = codeMark_ ? 2 * span_ : span_;
    Bytes p = Disk().ReadPage(at);
    p[codeMark_ ? 0x90 : 0x45] ^= 0x10;
    Disk().WritePage(at, p.data());
  }

  void Sweep(const char* kind);

  void Count(int refuseAt) {
    g_writeCommands = 0;
    g_refuseAt = refuseAt;
    g_unit = &Disk();
    g_erase = g_transport.EraseBlock;
    g_write = g_transport.WritePages;
    g_writeGuarded = g_transport.WritePagesGuarded;
    g_transport.EraseBlock = CountedErase;
    g_transport.WritePages = CountedWrite;
    g_transport.WritePagesGuarded = CountedWriteGuarded;
  }
  void StopCounting() {
    g_transport.EraseBlock = g_erase;
    g_transport.WritePages = g_write;
    g_transport.WritePagesGuarded = g_writeGuarded;
    g_refuseAt = -1;
  }
};

// Any failure of an identity writer -- a power cut after any command, or
// any one erase or page write refused -- leaves a valid copy holding the
// old or the new values, and hidden area 1 as it was when the unit kept
// its power; the retry then answers 1 with every copy valid and new, and a
// fresh detection finds the new values with the areas and the password as
// they were.
void FailureThenRetry::Sweep(const char* kind) {
  const Case c{kind, Rewrite::Item, true};
  for (const IdentityWriter& w : kIdentityWriters) {
    if (std::string(kind) != "3A6" && w.cisAt == 0) continue;
    for (const auto& [fault, spoiled] : kFailures) {
      // A spoiled copy is built again from the good one.
      if (spoiled && std::string(w.name) != "ChangeVIDPID") continue;
      SCOPED_TRACE(std::string(kind) + " " + w.name + (fault == Fault::PowerCut ? " power cut" : " refused") +
                   (spoiled ? " copy 1 spoiled" : ""));
      auto begin = [&] {
        Start(c);
        PlantArea();
        if (spoiled) Spoil();
      };
      // The writer whole: its old and new bytes, and how many commands
      // (or erases and page writes) it takes.
      begin();
      const std::vector<Bytes> before = ValidCopies();
      ASSERT_EQ(before.size(), spoiled ? 1u : 2u);
      const Bytes old = Field(before[0], w);
      const uint32_t secure = Disk().SecureStart();
      Disk().ClearLog();
      Count(-1);
      ASSERT_EQ(w.call(handle_), 1u);
      StopCounting();
      const size_t steps = fault == Fault::PowerCut ? Disk().Log().size() : size_t(g_writeCommands);
      const Bytes fresh = Field(ValidCopies().at(0), w);
      ASSERT_NE(fresh, old);

      for (size_t n = 0; n < steps; ++n) {
        SCOPED_TRACE("failure at " + std::to_string(n));
        begin();
        if (fault == Fault::PowerCut) {
          simctl::Fault cut;
          cut.kind = simctl::Fault::PowerCut;
          cut.count = int(n);
          Disk().InjectFault(cut);
        } else {
          Count(int(n));
        }
        EXPECT_EQ(w.call(handle_), 0u) << "the failed write";
        StopCounting();
        if (fault == Fault::PowerCut) {
          ASSERT_TRUE(Disk().PoweredOff());
          Disk().PowerCycle();
        } else {
          ExpectAreaKept();
        }
        const std::vector<Bytes> left = ValidCopies();
        ASSERT_FALSE(left.empty()) << "no valid copy";
        for (const Bytes& p : left) EXPECT_TRUE(Field(p, w) == old || Field(p, w) == fresh);

        EXPECT_EQ(w.call(handle_), 1u) << "the retry";
        if (fault == Fault::Refused) ExpectAreaKept();
        const std::vector<Bytes> after = ValidCopies();
        EXPECT_EQ(after.size(), 2u);
        for (const Bytes& p : after) EXPECT_EQ(Field(p, w), fresh);
        Disk().PowerCycle();
        EXPECT_EQ(Disk().SecureStart(), secure);
        ASSERT_EQ(Detect(), 1u);
        EXPECT_EQ(std::string(g_driveTable[0].password, 8), "secret12");
        EXPECT_EQ(V(g_driveTable[0].secureStart), secure);
      }
    }
  }
}

TEST_F(FailureThenRetry, IdentityWritersOfAnOlderKind) { Sweep("3A5"); }
TEST_F(FailureThenRetry, IdentityWritersOfACodeMarkKind) { Sweep("3A6"); }

}  // namespace
}  // namespace mivra
