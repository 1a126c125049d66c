// Detection of devices whose configuration blocks lie in the simulated
// controller's flash: every unit carries its serial, IDs, areas, password
// and hint as its block holds them, for both block formats.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controller/codemark_block.h"
#include "packed.h"
#include "sim_fixture.h"

namespace mivra {
namespace {

std::string Configured(const char* kind, const char* lun1, const char* extra = "") {
  return std::string("[host]\nos_build = 2600\nadmin = 1\nrelay = running\n"
                     "[disk]\nletter = E\nkind = ") + kind +
         "\ncapacity_mib = 64\nlun1 = " + lun1 + "\nlun1_letter = F\nlun1_mib = 8\n"
         "secure_mib = 16\nserial = ABCDEFGH123456\nvid = 0x1234\npid = 0x5678\n"
         "vendor = ACME\nproduct = Stick\nrevision = 2.10\n" + extra;
}

class ScanBlocks : public SimHostTest {
 protected:
  // Checks both units' records against what the controller itself reads
  // from its block.
  void ExpectConfigured(const char* password, const char* hint) {
    simctl::Controller& c = Disk();
    for (int i : {0, 1}) {
      SCOPED_TRACE(i);
      const DriveRecord& r = g_driveTable[i];
      ASSERT_TRUE(IsUsable(r));
      EXPECT_EQ(V(r.lun), i);
      EXPECT_EQ(std::string(r.serialNumber), "ABCDEFGH123456");
      EXPECT_EQ(std::string(r.vidText), "1234");
      EXPECT_EQ(std::string(r.pidText), "5678");
      EXPECT_EQ(V(r.vendorId), 0x1234);
      EXPECT_EQ(V(r.productId), 0x5678);
      EXPECT_EQ(std::string(r.revision, 4), "2.10");
      EXPECT_EQ(V(r.totalSectors), c.WholeDiskSectors());
      EXPECT_EQ(V(r.secureStart), c.SecureStart());
      EXPECT_EQ(V(r.lun1Start), c.Lun1Start());
      EXPECT_EQ(c.Lun1Start() - c.SecureStart(), 16u * 2048);
      EXPECT_EQ(c.WholeDiskSectors() - c.Lun1Start(), 8u * 2048);
      EXPECT_EQ(std::string(r.password, strnlen(r.password, 15)), password);
      EXPECT_EQ(std::string(r.passwordHint), hint);
    }
  }
};

TEST_F(ScanBlocks, ConfiguredOlderController) {
  Host(Configured("3A5", "disk", "password = secret12\nhint = my hint\n"));
  ASSERT_EQ(Detect(), 1u);
  ExpectConfigured("secret12", "my hint");
  uint32_t secure = 0;
  Mivra_GetSecureSectorNum(handle_, &secure);
  EXPECT_EQ(secure, 16u * 2048);
}

TEST_F(ScanBlocks, ConfiguredCodeMarkController) {
  const std::string hint(40, 'h');  // runs on into the extension page
  Host(Configured("3A6", "cdrom", ("password = abcdefghijklmno\nhint = " + hint + "\n").c_str()));
  ASSERT_EQ(Detect(), 1u);
  ExpectConfigured("abcdefghijklmno", hint.c_str());
  const DriveRecord& r = g_driveTable[0];
  const uint32_t span = Disk().FlashGeometry().blockSpan;
  EXPECT_EQ(V(r.codeMarkPage0), 1 * span);
  EXPECT_EQ(V(r.codeMarkPage1), 2 * span);
  EXPECT_EQ(V(r.blockLength), 512u);
  EXPECT_EQ(V(g_driveTable[1].blockLength), 2048u);  // the CD-ROM unit
  for (int i = 0; i < 13; ++i) {
    uint32_t entry = r.systemPageTable[i];
    EXPECT_TRUE(entry < 0x8000 || entry == 0xFFFF) << i;
  }
}

TEST_F(ScanBlocks, BlankDevices) {
  Host(Configured("3A5", "none", "blank = 1\n"));
  ASSERT_EQ(Detect(), 1u);
  const DriveRecord& cis = g_driveTable[0];
  EXPECT_EQ(V(cis.secureStart), V(cis.totalSectors));  // no secure area
  EXPECT_EQ(V(cis.lun1Start), V(cis.totalSectors));    // no LUN1 area
  EXPECT_EQ(cis.serialNumber[0], 0);

  Host(Configured("3A6", "none", "blank = 1\n"));
  ASSERT_EQ(Detect(), 1u);
  const DriveRecord& cm = g_driveTable[0];
  EXPECT_EQ(V(cm.codeMarkPage0), kNoCodeMarkPage);
  EXPECT_EQ(V(cm.codeMarkPage1), kNoCodeMarkPage);
  EXPECT_EQ(V(cm.vendorId), 0x6B2E);
  EXPECT_EQ(V(cm.productId), 0x03A6);
  EXPECT_EQ(V(cm.blockLength), 512u);
}

// Copy 0 of an older controller's block damaged in different ways.
TEST_F(ScanBlocks, OlderControllerFallsBackToCopyOne) {
  enum Damage { Corrupt, Unreadable, BothCorrupt };
  for (Damage damage : {Corrupt, Unreadable, BothCorrupt}) {
    SCOPED_TRACE(int(damage));
    Host(Configured("3A5", "disk", "password = secret12\nhint = my hint\n"));
    simctl::Controller& c = Disk();
    const uint32_t span = c.FlashGeometry().blockSpan;
    if (damage == Unreadable) {
      simctl::Fault fault;
      fault.opcode = 0xF8;  // the first page read: copy 0
      c.InjectFault(fault);
    } else {
      std::vector<uint8_t> page = c.ReadPage(0);
      page[0x50] ^= 0x01;  // the checksum of the second half no longer holds
      c.WritePage(0, page.data());
      if (damage == BothCorrupt) {
        std::vector<uint8_t> copy = c.ReadPage(span);
        copy[0x41] ^= 0x40;
        c.WritePage(span, copy.data());
      }
    }
    ASSERT_EQ(Detect(), 1u);
    const DriveRecord& r = g_driveTable[0];
    if (damage == BothCorrupt) {
      EXPECT_EQ(V(r.secureStart), V(r.totalSectors));
      EXPECT_EQ(V(r.lun1Start), V(r.totalSectors));
    } else {
      EXPECT_EQ(V(r.lun1Start), c.Lun1Start());
      EXPECT_EQ(V(r.secureStart), c.SecureStart());
      EXPECT_EQ(std::string(r.serialNumber), "ABCDEFGH123456");
    }
  }
}

TEST_F(ScanBlocks, CodeMarkCopyZeroDamaged) {
  // A damaged tag hides copy 0 from the search, so the other copy is found
  // as copy 0; a damaged checksum behind an intact tag keeps copy 0 where it
  // is and loads copy 1 instead; with copy 1 damaged as well the unit gets
  // the built-in identity.
  enum Damage { Tag, Checksum, BothChecksums };
  for (Damage damage : {Tag, Checksum, BothChecksums}) {
    SCOPED_TRACE(int(damage));
    Host(Configured("3A6", "cdrom", "password = secret12\n"));
    simctl::Controller& c = Disk();
    const uint32_t span = c.FlashGeometry().blockSpan;
    for (uint32_t copy : {span, 2 * span}) {
      if (copy == 2 * span && damage != BothChecksums) continue;
      std::vector<uint8_t> page = c.ReadPage(copy);
      page[damage == Tag ? 0 : 0x90] ^= 0x20;
      c.WritePage(copy, page.data());
    }
    ASSERT_EQ(Detect(), 1u);
    const DriveRecord& r = g_driveTable[0];
    EXPECT_EQ(V(r.codeMarkPage0), damage == Tag ? 2 * span : span);
    if (damage == BothChecksums) {
      EXPECT_EQ(V(r.vendorId), 0x6B2E);
      EXPECT_EQ(r.serialNumber[0], 0);
      EXPECT_FALSE(CodeMarkCopiesOf(0).loaded);
    } else {
      EXPECT_EQ(V(r.vendorId), 0x1234);
      EXPECT_EQ(std::string(r.serialNumber), "ABCDEFGH123456");
      EXPECT_EQ(std::string(r.password, 8), "secret12");
      EXPECT_TRUE(CodeMarkCopiesOf(0).loaded);
    }
  }
}

TEST_F(ScanBlocks, SpanUnequalToPagesPerBlock) {
  Host(Configured("3A6", "none", "page_size = 2048\npages_per_block = 64\nblock_span = 128\n"));
  ASSERT_EQ(Detect(), 1u);
  const DriveRecord& r = g_driveTable[0];
  EXPECT_EQ(V(r.blockSpan), 128);
  EXPECT_EQ(V(r.pagesPerBlock), 64);
  EXPECT_EQ(V(r.codeMarkPage0), 128u);
  EXPECT_EQ(std::string(r.serialNumber), "ABCDEFGH123456");
  EXPECT_EQ(V(r.totalSectors), Disk().WholeDiskSectors());
}

TEST_F(ScanBlocks, ImageFileKeepsTheDeviceAcrossRuns) {
  char dir[] = "/tmp/mivra-image-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string image = std::string(dir) + "/disk.img";
  Host(Configured("3A5", "none", ("image = " + image + "\n").c_str()));
  ASSERT_EQ(Detect(), 1u);
  std::vector<uint8_t> data(512, 0x5A), back(512);
  ASSERT_EQ(Mivra_OpenLogicalDrive(handle_, 0), 1u);
  ASSERT_EQ(Mivra_WriteLogicalSectors(handle_, 0, 7, 1, data.data()), 1u);
  Mivra_CloseLogicalDrive(handle_, 0);
  // A new host from a description that names other identity values keeps
  // the device as its image holds it.
  Host("[host]\nos_build = 2600\nadmin = 1\nrelay = running\n"
       "[disk]\nletter = E\nkind = 3A5\ncapacity_mib = 64\nlun1 = none\nserial = OTHER\n"
       "image = " + image + "\n");
  ASSERT_EQ(Detect(), 1u);
  EXPECT_EQ(std::string(g_driveTable[0].serialNumber), "ABCDEFGH123456");
  ASSERT_EQ(Mivra_OpenLogicalDrive(handle_, 0), 1u);
  ASSERT_EQ(Mivra_ReadLogicalSectors(handle_, 0, 7, 1, back.data()), 1u);
  Mivra_CloseLogicalDrive(handle_, 0);
  EXPECT_EQ(back, data);
  simhost::ConfigureDefault();
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace
}  // namespace mivra
