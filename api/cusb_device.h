// CUSBDevice: the object behind a device handle.  It holds no state: every
// method works on the process-wide drive table, so all handles see the same
// drives.  Each method carries out the export of the same name.
#pragma once

#include <cstdint>

#include "controller/cis_writers.h"

namespace mivra {

class CUSBDevice {
 public:
  uint32_t BuildISO(char* outputFolder, void* params);
  uint32_t ChangeDescriptor(char* manufacturer, char* product);
  uint32_t ChangeDeviceType(uint8_t type);
  uint32_t ChangeLEDOnOFF();
  uint32_t ChangePassword(char* oldPassword, char* newPassword, char* hint);
  uint32_t ChangePortType();
  uint32_t ChangeRevision(uint8_t* revision);
  uint32_t ChangeSetting(void* settings);
  uint32_t ChangeVIDPID(uint16_t vid, uint16_t pid);
  uint32_t ChangeVendorProductName(char* vendor, char* product);
  uint32_t ChangeVolumeID(uint8_t areaMask, char* label);
  uint32_t CloseDrive();
  uint32_t CloseLogicalDrive(uint8_t lun);
  uint32_t CopyFile(uint8_t areaMask, char* folder);
  uint32_t CreateInf(char* folder, char* command);
  uint32_t DeviceExist();
  uint32_t DumpCIS(uint8_t* out);
  uint32_t EnableExternalPort(uint8_t mode);
  uint32_t EnableGPIO();
  uint32_t FlushFileBuffer();
  uint32_t Format(void* params);
  uint32_t GetDescriptor(uint8_t* manufacturer, uint8_t* product);
  uint32_t GetDeviceID(uint16_t* vid, uint16_t* pid);
  uint32_t GetDeviceKind(uint16_t* kind, uint16_t* subKind);
  uint32_t GetDeviceState();
  uint32_t GetDeviceString(char* out);
  uint32_t GetDriveLetter(uint8_t which, char* out);
  uint32_t GetFlashParam(uint8_t* out);
  uint32_t GetFlashTolerance(uint16_t* spare, uint16_t* perZone);
  uint32_t GetFormatProgress();
  uint32_t GetFwVersion(char* out);
  void GetHiddenArea1Size(uint32_t* out);
  void GetHiddenArea2Size(uint32_t* out);
  uint32_t GetInquiryString(char* vendor, char* product);
  uint32_t GetLUNDriveLetter(uint8_t which, char* out);
  uint32_t GetLastError();
  uint8_t GetMPInfo(uint8_t* out, uint32_t ignored);
  uint8_t GetNumberOfDrive();
  uint32_t GetOSIVersion(char* filePath, uint32_t* out);
  uint32_t GetPasswordHint(char* out);
  uint32_t GetPublicSectorNum(uint32_t* out);
  uint32_t GetRevision(uint8_t* out);
  uint32_t GetSecureSectorNum(uint32_t* out);
  uint32_t GetSerialNumber(char* out);
  uint8_t GetSpecialCase();
  uint32_t GetStartOfArea(uint32_t* secureStart, uint32_t* lun1Start);
  uint32_t GetTestString(uint8_t* out);
  uint32_t GetTotalSectorNum(uint32_t* out);
  uint32_t HideCDROM(uint8_t hide);
  uint32_t InitialPWDErrorCounter(uint8_t limit);
  uint32_t IsPasswordRegistered();
  uint32_t Logout();
  uint32_t MediaChange(uint8_t medium);
  uint32_t OPLEDMode(uint8_t operation, uint8_t parameter);
  uint32_t OpenDrive();
  uint32_t OpenLogicalDrive(uint8_t lun);
  uint32_t ReFormatPart(uint8_t areaMask, char* password);
  uint32_t ReadGPIOData(uint8_t pin, uint8_t* value);
  uint32_t ReadHiddenArea1(uint16_t startSector, uint16_t count, uint8_t* buffer);
  uint32_t ReadHiddenArea2(uint32_t start, uint16_t count, uint8_t* buffer);
  uint32_t ReadLogicalSectors(uint8_t lun, uint32_t lba, uint16_t count, uint8_t* buffer);
  uint32_t ReadPhysicalSectors(uint32_t lba, uint16_t count, uint8_t* buffer);
  uint8_t ReadSCSICMD(uint8_t* cdb, uint8_t cdbLength, uint32_t dataLength, uint8_t* data);
  void RefreshFileSystem();
  void RemoveService();
  uint32_t ResetDisk();
  uint32_t SetCurrentDriveNumber(uint8_t n);
  uint32_t SetDeviceNotReady();
  uint32_t SetGPIOMode(uint8_t pin, uint8_t mode);
  uint32_t SetSerialNumber(uint8_t* serial);
  uint32_t SetWriteProtect(uint32_t mode);
  uint32_t SimGetDescriptor(uint8_t rounds);
  uint32_t TempSetWriteProtect(uint32_t on);
  uint32_t TestPassword(char* password, uint32_t unlock);
  uint32_t USBDiskPartition(void* params);
  uint32_t UpdateHubPage(uint8_t* page);
  uint32_t UpdateISOFileOfCDROMDriver(char* imagePath);
  uint32_t WriteGPIOData(uint8_t pin, uint8_t value);
  uint32_t WriteHiddenArea1(uint16_t startSector, uint16_t count, uint8_t* buffer);
  uint32_t WriteHiddenArea2(uint32_t start, uint16_t count, uint8_t* buffer);
  uint32_t WriteLogicalSectors(uint8_t lun, uint32_t lba, uint16_t count, uint8_t* buffer);
  uint32_t WritePhysicalSectors(uint32_t lba, uint16_t count, uint8_t* buffer);
  uint8_t WriteSCSICMD(uint8_t* cdb, uint8_t cdbLength, uint32_t dataLength, uint8_t* data);

  // Internal lookups (no export).
  static uint8_t FindDriveByName(const char* name);
};

// Writes one configuration item of the opened target drive by its
// controller kind: the configuration page of the older controllers, or
// every CodeMark copy (RewriteCodeMarkCopies).  The writer's result; 0 when nothing
// could be written (a CodeMark unit without a copy, string descriptors on
// an older controller).
uint32_t WriteConfigurationItem(CISItem item);

// After a failed configuration write: the opened target's record takes the
// fields of `item` from the first copy the unit loads (the new values after
// a partial write), or, when no copy can be read, from `before`.
void TakeItemFromDevice(CISItem item, const DriveRecord& before);

// Opens the current drive as command target (CUSBDevice::OpenDrive);
// records DeviceNotOpened in its record when it cannot be opened.
bool OpenCurrentDrive(CUSBDevice& device);

// The password retry counter's settings, process-wide for every drive and
// handle (CUSBDevice::InitialPWDErrorCounter): the number of failed tries
// after which TestPassword refuses, and whether the counter is in use.
extern uint8_t g_pwdRetryLimit;
extern uint32_t g_pwdRetryEnabled;

}  // namespace mivra
