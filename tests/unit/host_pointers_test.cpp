// NULL host pointers through the exports: every call that reads or fills a
// host buffer answers a NULL one as a failure before it sends anything to
// the device, and a call without a result writes nothing.
#include <functional>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace mivra {
namespace {

class HostPointers : public SimHostTest {
 protected:
  void TearDown() override {
    Mivra_InitialPWDErrorCounter(handle_, 0);
    SimHostTest::TearDown();
  }
};

struct NullCase {
  const char* name;
  std::function<uint32_t(MivraHandle)> call;
  uint32_t result;
};

TEST_F(HostPointers, NullBuffersAreRefusedBeforeAnyCommand) {
  uint8_t u8[512] = {};
  uint16_t u16 = 0;
  uint32_t u32[2] = {};
  char text[260] = "x";
  uint8_t cdb[10] = {0x25};   // READ CAPACITY
  const NullCase cases[] = {
      {"SetSerialNumber", [](MivraHandle h) { return Mivra_SetSerialNumber(h, nullptr); }, 0},
      {"ChangeSetting", [](MivraHandle h) { return Mivra_ChangeSetting(h, nullptr); }, 0},
      {"ChangeRevision", [](MivraHandle h) { return Mivra_ChangeRevision(h, nullptr); }, 0},
      {"GetHiddenArea1Size",
       [](MivraHandle h) {
         Mivra_GetHiddenArea1Size(h, nullptr);
         return 0u;
       },
       0},
      {"GetHiddenArea2Size",
       [](MivraHandle h) {
         Mivra_GetHiddenArea2Size(h, nullptr);
         return 0u;
       },
       0},
      {"ChangePassword, old", [&](MivraHandle h) { return Mivra_ChangePassword(h, nullptr, text, text); }, 0},
      {"ChangePassword, new", [&](MivraHandle h) { return Mivra_ChangePassword(h, text, nullptr, text); }, 0},
      {"ChangePassword, hint", [&](MivraHandle h) { return Mivra_ChangePassword(h, text, text, nullptr); }, 0},
      {"TestPassword", [](MivraHandle h) { return Mivra_TestPassword(h, nullptr, 1); }, 0},
      {"CopyFile", [](MivraHandle h) { return Mivra_CopyFile(h, 7, nullptr); }, 0},
      {"DumpCIS", [](MivraHandle h) { return Mivra_DumpCIS(h, nullptr); }, 0},
      {"GetDescriptor", [&](MivraHandle h) { return Mivra_GetDescriptor(h, u8, nullptr); }, 0},
      {"GetDeviceID", [&](MivraHandle h) { return Mivra_GetDeviceID(h, nullptr, &u16); }, 0},
      {"GetDeviceKind", [&](MivraHandle h) { return Mivra_GetDeviceKind(h, &u16, nullptr); }, 0},
      {"GetDeviceString", [](MivraHandle h) { return Mivra_GetDeviceString(h, nullptr); }, 0},
      {"GetDriveLetter", [](MivraHandle h) { return Mivra_GetDriveLetter(h, 1, nullptr); }, 0},
      {"GetFlashParam", [](MivraHandle h) { return Mivra_GetFlashParam(h, nullptr); }, 0},
      {"GetFlashTolerance", [&](MivraHandle h) { return Mivra_GetFlashTolerance(h, &u16, nullptr); }, 0},
      {"GetFwVersion", [](MivraHandle h) { return Mivra_GetFwVersion(h, nullptr); }, 0},
      {"GetInquiryString", [&](MivraHandle h) { return Mivra_GetInquiryString(h, nullptr, text); }, 0},
      {"GetLUNDriveLetter", [](MivraHandle h) { return Mivra_GetLUNDriveLetter(h, 0, nullptr); }, 0},
      {"GetOSIVersion, path", [&](MivraHandle h) { return Mivra_GetOSIVersion(h, nullptr, u32); }, 0},
      {"GetOSIVersion, out", [&](MivraHandle h) { return Mivra_GetOSIVersion(h, text, nullptr); }, 0},
      {"GetPasswordHint", [](MivraHandle h) { return Mivra_GetPasswordHint(h, nullptr); }, 0},
      {"GetPublicSectorNum", [](MivraHandle h) { return Mivra_GetPublicSectorNum(h, nullptr); }, 0},
      {"GetRevision", [](MivraHandle h) { return Mivra_GetRevision(h, nullptr); }, 0},
      {"GetSecureSectorNum", [](MivraHandle h) { return Mivra_GetSecureSectorNum(h, nullptr); }, 0},
      {"GetSerialNumber", [](MivraHandle h) { return Mivra_GetSerialNumber(h, nullptr); }, 0},
      {"GetStartOfArea", [&](MivraHandle h) { return Mivra_GetStartOfArea(h, u32, nullptr); }, 0},
      {"GetTestString", [](MivraHandle h) { return Mivra_GetTestString(h, nullptr); }, 0},
      {"GetTotalSectorNum", [](MivraHandle h) { return Mivra_GetTotalSectorNum(h, nullptr); }, 0},
      {"ReadGPIOData", [](MivraHandle h) { return Mivra_ReadGPIOData(h, 0, nullptr); }, 0},
      {"ReadHiddenArea1", [](MivraHandle h) { return Mivra_ReadHiddenArea1(h, 8, 1, nullptr); }, 0},
      {"WriteHiddenArea1", [](MivraHandle h) { return Mivra_WriteHiddenArea1(h, 8, 1, nullptr); }, 0},
      {"ReadHiddenArea2", [](MivraHandle h) { return Mivra_ReadHiddenArea2(h, 0, 1, nullptr); }, 0},
      {"WriteHiddenArea2", [](MivraHandle h) { return Mivra_WriteHiddenArea2(h, 0, 1, nullptr); }, 0},
      {"ReadLogicalSectors", [](MivraHandle h) { return Mivra_ReadLogicalSectors(h, 0, 0, 1, nullptr); }, 0},
      {"WriteLogicalSectors", [](MivraHandle h) { return Mivra_WriteLogicalSectors(h, 0, 0, 1, nullptr); }, 0},
      {"ReadPhysicalSectors", [](MivraHandle h) { return Mivra_ReadPhysicalSectors(h, 0, 1, nullptr); }, 0},
      // 0 would say "written".
      {"WritePhysicalSectors", [](MivraHandle h) { return Mivra_WritePhysicalSectors(h, 0, 1, nullptr); }, 2},
      {"ReadSCSICMD, block", [&](MivraHandle h) { return Mivra_ReadSCSICMD(h, nullptr, 10, 8, u8); }, 0},
      {"ReadSCSICMD, data", [&](MivraHandle h) { return Mivra_ReadSCSICMD(h, cdb, 10, 8, nullptr); }, 0},
      {"WriteSCSICMD, block", [&](MivraHandle h) { return Mivra_WriteSCSICMD(h, nullptr, 10, 8, u8); }, 0},
      {"WriteSCSICMD, data", [&](MivraHandle h) { return Mivra_WriteSCSICMD(h, cdb, 10, 8, nullptr); }, 0},
  };
  for (const char* kind : {"3A6", "3A5"}) {
    Start(std::string("[host]\nos_build = 2600\nadmin = 1\nrelay = absent\n[disk]\nletter = E\n"
                      "kind = ") + kind + "\ncapacity_mib = 32\nsecure_mib = 4\nlun1 = cdrom\n"
                      "lun1_letter = F\npassword = pw\n");
    Mivra_InitialPWDErrorCounter(handle_, 3);
    for (const NullCase& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.name);
      for (simctl::Controller* disk : simhost::Controllers()) disk->ClearLog();
      EXPECT_EQ(c.call(handle_), c.result);
      for (simctl::Controller* disk : simhost::Controllers()) EXPECT_TRUE(disk->Log().empty());
    }
    // The same calls with their buffers still answer.
    EXPECT_EQ(Mivra_GetTotalSectorNum(handle_, u32), 1u);
    EXPECT_EQ(Mivra_TestPassword(handle_, const_cast<char*>("pw"), 0), 1u);
  }
}

}  // namespace
}  // namespace mivra
