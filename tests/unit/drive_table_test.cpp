// The drive lists, the current drive and handles sharing one state.
#include <gtest/gtest.h>

#include "packed.h"

#include <cstring>

#include "Mivra.h"
#include "core/drive_table.h"

namespace mivra {
namespace {

class DriveTable : public testing::Test {
 protected:
  void SetUp() override {
    ClearDriveTable();
    g_currentDrive = 0;
    g_targetDrive = 0;
    RebuildDriveLists();
    g_currentDrive = 0;
  }
  static DriveRecord& Unit(int i, uint8_t marker, uint8_t lun, uint8_t type) {
    DriveRecord& r = g_driveTable[i];
    r.mediaMarker = marker;
    r.lun = lun;
    r.peripheralType = type;
    return r;
  }
};

TEST_F(DriveTable, LunOneUnitInRecordZeroIsReplacedAsCurrentDrive) {
  Unit(0, kMarkerRemovable, 1, 5);  // CD-ROM unit of the device
  Unit(1, kMarkerRemovable, 0, 0);  // its disk unit
  RebuildDriveLists();
  EXPECT_EQ(g_driveCount, 1);
  EXPECT_EQ(g_driveList[0], 1);
  EXPECT_EQ(g_cdromUnitCount, 1);
  EXPECT_EQ(g_cdromUnitList[0], 0);
  EXPECT_EQ(g_diskUnitCount, 1);
  EXPECT_EQ(g_diskUnitList[0], 1);
  EXPECT_EQ(g_currentDrive, 1u);
}

TEST_F(DriveTable, UnusableMarkersNeverEnterAList) {
  for (uint8_t marker : {uint8_t(0), uint8_t(0x8B), uint8_t(0x79), uint8_t(0xFF)}) {
    ClearDriveTable();
    DriveRecord& r = Unit(3, marker, 0, 0);
    std::strcpy(r.driveName, "E:");
    RebuildDriveLists();
    EXPECT_EQ(g_driveCount + g_diskUnitCount + g_cdromUnitCount, 0) << int(marker);
  }
  ClearDriveTable();
  Unit(3, kMarkerFixed, 0, 0);
  RebuildDriveLists();
  EXPECT_EQ(g_driveCount, 1);
}

TEST_F(DriveTable, RescanWithFewerDrivesKeepsTheOldCurrentIndex) {
  Unit(0, kMarkerRemovable, 0, 0);
  Unit(1, kMarkerRemovable, 0, 0);
  RebuildDriveLists();
  ASSERT_EQ(SetCurrentDriveNumber(1), 1u);
  EXPECT_EQ(g_currentDrive, 1u);
  EXPECT_EQ(g_targetDrive, 1);
  ClearDriveTable();
  Unit(0, kMarkerRemovable, 0, 0);
  RebuildDriveLists();
  EXPECT_EQ(g_driveCount, 1);
  EXPECT_EQ(g_currentDrive, 1u);  // stale, no longer usable
  EXPECT_FALSE(IsUsable(CurrentRecord()));
}

TEST_F(DriveTable, SetCurrentDriveNumberBounds) {
  EXPECT_EQ(SetCurrentDriveNumber(0), 0u);  // empty list: every n fails
  EXPECT_EQ(SetCurrentDriveNumber(255), 0u);
  Unit(2, kMarkerRemovable, 0, 0);
  Unit(5, kMarkerRemovable, 0, 0);
  RebuildDriveLists();
  EXPECT_EQ(SetCurrentDriveNumber(2), 0u);
  EXPECT_EQ(SetCurrentDriveNumber(1), 1u);
  EXPECT_EQ(g_currentDrive, 5u);
  EXPECT_EQ(SetCurrentDriveNumber(0), 1u);
  EXPECT_EQ(g_currentDrive, 2u);
}

TEST_F(DriveTable, TwoHandlesSeeOneState) {
  Unit(0, kMarkerRemovable, 0, 0).lastError = kErrWriteProtected;
  Unit(1, kMarkerRemovable, 0, 0).lastError = kErrDeviceNotOpened;
  RebuildDriveLists();
  MivraHandle a = Mivra_CreateCUSBDevice();
  MivraHandle b = Mivra_CreateCUSBDevice();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Mivra_GetNumberOfDrive(a), 2);
  EXPECT_EQ(Mivra_GetNumberOfDrive(b), 2);
  EXPECT_EQ(Mivra_SetCurrentDriveNumber(a, 1), 1u);
  EXPECT_EQ(Mivra_GetLastError(b), uint32_t(kErrDeviceNotOpened));
  Mivra_DestroyCUSBDevice(a);
  EXPECT_EQ(Mivra_GetLastError(b), uint32_t(kErrDeviceNotOpened));
  Mivra_DestroyCUSBDevice(b);
}

}  // namespace
}  // namespace mivra
