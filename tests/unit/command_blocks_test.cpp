// Every transport slot's command block against the command table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "transport/command_blocks.h"

namespace mivra {
namespace {

DriveRecord Geometry(uint16_t kind = kKind3AB, uint16_t subKind = 0) {
  DriveRecord r;
  std::memset(&r, 0, sizeof r);
  r.blockLength = 512;
  r.pageSize = 2048;
  r.kind = kind;
  r.subKind = subKind;
  return r;
}

struct Case {
  const char* name;
  std::function<CommandBlock()> build;
  std::vector<uint8_t> cdb;
  DataDir dir;
  uint32_t dataLength;
};

TEST(CommandBlocks, EverySlotMatchesTheTable) {
  const DriveRecord r = Geometry();
  const Case cases[] = {
      {"Inquiry", [] { return cmd::Inquiry(); }, {0x12, 0, 0, 0, 0x50, 0}, DataDir::In, 80},
      {"ReadCapacity", [] { return cmd::ReadCapacity(); }, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDir::In, 8},
      {"TestUnitReady", [] { return cmd::TestUnitReady(); }, {0, 0, 0, 0, 0, 0}, DataDir::None, 0},
      {"ReadSectors", [&] { return cmd::ReadSectors(r, 0x01020304, 3); },
       {0x28, 0, 1, 2, 3, 4, 0, 0, 3, 0}, DataDir::In, 3 * 512},
      {"WriteSectors (WRITE(10))", [&] { return cmd::WriteSectors(r, 0x10, 2); },
       {0x2A, 0, 0, 0, 0, 0x10, 0, 0, 2, 0}, DataDir::Out, 2 * 512},
      {"GetHiddenArea2Info", [] { return cmd::GetHiddenArea2Info(); },
       {0xFD, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0}, DataDir::In, 8},
      {"ReadPhysicalSectors", [] { return cmd::ReadPhysicalSectors(0xA0B0C0D0, 1); },
       {0xFD, 0x0E, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 1, 0}, DataDir::In, 512},
      {"WritePhysicalSectors", [] { return cmd::WritePhysicalSectors(7, 4); },
       {0xFD, 0x0F, 0, 0, 0, 7, 0, 0, 4, 0}, DataDir::Out, 4 * 512},
      {"SetDeviceNotReady", [] { return cmd::SetDeviceNotReady(); }, {0xF4, 0, 0, 0, 0, 0}, DataDir::None, 0},
      {"SelectMedium", [] { return cmd::SelectMedium(1, 0x80); },
       {0xFC, 0, 0, 0, 0, 0, 0, 0x80, 1, 0}, DataDir::None, 0},
      {"GetFlashInfo", [] { return cmd::GetFlashInfo(); }, {0xF2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDir::In, 12},
      {"GetWriteProtect", [] { return cmd::GetWriteProtect(); }, {0x1A, 0, 2, 0, 0, 0}, DataDir::In, 36},
      {"ReadPages", [&] { return cmd::ReadPages(r, 0x40, 2); },
       {0xF8, 0, 0, 0, 0, 0x40, 0, 0, 2, 0}, DataDir::In, 2 * 2048},
      {"ReadRedundantArea", [] { return cmd::ReadRedundantArea(0x41); },
       {0xF9, 0, 0, 0, 0, 0x41, 0, 0, 0, 0}, DataDir::In, 16},
      {"EraseBlock", [] { return cmd::EraseBlock(0x80); },
       {0xFE, 0, 0, 0, 0, 0x80, 0, 0, 0, 0}, DataDir::In, 1},
      {"MarkBadBlock", [] { return cmd::MarkBadBlock(0x80, 1); },
       {0xFB, 0, 0, 0, 0, 0x80, 0, 0, 1, 0}, DataDir::None, 0},
      {"WritePages", [&] { return cmd::WritePages(r, 0x100, 1); },
       {0xFA, 0, 0, 0, 1, 0, 0, 0, 1, 0}, DataDir::Out, 2048},
      {"WritePagesGuarded", [&] { return cmd::WritePagesGuarded(r, 0x100, 1); },
       {0xFA, kPageWriteGuard1, 0, 0, 1, 0, 0, 0, 1, kPageWriteGuard2}, DataDir::Out, 2048},
      {"GetLunNumber", [] { return cmd::GetLunNumber(); }, {0xF3, 0, 0, 0, 0, 0}, DataDir::In, 1},
      {"FinishFormat", [] { return cmd::FinishFormat(); }, {0xF5, 0, 0, 0, 0, 0}, DataDir::None, 0},
      {"GetCurrentMedium", [] { return cmd::GetCurrentMedium(); }, {0xF6, 0, 0, 0, 0, 0}, DataDir::In, 1},
      {"Read29", [] { return cmd::Read29(); }, {0x29, 0, 0, 0, 0, 0}, DataDir::In, 4096},
      {"FinishBlockScan", [] { return cmd::FinishBlockScan(); }, {0xF7, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDir::None, 0},
      {"TempSetWriteProtect", [] { return cmd::TempSetWriteProtect(1); },
       {0xF1, 0, 0, 0, 0, 0, 0, 0, 1, 0}, DataDir::None, 0},
      {"ReadLogicalSectors", [&] { return cmd::ReadLogicalSectors(r, 5, 1); },
       {0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0}, DataDir::In, 512},
      {"WriteLogicalSectors", [&] { return cmd::WriteLogicalSectors(r, 5, 1); },
       {0x2A, 0, 0, 0, 0, 5, 0, 0, 1, 0}, DataDir::Out, 512},
      {"ResetDisk", [] { return cmd::ResetDisk(); }, {0xFD, 0x07, 0, 0, 0, 0, 0, 0, 0, 0}, DataDir::None, 0},
      {"ReadFlashID", [] { return cmd::ReadFlashID(); }, {0xFD, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDir::In, 5},
      {"ReadControllerMemory", [] { return cmd::ReadControllerMemory(0x124113, 0, 26); },
       {0xFD, 0x00, 0, 0x41, 0x13, 0, 0x12, 0, 26, 0}, DataDir::In, 512},
      {"WriteControllerMemory (value)", [] { return cmd::WriteControllerMemory(0x4113, 0x55, 1, 2, 0); },
       {0xFD, 0x00, 1, 0x41, 0x13, 0x55, 2, 0, 0, 0}, DataDir::None, 0},
      {"WriteControllerMemory (buffer)", [] { return cmd::WriteControllerMemory(0x1000, 0, 0, 0, 0x102); },
       {0xFD, 0x00, 0, 0x10, 0x00, 0, 0, 1, 2, 0}, DataDir::Out, 0x102},
      {"ModeSensePage2", [] { return cmd::ModeSensePage2(); }, {0x1A, 0, 2, 0, 0, 0, 0, 0, 0, 0}, DataDir::In, 8},
      {"GetFlashInfoEx", [] { return cmd::GetFlashInfoEx(); }, {0xF2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDir::In, 33},
      {"TurnOnISP", [] { return cmd::TurnOnISP(); }, {0xFD, 0x16, 0, 0, 0, 0}, DataDir::In, 1},
      {"EnterRamLoad", [] { return cmd::EnterRamLoad(3); }, {0xFD, 0x13, 3, 0, 0, 0}, DataDir::None, 0},
      {"LeaveRamLoad", [] { return cmd::LeaveRamLoad(3); }, {0xFD, 0x11, 3, 0, 0, 0, 0, 0, 0, 0}, DataDir::None, 0},
      {"RequestSense", [] { return cmd::RequestSense(); }, {0x03, 0, 0, 0, 0, 0}, DataDir::In, 18},
      {"ReadGPIOData", [] { return cmd::ReadGPIOData(); }, {0xFD, 0x17, 0, 0, 0, 0, 0, 0, 1, 0}, DataDir::In, 1},
      {"WriteGPIOData", [] { return cmd::WriteGPIOData(0x33); }, {0xFD, 0x17, 0, 0x33, 0, 0, 0, 0, 0, 0}, DataDir::None, 0},
      {"OPLEDMode", [] { return cmd::OPLEDMode(0x18, 9); }, {0xFD, 0x18, 0, 0, 0, 0, 0, 0, 9, 0}, DataDir::None, 0},
      {"EjectMedium", [] { return cmd::EjectMedium(); }, {0x1B, 2, 2, 2, 2, 2, 2, 2, 2, 2}, DataDir::None, 0},
      {"LoadMedium", [] { return cmd::LoadMedium(); }, {0x1B, 3, 3, 3, 3, 3, 3, 3, 3, 3}, DataDir::None, 0},
      {"SendFD20", [] { return cmd::SendFD20(); }, {0xFD, 0x20, 0, 0, 0, 0, 0, 0, 0, 0}, DataDir::None, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandBlock b = c.build();
    ASSERT_EQ(b.length, c.cdb.size());
    EXPECT_EQ(std::vector<uint8_t>(b.cdb, b.cdb + b.length), c.cdb);
    for (int i = b.length; i < 16; ++i) EXPECT_EQ(b.cdb[i], 0) << "byte " << i;
    EXPECT_EQ(b.dir, c.dir);
    EXPECT_EQ(b.dataLength, c.dataLength);
  }
}

TEST(CommandBlocks, CountOf256PutsZeroInByte8ButKeepsTheDataLength) {
  const DriveRecord r = Geometry();
  CommandBlock b = cmd::ReadSectors(r, 0, 256);
  EXPECT_EQ(b.cdb[7], 0);
  EXPECT_EQ(b.cdb[8], 0);
  EXPECT_EQ(b.dataLength, 256u * 512);
}

TEST(CommandBlocks, SectorWriteFormFollowsKindAndSubKind) {
  struct Row { uint16_t kind, subKind; bool wholeDisk; };
  const Row rows[] = {
      {kKind3A6, 0, true},  {kKind3B9, 0, true},  {kKind3A4, 4, false}, {kKind3A4, 5, true},
      {kKind3A5, 0, false}, {kKind3A5, 1, true},  {kKind3AC, 0, false}, {kKind3AC, 2, true},
      {kKind3AB, 9, false},
  };
  for (const Row& row : rows) {
    DriveRecord r = Geometry(row.kind, row.subKind);
    r.blockLength = 2048;
    CommandBlock b = cmd::WriteSectors(r, 1, 2);
    SCOPED_TRACE(testing::Message() << std::hex << row.kind << " sub-kind " << row.subKind);
    if (row.wholeDisk) {
      EXPECT_EQ(b.cdb[0], 0xFD);
      EXPECT_EQ(b.cdb[1], 0x0F);
      EXPECT_EQ(b.dataLength, 2u * 512);
    } else {
      EXPECT_EQ(b.cdb[0], 0x2A);
      EXPECT_EQ(b.dataLength, 2u * 2048);
    }
  }
}

TEST(CommandBlocks, HostCommandLengthMustFitTheBlock) {
  uint8_t cdb[20] = {0x12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  CommandBlock b;
  EXPECT_FALSE(cmd::HostCommand(cdb, 0, 8, DataDir::In, &b));
  EXPECT_FALSE(cmd::HostCommand(cdb, 17, 8, DataDir::In, &b));
  ASSERT_TRUE(cmd::HostCommand(cdb, 16, 8, DataDir::In, &b));
  EXPECT_EQ(b.cdb[15], 15);
  ASSERT_TRUE(cmd::HostCommand(cdb, 6, 8, DataDir::Out, &b));
  EXPECT_EQ(b.length, 6);
  EXPECT_EQ(b.cdb[6], 0);
  EXPECT_EQ(b.dir, DataDir::Out);
}

}  // namespace
}  // namespace mivra
