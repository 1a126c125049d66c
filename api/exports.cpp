// The exported functions: each checks the handle for NULL and calls the
// CUSBDevice method of the same name with the remaining arguments.  A host
// pointer that the call reads or fills is checked here too: NULL is
// answered as a failure (0, or "failed" where 0 means success) before
// anything is sent, and a function without a result writes nothing.  The
// pointers that may be NULL by their meaning (a text to leave unchanged,
// no label, no folder, no output) are passed on.
#define MIVRA_BUILDING 1
#include "Mivra.h"

#include <new>

#include "api/cusb_device.h"
#include "core/detection.h"
#include "relay/lib/relay_setup.h"

using mivra::CUSBDevice;

namespace {
inline CUSBDevice* Device(MivraHandle h) { return static_cast<CUSBDevice*>(h); }
}  // namespace

extern "C" {

uint32_t MIVRA_CALL Mivra_BuildISO(MivraHandle h, char* outputFolder, void* params) {
  return h ? Device(h)->BuildISO(outputFolder, params) : 0;
}

uint32_t MIVRA_CALL Mivra_ChangeDescriptor(MivraHandle h, char* manufacturer, char* product) {
  return h ? Device(h)->ChangeDescriptor(manufacturer, product) : 0;
}

uint32_t MIVRA_CALL Mivra_ChangeDeviceType(MivraHandle h, uint8_t type) {
  return h ? Device(h)->ChangeDeviceType(type) : 0;
}

uint32_t MIVRA_CALL Mivra_ChangeLEDOnOFF(MivraHandle h) {
  return h ? Device(h)->ChangeLEDOnOFF() : 0;
}

uint32_t MIVRA_CALL Mivra_ChangePassword(MivraHandle h, char* oldPassword, char* newPassword, char* hint) {
  return h && oldPassword && newPassword && hint
             ? Device(h)->ChangePassword(oldPassword, newPassword, hint) : 0;
}

uint32_t MIVRA_CALL Mivra_ChangePortType(MivraHandle h) {
  return h ? Device(h)->ChangePortType() : 0;
}

uint32_t MIVRA_CALL Mivra_ChangeRevision(MivraHandle h, uint8_t* revision) {
  return h && revision ? Device(h)->ChangeRevision(revision) : 0;
}

uint32_t MIVRA_CALL Mivra_ChangeSetting(MivraHandle h, void* settings) {
  return h && settings ? Device(h)->ChangeSetting(settings) : 0;
}

uint32_t MIVRA_CALL Mivra_ChangeVIDPID(MivraHandle h, uint16_t vid, uint16_t pid) {
  return h ? Device(h)->ChangeVIDPID(vid, pid) : 0;
}

uint32_t MIVRA_CALL Mivra_ChangeVendorProductName(MivraHandle h, char* vendor, char* product) {
  return h ? Device(h)->ChangeVendorProductName(vendor, product) : 0;
}

uint32_t MIVRA_CALL Mivra_ChangeVolumeID(MivraHandle h, char* label) {
  return h ? Device(h)->ChangeVolumeID(1, label) : 0;  // area mask 1: public area
}

uint32_t MIVRA_CALL Mivra_CloseDrive(MivraHandle h) {
  return h ? Device(h)->CloseDrive() : 0;
}

uint32_t MIVRA_CALL Mivra_CloseLogicalDrive(MivraHandle h, uint8_t lun) {
  return h ? Device(h)->CloseLogicalDrive(lun) : 0;
}

uint32_t MIVRA_CALL Mivra_CopyFile(MivraHandle h, uint8_t areaMask, char* folder) {
  return h && folder ? Device(h)->CopyFile(areaMask, folder) : 0;
}

MivraHandle MIVRA_CALL Mivra_CreateCUSBDevice(void) {
  // Each new handle re-checks the relay service.
  mivra::SetupRelayService(1, 0);
  return new (std::nothrow) CUSBDevice();
}

uint32_t MIVRA_CALL Mivra_CreateInf(MivraHandle h, char* folder, char* command) {
  return h ? Device(h)->CreateInf(folder, command) : 0;
}

void MIVRA_CALL Mivra_DestroyCUSBDevice(MivraHandle h) {
  delete Device(h);
}

uint32_t MIVRA_CALL Mivra_DeviceExist(MivraHandle h) {
  return h ? Device(h)->DeviceExist() : 0;
}

uint32_t MIVRA_CALL Mivra_DumpCIS(MivraHandle h, uint8_t* out) {
  return h && out ? Device(h)->DumpCIS(out) : 0;
}

uint32_t MIVRA_CALL Mivra_EnableExternalPort(MivraHandle h, uint8_t mode) {
  if (!h) return 0;
  Device(h)->EnableExternalPort(mode);
  return 1;
}

uint32_t MIVRA_CALL Mivra_EnableGPIO(MivraHandle h) {
  return h ? Device(h)->EnableGPIO() : 0;
}

uint32_t MIVRA_CALL Mivra_FlushFileBuffer(MivraHandle h) {
  return h ? Device(h)->FlushFileBuffer() : 0;
}

uint32_t MIVRA_CALL Mivra_Format(MivraHandle h, void* params) {
  return h ? Device(h)->Format(params) : 0;
}

uint32_t MIVRA_CALL Mivra_GetDescriptor(MivraHandle h, uint8_t* manufacturer, uint8_t* product) {
  return h && manufacturer && product ? Device(h)->GetDescriptor(manufacturer, product) : 0;
}

uint32_t MIVRA_CALL Mivra_GetDeviceID(MivraHandle h, uint16_t* vid, uint16_t* pid) {
  return h && vid && pid ? Device(h)->GetDeviceID(vid, pid) : 0;
}

uint32_t MIVRA_CALL Mivra_GetDeviceKind(MivraHandle h, uint16_t* kind, uint16_t* subKind) {
  return h && kind && subKind ? Device(h)->GetDeviceKind(kind, subKind) : 0;
}

uint32_t MIVRA_CALL Mivra_GetDeviceState(MivraHandle h) {
  return h ? Device(h)->GetDeviceState() : 0;
}

uint32_t MIVRA_CALL Mivra_GetDeviceString(MivraHandle h, char* out) {
  return h && out ? Device(h)->GetDeviceString(out) : 0;
}

uint32_t MIVRA_CALL Mivra_GetDriveLetter(MivraHandle h, uint8_t which, char* out) {
  return h && out ? Device(h)->GetDriveLetter(which, out) : 0;
}

uint32_t MIVRA_CALL Mivra_GetFlashParam(MivraHandle h, uint8_t* out) {
  return h && out ? Device(h)->GetFlashParam(out) : 0;
}

uint32_t MIVRA_CALL Mivra_GetFlashTolerance(MivraHandle h, uint16_t* spare, uint16_t* perZone) {
  return h && spare && perZone ? Device(h)->GetFlashTolerance(spare, perZone) : 0;
}

uint32_t MIVRA_CALL Mivra_GetFormatProgress(MivraHandle h) {
  return h ? Device(h)->GetFormatProgress() : 0;
}

uint32_t MIVRA_CALL Mivra_GetFwVersion(MivraHandle h, char* out) {
  return h && out ? Device(h)->GetFwVersion(out) : 0;
}

void MIVRA_CALL Mivra_GetHiddenArea1Size(MivraHandle h, uint32_t* out) {
  if (h && out) Device(h)->GetHiddenArea1Size(out);
}

void MIVRA_CALL Mivra_GetHiddenArea2Size(MivraHandle h, uint32_t* out) {
  if (h && out) Device(h)->GetHiddenArea2Size(out);
}

uint32_t MIVRA_CALL Mivra_GetInquiryString(MivraHandle h, char* vendor, char* product) {
  return h && vendor && product ? Device(h)->GetInquiryString(vendor, product) : 0;
}

uint32_t MIVRA_CALL Mivra_GetLUNDriveLetter(MivraHandle h, uint8_t which, char* out) {
  return h && out ? Device(h)->GetLUNDriveLetter(which, out) : 0;
}

uint32_t MIVRA_CALL Mivra_GetLastError(MivraHandle h) {
  return h ? Device(h)->GetLastError() : 0;
}

uint8_t MIVRA_CALL Mivra_GetMPInfo(MivraHandle h, uint8_t* out, uint32_t ignored) {
  return h ? uint8_t(Device(h)->GetMPInfo(out, ignored)) : 0;
}

uint8_t MIVRA_CALL Mivra_GetNumberOfDrive(MivraHandle h) {
  return h ? uint8_t(Device(h)->GetNumberOfDrive()) : 0;
}

uint32_t MIVRA_CALL Mivra_GetOSIVersion(MivraHandle h, char* filePath, uint32_t* out) {
  return h && filePath && out ? Device(h)->GetOSIVersion(filePath, out) : 0;
}

uint32_t MIVRA_CALL Mivra_GetPasswordHint(MivraHandle h, char* out) {
  return h && out ? Device(h)->GetPasswordHint(out) : 0;
}

uint32_t MIVRA_CALL Mivra_GetPublicSectorNum(MivraHandle h, uint32_t* out) {
  return h && out ? Device(h)->GetPublicSectorNum(out) : 0;
}

uint32_t MIVRA_CALL Mivra_GetRevision(MivraHandle h, uint8_t* out) {
  return h && out ? Device(h)->GetRevision(out) : 0;
}

uint32_t MIVRA_CALL Mivra_GetSecureSectorNum(MivraHandle h, uint32_t* out) {
  return h && out ? Device(h)->GetSecureSectorNum(out) : 0;
}

uint32_t MIVRA_CALL Mivra_GetSerialNumber(MivraHandle h, char* out) {
  return h && out ? Device(h)->GetSerialNumber(out) : 0;
}

uint8_t MIVRA_CALL Mivra_GetSpecialCase(MivraHandle h) {
  return h ? uint8_t(Device(h)->GetSpecialCase()) : 0;
}

uint32_t MIVRA_CALL Mivra_GetStartOfArea(MivraHandle h, uint32_t* secureStart, uint32_t* lun1Start) {
  return h && secureStart && lun1Start ? Device(h)->GetStartOfArea(secureStart, lun1Start) : 0;
}

uint32_t MIVRA_CALL Mivra_GetTestString(MivraHandle h, uint8_t* out) {
  return h && out ? Device(h)->GetTestString(out) : 0;
}

uint32_t MIVRA_CALL Mivra_GetTotalSectorNum(MivraHandle h, uint32_t* out) {
  return h && out ? Device(h)->GetTotalSectorNum(out) : 0;
}

uint32_t MIVRA_CALL Mivra_HideCDROM(MivraHandle h, uint8_t hide) {
  if (!h) return 0;
  Device(h)->HideCDROM(hide);
  return 1;
}

uint32_t MIVRA_CALL Mivra_InitialPWDErrorCounter(MivraHandle h, uint8_t limit) {
  return h ? Device(h)->InitialPWDErrorCounter(limit) : 0;
}

uint32_t MIVRA_CALL Mivra_IsPasswordRegistered(MivraHandle h) {
  return h ? Device(h)->IsPasswordRegistered() : 0;
}

uint32_t MIVRA_CALL Mivra_IsUserAdmin(void) {
  return mivra::IsUserAdmin();
}

uint32_t MIVRA_CALL Mivra_Logout(MivraHandle h) {
  return h ? Device(h)->Logout() : 0;
}

uint32_t MIVRA_CALL Mivra_MediaChange(MivraHandle h, uint8_t medium) {
  if (!h) return 0;
  Device(h)->MediaChange(medium);
  return 1;
}

uint32_t MIVRA_CALL Mivra_OPLEDMode(MivraHandle h, uint8_t operation, uint8_t parameter) {
  return h ? Device(h)->OPLEDMode(operation, parameter) : 0;
}

uint32_t MIVRA_CALL Mivra_OpenDrive(MivraHandle h) {
  return h ? Device(h)->OpenDrive() : 0;
}

uint32_t MIVRA_CALL Mivra_OpenLogicalDrive(MivraHandle h, uint8_t lun) {
  return h ? Device(h)->OpenLogicalDrive(lun) : 0;
}

uint32_t MIVRA_CALL Mivra_ReFormatPart(MivraHandle h, uint8_t areaMask, char* password) {
  return h ? Device(h)->ReFormatPart(areaMask, password) : 0;
}

uint32_t MIVRA_CALL Mivra_ReadGPIOData(MivraHandle h, uint8_t pin, uint8_t* value) {
  return h && value ? Device(h)->ReadGPIOData(pin, value) : 0;
}

uint32_t MIVRA_CALL Mivra_ReadHiddenArea1(MivraHandle h, uint16_t startSector, uint16_t count, uint8_t* buffer) {
  return h && buffer ? Device(h)->ReadHiddenArea1(startSector, count, buffer) : 0;
}

uint32_t MIVRA_CALL Mivra_ReadHiddenArea2(MivraHandle h, uint32_t start, uint16_t count, uint8_t* buffer) {
  return h && buffer ? Device(h)->ReadHiddenArea2(start, count, buffer) : 0;
}

uint32_t MIVRA_CALL Mivra_ReadLogicalSectors(MivraHandle h, uint8_t lun, uint32_t lba, uint16_t count, uint8_t* buffer) {
  return h && buffer ? Device(h)->ReadLogicalSectors(lun, lba, count, buffer) : 0;
}

uint32_t MIVRA_CALL Mivra_ReadPhysicalSectors(MivraHandle h, uint32_t lba, uint16_t count, uint8_t* buffer) {
  return h && buffer ? Device(h)->ReadPhysicalSectors(lba, count, buffer) : 0;
}

uint32_t MIVRA_CALL Mivra_ReadSCSICMD(MivraHandle h, uint8_t* cdb, uint8_t cdbLength, uint32_t dataLength, uint8_t* data) {
  return h && cdb && (data || dataLength == 0)
             ? uint32_t(Device(h)->ReadSCSICMD(cdb, cdbLength, dataLength, data)) : 0;
}

void MIVRA_CALL Mivra_RefreshFileSystem(MivraHandle h) {
  if (h) Device(h)->RefreshFileSystem();
}

void MIVRA_CALL Mivra_RemoveService(MivraHandle h) {
  if (h) Device(h)->RemoveService();
}

uint32_t MIVRA_CALL Mivra_ResetDisk(MivraHandle h) {
  return h ? Device(h)->ResetDisk() : 0;
}

uint32_t MIVRA_CALL Mivra_SetCurrentDriveNumber(MivraHandle h, uint8_t n) {
  return h ? Device(h)->SetCurrentDriveNumber(n) : 0;
}

uint32_t MIVRA_CALL Mivra_SetDeviceNotReady(MivraHandle h) {
  return h ? Device(h)->SetDeviceNotReady() : 0;
}

uint32_t MIVRA_CALL Mivra_SetGPIOMode(MivraHandle h, uint8_t pin, uint8_t mode) {
  return h ? Device(h)->SetGPIOMode(pin, mode) : 0;
}

uint32_t MIVRA_CALL Mivra_SetSerialNumber(MivraHandle h, uint8_t* serial) {
  return h && serial ? Device(h)->SetSerialNumber(serial) : 0;
}

uint32_t MIVRA_CALL Mivra_SetWriteProtect(MivraHandle h, uint32_t mode) {
  return h ? Device(h)->SetWriteProtect(mode) : 0;
}

uint32_t MIVRA_CALL Mivra_SimGetDescriptor(MivraHandle h, uint8_t rounds) {
  return h ? Device(h)->SimGetDescriptor(rounds) : 0;
}

uint32_t MIVRA_CALL Mivra_TempSetWriteProtect(MivraHandle h, uint32_t on) {
  return h ? Device(h)->TempSetWriteProtect(on) : 0;
}

uint32_t MIVRA_CALL Mivra_TestPassword(MivraHandle h, char* password, uint32_t unlock) {
  return h && password ? Device(h)->TestPassword(password, unlock) : 0;
}

uint32_t MIVRA_CALL Mivra_USBDiskPartition(MivraHandle h, void* params) {
  return h ? Device(h)->USBDiskPartition(params) : 0;
}

uint32_t MIVRA_CALL Mivra_UpdateHubPage(MivraHandle h, uint8_t* page) {
  return h ? Device(h)->UpdateHubPage(page) : 0;
}

uint32_t MIVRA_CALL Mivra_UpdateISOFileOfCDROMDriver(MivraHandle h, char* imagePath) {
  if (!h) return 0;
  Device(h)->UpdateISOFileOfCDROMDriver(imagePath);
  return 1;
}

uint32_t MIVRA_CALL Mivra_WriteGPIOData(MivraHandle h, uint8_t pin, uint8_t value) {
  return h ? Device(h)->WriteGPIOData(pin, value) : 0;
}

uint32_t MIVRA_CALL Mivra_WriteHiddenArea1(MivraHandle h, uint16_t startSector, uint16_t count, uint8_t* buffer) {
  return h && buffer ? Device(h)->WriteHiddenArea1(startSector, count, buffer) : 0;
}

uint32_t MIVRA_CALL Mivra_WriteHiddenArea2(MivraHandle h, uint32_t start, uint16_t count, uint8_t* buffer) {
  return h && buffer ? Device(h)->WriteHiddenArea2(start, count, buffer) : 0;
}

uint32_t MIVRA_CALL Mivra_WriteLogicalSectors(MivraHandle h, uint8_t lun, uint32_t lba, uint16_t count, uint8_t* buffer) {
  return h && buffer ? Device(h)->WriteLogicalSectors(lun, lba, count, buffer) : 0;
}

uint32_t MIVRA_CALL Mivra_WritePhysicalSectors(MivraHandle h, uint32_t lba, uint16_t count, uint8_t* buffer) {
  if (!h) return 0;
  return buffer ? Device(h)->WritePhysicalSectors(lba, count, buffer) : 2;  // 0 would say "written"
}

uint32_t MIVRA_CALL Mivra_WriteSCSICMD(MivraHandle h, uint8_t* cdb, uint8_t cdbLength, uint32_t dataLength, uint8_t* data) {
  return h && cdb && (data || dataLength == 0)
             ? uint32_t(Device(h)->WriteSCSICMD(cdb, cdbLength, dataLength, data)) : 0;
}

}  // extern "C"

CMivra::CMivra() {}
CMivra& CMivra::operator=(const CMivra& other) {
  byte_ = other.byte_;
  return *this;
}
