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

/* The bits of Mivra_GetDeviceState, in words. */
static void ShowState(uint32_t state) {
  printf("  state        0x%02lX: ", (unsigned long)state);
  if (state == 0) {   /* a failed query answers 0 too */
    printf("public medium shown, no secure or LUN 1 area (or the drive was not queried)\n");
    return;
  }
  if (state == 128) {
    printf("the drive is not usable\n");
    return;
  }
  printf("%s medium shown", (state & 1) ? "secure" : "public");
  if (state & 2) printf(", a secure area");
  if (state & 4) printf(", a LUN 1 area%s", (state & 8) ? " (CD-ROM)" : "");
  if (state & 16) printf(", write-protected");
  printf("\n");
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
  printf("%s: %s, letters %s%s and %s%s\n", when, text, letter[0] ? letter : "none",
         letter[0] ? ":" : "", partner[0] ? partner : "none", partner[0] ? ":" : "");
  if (!letter[0])
    printf("  (on Windows 95, 98 and ME the library finds a unit's drive letter by the\n"
           "  serial number of the volume on it: a unit without a volume has none yet)\n");
  printf("  public area  %8lu sectors (%lu MB)\n", (unsigned long)publicSectors,
         (unsigned long)(publicSectors / MB_SECTORS));
  printf("  secure area  %8lu sectors from sector %lu\n", (unsigned long)secureSectors,
         (unsigned long)a.secureStart);
  printf("  LUN 1 area   %8lu sectors from sector %lu\n",
         (unsigned long)(a.total > a.lun1Start ? a.total - a.lun1Start : 0),
         (unsigned long)a.lun1Start);
  ShowState(Mivra_GetDeviceState(h));
}

#if !defined(_WIN32)
static int AllZero(const uint8_t* p, size_t n) {
  size_t i;
  for (i = 0; i < n; ++i)
    if (p[i]) return 0;
  return 1;
}
#endif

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
    int stored;
    if (!Mivra_ReadPhysicalSectors(h, first + done, n, buffer)) {
      printf("Reading sector %lu of the disk failed\n", (unsigned long)(first + done));
      fclose(f);
      return 0;
    }
#if defined(_WIN32)
    stored = fwrite(buffer, 512, n, f) == n;
#else
    /* A piece of zeros before the last one is skipped: a hole of the file
       where the file system has them, so that a large, mostly empty area
       takes no room. */
    if (done + n < count && AllZero(buffer, (size_t)n * 512))
      stored = fseek(f, (long)n * 512, SEEK_CUR) == 0;
    else
      stored = fwrite(buffer, 512, n, f) == n;
#endif
    if (!stored) {
      printf("Writing %s failed\n", path);
      fclose(f);
      return 0;
    }
    done += n;
  }
  if (fclose(f) != 0) {
    printf("Writing %s failed\n", path);
    return 0;
  }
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

/* What the codes of Mivra_GetLastError mean. */
static const char* DriveErrorText(uint32_t code) {
  switch (code) {
    case 1: return "the secure medium is selected";
    case 2: return "an area size or the password was refused";
    case 5: return "the drive is write-protected";
    case 6: return "the controller did not finish the format";
    case 7: return "the controller's configuration block could not be written";
    case 8: return "the drive could not be opened";
    case 9: return "the DOS boot files could not be copied";
    case 10: return "the password is wrong";
    case 11: return "the password's retry limit is reached";
    default: return "an unknown error";
  }
}

/* What the codes Mivra_UpdateISOFileOfCDROMDriver leaves mean. */
static const char* ImageErrorText(uint32_t code) {
  switch (code) {
    case 4: return "the image file could not be opened or read to its end";
    case 5: return "the image is larger than the CD-ROM area";
    case 6: return "out of memory";
    case 8: return "the drive could not be opened, or a write failed";
    default: return "an unknown error";
  }
}

/* A failed step, with its reason. */
static int Fail(const char* what, const char* reason) {
  printf("%s failed: %s\n", what, reason);
  return 1;
}

/* A failed step whose reason is the code the call left. */
static int FailWithCode(const char* what, const char* reason, uint32_t code) {
  printf("%s failed: %s (error %lu)\n", what, reason, (unsigned long)code);
  return 1;
}

/* The code a failed call left, when it left one: most calls set a code
   only for some of their failures, so a code unchanged since before the
   call is an earlier call's and says nothing of this one (0: none). */
static uint32_t NewCode(MivraHandle h, uint32_t before) {
  uint32_t code = Mivra_GetLastError(h);
  return code != before ? code : 0;
}

static int Run(MivraHandle h, const char* outputFolder) {
  FormatParams params;
  struct IsoParams iso;
  char password[16] = "Demo2027", wrong[16] = "guess", hint[128] = "the year of the demo";
  char oldPassword[16] = "first-pw", hintOut[129] = {0};
  char copyFolder[] = "C:\\DEMO\\FILES", isoFolder[] = "C:\\DEMO\\OUT\\";
  char isoPath[] = "C:\\DEMO\\OUT\\DEMO.ISO";
  uint32_t total = 0, totalMB, cdromMB, result, before, code;

  if (!Mivra_DeviceExist(h)) {
    printf("No drive found\n");
    return 1;
  }
  Mivra_SetCurrentDriveNumber(h, 0);
  ShowAreas(h, "Found");

  /* 1. Public FAT area, secure area of a quarter of the disk, the last
   *    16 MB (a quarter on a disk below 64 MB) as CD-ROM area without a
   *    file system. */
  Mivra_GetTotalSectorNum(h, &total);
  totalMB = total / MB_SECTORS;
  if (totalMB < 4) {
    printf("\nThe disk holds %lu MB: too small for three areas (the demo needs 4 MB)\n",
           (unsigned long)totalMB);
    return 1;
  }
  cdromMB = totalMB >= 64 ? 16 : totalMB / 4;
  memset(&params, 0, sizeof params);
  params.action = 2;            /* clear the medium, then FAT */
  params.mediaKind = 0;         /* no media choice: no DOS boot files */
  params.flags = 1 | 2 | 4;     /* LUN-0 size, secure size, LUN 1 left alone */
  params.lun0SizeMB = totalMB - cdromMB;
  params.secureSizeMB = totalMB / 4;
  strcpy(params.password, oldPassword);
  strcpy(params.hint, "set by the format");
  printf("\nFormatting: %lu MB public and secure, of which %lu MB secure; %lu MB CD-ROM\n",
         (unsigned long)params.lun0SizeMB, (unsigned long)params.secureSizeMB,
         (unsigned long)cdromMB);
  result = FormatWithProgress(h, &params);
  if (result == 2) return Fail("Format", "an area size or the password was refused");
  if (result == 5) return Fail("Format", "the drive is write-protected");
  if (result != 1) return Fail("Format", "an unknown result");
  code = Mivra_GetLastError(h);   /* the job's outcome: it starts from 0 */
  if (code != 0) return FailWithCode("Format", DriveErrorText(code), code);
  Mivra_DeviceExist(h);   /* a fresh detection finds the new layout */
  Mivra_SetCurrentDriveNumber(h, 0);
  ShowAreas(h, "Formatted");

  /* 2. A folder into the public area. */
  printf("\nCopying %s into the public area\n", copyFolder);
  before = Mivra_GetLastError(h);
  if (!Mivra_CopyFile(h, 1, copyFolder)) {
    code = NewCode(h, before);
    if (code) return FailWithCode("CopyFile", DriveErrorText(code), code);
    return Fail("CopyFile", "a file of the folder could not be read, or the public area is full");
  }

  /* 3. An ISO image of a folder, written into the CD-ROM area. */
  memset(&iso, 0, sizeof iso);
  strcpy(iso.sourceFolder, "C:\\DEMO\\CD");
  strcpy(iso.isoFileName, "DEMO.ISO");
  strcpy(iso.volumeLabel, "MIVRA_DEMO");
  printf("Building %s from %s\n", isoPath, iso.sourceFolder);
  if (!Mivra_BuildISO(h, isoFolder, &iso))
    return Fail("BuildISO", "the source folder could not be read, or the image not written");
  Mivra_UpdateISOFileOfCDROMDriver(h, isoPath);
  code = Mivra_GetLastError(h);   /* every outcome leaves its code, 0 when written */
  if (code != 0) return FailWithCode("UpdateISOFileOfCDROMDriver", ImageErrorText(code), code);
  printf("Image written into the CD-ROM area\n");

  /* 4. Password and hint. */
  printf("\nChanging the password (hint \"%s\")\n", hint);
  before = Mivra_GetLastError(h);
  if (!Mivra_ChangePassword(h, oldPassword, password, hint)) {
    code = NewCode(h, before);
    if (code) return FailWithCode("ChangePassword", DriveErrorText(code), code);
    return Fail("ChangePassword", "the old password was refused, or the new one is too long");
  }
  Mivra_GetPasswordHint(h, hintOut);
  printf("  password registered: %s, hint read back: \"%.128s\"\n",
         Mivra_IsPasswordRegistered(h) ? "yes" : "no", hintOut);
  result = Mivra_TestPassword(h, wrong, 1);
  code = Mivra_GetLastError(h);
  if (result)
    printf("  a wrong password:  accepted\n");
  else
    printf("  a wrong password:  refused (error %lu: %s)\n", (unsigned long)code,
           DriveErrorText(code));
  result = Mivra_TestPassword(h, password, 1);
  printf("  the right one:     %s\n", result ? "accepted, secure medium shown" : "refused");
  if (!result) {
    code = Mivra_GetLastError(h);
    return FailWithCode("TestPassword", DriveErrorText(code), code);
  }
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
