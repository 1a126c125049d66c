/* The main job of a host application on the drives the library finds:
 * detect them, show what each one is, and move a few sectors through the
 * current drive.  Uses only the public header. */
#include <stdio.h>
#include <string.h>

#include "Mivra.h"

static void ShowDrive(MivraHandle h, int n) {
  char text[64], vendor[9] = {0}, product[17] = {0}, fw[5], serial[16];
  char letter[8], partner[8];
  uint8_t revision[5] = {0};
  uint16_t kind = 0, subKind = 0, vid = 0, pid = 0, spare = 0, perZone = 0;
  uint32_t total = 0, publicSectors = 0, secureSectors = 0, secureStart = 0, lun1Start = 0;

  Mivra_SetCurrentDriveNumber(h, (uint8_t)n);
  Mivra_GetDeviceString(h, text);
  Mivra_GetInquiryString(h, vendor, product);
  Mivra_GetFwVersion(h, fw);
  Mivra_GetDeviceKind(h, &kind, &subKind);
  Mivra_GetSerialNumber(h, serial);
  Mivra_GetDeviceID(h, &vid, &pid);
  Mivra_GetRevision(h, revision);
  Mivra_GetDriveLetter(h, 1, letter);
  Mivra_GetDriveLetter(h, 0, partner);
  Mivra_GetTotalSectorNum(h, &total);
  Mivra_GetPublicSectorNum(h, &publicSectors);
  Mivra_GetSecureSectorNum(h, &secureSectors);
  Mivra_GetStartOfArea(h, &secureStart, &lun1Start);
  Mivra_GetFlashTolerance(h, &spare, &perZone);

  printf("Drive %d: %s\n", n, text);
  printf("  controller   %X sub-kind %u, firmware \"%s\"\n", kind, subKind, fw);
  printf("  inquiry      \"%s\" \"%s\" revision \"%s\"\n", vendor, product, (char*)revision);
  printf("  serial       \"%s\", USB IDs %04X:%04X\n", serial, vid, pid);
  printf("  letters      %s: (partner %s%s)\n", letter, partner[0] ? partner : "none",
         partner[0] ? ":" : "");
  printf("  sectors      %lu in all, %lu public, %lu secure\n", (unsigned long)total,
         (unsigned long)publicSectors, (unsigned long)secureSectors);
  printf("  areas        secure from %lu, LUN 1 from %lu (0 = none)\n",
         (unsigned long)secureStart, (unsigned long)lun1Start);
  printf("  flash        %u blocks per zone, %u spare\n", perZone, spare);
  printf("  state        0x%02lX\n", (unsigned long)Mivra_GetDeviceState(h));
}

static int SectorRoundTrip(MivraHandle h) {
  enum { kSectors = 4, kFirst = 100 };
  static uint8_t pattern[kSectors * 512], back[kSectors * 512];
  unsigned i;
  int ok;
  for (i = 0; i < sizeof pattern; ++i) pattern[i] = (uint8_t)(i * 7 + 3);
  if (!Mivra_OpenLogicalDrive(h, 0)) {
    printf("Cannot open the current drive (error %lu)\n", (unsigned long)Mivra_GetLastError(h));
    return 1;
  }
  ok = Mivra_WriteLogicalSectors(h, 0, kFirst, kSectors, pattern) &&
       Mivra_ReadLogicalSectors(h, 0, kFirst, kSectors, back) &&
       memcmp(pattern, back, sizeof back) == 0;
  Mivra_CloseLogicalDrive(h, 0);
  printf("Wrote %d sectors at %d and read them back: %s\n", kSectors, kFirst,
         ok ? "identical" : "FAILED");
  return ok ? 0 : 1;
}

int main(void) {
  MivraHandle h = Mivra_CreateCUSBDevice();
  int drives, n, status = 0;
  if (!h) {
    printf("No device handle\n");
    return 1;
  }
  printf("Administrator: %s\n", Mivra_IsUserAdmin() ? "yes" : "no");
  Mivra_DeviceExist(h);
  drives = Mivra_GetNumberOfDrive(h) & 0xFF;
  printf("%d drive(s) found\n", drives);
  for (n = 0; n < drives; ++n) ShowDrive(h, n);
  if (drives > 0) {
    Mivra_SetCurrentDriveNumber(h, 0);
    status = SectorRoundTrip(h);
  }
  Mivra_DestroyCUSBDevice(h);
  return status;
}
