/* The main job of a host application on a flash disk: detect it; divide it
 * into a public FAT area, a password-protected secure area and a CD-ROM
 * area while a second thread draws the format's progress; copy a folder
 * into the public area; build an ISO 9660 image of another folder and write
 * it into the CD-ROM area; set a password and hint, try a wrong and the
 * right password, switch to the secure medium and back; show the areas.
 * Uses only the public header.
 *
 * Usage: mivra_demo [output folder]
 * The host folders C:\DEMO\FILES (copied), C:\DEMO\CD (the image's
 * content) and C:\DEMO\OUT (where the image is built) must exist.  With an
 * output folder the demo also saves the public and secure volumes and the
 * CD-ROM area as image files there, read back through the library, for
 * fsck.fat and isoinfo. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

#include "Mivra.h"

#define MB_SECTORS 2048u

/* ---- Progress bar on a second thread ------------------------------------ */

struct ProgressWatch {
  MivraHandle handle;
  volatile int done;
};

static void DrawBar(uint32_t percent) {
  char bar[41];
  uint32_t filled = percent * 40 / 100, i;
  for (i = 0; i < 40; ++i) bar[i] = i < filled ? '#' : '.';
  bar[40] = 0;
  printf("\r  [%s] %3lu%%", bar, (unsigned long)percent);
  fflush(stdout);
}

static void WatchProgress(struct ProgressWatch* w) {
  uint32_t last = 101;
  while (!w->done) {
    uint32_t p = Mivra_GetFormatProgress(w->handle);
    if (p != last) DrawBar(last = p);
  }
  DrawBar(Mivra_GetFormatProgress(w->handle));
  printf("\n");
}

#if defined(_WIN32)
static DWORD WINAPI ProgressThread(LPVOID w) {
  WatchProgress((struct ProgressWatch*)w);
  return 0;
}
#else
static void* ProgressThread(void* w) {
  WatchProgress((struct ProgressWatch*)w);
  return NULL;
}
#endif

/* Runs Mivra_Format while a second thread draws its progress. */
static uint32_t FormatWithProgress(MivraHandle h, FormatParams* params) {
  struct ProgressWatch w;
  uint32_t result;
  w.handle = h;
  w.done = 0;
#if defined(_WIN32)
  {
    HANDLE thread = CreateThread(NULL, 0, ProgressThread, &w, 0, NULL);
    result = Mivra_Format(h, params);
    w.done = 1;
    if (thread) {
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
    }
  }
#else
  {
    pthread_t thread;
    int started = pthread_create(&thread, NULL, ProgressThread, &w) == 0;
    result = Mivra_Format(h, params);
    w.done = 1;
    if (started) pthread_join(thread, NULL);
  }
#endif
  return result;
}

/* ---- What the drive holds ------------------------------------------------ */

struct Areas {
  uint32_t total, secureStart, lun1Start;
};

static struct Areas ReadAreas(MivraHandle h) {
  struct Areas a;
  uint32_t secure = 0, lun1 = 0;
  Mivra_GetTotalSectorNum(h, &a.total);      /* without the reserved sectors */
  Mivra_GetStartOfArea(h, &secure, &lun1);   /* 0: no such area */
  a.lun1Start = lun1 ? lun1 : a.total;
  a.secureStart = secure ? secure : a.lun1Start;
  return a;
}

static void ShowAreas(MivraHandle h, const char* when) {
  char text[64], letter[8] = {0}, partner[8] = {0};
  struct Areas a = ReadAreas(h);
  uint32_t publicSectors = 0, secureSectors = 0;
  Mivra_GetDeviceString(h, text);
  Mivra_GetPublicSectorNum(h, &publicSectors);
  Mivra_GetSecureSectorNum(h, &secureSectors);
  Mivra_GetDriveLetter(h, 1, letter);
  Mivra_GetDriveLetter(h, 0, partner);
  printf("%s: %s, letters %s: and %s%s\n", when, text, letter, partner[0] ? partner : "none",
         partner[0] ? ":" : "");
  printf("  public area  %8lu sectors (%lu MB)\n", (unsigned long)publicSectors,
         (unsigned long)(publicSectors / MB_SECTORS));
  printf("  secure area  %8lu sectors from sector %lu\n", (unsigned long)secureSectors,
         (unsigned long)a.secureStart);
  printf("  LUN 1 area   %8lu sectors from sector %lu\n",
         (unsigned long)(a.total > a.lun1Start ? a.total - a.lun1Start : 0),
         (unsigned long)a.lun1Start);
  printf("  state        0x%02lX (bit 0: secure medium shown)\n",
         (unsigned long)Mivra_GetDeviceState(h));
}

/* Saves whole-disk sectors [first, first + count) into a file. */
static int SaveSectors(MivraHandle h, const char* folder, const char* name, uint32_t first,
                       uint32_t count) {
  enum { kPiece = 64 };
  static uint8_t buffer[kPiece * 512];
  char path[1024];
  FILE* f;
  uint32_t done = 0;
  snprintf(path, sizeof path, "%s/%s", folder, name);
  f = fopen(path, "wb");
  if (!f) {
    printf("Cannot create %s\n", path);
    return 0;
  }
  while (done < count) {
    uint16_t n = (uint16_t)(count - done < kPiece ? count - done : kPiece);
    if (!Mivra_ReadPhysicalSectors(h, first + done, n, buffer) ||
        fwrite(buffer, 512, n, f) != n) {
      printf("Reading sector %lu failed\n", (unsigned long)(first + done));
      fclose(f);
      return 0;
    }
    done += n;
  }
  fclose(f);
  return 1;
}

static uint32_t LE32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static int SaveAreas(MivraHandle h, const char* folder) {
  uint8_t mbr[512];
  struct Areas a = ReadAreas(h);
  uint32_t partition, size;
  int ok;
  if (!Mivra_ReadPhysicalSectors(h, 0, 1, mbr)) return 0;
  partition = LE32(&mbr[0x1C6]);
  size = LE32(&mbr[0x1CA]);
  ok = SaveSectors(h, folder, "public.img", partition, size) &&
       SaveSectors(h, folder, "secure.img", a.secureStart, a.lun1Start - a.secureStart) &&
       SaveSectors(h, folder, "cdrom.iso", a.lun1Start, a.total - a.lun1Start);
  if (ok) {
    printf("\nThe disk's areas, read back through the library, are in %s:\n", folder);
    printf("  fsck.fat -n %s/public.img\n", folder);
    printf("  fsck.fat -n %s/secure.img\n", folder);
    printf("  isoinfo -d -i %s/cdrom.iso && isoinfo -J -l -i %s/cdrom.iso\n", folder, folder);
  }
  return ok;
}

/* ---- The main job --------------------------------------------------------- */

/* The layout of the build options of Mivra_BuildISO. */
struct IsoParams {
  char sourceFolder[260];
  char isoFileName[260];
  char volumeLabel[32];
};

static int Fail(MivraHandle h, const char* what) {
  printf("%s failed (error %lu)\n", what, (unsigned long)Mivra_GetLastError(h));
  return 1;
}

static int Run(MivraHandle h, const char* outputFolder) {
  FormatParams params;
  struct IsoParams iso;
  char password[16] = "Demo2027", wrong[16] = "guess", hint[128] = "the year of the demo";
  char oldPassword[16] = "first-pw", hintOut[129] = {0};
  char copyFolder[] = "C:\\DEMO\\FILES", isoFolder[] = "C:\\DEMO\\OUT\\";
  char isoPath[] = "C:\\DEMO\\OUT\\DEMO.ISO";
  uint32_t total = 0, result;

  if (!Mivra_DeviceExist(h)) {
    printf("No drive found\n");
    return 1;
  }
  Mivra_SetCurrentDriveNumber(h, 0);
  ShowAreas(h, "Found");

  /* 1. Public FAT area, secure area of a quarter of the disk, the last
   *    16 MB as CD-ROM area without a file system. */
  Mivra_GetTotalSectorNum(h, &total);
  memset(&params, 0, sizeof params);
  params.action = 2;            /* clear the medium, then FAT */
  params.mediaKind = 0;         /* no media choice: no DOS boot files */
  params.flags = 1 | 2 | 4;     /* LUN-0 size, secure size, LUN 1 left alone */
  params.lun0SizeMB = total / MB_SECTORS - 16;
  params.secureSizeMB = total / MB_SECTORS / 4;
  strcpy(params.password, oldPassword);
  strcpy(params.hint, "set by the format");
  printf("\nFormatting: %lu MB public and secure, of which %lu MB secure; 16 MB CD-ROM\n",
         (unsigned long)params.lun0SizeMB, (unsigned long)params.secureSizeMB);
  result = FormatWithProgress(h, &params);
  if (result != 1 || Mivra_GetLastError(h) != 0) return Fail(h, "Format");
  Mivra_DeviceExist(h);   /* a fresh detection finds the new layout */
  Mivra_SetCurrentDriveNumber(h, 0);
  ShowAreas(h, "Formatted");

  /* 2. A folder into the public area. */
  printf("\nCopying %s into the public area\n", copyFolder);
  if (!Mivra_CopyFile(h, 1, copyFolder)) return Fail(h, "CopyFile");

  /* 3. An ISO image of a folder, written into the CD-ROM area. */
  memset(&iso, 0, sizeof iso);
  strcpy(iso.sourceFolder, "C:\\DEMO\\CD");
  strcpy(iso.isoFileName, "DEMO.ISO");
  strcpy(iso.volumeLabel, "MIVRA_DEMO");
  printf("Building %s from %s\n", isoPath, iso.sourceFolder);
  if (!Mivra_BuildISO(h, isoFolder, &iso)) return Fail(h, "BuildISO");
  Mivra_UpdateISOFileOfCDROMDriver(h, isoPath);
  if (Mivra_GetLastError(h) != 0) return Fail(h, "UpdateISOFileOfCDROMDriver");
  printf("Image written into the CD-ROM area\n");

  /* 4. Password and hint. */
  printf("\nChanging the password (hint \"%s\")\n", hint);
  if (!Mivra_ChangePassword(h, oldPassword, password, hint)) return Fail(h, "ChangePassword");
  Mivra_GetPasswordHint(h, hintOut);
  printf("  password registered: %s, hint read back: \"%.128s\"\n",
         Mivra_IsPasswordRegistered(h) ? "yes" : "no", hintOut);
  result = Mivra_TestPassword(h, wrong, 1);
  printf("  a wrong password:  %s (error %lu)\n", result ? "accepted" : "refused",
         (unsigned long)Mivra_GetLastError(h));
  result = Mivra_TestPassword(h, password, 1);
  printf("  the right one:     %s\n", result ? "accepted, secure medium shown" : "refused");
  if (!result) return Fail(h, "TestPassword");
  ShowAreas(h, "Unlocked");
  Mivra_Logout(h);
  ShowAreas(h, "Logged out");

  return outputFolder && !SaveAreas(h, outputFolder);
}

int main(int argc, char** argv) {
  MivraHandle h = Mivra_CreateCUSBDevice();
  int status;
  if (!h) {
    printf("No device handle\n");
    return 1;
  }
  status = Run(h, argc > 1 ? argv[1] : NULL);
  Mivra_DestroyCUSBDevice(h);
  return status;
}
