// The identity and configuration exports, down to the simulated controllers
// of both block formats (a configuration page: 3A5; CodeMark copies: 3A6):
// each change reaches both copies in flash, the controller's own power-on
// view and a new detection; the texts follow their length rules without
// reading host buffers past their end; DumpCIS and GetMPInfo read what the
// flash holds; failures are reported.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/change_setting_params.h"
#include "packed.h"
#include "sim_fixture.h"
#include "test_bytes.h"

namespace mivra {
namespace {

using Bytes = std::vector<uint8_t>;

const char* const kKinds[] = {"3A5", "3A6"};

std::string Ini(const std::string& kind, const std::string& extra = "") {
  return "[host]\nos_build = 2600\nadmin = 1\nrelay = running\n"
         "[disk]\nletter = E\nkind = " + kind +
         "\ncapacity_mib = 64\nlun1 = cdrom\nlun1_letter = F\nlun1_mib = 8\n"
         "serial = ABCDEFGH123456\nvid = 0x1234\npid = 0x5678\nvendor = ACME\n"
         "product = Stick\nrevision = 2.10\n" + extra;
}

// Where a configuration copy keeps each field, as the controller reads it.
struct Format {
  bool codeMark;
  uint32_t serial, vid, pid, media, vendor, product, revision, settingA, writeProtect, lun1Mode;
};
const Format kPage = {false, 0x02, 0x22, 0x24, 0x41, 0x48, 0x50, 0x60, 0x2E, 0x38, 0x3D};
const Format kCodeMark = {true, 0x102, 0x0A, 0x0C, 0x61, 0x88, 0x90, 0xA0, 0x10, 0x1C, 0x1D};
constexpr uint32_t kManufacturerAt = 0x140, kProductAt = 0x180;  // CodeMark only

// A USB ID: little-endian in the configuration page, big-endian in CodeMark.
uint16_t Id(const Format& f, const Bytes& p, uint32_t at) {
  return f.codeMark ? uint16_t(p[at] << 8 | p[at + 1]) : uint16_t(p[at] | p[at + 1] << 8);
}
// The 14 serial characters of a UTF-16LE field.
std::string Serial(const Bytes& p, size_t at) {
  std::string s;
  for (size_t i = 0; i < 14; ++i) s += char(p[at + 2 * i]);
  return s;
}

class Identity : public SimHostTest {
 protected:
  void Start(const std::string& kind, const std::string& extra = "") {
    Host(Ini(kind, extra));
    ASSERT_EQ(Detect(), 1u);
    ASSERT_EQ(V(g_currentDrive), 0u);
    format_ = kind == "3A6" ? &kCodeMark : &kPage;
    if (format_->codeMark)
      copies_ = {V(g_driveTable[0].codeMarkPage0), V(g_driveTable[0].codeMarkPage1)};
    else
      copies_ = {0, Disk().FlashGeometry().blockSpan};
    Disk().ClearLog();
  }

  DriveRecord& R() { return g_driveTable[0]; }

  // Copy 0 of the configuration, after checking that copy 1 holds the same.
  Bytes Configuration() {
    const Bytes c0 = Disk().ReadPage(copies_[0]), c1 = Disk().ReadPage(copies_[1]);
    const size_t n = format_->codeMark ? c0.size() : 0x150;
    EXPECT_TRUE(std::equal(c0.begin(), c0.begin() + n, c1.begin())) << "the copies differ";
    return c0;
  }
  // The unit's INQUIRY data as the controller answers it.
  Bytes Inquiry() {
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
    Bytes data(36);
    EXPECT_EQ(Disk().Execute(0, cdb, 6, simctl::Direction::In, data.data(), 36).status, 0);
    return data;
  }

  size_t Sent(uint8_t opcode) {
    size_t n = 0;
    for (const simctl::LoggedCommand& c : Disk().Log()) n += c.cdb[0] == opcode;
    return n;
  }
  bool Wrote() { return Sent(0xFA) + Sent(0xFE) != 0; }

  // A drive whose volume is gone: opening it fails for real.
  void LoseVolume() { std::memcpy(R().driveName, "Q:", 3); }

  const Format* format_ = nullptr;
  std::vector<uint32_t> copies_;
};

char* C(const char* text) { return const_cast<char*>(text); }
uint8_t* U(const char* text) { return reinterpret_cast<uint8_t*>(C(text)); }

// ---- Changes reach the device ----------------------------------------------------

struct Change {
  const char* name;
  bool codeMarkOnly;
  std::function<uint32_t(MivraHandle)> call;
  std::function<void(const Format&, const Bytes& copy)> flash;
  // The INQUIRY data after a power on; null: nothing of the change shows there.
  std::function<void(const Format&, const Bytes& inquiry)> poweredOn;
  std::function<void(MivraHandle)> detected;             // queries after a new detection
};

TEST_F(Identity, EachChangeReachesBothCopiesThePowerOnViewAndANewDetection) {
  const Change changes[] = {
      {"fixed medium", false, [](MivraHandle h) { return Mivra_ChangeDeviceType(h, 0); },
       [](const Format& f, const Bytes& p) { EXPECT_EQ(p[f.media], 0x00); },
       [](const Format&, const Bytes& q) { EXPECT_EQ(q[1] & 0x80, 0); },
       [](MivraHandle) { EXPECT_EQ(V(g_driveTable[0].mediaMarker), kMarkerFixed); }},
      {"serial", false, [](MivraHandle h) { return Mivra_SetSerialNumber(h, U("ZYXWVUTSRQ0987")); },
       [](const Format& f, const Bytes& p) { EXPECT_EQ(Serial(p, f.serial), "ZYXWVUTSRQ0987"); }, nullptr,
       [](MivraHandle h) {
         char out[32] = {};
         Mivra_GetSerialNumber(h, out);
         EXPECT_STREQ(out, "ZYXWVUTSRQ0987");
       }},
      {"vendor and product", false,
       [](MivraHandle h) { return Mivra_ChangeVendorProductName(h, C("NEW"), C("Product X")); },
       [](const Format& f, const Bytes& p) {
         EXPECT_EQ(Text(p, f.vendor, 8), "NEW     ");
         EXPECT_EQ(Text(p, f.product, 16), "Product X       ");
       },
       [](const Format&, const Bytes& q) { EXPECT_EQ(Text(q, 8, 24), "NEW     Product X       "); },
       [](MivraHandle h) {
         char vendor[8], product[16];
         Mivra_GetInquiryString(h, vendor, product);
         EXPECT_EQ(std::string(vendor, 8) + std::string(product, 16), "NEW     Product X       ");
       }},
      {"usb ids", false, [](MivraHandle h) { return Mivra_ChangeVIDPID(h, 0xABCD, 0x1357); },
       [](const Format& f, const Bytes& p) {
         EXPECT_EQ(Id(f, p, f.vid), 0xABCD);
         EXPECT_EQ(Id(f, p, f.pid), 0x1357);
       },
       nullptr,
       [](MivraHandle h) {
         uint16_t vid = 0, pid = 0;
         Mivra_GetDeviceID(h, &vid, &pid);
         EXPECT_EQ(vid, 0xABCD);
         EXPECT_EQ(pid, 0x1357);
       }},
      {"revision", false, [](MivraHandle h) { return Mivra_ChangeRevision(h, U("9.8")); },
       [](const Format& f, const Bytes& p) { EXPECT_EQ(Text(p, f.revision, 4), "9.80"); },
       // The CodeMark controllers answer with their firmware code there.
       [](const Format& f, const Bytes& q) {
         if (!f.codeMark) {
           EXPECT_EQ(Text(q, 32, 4), "9.80");
         }
       },
       [](MivraHandle h) {
         uint8_t out[4];
         Mivra_GetRevision(h, out);
         EXPECT_EQ(Text(Bytes(out, out + 4), 0, 4), "9.80");
       }},
      {"string descriptors", true,
       [](MivraHandle h) { return Mivra_ChangeDescriptor(h, C("Maker"), C("Gadget")); },
       [](const Format&, const Bytes& p) {
         EXPECT_EQ(p[kManufacturerAt], 12);
         EXPECT_EQ(p[kManufacturerAt + 1], 3);
         EXPECT_EQ(Serial(p, kManufacturerAt + 2).substr(0, 5), "Maker");
         EXPECT_EQ(p[kProductAt], 14);
         EXPECT_EQ(Serial(p, kProductAt + 2).substr(0, 6), "Gadget");
       },
       nullptr,
       [](MivraHandle h) {
         uint8_t maker[32] = {}, product[32] = {};
         EXPECT_EQ(Mivra_GetDescriptor(h, maker, product), 1u);
         EXPECT_STREQ(reinterpret_cast<char*>(maker), "Maker");
         EXPECT_STREQ(reinterpret_cast<char*>(product), "Gadget");
       }},
  };
  for (const char* kind : kKinds) {
    for (const Change& c : changes) {
      if (c.codeMarkOnly && std::string(kind) != "3A6") continue;
      SCOPED_TRACE(std::string(kind) + " " + c.name);
      Start(kind);
      ASSERT_EQ(c.call(handle_), 1u);
      // The record answers at once, before any detection.
      c.detected(handle_);
      c.flash(*format_, Configuration());
      Disk().PowerCycle();
      if (c.poweredOn) c.poweredOn(*format_, Inquiry());
      ASSERT_EQ(Detect(), 1u);
      c.detected(handle_);
    }
  }
}

TEST_F(Identity, ChangeSettingAppliesEverySelectedField) {
  ChangeSettingParams s = {};
  s.mask = kSetInquiryStrings | kSetUsbIds | kSetRevision | kSetStringDescriptors | kSetSettingA |
           kSetSettingB | kSetLun1Unformatted | kSetWriteProtectBits;
  std::strcpy(s.inquiryVendor, "SETV");
  std::strcpy(s.inquiryProduct, "Set Product");
  s.vendorId = 0x0102;
  s.productId = 0x0304;
  std::memcpy(s.revision, "7.7", 3);
  s.settingA = 0x21;
  s.settingB = 0x01;
  s.lun1Unformatted = 1;
  s.writeProtectBits = 2;
  std::strcpy(s.manufacturerText, "Maker Inc");
  std::strcpy(s.productText, "Gadget");
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    Start(kind);
    // Stale high bytes in the descriptors: ChangeSetting clears them.
    R().manufacturerDescriptor[3] = 0x77;
    R().productDescriptor[63] = 0x77;
    ASSERT_EQ(Mivra_ChangeSetting(handle_, &s), 1u);
    EXPECT_EQ(V(R().settingA), 0x21);
    EXPECT_EQ(V(R().writeProtectBits), 2);
    EXPECT_EQ(V(R().lun1Unformatted), 1);
    const uint8_t maker[] = {20, 3, 'M', 0, 'a', 0, 'k', 0, 'e', 0, 'r', 0, ' ', 0, 'I', 0, 'n', 0, 'c', 0, 0, 0};
    EXPECT_TRUE(std::equal(maker, maker + sizeof maker, R().manufacturerDescriptor));
    EXPECT_EQ(R().productDescriptor[63], 0);
    const Bytes p = Configuration();
    const Format& f = *format_;
    EXPECT_EQ(Text(p, f.vendor, 24), "SETV    Set Product     ");
    EXPECT_EQ(Text(p, f.revision, 4), "7.70");
    EXPECT_EQ(Id(f, p, f.vid), 0x0102);
    EXPECT_EQ(Id(f, p, f.pid), 0x0304);
    EXPECT_EQ(p[f.settingA], 0x21);
    EXPECT_EQ(p[f.writeProtect], 0x02);
    EXPECT_EQ(p[f.lun1Mode], 0x01);
    if (f.codeMark) {
      EXPECT_TRUE(std::equal(maker, maker + sizeof maker, p.begin() + kManufacturerAt));
      EXPECT_EQ(p[kProductAt + 63], 0);
    }
    Disk().PowerCycle();
    EXPECT_TRUE(Disk().WriteProtected());
    const Bytes q = Inquiry();
    EXPECT_EQ(Text(q, 8, 24), "SETV    Set Product     ");
    if (!f.codeMark) {
      EXPECT_EQ(Text(q, 32, 4), "7.70");
    }
    ASSERT_EQ(Detect(), 1u);
    uint16_t vid = 0, pid = 0;
    Mivra_GetDeviceID(handle_, &vid, &pid);
    EXPECT_EQ(vid, 0x0102);
    EXPECT_EQ(V(R().settingA), 0x21);
  }
}

TEST_F(Identity, ChangeSettingWithoutFieldsOrWithAFailingLabelWritesNothing) {
  Start("3A5");
  const Bytes before = Configuration();
  ChangeSettingParams s = {};
  EXPECT_EQ(Mivra_ChangeSetting(handle_, &s), 1u);
  EXPECT_TRUE(Disk().Log().empty());
  // The disk has no FAT volume for the label: what came before the label
  // stays in the record, nothing after it is applied, nothing is written.
  s.mask = kSetSettingA | kSetPublicLabel | kSetStringDescriptors;
  s.settingA = 0x42;
  std::memset(s.publicLabel, 'L', sizeof s.publicLabel);  // fills the field
  std::strcpy(s.manufacturerText, "Maker");
  EXPECT_EQ(Mivra_ChangeSetting(handle_, &s), 0u);
  EXPECT_EQ(V(R().settingA), 0x42);
  EXPECT_EQ(R().manufacturerDescriptor[0], 0);
  EXPECT_FALSE(Wrote());
  EXPECT_EQ(Configuration(), before);
}

// ---- Text rules ------------------------------------------------------------------

struct TextCase {
  const char* name;
  const char* kind;
  std::function<uint32_t(MivraHandle)> call;
  std::function<void(const DriveRecord&)> record;
};

std::string Vendor(const DriveRecord& r) { return std::string(r.inquiryVendor, 8); }
std::string Product(const DriveRecord& r) { return std::string(r.inquiryProduct, 16); }
std::string Revision(const DriveRecord& r) { return std::string(r.revision, 4); }

// A host text in a buffer of exactly its characters, without a terminator:
// a read past its end is caught by the address sanitizer.
struct Unterminated {
  explicit Unterminated(const std::string& text) : bytes(text.begin(), text.end()) {}
  char* c() { return bytes.data(); }
  uint8_t* u() { return reinterpret_cast<uint8_t*>(bytes.data()); }
  std::vector<char> bytes;
};

std::function<uint32_t(MivraHandle)> Names(const char* vendor, const char* product) {
  return [=](MivraHandle h) { return Mivra_ChangeVendorProductName(h, C(vendor), C(product)); };
}
std::function<uint32_t(MivraHandle)> Rev(const char* text) {
  return [=](MivraHandle h) { return Mivra_ChangeRevision(h, U(text)); };
}
std::function<uint32_t(MivraHandle)> Descriptors(const char* maker, const char* product) {
  return [=](MivraHandle h) { return Mivra_ChangeDescriptor(h, C(maker), C(product)); };
}

const std::string k30(30, 'm'), k31(31, 'p'), k32(32, 'q');

TEST_F(Identity, TextsOutsideTheirLengthsLeaveTheFieldAndTheWriteStillHappens) {
  const TextCase cases[] = {
      {"3-character vendor", "3A5", Names("ABC", "Prod"),
       [](const DriveRecord& r) { EXPECT_EQ(Vendor(r) + Product(r), "ABC     Prod            "); }},
      {"8-character vendor", "3A6", Names("ABCDEFGH", nullptr),
       [](const DriveRecord& r) { EXPECT_EQ(Vendor(r) + Product(r), "ABCDEFGHStick           "); }},
      {"9-character vendor", "3A5", Names("ABCDEFGHI", "Other"),
       [](const DriveRecord& r) { EXPECT_EQ(Vendor(r) + Product(r), "ACME    Other           "); }},
      {"empty vendor, null product", "3A6", Names("", nullptr),
       [](const DriveRecord& r) { EXPECT_EQ(Vendor(r) + Product(r), "ACME    Stick           "); }},
      {"16-character product", "3A5", Names(nullptr, "0123456789ABCDEF"),
       [](const DriveRecord& r) { EXPECT_EQ(Product(r), "0123456789ABCDEF"); }},
      {"17-character product", "3A6", Names("V", "0123456789ABCDEFG"),
       [](const DriveRecord& r) { EXPECT_EQ(Vendor(r) + Product(r), "V       Stick           "); }},
      {"3-character revision", "3A5", Rev("1.2"), [](const DriveRecord& r) { EXPECT_EQ(Revision(r), "1.20"); }},
      {"4-character revision", "3A6", Rev("1234"), [](const DriveRecord& r) { EXPECT_EQ(Revision(r), "1234"); }},
      {"6-character revision", "3A5", Rev("ABCDEF"), [](const DriveRecord& r) { EXPECT_EQ(Revision(r), "ABCD"); }},
      {"empty revision", "3A6", Rev(""), [](const DriveRecord& r) { EXPECT_EQ(Revision(r), "2.10"); }},
      {"30 and 31-character descriptors", "3A6", Descriptors(k30.c_str(), k31.c_str()),
       [](const DriveRecord& r) {
         EXPECT_EQ(r.manufacturerDescriptor[0], 62);
         EXPECT_EQ(r.manufacturerDescriptor[60], 'm');
         EXPECT_EQ(r.productDescriptor[0], 64);
         EXPECT_EQ(r.productDescriptor[62], 'p');
       }},
      {"31 and 32-character descriptors", "3A6", Descriptors(k31.c_str(), k32.c_str()),
       [](const DriveRecord& r) {
         EXPECT_EQ(r.manufacturerDescriptor[0], 10);  // "ACME" as detected
         EXPECT_EQ(r.productDescriptor[0], 12);        // "Stick"
       }},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.kind);
    EXPECT_EQ(c.call(handle_), 1u);
    c.record(R());
    EXPECT_TRUE(Wrote());
  }
}

TEST_F(Identity, HostTextsAreNotReadPastTheirEnd) {
  Unterminated vendor9("ABCDEFGHI"), revision4("5.67"), maker31(k31);
  Start("3A6");
  EXPECT_EQ(Mivra_ChangeVendorProductName(handle_, vendor9.c(), nullptr), 1u);
  EXPECT_EQ(Vendor(R()), "ACME    ");
  EXPECT_EQ(Mivra_ChangeVendorProductName(handle_, nullptr, Unterminated("0123456789ABCDEFX").c()), 1u);
  EXPECT_EQ(Product(R()), "Stick           ");
  EXPECT_EQ(Mivra_ChangeRevision(handle_, revision4.u()), 1u);
  EXPECT_EQ(Revision(R()), "5.67");
  EXPECT_EQ(Mivra_ChangeDescriptor(handle_, maker31.c(), nullptr), 1u);
  EXPECT_EQ(R().manufacturerDescriptor[0], 10);
  // A serial shorter than 14 characters: zeros follow it.
  std::vector<uint8_t> serial = {'S', 'H', 'O', 'R', 'T', 0};
  EXPECT_EQ(Mivra_SetSerialNumber(handle_, serial.data()), 1u);
  EXPECT_EQ(std::string(R().serialNumber, 16), std::string("SHORT") + std::string(11, '\0'));
  // Texts of a ChangeSetting record that fill their fields.
  ChangeSettingParams s = {};
  s.mask = kSetInquiryStrings | kSetRevision | kSetStringDescriptors;
  std::memset(s.inquiryVendor, 'V', sizeof s.inquiryVendor);
  std::memset(s.inquiryProduct, 'P', sizeof s.inquiryProduct);
  std::memcpy(s.revision, "4.32", 4);
  std::memset(s.manufacturerText, 'M', sizeof s.manufacturerText);
  std::memset(s.productText, 'G', sizeof s.productText);
  EXPECT_EQ(Mivra_ChangeSetting(handle_, &s), 1u);
  EXPECT_EQ(Vendor(R()) + Product(R()), "ACME    Stick           ");
  EXPECT_EQ(Revision(R()), "4.32");
  EXPECT_EQ(R().manufacturerDescriptor[0], 10);
  EXPECT_EQ(R().productDescriptor[0], 12);
}

TEST_F(Identity, ChangeDescriptorKeepsTheUnitsItDoesNotSet) {
  Start("3A6");
  R().manufacturerDescriptor[3] = 0x77;   // high byte of unit 0
  R().manufacturerDescriptor[40] = 0x55;  // past the new length
  ASSERT_EQ(Mivra_ChangeDescriptor(handle_, C("XY"), nullptr), 1u);
  const uint8_t expected[] = {6, 3, 'X', 0x77, 'Y', 0};
  EXPECT_TRUE(std::equal(expected, expected + 6, R().manufacturerDescriptor));
  EXPECT_EQ(R().manufacturerDescriptor[40], 0x55);
  EXPECT_EQ(R().productDescriptor[0], 12);  // null: unchanged
}

TEST_F(Identity, DescriptorsOfTheOlderControllersStayInTheRecord) {
  Start("3A5");
  const Bytes before = Configuration();
  EXPECT_EQ(Mivra_ChangeDescriptor(handle_, C("Maker"), C("Gadget")), 0u);
  EXPECT_EQ(R().manufacturerDescriptor[0], 12);
  EXPECT_EQ(R().productDescriptor[2], 'G');
  EXPECT_FALSE(Wrote());
  EXPECT_EQ(Configuration(), before);
}

TEST_F(Identity, RevisionTracesByKind) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    Start(kind);
    simhost::TakeDebugOutput();
    ASSERT_EQ(Mivra_ChangeRevision(handle_, U("1.00")), 1u);
    const std::vector<std::string> traces = simhost::TakeDebugOutput();
    const bool codeMark = std::string(kind) == "3A6";
    EXPECT_EQ(Traced(traces, "UpdateCIS Rv \r\n"), !codeMark);
    EXPECT_EQ(Traced(traces, "UpdateCIS3A6  Rv \r\n"), codeMark);
  }
}

// ---- GetDescriptor ----------------------------------------------------------------

TEST_F(Identity, GetDescriptorGivesTheCharactersAndTheByteAfterWithinTheField) {
  struct Case {
    const char* name;
    uint8_t makerLength, productLength;
    size_t makerBytes, productBytes;  // bytes written to the host buffers
  } cases[] = {
      {"5 and 6 characters", 12, 14, 6, 7},
      {"odd lengths", 13, 3, 6, 1},
      {"full fields", 62, 64, 31, 32},
      {"lengths beyond the fields", 0xFF, 0xFF, 31, 32},
      {"empty", 0, 1, 0, 0},
  };
  Start("3A6");
  LoseVolume();  // no command is needed
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriveRecord& r = R();
    for (size_t i = 0; i < sizeof r.manufacturerDescriptor; ++i) r.manufacturerDescriptor[i] = uint8_t(0x20 + i);
    for (size_t i = 0; i < sizeof r.productDescriptor; ++i) r.productDescriptor[i] = uint8_t(0x80 + i);
    r.manufacturerDescriptor[0] = c.makerLength;
    r.productDescriptor[0] = c.productLength;
    r.settingB = 0xEE;
    Bytes maker(40, 0xCC), product(40, 0xCC);
    EXPECT_EQ(Mivra_GetDescriptor(handle_, maker.data(), product.data()), 1u);
    for (size_t i = 0; i < 40; ++i) {
      // Unit i's low byte where it lies in the field, else 0.
      const uint8_t m = i >= c.makerBytes ? 0xCC : 2 + 2 * i < 62 ? uint8_t(0x20 + 2 + 2 * i) : 0;
      const uint8_t p = i >= c.productBytes ? 0xCC : 2 + 2 * i < 64 ? uint8_t(0x80 + 2 + 2 * i) : 0;
      EXPECT_EQ(maker[i], m) << i;
      EXPECT_EQ(product[i], p) << i;
    }
  }
  EXPECT_TRUE(Disk().Log().empty());
}

// ---- DumpCIS and GetMPInfo --------------------------------------------------------

TEST_F(Identity, DumpCISGivesTheConfigurationPage) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    Start(kind);
    g_targetDrive = 7;
    Bytes out(600, 0xCC);
    ASSERT_EQ(Mivra_DumpCIS(handle_, out.data()), 1u);
    const Bytes page = Disk().ReadPage(copies_[0]);
    EXPECT_TRUE(std::equal(page.begin(), page.begin() + 512, out.begin()));
    EXPECT_EQ(out[512], 0xCC);
    EXPECT_EQ(V(g_targetDrive), 7);
    // The page and the whole block from it on were read.
    uint32_t pages = 0;
    for (const simctl::LoggedCommand& c : Disk().Log())
      if (c.cdb[0] == 0xF8) pages += c.dataLength / Disk().FlashGeometry().pageSize;
    EXPECT_EQ(pages, 1 + Disk().FlashGeometry().pagesPerBlock);
  }
}

// A unit reporting large pages: the block read from the configuration page
// on is larger than a megabyte and still lands in the work buffer whole.
TEST_F(Identity, DumpCISOfABlockLargerThanAMegabyte) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    Start(kind);
    const Bytes page = Disk().ReadPage(copies_[0]);
    R().pageSize = 32768;
    ASSERT_GT(uint32_t(R().pagesPerBlock) * R().pageSize, 1u << 20);
    Bytes out(512, 0xCC);
    ASSERT_EQ(Mivra_DumpCIS(handle_, out.data()), 1u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), page.begin()));
  }
}

// Page reads of more than one page fail in the controller (the block read
// after a good first page).
u32 (*g_realReadPages)(u32, u16, u8*, u32, u8) = nullptr;
u32 FailingBlockReads(u32 page, u16 count, u8* buffer, u32 dump, u8 drive) {
  if (count > 1) {
    simctl::Fault fault;
    fault.opcode = 0xF8;
    simhost::ControllerAt('E')->InjectFault(fault);
  }
  return g_realReadPages(page, count, buffer, dump, drive);
}

TEST_F(Identity, DumpCISFailures) {
  enum How { PageRead, BlockRead, NoPageSize, NoCopy0, Unopened, EarlierFlag };
  const struct {
    const char* name;
    How how;
    const char* kind;
    uint32_t result;
  } cases[] = {
      {"page read fails", PageRead, "3A5", 0},   {"block read fails", BlockRead, "3A6", 0},
      {"no page size", NoPageSize, "3A5", 0},    {"no copy 0", NoCopy0, "3A6", 0},
      {"volume gone", Unopened, "3A5", 0},       {"an earlier failed read", EarlierFlag, "3A6", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.kind);
    simctl::Fault fault;
    fault.opcode = 0xF8;
    if (c.how == PageRead) Disk().InjectFault(fault);
    if (c.how == BlockRead) {
      g_realReadPages = g_transport.ReadPages;
      g_transport.ReadPages = FailingBlockReads;
    }
    if (c.how == NoPageSize) R().pageSize = 0;
    if (c.how == NoCopy0) R().codeMarkPage0 = kNoCodeMarkPage;
    if (c.how == Unopened) LoseVolume();
    if (c.how == EarlierFlag) R().errorFlags |= kErrorFlagCommand;
    R().lastError = 77;
    Bytes out(512, 0xCC);
    EXPECT_EQ(Mivra_DumpCIS(handle_, out.data()), c.result);
    EXPECT_EQ(V(R().lastError), 77u);  // no error code
    if (c.result == 0) {
      EXPECT_EQ(out, Bytes(512, 0xCC));
    }
    if (c.how == EarlierFlag) {
      EXPECT_NE(V(R().errorFlags) & kErrorFlagCommand, 0u);  // still set
    }
    if (c.how == NoPageSize || c.how == NoCopy0 || c.how == Unopened) {
      EXPECT_EQ(Sent(0xF8), 0u);
    }
    if (c.how == BlockRead) {
      EXPECT_GT(Sent(0xF8), 1u);
    }
  }
}

TEST_F(Identity, GetMPInfoChecksumRule) {
  struct Case {
    const char* name;
    const char* kind;
    std::function<void(Bytes& record, DriveRecord& r)> edit;  // record: the 48 bytes in flash
    bool nullOut;
    uint8_t result;
  } cases[] = {
      {"as built", "3A6", [](Bytes&, DriveRecord&) {}, false, 1},
      {"as built, no output", "3A6", [](Bytes&, DriveRecord&) {}, true, 1},
      {"checksum byte changed", "3A6", [](Bytes& p, DriveRecord&) { p[13] ^= 0x01; }, false, 2},
      {"another byte changed", "3A6", [](Bytes& p, DriveRecord&) { p[47] = uint8_t(p[47] + 1); }, true, 2},
      {"a byte past the record", "3A6", [](Bytes& p, DriveRecord&) { p[48] ^= 0xFF; }, false, 1},
      {"change and checksum together", "3A6",
       [](Bytes& p, DriveRecord&) { p[0] = uint8_t(p[0] + 5); p[13] = uint8_t(p[13] - 5); }, false, 1},
      {"an earlier failed read", "3A6", [](Bytes&, DriveRecord& r) { r.errorFlags |= kErrorFlagCommand; }, false, 1},
      {"no flash information", "3A6", [](Bytes&, DriveRecord& r) { r.flashType = 0; }, false, 0},
      {"no copy 0", "3A6", [](Bytes&, DriveRecord& r) { r.codeMarkPage0 = kNoCodeMarkPage; }, false, 0},
      {"older controller", "3A5", [](Bytes&, DriveRecord&) {}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.kind);
    const uint32_t at = copies_[0] + 3;
    Bytes page = Disk().ReadPage(at);
    c.edit(page, R());
    Disk().WritePage(at, page.data());
    Bytes out(50, 0xCC);
    EXPECT_EQ(Mivra_GetMPInfo(handle_, c.nullOut ? nullptr : out.data(), 0), c.result);
    Bytes expected(50, 0xCC);
    if (c.result == 1 && !c.nullOut) std::copy(page.begin(), page.begin() + 48, expected.begin());
    EXPECT_EQ(out, expected);
  }
}

TEST_F(Identity, GetMPInfoFailedRead) {
  Start("3A6");
  simctl::Fault fault;
  fault.opcode = 0xF8;
  Disk().InjectFault(fault);
  Bytes out(48, 0xCC);
  EXPECT_EQ(Mivra_GetMPInfo(handle_, out.data(), 0), 0);
  EXPECT_EQ(out, Bytes(48, 0xCC));
}

// ---- Failures ---------------------------------------------------------------------

struct Call {
  const char* name;
  std::function<uint32_t(MivraHandle)> call;
};

ChangeSettingParams SettingA(uint8_t value) {
  ChangeSettingParams s = {};
  s.mask = kSetSettingA;
  s.settingA = value;
  return s;
}

const Call kChanges[] = {
    {"ChangeDeviceType", [](MivraHandle h) { return Mivra_ChangeDeviceType(h, 0); }},
    {"SetSerialNumber", [](MivraHandle h) { return Mivra_SetSerialNumber(h, U("ZYXWVUTSRQ0987")); }},
    {"ChangeVendorProductName", Names("NEW", "Product")},
    {"ChangeVIDPID", [](MivraHandle h) { return Mivra_ChangeVIDPID(h, 1, 2); }},
    {"ChangeRevision", Rev("1.2")},
    {"ChangeDescriptor", Descriptors("M", "P")},
    {"ChangeSetting", [](MivraHandle h) {
       ChangeSettingParams s = SettingA(0x42);
       return Mivra_ChangeSetting(h, &s);
     }},
};

TEST_F(Identity, UnopenedDriveGivesErrorCode8AndSendsNothing) {
  std::vector<Call> calls(std::begin(kChanges), std::end(kChanges));
  calls.push_back({"GetMPInfo", [](MivraHandle h) -> uint32_t { return Mivra_GetMPInfo(h, nullptr, 0); }});
  for (const char* kind : kKinds) {
    for (const Call& c : calls) {
      SCOPED_TRACE(std::string(kind) + " " + c.name);
      Start(kind);
      LoseVolume();
      EXPECT_EQ(c.call(handle_), 0u);
      EXPECT_EQ(V(R().lastError), kErrDeviceNotOpened);
      EXPECT_TRUE(Disk().Log().empty());
    }
  }
}

TEST_F(Identity, WhatNeedsNoDriveBeforeItsOpen) {
  // ChangeSetting keeps what it put into the record; an empty serial is
  // refused before the drive is opened.
  Start("3A5");
  LoseVolume();
  ChangeSettingParams s = SettingA(0x42);
  EXPECT_EQ(Mivra_ChangeSetting(handle_, &s), 0u);
  EXPECT_EQ(V(R().settingA), 0x42);
  R().lastError = 77;
  EXPECT_EQ(Mivra_SetSerialNumber(handle_, U("")), 0u);
  EXPECT_EQ(V(R().lastError), 77u);
  EXPECT_EQ(std::string(R().serialNumber), "ABCDEFGH123456");
}

TEST_F(Identity, AFailedConfigurationWriteIsReported) {
  for (const char* kind : kKinds) {
    for (const Call& c : kChanges) {
      SCOPED_TRACE(std::string(kind) + " " + c.name);
      Start(kind);
      const Bytes before = Configuration();
      simctl::Fault fault;
      fault.opcode = 0xFE;  // every erase fails
      fault.count = 100;
      fault.kind = simctl::Fault::RequestFailed;
      Disk().InjectFault(fault);
      R().lastError = 77;
      EXPECT_EQ(c.call(handle_), 0u);
      EXPECT_EQ(V(R().lastError), 77u);
      EXPECT_EQ(Configuration(), before);
    }
  }
}

// What the record says of one identity field, and what copy 0 of the flash
// holds of it.
struct Said {
  const char* name;
  std::function<uint32_t(MivraHandle)> call;
  std::function<std::string(MivraHandle)> record;
  std::function<std::string(const Format&, const Bytes&)> flash;
  bool codeMarkOnly;
  bool detected = true;  // a detection takes the field from the block
};

const Said kSaid[] = {
    {"ChangeVIDPID", [](MivraHandle h) { return Mivra_ChangeVIDPID(h, 0xBEEF, 0x0BAD); },
     [](MivraHandle h) {
       uint16_t vid = 0, pid = 0;
       Mivra_GetDeviceID(h, &vid, &pid);
       return std::to_string(vid) + "/" + std::to_string(pid);
     },
     [](const Format& f, const Bytes& p) {
       return std::to_string(Id(f, p, f.vid)) + "/" + std::to_string(Id(f, p, f.pid));
     },
     false},
    {"ChangeVendorProductName", Names("NEW", "Product"),
     [](MivraHandle h) {
       char vendor[9] = {}, product[17] = {};
       Mivra_GetInquiryString(h, vendor, product);
       return std::string(vendor, 8) + std::string(product, 16);
     },
     [](const Format& f, const Bytes& p) { return Text(p, f.vendor, 24); }, false},
    {"SetSerialNumber", [](MivraHandle h) { return Mivra_SetSerialNumber(h, U("ZYXWVUTSRQ0987")); },
     [](MivraHandle) { return std::string(g_driveTable[0].serialNumber); },
     [](const Format& f, const Bytes& p) { return Serial(p, f.serial); }, false},
    {"ChangeRevision", Rev("1.2"), [](MivraHandle) { return std::string(g_driveTable[0].revision, 4); },
     [](const Format& f, const Bytes& p) { return Text(p, f.revision, 4); }, false},
    {"ChangeDeviceType", [](MivraHandle h) { return Mivra_ChangeDeviceType(h, 0); },
     [](MivraHandle) { return std::to_string(V(g_driveTable[0].mediaType)); },
     [](const Format& f, const Bytes& p) { return std::to_string(p[f.media] & 0x80 ? 1 : 0); }, false,
     false},
    {"ChangeDescriptor", Descriptors("M", "P"),
     [](MivraHandle) {
       std::string s;
       for (const uint8_t* d : {g_driveTable[0].manufacturerDescriptor, g_driveTable[0].productDescriptor}) {
         for (size_t i = 0; i + 1 < d[0] / 2u; ++i) s += char(d[2 + 2 * i]);
         s += "|";
       }
       return s;
     },
     [](const Format&, const Bytes& p) {
       std::string s;
       for (uint32_t at : {kManufacturerAt, kProductAt}) {
         for (size_t i = 0; i + 1 < p[at] / 2u; ++i) s += char(p[at + 2 + 2 * i]);
         s += "|";
       }
       return s;
     },
     true},
};

// After a failed write the record says what the copy the unit loads holds:
// the old values when copy 0 was refused, the new ones when copy 0 took them
// and copy 1 was refused.  A later, unrelated ChangeSetting then writes
// those, and a fresh detection finds them.
TEST_F(Identity, AfterAFailedWriteTheRecordHoldsWhatTheUnitLoads) {
  for (const char* kind : kKinds) {
    for (const Said& c : kSaid) {
      if (c.codeMarkOnly && std::string(kind) != "3A6") continue;
      for (int refused : {0, 1}) {
        SCOPED_TRACE(std::string(kind) + " " + c.name + " copy " + std::to_string(refused) + " refused");
        Start(kind);
        const std::string oldFlash = c.flash(*format_, Configuration());
        const uint32_t span = Disk().FlashGeometry().blockSpan;
        const uint32_t block = copies_[refused] - copies_[refused] % span;
        RefuseWritesIn(block, block + span);
        EXPECT_EQ(c.call(handle_), 0u);
        RefuseNoWrites();
        const std::string loaded = c.flash(*format_, Disk().ReadPage(copies_[1 - refused]));
        EXPECT_EQ(loaded == oldFlash, refused == 0);
        const std::string said = c.record(handle_);
        EXPECT_EQ(said, loaded);
        ChangeSettingParams s = SettingA(0x42);
        EXPECT_EQ(Mivra_ChangeSetting(handle_, &s), 1u);
        EXPECT_EQ(c.flash(*format_, Configuration()), loaded);
        Disk().PowerCycle();
        ASSERT_EQ(Detect(), 1u);
        if (c.detected) {
          EXPECT_EQ(c.record(handle_), said);
        }
      }
    }
  }
}

TEST_F(Identity, ACodeMarkUnitWithoutCopiesHasNothingWritten) {
  for (const Call& c : kChanges) {
    SCOPED_TRACE(c.name);
    Start("3A6");
    R().codeMarkPage0 = R().codeMarkPage1 = kNoCodeMarkPage;
    EXPECT_EQ(c.call(handle_), 0u);
    EXPECT_FALSE(Wrote());
  }
}

}  // namespace
}  // namespace mivra
