// Controller identification and flash geometry from the replies a unit
// gives, served by a stand-in transport.
#include <gtest/gtest.h>

#include "packed.h"

#include <cstring>
#include <string>

#include "core/identify.h"
#include "transport/transport_ops.h"

namespace mivra {
namespace {

uint8_t g_inquiry[80];
uint8_t g_flashInfo[12];
bool g_replyOk = true;

u32 ServeInquiry(u8* buffer, u8) {
  std::memcpy(buffer, g_inquiry, sizeof g_inquiry);
  return g_replyOk;
}
u32 ServeFlashInfo(u8* buffer, u8) {
  std::memcpy(buffer, g_flashInfo, sizeof g_flashInfo);
  return g_replyOk;
}

class Identification : public testing::Test {
 protected:
  void SetUp() override {
    g_transport = kUnselectedTransport;
    g_transport.Inquiry = ServeInquiry;
    g_transport.GetFlashInfo = ServeFlashInfo;
    g_replyOk = true;
    std::memset(g_inquiry, 0, sizeof g_inquiry);
    std::memset(&record_, 0, sizeof record_);
  }
  void TearDown() override { g_transport = kUnselectedTransport; }
  // INQUIRY data with the given text from byte 36 on and byte 46.
  static void Inquiry(const std::string& text, char byte46 = 0, uint8_t type = 0,
                      bool removable = true) {
    std::memset(g_inquiry, 0, sizeof g_inquiry);
    g_inquiry[0] = type;
    g_inquiry[1] = removable ? 0x80 : 0;
    std::memcpy(g_inquiry + 8, "VENDOR01", 8);
    std::memcpy(g_inquiry + 16, "PRODUCT_0123456X", 16);
    std::memcpy(g_inquiry + 32, "CM61", 4);
    std::memcpy(g_inquiry + 36, text.data(), text.size() < 44 ? text.size() : 44);
    if (byte46) g_inquiry[46] = uint8_t(byte46);
  }
  DriveRecord record_;
};

TEST_F(Identification, TagsGiveKindAndSubKind) {
  struct Row { std::string text; char byte46; uint32_t found; uint16_t kind, subKind; };
  const Row rows[] = {
      {"QZ13", 0, 1, kKind3A5, 3},
      {"KoL QZ1", 0, 1, kKind3AB, 0},   // search order: KoL first
      {"xQZ1ABC", 0, 1, kKind3A5, 1},
      {"QZ06", 0, 1, kKind3A4, 6},
      {"QZ2B", 0, 1, kKind3AC, 11},
      {"QZ7x", 0, 1, kKind3A4, 0},      // the final "QZ" rule; 'x' is no digit
      {"QZ37", 0, 1, kKind3A4, 7},
      {"Qzff      ", 'F', 1, kKind3B9, 15},  // byte 39 is the tag's 'f'
      {"001Qzff   ", 'G', 1, kKind3A6, 0},
      {"Qz  ", 0, 0, 0, 0},             // case matters
      {"qz12", 0, 0, 0, 0},
      {"", 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::memset(&record_, 0, sizeof record_);
    Inquiry(row.text, row.byte46);
    ASSERT_EQ(IdentifyDeviceKind(record_, 0), row.found);
    EXPECT_EQ(V(record_.kind), row.kind);
    EXPECT_EQ(V(record_.subKind), row.subKind);
    if (!row.found) {
      EXPECT_EQ(record_.mediaMarker, 0);
    }
  }
}

TEST_F(Identification, SubRevisionDigit) {
  struct Row { char digit; uint16_t value; };
  const Row rows[] = {{'0', 0}, {'7', 7}, {'9', 9}, {'A', 10}, {'B', 11}, {'F', 15},
                      {'a', 10}, {'f', 15}, {'G', 0}, {' ', 0}, {'\0', 0}, {'~', 0}};
  for (const Row& row : rows) EXPECT_EQ(SubKindFromDigit(row.digit), row.value) << row.digit;
}

TEST_F(Identification, FillsIdentityFields) {
  Inquiry("QZ13", 0, 5, true);
  ASSERT_EQ(IdentifyDeviceKind(record_, 0), 1u);
  EXPECT_EQ(record_.peripheralType, 5);
  EXPECT_EQ(record_.mediaMarker, kMarkerRemovable);
  EXPECT_EQ(V(record_.unitType), 5);
  EXPECT_EQ(std::string(record_.deviceString), "VENDOR01  PRODUCT_0123456X");
  EXPECT_EQ(std::string(record_.inquiryVendor, 8), "VENDOR01");
  EXPECT_EQ(std::string(record_.inquiryProduct, 16), "PRODUCT_0123456X");
  EXPECT_EQ(std::string(record_.firmwareRevision, 4), "QZ13");

  std::memset(&record_, 0, sizeof record_);
  Inquiry("Qzff", 'F', 0, false);
  ASSERT_EQ(IdentifyDeviceKind(record_, 0), 1u);
  EXPECT_EQ(record_.mediaMarker, kMarkerFixed);
  EXPECT_EQ(V(record_.unitType), 0);
  EXPECT_EQ(std::string(record_.firmwareRevision, 4), "CM61");  // bytes 32..35
}

TEST_F(Identification, FailedInquiryLeavesTheRecordAlone) {
  Inquiry("QZ13");
  g_replyOk = false;
  record_.kind = 0x1234;
  EXPECT_EQ(IdentifyDeviceKind(record_, 0), 0u);
  EXPECT_EQ(V(record_.kind), 0x1234);
  EXPECT_EQ(ReadFlashInfo(record_, 0), 0u);
}

void FlashInfo(uint8_t type, uint8_t flags, uint8_t pagesPerBlock, uint16_t perZone,
               uint8_t zones, uint8_t chips, uint16_t span, uint16_t logical) {
  const uint8_t bytes[12] = {type, flags, pagesPerBlock, uint8_t(perZone >> 8), uint8_t(perZone),
                             zones, chips, uint8_t(span >> 8), uint8_t(span),
                             uint8_t(logical >> 8), uint8_t(logical), 0};
  std::memcpy(g_flashInfo, bytes, sizeof bytes);
}

TEST_F(Identification, FlashInformationGivesGeometry) {
  FlashInfo(0x21, 0x08, 64, 1024, 4, 2, 256, 1000);
  ASSERT_EQ(ReadFlashInfo(record_, 0), 1u);
  EXPECT_EQ(V(record_.blocksPerZone), 1000);  // limited
  EXPECT_EQ(V(record_.blockCount), 4u * 2 * 1000);
  EXPECT_EQ(V(record_.totalSectors), 256u * 1000 * 4 * 2);  // logical blocks per zone
  EXPECT_EQ(V(record_.blockSpan), 256);
  EXPECT_EQ(V(record_.blockSpanCopy), 256);
  EXPECT_EQ(record_.pagesPerBlock, 64);
  EXPECT_EQ(record_.flashType, 0x21);
  EXPECT_EQ(record_.flashFlags, 0x08);
  EXPECT_EQ(V(record_.logicalBlocksPerZone), 1000);
}

TEST_F(Identification, PageSizeRules) {
  struct Row { uint8_t type, flags; uint16_t span; uint32_t pageSize; };
  const Row rows[] = {
      {0x73, 0x08, 32, 4096}, {0x73, 0x08, 64, 2048}, {0x72, 0x08, 32, 4096},
      {0x74, 0x08, 64, 4096}, {0x74, 0x08, 32, 2048}, {0x76, 0x08, 128, 4096},
      {0x76, 0x08, 64, 2048}, {0x75, 0x08, 64, 777},   // unknown family: unchanged
      {0x21, 0x08, 512, 4096}, {0x21, 0x08, 64, 4096}, {0x21, 0x08, 128, 2048},
      {0x21, 0x18, 64, 2048}, {0x21, 0x38, 64, 4096}, {0x73, 0x88, 32, 2048},
      {0x21, 0xA8, 32, 4096}, {0x21, 0x04, 64, 1024}, {0x21, 0x04, 32, 512},
      {0x21, 0x14, 64, 512},  {0x21, 0x34, 32, 1024}, {0x21, 0x00, 64, 777},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << int(row.type) << "/" << int(row.flags)
                                    << std::dec << " span " << row.span);
    std::memset(&record_, 0, sizeof record_);
    record_.pageSize = 777;
    FlashInfo(row.type, row.flags, 64, 1000, 1, 1, row.span, 990);
    ASSERT_EQ(ReadFlashInfo(record_, 0), 1u);
    EXPECT_EQ(V(record_.pageSize), row.pageSize);
  }
}

}  // namespace
}  // namespace mivra
