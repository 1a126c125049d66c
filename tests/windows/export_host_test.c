/* Mivra.dll as a Windows host sees it: loaded by name, every export found
 * by name and by ordinal, called with the exact stack frame a host builds,
 * and the stack checked after each call (stdcall: the callee removes its
 * arguments; the CMivra members: object in ECX).  Also reads the DLL's own
 * export and import directories, and drives a real handle on the drives of
 * the machine it runs on (under wine: none of ours).
 *
 * Prints one line per failed check and "N passed, N failed" last; exits
 * nonzero on any failure. */
#include <windows.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "Mivra.h"
#include "common/export_table.h"

static const char kConstructName[] = "??0CMivra@@QAE@XZ";
static const char kAssignName[] = "??4CMivra@@QAEAAV0@ABV0@@Z";
enum { kConstructOrdinal = 1, kAssignOrdinal = 2, kLastOrdinal = 88 };

static int g_passed, g_failed;
static const char* g_calling = "(no call)"; /* the export being called */

static void Check(int ok, const char* what, const char* detail) {
  if (ok) {
    g_passed++;
  } else {
    g_failed++;
    printf("FAILED: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  }
}

/* A fault inside the DLL ends the run as one more failure, with the
 * summary still the last line. */
static LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
  printf("FAILED: exception 0x%08lx in %s\n",
         (unsigned long)info->ExceptionRecord->ExceptionCode, g_calling);
  printf("%d passed, %d failed\n", g_passed, g_failed + 1);
  fflush(stdout);
  ExitProcess(1);
  return EXCEPTION_EXECUTE_HANDLER;
}

/* The outcome of one raw call: EAX on return, and the bytes of the pushed
 * arguments still on the stack (0 when the callee removed exactly what was
 * pushed). */
typedef struct {
  uint32_t eax;
  int32_t leftover;
} CallOutcome;

/* Calls fn with ECX = ecx and args[0..count-1] pushed right to left, as a
 * Visual C++ caller does for stdcall and member functions, then restores
 * the stack pointer itself so that an unbalanced callee cannot break the
 * test. */
static CallOutcome CallFrame(const void* fn, uint32_t ecx, const uint32_t* args, int count) {
  uint32_t eax = (uint32_t)count, espBefore, espAfter;
  __asm__ volatile(
      "movl %%esp, %%esi\n\t"
      "1:\n\t"
      "testl %%eax, %%eax\n\t"
      "jz 2f\n\t"
      "pushl -4(%%edx,%%eax,4)\n\t"
      "decl %%eax\n\t"
      "jmp 1b\n\t"
      "2:\n\t"
      "call *%%ebx\n\t"
      "movl %%esp, %%edi\n\t"
      "movl %%esi, %%esp\n\t"
      : "+a"(eax), "+c"(ecx), "+d"(args), "=S"(espBefore), "=D"(espAfter)
      : "b"(fn)
      : "memory", "cc");
  CallOutcome out;
  out.eax = eax;
  out.leftover = (int32_t)(espBefore - espAfter);
  return out;
}

static const void* ByOrdinal(HMODULE dll, int ordinal) {
  return (const void*)GetProcAddress(dll, MAKEINTRESOURCEA(ordinal));
}

/* The export found by name and by ordinal, both the same address. */
static const void* Lookup(HMODULE dll, const char* name, int ordinal) {
  const void* byName = (const void*)GetProcAddress(dll, name);
  const void* byOrdinal = ByOrdinal(dll, ordinal);
  char detail[96];
  snprintf(detail, sizeof detail, "%s @%d: by name %p, by ordinal %p", name, ordinal, byName,
           byOrdinal);
  Check(byName && byName == byOrdinal, "export by name and by ordinal", detail);
  return byName;
}

static const IMAGE_NT_HEADERS32* NtHeaders(HMODULE dll) {
  const BYTE* base = (const BYTE*)dll;
  return (const IMAGE_NT_HEADERS32*)(base + ((const IMAGE_DOS_HEADER*)base)->e_lfanew);
}

static const IMAGE_DATA_DIRECTORY* Directory(HMODULE dll, int which) {
  return &NtHeaders(dll)->OptionalHeader.DataDirectory[which];
}

/* The ordinal a name should have, 0 for a name that should not be there. */
static int ExpectedOrdinal(const char* name) {
  if (strcmp(name, kConstructName) == 0) return kConstructOrdinal;
  if (strcmp(name, kAssignName) == 0) return kAssignOrdinal;
  for (int i = 0; i < MIVRA_EXPORT_COUNT; i++)
    if (strcmp(name, kMivraExports[i].name) == 0) return kMivraExports[i].ordinal;
  return 0;
}

/* Exactly ordinals 1..88, each named as the table says. */
static void CheckExportDirectory(HMODULE dll) {
  const BYTE* base = (const BYTE*)dll;
  const IMAGE_EXPORT_DIRECTORY* exp = (const IMAGE_EXPORT_DIRECTORY*)(
      base + Directory(dll, IMAGE_DIRECTORY_ENTRY_EXPORT)->VirtualAddress);
  char detail[128];
  snprintf(detail, sizeof detail, "base %lu, %lu functions, %lu names",
           (unsigned long)exp->Base, (unsigned long)exp->NumberOfFunctions,
           (unsigned long)exp->NumberOfNames);
  Check(exp->Base == 1 && exp->NumberOfFunctions == kLastOrdinal &&
            exp->NumberOfNames == kLastOrdinal,
        "export directory holds ordinals 1..88, all named", detail);
  Check(MIVRA_EXPORT_COUNT == kLastOrdinal - 2, "export table lists ordinals 3..88", NULL);

  const DWORD* names = (const DWORD*)(base + exp->AddressOfNames);
  const WORD* ordinals = (const WORD*)(base + exp->AddressOfNameOrdinals);
  int wrong = 0;
  for (DWORD i = 0; i < exp->NumberOfNames; i++) {
    const char* name = (const char*)(base + names[i]);
    int ordinal = (int)(ordinals[i] + exp->Base);
    if (ExpectedOrdinal(name) != ordinal) {
      snprintf(detail, sizeof detail, "%s @%d", name, ordinal);
      Check(0, "exported name with the table's ordinal", detail);
      wrong++;
    }
  }
  Check(wrong == 0, "every exported name has the table's ordinal", NULL);
  Check(ByOrdinal(dll, kLastOrdinal + 1) == NULL, "nothing exported past ordinal 88", NULL);
}

/* Every DLL the library imports is one of the system's own (found in the
 * system directory): no compiler runtime DLL has to ship with it. */
static void CheckImports(HMODULE dll) {
  const BYTE* base = (const BYTE*)dll;
  const IMAGE_IMPORT_DESCRIPTOR* imp = (const IMAGE_IMPORT_DESCRIPTOR*)(
      base + Directory(dll, IMAGE_DIRECTORY_ENTRY_IMPORT)->VirtualAddress);
  char system[MAX_PATH], path[2 * MAX_PATH];
  UINT length = GetSystemDirectoryA(system, sizeof system);
  Check(length > 0 && length < sizeof system, "system directory", NULL);
  int count = 0;
  for (; imp->Name; imp++, count++) {
    const char* name = (const char*)(base + imp->Name);
    snprintf(path, sizeof path, "%s\\%s", system, name);
    Check(GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES,
          "imported DLL is a system DLL", name);
  }
  Check(count > 0, "import directory read", NULL);
}

/* Every Mivra_ export called with zero in every slot (a NULL handle): the
 * stack balanced and the result rule's value. */
static void CheckNullHandleCalls(HMODULE dll) {
  static const uint32_t zeros[8];
  const void* destroy = GetProcAddress(dll, "Mivra_DestroyCUSBDevice");
  for (int i = 0; i < MIVRA_EXPORT_COUNT; i++) {
    const MivraExportInfo* e = &kMivraExports[i];
    const void* fn = Lookup(dll, e->name, e->ordinal);
    if (!fn) continue;
    g_calling = e->name;
    CallOutcome out = CallFrame(fn, 0, zeros, e->argSlots);
    char detail[96];
    snprintf(detail, sizeof detail, "%s: %ld bytes left, result 0x%08lx", e->name,
             (long)out.leftover, (unsigned long)out.eax);
    Check(out.leftover == 0, "callee removes its arguments", detail);
    switch (e->rule) {
      case 2: Check((out.eax & 0xFF) == 0, "NULL handle gives 0 in the low byte", detail); break;
      case 5: break; /* no result */
      case 6:
        Check(out.eax != 0, "a handle is created", detail);
        if (out.eax && destroy) CallFrame(destroy, 0, &out.eax, 1);
        break;
      case 7: Check(out.eax <= 1, "0 or 1 without a handle", detail); break;
      default: Check(out.eax == 0, "NULL handle gives 0", detail); break;
    }
  }
}

/* CMivra's members with the Visual C++ member convention. */
static void CheckCMivraMembers(HMODULE dll) {
  const void* construct = Lookup(dll, kConstructName, kConstructOrdinal);
  const void* assign = Lookup(dll, kAssignName, kAssignOrdinal);
  /* One-byte objects with guard bytes around the target. */
  uint8_t target[3] = {0xC3, 0x11, 0xC3};
  uint8_t source = 0x5A;
  uint32_t object = (uint32_t)(uintptr_t)&target[1];
  char detail[96];
  if (construct) {
    g_calling = kConstructName;
    CallOutcome out = CallFrame(construct, object, NULL, 0);
    snprintf(detail, sizeof detail, "EAX 0x%08lx for 0x%08lx, %ld bytes left",
             (unsigned long)out.eax, (unsigned long)object, (long)out.leftover);
    Check(out.eax == object && out.leftover == 0, "constructor returns the object in EAX",
          detail);
    Check(target[0] == 0xC3 && target[2] == 0xC3, "constructor writes nothing around it", NULL);
  }
  if (assign) {
    uint32_t argument = (uint32_t)(uintptr_t)&source;
    g_calling = kAssignName;
    CallOutcome out = CallFrame(assign, object, &argument, 1);
    snprintf(detail, sizeof detail, "EAX 0x%08lx for 0x%08lx, %ld bytes left, byte 0x%02x",
             (unsigned long)out.eax, (unsigned long)object, (long)out.leftover, target[1]);
    Check(out.eax == object && out.leftover == 0,
          "assignment returns the target and removes its argument", detail);
    Check(target[1] == 0x5A && source == 0x5A, "assignment copies the byte", detail);
    Check(target[0] == 0xC3 && target[2] == 0xC3, "assignment copies one byte only", NULL);
  }
}

/* LoadLibraryA has had TRUE for the process; the loader calls the entry
 * point again for each new thread, where TRUE is wanted too, with its three
 * arguments removed.  (The runtime's start-up code answers the detach
 * reasons itself.) */
static void CheckEntryPoint(HMODULE dll) {
  const void* entry = (const BYTE*)dll + NtHeaders(dll)->OptionalHeader.AddressOfEntryPoint;
  uint32_t args[3] = {(uint32_t)(uintptr_t)dll, DLL_THREAD_ATTACH, 0};
  g_calling = "the entry point";
  CallOutcome out = CallFrame(entry, 0, args, 3);
  char detail[64];
  snprintf(detail, sizeof detail, "%lu, %ld bytes left", (unsigned long)out.eax,
           (long)out.leftover);
  Check(out.eax == TRUE && out.leftover == 0, "entry point returns TRUE for a new thread",
        detail);
}

/* An export as the public header declares it. */
#define MIVRA_FUNCTION(dll, name) ((__typeof__(&name))(void*)GetProcAddress(dll, #name))

/* A real handle on the machine's own drives, none of which is one of ours,
 * called as a host compiled with the public header calls it. */
/* The host's FormatParams as C lays it out; a format with no drive on the
 * machine is answered 1 with error 8 (the drive is gone) and ends at 100. */
static void CheckFormatWithoutDrive(HMODULE dll, MivraHandle h) {
  __typeof__(&Mivra_Format) format = MIVRA_FUNCTION(dll, Mivra_Format);
  __typeof__(&Mivra_GetLastError) lastError = MIVRA_FUNCTION(dll, Mivra_GetLastError);
  __typeof__(&Mivra_GetFormatProgress) progress = MIVRA_FUNCTION(dll, Mivra_GetFormatProgress);
  FormatParams p;
  char detail[64];
  Check(sizeof p == 155 && offsetof(FormatParams, lun0SizeMB) == 4 &&
            offsetof(FormatParams, secureSizeMB) == 8 && offsetof(FormatParams, password) == 12 &&
            offsetof(FormatParams, hint) == 27,
        "FormatParams is 155 packed bytes", NULL);
  if (!format || !lastError || !progress) {
    Check(0, "format functions found", NULL);
    return;
  }
  memset(&p, 0, sizeof p);
  p.action = 1;
  g_calling = "Mivra_Format";
  uint32_t result = format(h, &p);
  snprintf(detail, sizeof detail, "result %lu, error %lu, progress %lu", (unsigned long)result,
           (unsigned long)lastError(h), (unsigned long)progress(h));
  Check(result == 1 && lastError(h) == 8 && progress(h) == 100,
        "Mivra_Format without a drive: 1, error 8, progress 100", detail);
  g_calling = "a real handle";
}

static void CheckRealHandle(HMODULE dll) {
  __typeof__(&Mivra_CreateCUSBDevice) create = MIVRA_FUNCTION(dll, Mivra_CreateCUSBDevice);
  __typeof__(&Mivra_DeviceExist) exist = MIVRA_FUNCTION(dll, Mivra_DeviceExist);
  __typeof__(&Mivra_GetNumberOfDrive) count = MIVRA_FUNCTION(dll, Mivra_GetNumberOfDrive);
  __typeof__(&Mivra_DestroyCUSBDevice) destroy = MIVRA_FUNCTION(dll, Mivra_DestroyCUSBDevice);
  __typeof__(&Mivra_IsUserAdmin) isAdmin = MIVRA_FUNCTION(dll, Mivra_IsUserAdmin);
  if (!create || !exist || !count || !destroy || !isAdmin) {
    Check(0, "handle functions found", NULL);
    return;
  }
  char detail[64];
  g_calling = "a real handle";
  uint32_t admin = isAdmin();
  snprintf(detail, sizeof detail, "%lu", (unsigned long)admin);
  Check(admin <= 1, "Mivra_IsUserAdmin answers 0 or 1", detail);
  MivraHandle h = create();
  Check(h != NULL, "Mivra_CreateCUSBDevice", NULL);
  if (!h) return;
  uint32_t found = exist(h);
  snprintf(detail, sizeof detail, "%lu", (unsigned long)found);
  Check(found == 0, "Mivra_DeviceExist finds no drive", detail);
  uint8_t drives = count(h);
  snprintf(detail, sizeof detail, "%u", drives);
  Check(drives == 0, "Mivra_GetNumberOfDrive is 0", detail);
  CheckFormatWithoutDrive(dll, h);
  destroy(h);
}

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  SetUnhandledExceptionFilter(OnCrash);
  g_calling = "LoadLibraryA";
  HMODULE dll = LoadLibraryA("Mivra.dll");
  char detail[32];
  snprintf(detail, sizeof detail, "error %lu", (unsigned long)GetLastError());
  Check(dll != NULL, "LoadLibraryA(\"Mivra.dll\")", detail);
  if (dll) {
    CheckExportDirectory(dll);
    CheckImports(dll);
    CheckNullHandleCalls(dll);
    CheckCMivraMembers(dll);
    CheckEntryPoint(dll);
    CheckRealHandle(dll);
    g_calling = "FreeLibrary";
    Check(FreeLibrary(dll), "FreeLibrary", NULL);
  }
  printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed ? 1 : 0;
}
