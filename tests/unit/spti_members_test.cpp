// The pass-through members as the controller receives them: each slot's
// block arrives intact, and each member reads the outcome by its own result
// convention.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "packed.h"
#include "sim_fixture.h"
#include "transport/command_blocks.h"
#include "transport/spti.h"

namespace mivra {
namespace {

class SptiMembers : public SimHostTest {
 protected:
  void SetUp() override {
    Host("[host]\nos_build = 2600\nadmin = 1\nrelay = running\n"
         "[disk]\nletter = E\nkind = 3A5\nfirmware = QZ13\ncapacity_mib = 32\nlun1 = none\n");
    ASSERT_EQ(Detect(), 1u);
    ASSERT_EQ(g_transport.OpenDevice(0), 1u);
    Disk().ClearLog();
  }
  void TearDown() override {
    g_transport.CloseDevice(0);
    SimHostTest::TearDown();
  }
  static const DriveRecord& R() { return g_driveTable[0]; }
  void Inject(uint8_t opcode, int subcode, simctl::Fault::Kind kind) {
    simctl::Fault f;
    f.opcode = opcode;
    f.subcode = subcode;
    f.kind = kind;
    Disk().InjectFault(f);
  }
};

TEST_F(SptiMembers, EveryMemberSendsItsBlock) {
  static uint8_t data[8192];
  uint8_t hostCdb[12] = {0x12, 0, 0, 0, 36, 0};
  struct Row {
    const char* name;
    std::function<void()> call;
    CommandBlock expected;
  };
  const Row rows[] = {
      {"Inquiry", [] { g_transport.Inquiry(data, 0); }, cmd::Inquiry()},
      {"ReadCapacity", [] { g_transport.ReadCapacity(data, 0); }, cmd::ReadCapacity()},
      {"TestUnitReady", [] { g_transport.TestUnitReady(0); }, cmd::TestUnitReady()},
      {"ReadSectors", [] { g_transport.ReadSectors(9, 2, data, 0, 0); }, cmd::ReadSectors(R(), 9, 2)},
      {"WriteSectors", [] { g_transport.WriteSectors(9, 2, data, 0); }, cmd::WriteSectors(R(), 9, 2)},
      {"GetHiddenArea2Info", [] { g_transport.GetHiddenArea2Info(data, 0); }, cmd::GetHiddenArea2Info()},
      {"ReadPhysicalSectors", [] { g_transport.ReadPhysicalSectors(3, 1, data, 0, 0); },
       cmd::ReadPhysicalSectors(3, 1)},
      {"WritePhysicalSectors", [] { g_transport.WritePhysicalSectors(3, 1, data, 0); },
       cmd::WritePhysicalSectors(3, 1)},
      {"ReadSCSICMD", [&] { g_transport.ReadSCSICMD(hostCdb, 6, 36, data, 0); },
       [&] { CommandBlock b; cmd::HostCommand(hostCdb, 6, 36, DataDir::In, &b); return b; }()},
      {"SelectMedium", [] { g_transport.SelectMedium(0, 0, 0); }, cmd::SelectMedium(0, 0)},
      {"GetFlashInfo", [] { g_transport.GetFlashInfo(data, 0); }, cmd::GetFlashInfo()},
      {"GetWriteProtect", [] { g_transport.GetWriteProtect(0); }, cmd::GetWriteProtect()},
      {"ReadPages", [] { g_transport.ReadPages(0, 1, data, 0, 0); }, cmd::ReadPages(R(), 0, 1)},
      {"ReadRedundantArea", [] { g_transport.ReadRedundantArea(0, data, 0, 0); }, cmd::ReadRedundantArea(0)},
      {"GetLunNumber", [] { g_transport.GetLunNumber(0); }, cmd::GetLunNumber()},
      {"GetCurrentMedium", [] { g_transport.GetCurrentMedium(0); }, cmd::GetCurrentMedium()},
      {"Read29", [] { g_transport.Read29(data, 0); }, cmd::Read29()},
      {"FinishBlockScan", [] { g_transport.FinishBlockScan(0); }, cmd::FinishBlockScan()},
      {"ReadLogicalSectors", [] { g_transport.ReadLogicalSectors(1, 1, data, 0, 0); },
       cmd::ReadLogicalSectors(R(), 1, 1)},
      {"WriteLogicalSectors", [] { g_transport.WriteLogicalSectors(1, 1, data, 0); },
       cmd::WriteLogicalSectors(R(), 1, 1)},
      {"ResetDisk", [] { g_transport.ResetDisk(0); }, cmd::ResetDisk()},
      {"ReadFlashID", [] { g_transport.ReadFlashID(data, 0); }, cmd::ReadFlashID()},
      {"ReadControllerMemory", [] { g_transport.ReadControllerMemory(0x4113, 0, 26, data, 0); },
       cmd::ReadControllerMemory(0x4113, 0, 26)},
      {"WriteControllerMemory", [] { g_transport.WriteControllerMemory(0x0100, 7, 0, 0, 0, data, 0); },
       cmd::WriteControllerMemory(0x0100, 7, 0, 0, 0)},
      {"ModeSensePage2", [] { g_transport.ModeSensePage2(data, 0); }, cmd::ModeSensePage2()},
      {"GetFlashInfoEx", [] { g_transport.GetFlashInfoEx(data, 0); }, cmd::GetFlashInfoEx()},
      {"TurnOnISP", [] { g_transport.TurnOnISP(data, 0); }, cmd::TurnOnISP()},
      {"RequestSense", [] { g_transport.RequestSense(data, 0); }, cmd::RequestSense()},
      {"ReadGPIOData", [] { g_transport.ReadGPIOData(data, 0); }, cmd::ReadGPIOData()},
      {"WriteGPIOData", [] { g_transport.WriteGPIOData(1, 0); }, cmd::WriteGPIOData(1)},
      {"SendFD20", [] { g_transport.SendFD20(0); }, cmd::SendFD20()},
      {"EjectMedium", [] { g_transport.EjectMedium(0); }, cmd::EjectMedium()},
      {"LoadMedium", [] { g_transport.LoadMedium(0); }, cmd::LoadMedium()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Disk().ClearLog();
    row.call();
    ASSERT_EQ(Disk().Log().size(), 1u);
    const simctl::LoggedCommand& got = Disk().Log()[0];
    const CommandBlock& want = row.expected;
    EXPECT_EQ(got.cdb, std::vector<uint8_t>(want.cdb, want.cdb + want.length));
    EXPECT_EQ(got.dataLength, want.dataLength);
    const simctl::Direction dir = want.dir == DataDir::Out ? simctl::Direction::Out
                                  : want.dataLength    ? simctl::Direction::In
                                                       : simctl::Direction::None;
    if (want.dataLength) {
      EXPECT_EQ(got.direction, dir);
    }
  }
}

TEST_F(SptiMembers, ResultConventions) {
  using K = simctl::Fault::Kind;
  // A request the driver refuses, and a unit that answers CHECK CONDITION.
  Inject(0xF3, -1, K::RequestFailed);
  EXPECT_EQ(g_transport.GetLunNumber(0), 0xFFu);
  EXPECT_EQ(g_transport.GetLunNumber(0), 0u);
  Inject(0xF6, -1, K::RequestFailed);
  EXPECT_EQ(g_transport.GetCurrentMedium(0), 0xFFu);

  Inject(0x00, -1, K::CheckCondition);
  EXPECT_EQ(g_transport.TestUnitReady(0), 1u);  // the request went through
  Inject(0x00, -1, K::RequestFailed);
  EXPECT_EQ(g_transport.TestUnitReady(0), 0u);

  uint8_t data[512] = {};
  Inject(0xFD, 0x0F, K::CheckCondition);
  EXPECT_EQ(g_transport.WritePhysicalSectors(0, 1, data, 0), 2u);
  Inject(0xFD, 0x0F, K::RequestFailed);
  EXPECT_EQ(g_transport.WritePhysicalSectors(0, 1, data, 0), 2u);
  Disk().SetWriteProtected(true);
  EXPECT_EQ(g_transport.WritePhysicalSectors(0, 1, data, 0), 5u);
  EXPECT_EQ(g_transport.WriteSectors(0, 1, data, 0), 5u);
  EXPECT_EQ(g_transport.WriteLogicalSectors(0, 1, data, 0), 0u);  // ok or not
  EXPECT_EQ(g_transport.GetWriteProtect(0), 0x80u);
  Disk().SetWriteProtected(false);
  EXPECT_EQ(g_transport.GetWriteProtect(0), 0u);
  EXPECT_EQ(g_transport.WritePhysicalSectors(0, 1, data, 0), 0u);

  Inject(0xFE, -1, K::RequestFailed);
  EXPECT_NE(g_transport.EraseBlock(R().blockSpan * 20u, 0), 0u);  // never erased
  EXPECT_EQ(g_transport.EraseBlock(R().blockSpan * 20u, 0), 0u);

  g_driveTable[0].errorFlags = 0;
  std::vector<uint8_t> page(R().pageSize);
  EXPECT_EQ(g_transport.ReadPages(0, 1, page.data(), 0, 0) != 0, true);
  EXPECT_EQ(V(g_driveTable[0].errorFlags) & kErrorFlagCommand, 0u);
  Inject(0xF8, -1, K::CheckCondition);
  g_transport.ReadPages(0, 1, page.data(), 0, 0);
  EXPECT_NE(V(g_driveTable[0].errorFlags) & kErrorFlagCommand, 0u);
}

TEST_F(SptiMembers, VolumeOperationsActOnTheLastOpenedVolume) {
  EXPECT_EQ(CheckVolumeMedia(), 1u);
  EXPECT_EQ(DismountAndEjectVolume(), 1u);
  EXPECT_TRUE(simhost::Unit('E').ejected);
  EXPECT_EQ(simhost::Unit('E').dismounts, 1);
  EXPECT_EQ(CheckVolumeMedia(), 0u);
  EXPECT_EQ(LoadVolumeMedia(), 1u);
  EXPECT_EQ(CheckVolumeMedia(), 1u);
  EXPECT_EQ(PreventVolumeRemoval(1), 1u);
  EXPECT_TRUE(simhost::Unit('E').removalPrevented);
  g_transport.CloseDevice(0);
  EXPECT_EQ(g_lastVolumeHandle, 0u);
  EXPECT_EQ(CheckVolumeMedia(), 0u);  // no volume is open
}

}  // namespace
}  // namespace mivra
