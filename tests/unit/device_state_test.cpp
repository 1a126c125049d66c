// The simulated device's state as the library meets it: a layout the
// configuration writers leave is taken at the not-ready command, and the
// write protection and the password retry counter stay in the disk's image
// for the next host (the next process) that opens it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "controller/cis_writers.h"
#include "controller/codemark_writers.h"
#include "packed.h"
#include "sim_fixture.h"
#include "temp_folder.h"

namespace mivra {
namespace {

class DeviceState : public SimHostTest {
 protected:
  void SetUp() override {
    SimHostTest::SetUp();
    ASSERT_FALSE(folder_.empty());
  }
  std::string Ini(const char* kind) const {
    return std::string("[host]\nos_build = 2600\nadmin = 1\nrelay = running\n"
                       "[disk]\nletter = E\nkind = ") +
           kind + "\ncapacity_mib = 64\nlun1 = cdrom\nlun1_letter = F\nlun1_mib = 8\n"
           "image = " + folder_ + "/disk.img\n";
  }
  // A new disk of that kind, detected.
  void Fresh(const char* kind) {
    std::system(("rm -f '" + folder_ + "/disk.img'").c_str());
    Host(Ini(kind));
    ASSERT_EQ(Detect(), 1u);
  }
  TempFolder temp_{"mivra-device"};
  const std::string folder_ = temp_.path();
};

const char* const kKinds[] = {"3A5", "3B9"};

TEST_F(DeviceState, ProtectionAndRetryCounterStayWithTheImage) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    Fresh(kind);
    Opened([&] {
      g_transport.TempSetWriteProtect(1, 0);
      EXPECT_NE(g_transport.WriteControllerMemory(0x416F, 2, 1, 0, 0, nullptr, 0), 0u);
      return 0;
    });

    Host(Ini(kind));   // the next process on the same disk
    ASSERT_EQ(Detect(), 1u);
    // The older kinds' scan probes the protection; the CodeMark kinds' does not.
    EXPECT_EQ(V(g_driveTable[0].lastError), std::string(kind) == "3B9" ? 0 : kErrWriteProtected);
    std::vector<uint8_t> sector(512, 0x4D), memory(512);
    Opened([&] {
      EXPECT_EQ(g_transport.GetWriteProtect(0), 0x80u);
      EXPECT_EQ(g_transport.WriteSectors(10, 1, sector.data(), 0), 5u);   // data protect
      EXPECT_NE(g_transport.ReadControllerMemory(0x416F, 0, 1, memory.data(), 0), 0u);
      EXPECT_EQ(memory[0], 2);
      g_transport.TempSetWriteProtect(0, 0);
      EXPECT_EQ(g_transport.GetWriteProtect(0), 0x00u);
      EXPECT_EQ(g_transport.WriteSectors(10, 1, sector.data(), 0), 0u);
      return 0;
    });
  }
}

// The writers' new layout (secure area, LUN-1 area left as a disk with a
// file system) takes effect at the not-ready command of the re-mount, and a
// new host finds it in the image.
TEST_F(DeviceState, LayoutFromTheWritersAtTheNotReady) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    Fresh(kind);
    ASSERT_TRUE(Disk().UnitIsCdrom(1));
    DriveRecord& r = g_driveTable[0];
    const uint32_t span = Disk().FlashGeometry().blockSpan;
    const uint32_t total = Disk().WholeDiskSectors();
    const uint32_t lun1 = total - 24 * span, secure = lun1 - 40 * span;
    r.requestedLun1Start = lun1;
    r.requestedSecureStart = secure;
    r.lun1Unformatted = 0;
    r.mediaType = 1;
    uint32_t written = Opened([&] {
      return std::string(kind) == "3B9" ? RewriteCodeMarkCopies(0, [](uint32_t page, uint32_t isLast) {
        return UpdateCISForPartition3A6(0, page, isLast);
      })
                                        : UpdateCISForPartition(0);
    });
    ASSERT_NE(written, 0u);
    EXPECT_NE(Disk().Lun1Start(), lun1);   // the running firmware keeps its layout
    Opened([] { return g_transport.SetDeviceNotReady(0); });
    Opened([&] { return g_transport.TestUnitReady(0); });
    EXPECT_EQ(Disk().Lun1Start(), lun1);
    EXPECT_EQ(Disk().SecureStart(), secure);
    EXPECT_FALSE(Disk().UnitIsCdrom(1));

    Host(Ini(kind));
    ASSERT_EQ(Detect(), 1u);
    EXPECT_EQ(V(g_driveTable[0].lun1Start), lun1);
    EXPECT_EQ(V(g_driveTable[0].secureStart), secure);
    EXPECT_EQ(Disk().UnitSectorSize(1), 512u);
    EXPECT_EQ(Disk().UnitSectors(1), total - lun1);
  }
}

// A second process on the same host description (as the relay service
// runs) works on the same disk through the library, command by command.
TEST_F(DeviceState, SecondProcessOnTheDescriptionSharesTheDisk) {
  Fresh("3B9");
  std::vector<uint8_t> mine(512, 0x61), theirs(512, 0x62), back(512);
  ASSERT_EQ(Mivra_OpenLogicalDrive(handle_, 0), 1u);
  ASSERT_EQ(Mivra_WriteLogicalSectors(handle_, 0, 30, 1, mine.data()), 1u);
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other process: its own host from the same description.
    std::string error;
    if (!simhost::Configure(Ini("3B9"), &error)) _exit(10);
    MivraHandle h = Mivra_CreateCUSBDevice();
    if (Mivra_DeviceExist(h) != 1 || Mivra_OpenLogicalDrive(h, 0) != 1) _exit(11);
    std::vector<uint8_t> seen(512);
    int failures = Mivra_ReadLogicalSectors(h, 0, 30, 1, seen.data()) != 1 || seen != mine;
    failures += Mivra_WriteLogicalSectors(h, 0, 31, 1, theirs.data()) != 1;
    char step = 'x';
    if (write(toParent[1], &step, 1) != 1 || read(toChild[0], &step, 1) != 1) _exit(12);
    failures += Mivra_ReadLogicalSectors(h, 0, 32, 1, seen.data()) != 1 || seen != mine;
    _exit(failures);
  }
  char step = 'x';
  ASSERT_EQ(read(toParent[0], &step, 1), 1);
  EXPECT_EQ(Mivra_ReadLogicalSectors(handle_, 0, 31, 1, back.data()), 1u);
  EXPECT_EQ(back, theirs);
  ASSERT_EQ(Mivra_WriteLogicalSectors(handle_, 0, 32, 1, mine.data()), 1u);
  ASSERT_EQ(write(toChild[1], &step, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Mivra_CloseLogicalDrive(handle_, 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

}  // namespace
}  // namespace mivra
