// Everything the library parses comes from a device: INQUIRY data, flash
// information, configuration pages, boot sectors.  Random replies, of the
// lengths each command's data phase has, must never make a parser read or
// write outside its buffers (the sanitizers judge) or loop without end.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "controller/cis_block.h"
#include "controller/codemark_block.h"
#include "core/detection.h"
#include "core/drive_letters.h"
#include "core/drive_table.h"
#include "core/identify.h"
#include "transport/transport_ops.h"

namespace mivra {
namespace {

std::mt19937 g_random;

void Fill(u8* buffer, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) buffer[i] = uint8_t(g_random());
}
bool Coin() { return g_random() & 1; }

// Each reply fills exactly the data phase that the command carries.
u32 RandomInquiry(u8* b, u8) { Fill(b, 80); return Coin(); }
u32 RandomBytes12(u8* b, u8) { Fill(b, 12); return 1; }
u32 RandomBytes33(u8* b, u8) { Fill(b, 33); return Coin() || Coin(); }
u32 RandomBytes5(u8* b, u8) { Fill(b, 5); return 1; }
u32 RandomCapacity(u8* b, u8) { Fill(b, 8); return Coin(); }
u32 RandomPages(u32, u16 count, u8* b, u32, u8 drive) {
  Fill(b, uint32_t(count) * g_driveTablePtr[drive].pageSize);
  if (!Coin() && !Coin()) g_driveTablePtr[drive].errorFlags |= kErrorFlagCommand;
  return 1;
}
u32 RandomSectors(u32, u16 count, u8* b, u32, u8 drive) {
  Fill(b, uint32_t(count) * g_driveTablePtr[drive].blockLength);
  return 1;
}
u32 RandomSpare(u32, u8* b, u32, u8) { Fill(b, 16); return 1; }
u32 RandomMemory(u32, u8, u16, u8* b, u8) { Fill(b, 512); return Coin(); }
u32 RandomByte(u8) { return g_random() & 0xFF; }
u32 Ready(u8) { return 0; }

class ParserRobustness : public testing::Test {
 protected:
  void SetUp() override {
    g_random.seed(20270101);
    g_transport = kUnselectedTransport;
    g_transport.Inquiry = RandomInquiry;
    g_transport.GetFlashInfo = RandomBytes12;
    g_transport.GetFlashInfoEx = RandomBytes33;
    g_transport.ReadFlashID = RandomBytes5;
    g_transport.ReadCapacity = RandomCapacity;
    g_transport.ReadPages = RandomPages;
    g_transport.ReadSectors = RandomSectors;
    g_transport.ReadRedundantArea = RandomSpare;
    g_transport.ReadControllerMemory = RandomMemory;
    g_transport.GetLunNumber = RandomByte;
    g_transport.GetCurrentMedium = RandomByte;
    g_transport.TestUnitReady = Ready;
    g_transportMode = kModeBulk;
  }
  void TearDown() override {
    g_transport = kUnselectedTransport;
    g_transportMode = kModeSPTI;
  }
};

TEST_F(ParserRobustness, RandomRepliesStayInsideEveryBuffer) {
  static const uint16_t kKinds[] = {kKind3A4, kKind3A5, kKind3A6, kKind3AB, kKind3AC, kKind3B9};
  for (int round = 0; round < 400; ++round) {
    ClearDriveTable();
    DriveRecord& r = g_driveTable[0];
    IdentifyDeviceKind(r, 0);
    r.kind = kKinds[g_random() % 6];
    r.subKind = uint16_t(g_random() % 16);
    r.mediaMarker = kMarkerRemovable;
    std::memcpy(r.firmwareRevision, Coin() ? "QZ06" : "QZ25", 4);
    // Geometry: sometimes from the device, sometimes absurd on purpose.
    if (Coin()) {
      ReadFlashInfo(r, 0);
    } else {
      r.pageSize = Coin() ? 0 : (g_random() % 70000);
      r.blockSpan = r.blockSpanCopy = uint16_t(g_random());
      r.pagesPerBlock = uint8_t(g_random());
      r.blocksPerZone = uint16_t(g_random() % 40);
      r.chipCount = uint8_t(g_random() % 9);
      r.zonesPerChip = uint8_t(g_random() % 40);
      r.flashFlags = uint8_t(g_random());
    }
    if (r.pageSize > 65536) r.pageSize = 65536;  // what a device can name
    if (IsCodeMarkKind(r.kind)) {
      if (ReadFlashInfo3A6(r, 0)) {
        if (r.blocksPerZone > 64) r.blocksPerZone = 64;  // keep the search short
        LoadCIS3A6(r, 0);
      }
    } else {
      LoadCIS(r, uint8_t(g_random() & 1), 0);
    }
    r.blockLength = Coin() ? 512 : 2048;
    ReadVolumeSerial(0);
    char label[33] = {};
    ReadISOVolumeLabel(label, 0);
    EXPECT_EQ(label[12], 0);
    BuildDriveDisplayNames();
    EXPECT_LT(strnlen(r.deviceString, 48), 48u);
  }
}

}  // namespace
}  // namespace mivra
