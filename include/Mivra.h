/*
 * Mivra.dll: the library through which a host application manages USB flash
 * disks built on the maker's flash controllers.
 *
 * Create a device handle with Mivra_CreateCUSBDevice, pass it first to every
 * other call and release it with Mivra_DestroyCUSBDevice.  Mivra_DeviceExist
 * finds the drives; Mivra_SetCurrentDriveNumber chooses the one the other
 * calls work on; Mivra_GetLastError tells why the last operation on it
 * failed.  The library is single-threaded: call it from one thread at a time
 * (Mivra_GetFormatProgress alone may be called while a format runs).
 *
 * Every function uses the standard Windows calling convention (stdcall),
 * every argument occupies one 32-bit stack slot, and the functions are
 * exported by these undecorated names (ordinals 3..88; 1 and 2 are the
 * members of the unused class CMivra).  Results are 1 for success and 0 for
 * failure unless said otherwise; a NULL handle always gives 0.  A NULL
 * pointer for a buffer or text that a call reads or fills gives 0 as well
 * (Mivra_WritePhysicalSectors: 2), and nothing is sent; a call without a
 * result then writes nothing.  NULL keeps a meaning of its own for the texts
 * of Mivra_ChangeVendorProductName and Mivra_ChangeDescriptor (field left as
 * it is), the label of Mivra_ChangeVolumeID, the folders of Mivra_BuildISO
 * and Mivra_CreateInf, the password of Mivra_ReFormatPart, the output of
 * Mivra_GetMPInfo and the data of a SCSI command without data.  Functions
 * returning uint8_t define only the low 8 bits of the result register.
 */
#ifndef MIVRA_H
#define MIVRA_H

#include <stdint.h>

#if defined(_WIN32)
#define MIVRA_CALL __stdcall
#if defined(MIVRA_BUILDING)
#define MIVRA_API
#else
#define MIVRA_API __declspec(dllimport)
#endif
#else
#define MIVRA_CALL __attribute__((stdcall))
#define MIVRA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* MivraHandle;

/*
 * The parameters of Mivra_Format and Mivra_USBDiskPartition: 155 bytes,
 * packed, little-endian (the same layout from C and C++, 32- and 64-bit).
 */
#pragma pack(push, 1)
typedef struct FormatParams {
  /* bit 0: FAT format; else bit 1: erase the medium, then FAT format; 0: none */
  uint8_t action;
  /* bit 1: fixed disk; else bit 0: removable disk; 0: no choice (no boot files) */
  uint8_t mediaKind;
  /* bit 0: lun0SizeMB is given; bit 1: secureSizeMB, password and hint are
     given; bit 2 (with bit 0): leave the LUN1 area without a file system */
  uint8_t flags;
  uint8_t unused;
  /* size of the LUN-0 part (public and secure areas), in MB of 2048 sectors */
  uint32_t lun0SizeMB;
  /* size of the secure area, in MB of 2048 sectors */
  uint32_t secureSizeMB;
  /* read up to a terminator or the field's end; the 3A6 and 3B9 controllers
     keep 15 password and 128 hint characters, the others 8 and 32 (a longer
     password is refused with 2, Mivra_GetLastError 2) */
  char password[15];
  char hint[128];
} FormatParams;
#pragma pack(pop)
typedef char MivraFormatParamsIs155Bytes[sizeof(FormatParams) == 155 ? 1 : -1];

MIVRA_API uint32_t MIVRA_CALL Mivra_BuildISO(MivraHandle h, char* outputFolder, void* params);
MIVRA_API uint32_t MIVRA_CALL Mivra_ChangeDescriptor(MivraHandle h, char* manufacturer, char* product);
MIVRA_API uint32_t MIVRA_CALL Mivra_ChangeDeviceType(MivraHandle h, uint8_t type);
MIVRA_API uint32_t MIVRA_CALL Mivra_ChangeLEDOnOFF(MivraHandle h);
/* The passwords and the hint are read up to a terminator or the field's
   end (15 and 128 bytes); an old text of 15 characters or more is judged by
   its first 15.  The 3A6 and 3B9 keep the new password's first 15
   characters, the other controllers refuse one of more than 8 (result 0). */
MIVRA_API uint32_t MIVRA_CALL Mivra_ChangePassword(MivraHandle h, char* oldPassword, char* newPassword, char* hint);
MIVRA_API uint32_t MIVRA_CALL Mivra_ChangePortType(MivraHandle h);
MIVRA_API uint32_t MIVRA_CALL Mivra_ChangeRevision(MivraHandle h, uint8_t* revision);
MIVRA_API uint32_t MIVRA_CALL Mivra_ChangeSetting(MivraHandle h, void* settings);
MIVRA_API uint32_t MIVRA_CALL Mivra_ChangeVIDPID(MivraHandle h, uint16_t vid, uint16_t pid);
MIVRA_API uint32_t MIVRA_CALL Mivra_ChangeVendorProductName(MivraHandle h, char* vendor, char* product);
MIVRA_API uint32_t MIVRA_CALL Mivra_ChangeVolumeID(MivraHandle h, char* label);
MIVRA_API uint32_t MIVRA_CALL Mivra_CloseDrive(MivraHandle h);
MIVRA_API uint32_t MIVRA_CALL Mivra_CloseLogicalDrive(MivraHandle h, uint8_t lun);
MIVRA_API uint32_t MIVRA_CALL Mivra_CopyFile(MivraHandle h, uint8_t areaMask, char* folder);
/* A new device handle (NULL when out of memory).  Every handle sees the same drives. */
MIVRA_API MivraHandle MIVRA_CALL Mivra_CreateCUSBDevice(void);
MIVRA_API uint32_t MIVRA_CALL Mivra_CreateInf(MivraHandle h, char* folder, char* command);
/* Releases the handle; the drives stay as they are. */
MIVRA_API void MIVRA_CALL Mivra_DestroyCUSBDevice(MivraHandle h);
/* Detects the drives; 1 when at least one drive exists. */
MIVRA_API uint32_t MIVRA_CALL Mivra_DeviceExist(MivraHandle h);
MIVRA_API uint32_t MIVRA_CALL Mivra_DumpCIS(MivraHandle h, uint8_t* out);
/* Always 1 for a valid handle; the outcome shows in Mivra_GetLastError. */
MIVRA_API uint32_t MIVRA_CALL Mivra_EnableExternalPort(MivraHandle h, uint8_t mode);
MIVRA_API uint32_t MIVRA_CALL Mivra_EnableGPIO(MivraHandle h);
MIVRA_API uint32_t MIVRA_CALL Mivra_FlushFileBuffer(MivraHandle h);
/* Re-partitions and formats the current drive (params: a FormatParams).
   1 when the job ran (its outcome in Mivra_GetLastError: 0 done, 6, 7, 8,
   9); 5 write-protected; 1 with error 1: the secure medium is selected;
   2 sizes or password refused.  Nothing is written unless the job runs. */
MIVRA_API uint32_t MIVRA_CALL Mivra_Format(MivraHandle h, void* params);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetDescriptor(MivraHandle h, uint8_t* manufacturer, uint8_t* product);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetDeviceID(MivraHandle h, uint16_t* vid, uint16_t* pid);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetDeviceKind(MivraHandle h, uint16_t* kind, uint16_t* subKind);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetDeviceState(MivraHandle h);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetDeviceString(MivraHandle h, char* out);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetDriveLetter(MivraHandle h, uint8_t which, char* out);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetFlashParam(MivraHandle h, uint8_t* out);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetFlashTolerance(MivraHandle h, uint16_t* spare, uint16_t* perZone);
/* Percentage 0..100 of the running or last job.  May be called from a
   second thread while Mivra_Format runs on another. */
MIVRA_API uint32_t MIVRA_CALL Mivra_GetFormatProgress(MivraHandle h);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetFwVersion(MivraHandle h, char* out);
MIVRA_API void MIVRA_CALL Mivra_GetHiddenArea1Size(MivraHandle h, uint32_t* out);
MIVRA_API void MIVRA_CALL Mivra_GetHiddenArea2Size(MivraHandle h, uint32_t* out);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetInquiryString(MivraHandle h, char* vendor, char* product);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetLUNDriveLetter(MivraHandle h, uint8_t which, char* out);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetLastError(MivraHandle h);
MIVRA_API uint8_t MIVRA_CALL Mivra_GetMPInfo(MivraHandle h, uint8_t* out, uint32_t ignored);
MIVRA_API uint8_t MIVRA_CALL Mivra_GetNumberOfDrive(MivraHandle h);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetOSIVersion(MivraHandle h, char* filePath, uint32_t* out);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetPasswordHint(MivraHandle h, char* out);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetPublicSectorNum(MivraHandle h, uint32_t* out);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetRevision(MivraHandle h, uint8_t* out);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetSecureSectorNum(MivraHandle h, uint32_t* out);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetSerialNumber(MivraHandle h, char* out);
MIVRA_API uint8_t MIVRA_CALL Mivra_GetSpecialCase(MivraHandle h);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetStartOfArea(MivraHandle h, uint32_t* secureStart, uint32_t* lun1Start);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetTestString(MivraHandle h, uint8_t* out);
MIVRA_API uint32_t MIVRA_CALL Mivra_GetTotalSectorNum(MivraHandle h, uint32_t* out);
/* Always 1 for a valid handle; the outcome shows in Mivra_GetLastError. */
MIVRA_API uint32_t MIVRA_CALL Mivra_HideCDROM(MivraHandle h, uint8_t hide);
MIVRA_API uint32_t MIVRA_CALL Mivra_InitialPWDErrorCounter(MivraHandle h, uint8_t limit);
MIVRA_API uint32_t MIVRA_CALL Mivra_IsPasswordRegistered(MivraHandle h);
/* 1 when the user is an administrator; needs no handle. */
MIVRA_API uint32_t MIVRA_CALL Mivra_IsUserAdmin(void);
MIVRA_API uint32_t MIVRA_CALL Mivra_Logout(MivraHandle h);
/* Always 1 for a valid handle; the outcome shows in Mivra_GetLastError. */
MIVRA_API uint32_t MIVRA_CALL Mivra_MediaChange(MivraHandle h, uint8_t medium);
MIVRA_API uint32_t MIVRA_CALL Mivra_OPLEDMode(MivraHandle h, uint8_t operation, uint8_t parameter);
MIVRA_API uint32_t MIVRA_CALL Mivra_OpenDrive(MivraHandle h);
MIVRA_API uint32_t MIVRA_CALL Mivra_OpenLogicalDrive(MivraHandle h, uint8_t lun);
MIVRA_API uint32_t MIVRA_CALL Mivra_ReFormatPart(MivraHandle h, uint8_t areaMask, char* password);
MIVRA_API uint32_t MIVRA_CALL Mivra_ReadGPIOData(MivraHandle h, uint8_t pin, uint8_t* value);
MIVRA_API uint32_t MIVRA_CALL Mivra_ReadHiddenArea1(MivraHandle h, uint16_t startSector, uint16_t count, uint8_t* buffer);
MIVRA_API uint32_t MIVRA_CALL Mivra_ReadHiddenArea2(MivraHandle h, uint32_t start, uint16_t count, uint8_t* buffer);
MIVRA_API uint32_t MIVRA_CALL Mivra_ReadLogicalSectors(MivraHandle h, uint8_t lun, uint32_t lba, uint16_t count, uint8_t* buffer);
MIVRA_API uint32_t MIVRA_CALL Mivra_ReadPhysicalSectors(MivraHandle h, uint32_t lba, uint16_t count, uint8_t* buffer);
/* Sends the host's command block (1..16 bytes) to the drive opened with Mivra_OpenDrive; data in. */
MIVRA_API uint32_t MIVRA_CALL Mivra_ReadSCSICMD(MivraHandle h, uint8_t* cdb, uint8_t cdbLength, uint32_t dataLength, uint8_t* data);
MIVRA_API void MIVRA_CALL Mivra_RefreshFileSystem(MivraHandle h);
MIVRA_API void MIVRA_CALL Mivra_RemoveService(MivraHandle h);
MIVRA_API uint32_t MIVRA_CALL Mivra_ResetDisk(MivraHandle h);
MIVRA_API uint32_t MIVRA_CALL Mivra_SetCurrentDriveNumber(MivraHandle h, uint8_t n);
MIVRA_API uint32_t MIVRA_CALL Mivra_SetDeviceNotReady(MivraHandle h);
MIVRA_API uint32_t MIVRA_CALL Mivra_SetGPIOMode(MivraHandle h, uint8_t pin, uint8_t mode);
MIVRA_API uint32_t MIVRA_CALL Mivra_SetSerialNumber(MivraHandle h, uint8_t* serial);
MIVRA_API uint32_t MIVRA_CALL Mivra_SetWriteProtect(MivraHandle h, uint32_t mode);
MIVRA_API uint32_t MIVRA_CALL Mivra_SimGetDescriptor(MivraHandle h, uint8_t rounds);
MIVRA_API uint32_t MIVRA_CALL Mivra_TempSetWriteProtect(MivraHandle h, uint32_t on);
MIVRA_API uint32_t MIVRA_CALL Mivra_TestPassword(MivraHandle h, char* password, uint32_t unlock);
/* Changes only the area layout stored in the controller (params: a
   FormatParams): nonzero when written; 5, 1 and 2 as for Mivra_Format;
   7 when the drive cannot be opened. */
MIVRA_API uint32_t MIVRA_CALL Mivra_USBDiskPartition(MivraHandle h, void* params);
MIVRA_API uint32_t MIVRA_CALL Mivra_UpdateHubPage(MivraHandle h, uint8_t* page);
/* Always 1 for a valid handle; the outcome shows in Mivra_GetLastError. */
MIVRA_API uint32_t MIVRA_CALL Mivra_UpdateISOFileOfCDROMDriver(MivraHandle h, char* imagePath);
MIVRA_API uint32_t MIVRA_CALL Mivra_WriteGPIOData(MivraHandle h, uint8_t pin, uint8_t value);
MIVRA_API uint32_t MIVRA_CALL Mivra_WriteHiddenArea1(MivraHandle h, uint16_t startSector, uint16_t count, uint8_t* buffer);
MIVRA_API uint32_t MIVRA_CALL Mivra_WriteHiddenArea2(MivraHandle h, uint32_t start, uint16_t count, uint8_t* buffer);
MIVRA_API uint32_t MIVRA_CALL Mivra_WriteLogicalSectors(MivraHandle h, uint8_t lun, uint32_t lba, uint16_t count, uint8_t* buffer);
/* 0 when written; 2 failed, 5 write-protected (and 0 when the drive cannot be opened: see Mivra_GetLastError). */
MIVRA_API uint32_t MIVRA_CALL Mivra_WritePhysicalSectors(MivraHandle h, uint32_t lba, uint16_t count, uint8_t* buffer);
/* As Mivra_ReadSCSICMD, data out. */
MIVRA_API uint32_t MIVRA_CALL Mivra_WriteSCSICMD(MivraHandle h, uint8_t* cdb, uint8_t cdbLength, uint32_t dataLength, uint8_t* data);

#ifdef __cplusplus
}

/* The exported class CMivra (ordinals 1 and 2); nothing uses it. */
class MIVRA_API CMivra {
 public:
  CMivra();
  CMivra& operator=(const CMivra& other);
 private:
  unsigned char byte_;
};
#endif

#endif /* MIVRA_H */
