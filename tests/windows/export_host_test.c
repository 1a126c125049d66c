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
#include <winver.h>

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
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

/* ---- The relay service in the machine's own service manager -------------- */

static const char kRelayService[] = "QZSCSI";
static const char kRelayPipe[] = "\\\\.\\pipe\\QZ20";

/* The installed program's path: the system directory + "\QZSCSI.EXE". */
static void InstalledProgram(char* path, size_t size) {
  char system[MAX_PATH];
  GetSystemDirectoryA(system, sizeof system);
  snprintf(path, size, "%s\\QZSCSI.EXE", system);
}

/* The service's state, 0 when it cannot be opened (*error: why). */
static DWORD RelayState(DWORD* error) {
  DWORD state = 0;
  *error = 0;
  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceA(manager, kRelayService, SERVICE_QUERY_STATUS) : NULL;
  SERVICE_STATUS status;
  if (service && QueryServiceStatus(service, &status)) state = status.dwCurrentState;
  if (!service) *error = GetLastError();
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return state;
}

/* Waits up to ten seconds while the service's state is `pending`. */
static DWORD AwaitRelayState(DWORD pending, DWORD* error) {
  DWORD state = RelayState(error);
  for (int i = 0; i < 100 && state == pending; i++) {
    Sleep(100);
    state = RelayState(error);
  }
  return state;
}

/* Stops and deletes a service left from an earlier run and its program,
 * so that the installation starts from nothing. */
static void RemoveRelayLeftovers(void) {
  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = manager ? OpenServiceA(manager, kRelayService, SERVICE_ALL_ACCESS) : NULL;
  if (service) {
    SERVICE_STATUS status;
    if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
      DWORD error;
      AwaitRelayState(SERVICE_STOP_PENDING, &error);
    }
    DeleteService(service);
    CloseServiceHandle(service);
  }
  if (manager) CloseServiceHandle(manager);
  char program[MAX_PATH + 16];
  InstalledProgram(program, sizeof program);
  for (int i = 0; i < 50 && GetFileAttributesA(program) != INVALID_FILE_ATTRIBUTES &&
                  !DeleteFileA(program);
       i++)
    Sleep(100); /* the stopping process may still hold it */
}

/* A whole file's bytes (NULL when it cannot be read); *size its length. */
static BYTE* ReadWhole(const char* path, DWORD* size) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return NULL;
  *size = GetFileSize(file, NULL);
  BYTE* bytes = (BYTE*)malloc(*size ? *size : 1);
  DWORD read = 0;
  if (!ReadFile(file, bytes, *size, &read, NULL) || read != *size) {
    free(bytes);
    bytes = NULL;
  }
  CloseHandle(file);
  return bytes;
}

/* The program's file version as "a.b.c.d", "" without one. */
static void FileVersion(const char* path, char* text, size_t size) {
  DWORD unused = 0, length = GetFileVersionInfoSizeA(path, &unused);
  text[0] = 0;
  if (!length) return;
  void* info = malloc(length);
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT fixedLength = 0;
  if (GetFileVersionInfoA(path, 0, length, info) &&
      VerQueryValueA(info, "\\", (void**)&fixed, &fixedLength) && fixed)
    snprintf(text, size, "%lu.%lu.%lu.%lu", (unsigned long)HIWORD(fixed->dwFileVersionMS),
             (unsigned long)LOWORD(fixed->dwFileVersionMS),
             (unsigned long)HIWORD(fixed->dwFileVersionLS),
             (unsigned long)LOWORD(fixed->dwFileVersionLS));
  free(info);
}

/* The service's registration: display name and program path (empty when it
 * cannot be read), and whether it is the service the relay needs (own
 * process, automatic start, normal error control, LocalSystem).  *detail
 * describes it. */
static BOOL ReadRelayConfig(char* display, size_t displaySize, char* path, size_t pathSize,
                            char* detail, size_t detailSize) {
  BOOL wanted = FALSE;
  display[0] = path[0] = 0;
  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceA(manager, kRelayService, SERVICE_QUERY_CONFIG) : NULL;
  static BYTE configBytes[8192];
  QUERY_SERVICE_CONFIGA* config = (QUERY_SERVICE_CONFIGA*)configBytes;
  DWORD needed = 0;
  if (service && QueryServiceConfigA(service, config, sizeof configBytes, &needed)) {
    snprintf(detail, detailSize, "\"%s\" type 0x%lx start %lu error %lu account \"%s\" \"%s\"",
             config->lpDisplayName, (unsigned long)config->dwServiceType,
             (unsigned long)config->dwStartType, (unsigned long)config->dwErrorControl,
             config->lpServiceStartName ? config->lpServiceStartName : "(none)",
             config->lpBinaryPathName);
    snprintf(display, displaySize, "%s", config->lpDisplayName);
    snprintf(path, pathSize, "%s", config->lpBinaryPathName);
    wanted = config->dwServiceType == SERVICE_WIN32_OWN_PROCESS &&
             config->dwStartType == SERVICE_AUTO_START &&
             config->dwErrorControl == SERVICE_ERROR_NORMAL && config->lpServiceStartName &&
             _stricmp(config->lpServiceStartName, "LocalSystem") == 0;
  } else {
    snprintf(detail, detailSize, "error %lu", (unsigned long)GetLastError());
  }
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return wanted;
}

/* The 'V' control message over the relay's pipe: its reply's first four
 * bytes, or the error of the call. */
static BOOL AskRelayVersion(BYTE answer[4], DWORD* read, DWORD* error) {
  BYTE message[64] = {0};
  memcpy(message + 1, "QZ_ST", 5);
  message[6] = 'V';
  static BYTE reply[65600];
  memset(reply, 0xEE, sizeof reply);
  *read = 0;
  BOOL ok = CallNamedPipeA(kRelayPipe, message, sizeof message, reply, sizeof reply, read, 5000);
  *error = ok ? 0 : GetLastError();
  memcpy(answer, reply, 4);
  return ok;
}

/* The service registered as the relay needs it, under that display name and
 * with that program, and serving: a version request over the real pipe (no
 * volume open yet) answers version 1.2. */
static void CheckRelayServing(const char* displayName, const char* program) {
  char display[64], path[MAX_PATH + 16], detail[300];
  BOOL wanted = ReadRelayConfig(display, sizeof display, path, sizeof path, detail, sizeof detail);
  char what[96];
  snprintf(what, sizeof what, "the service's registration as \"%s\"", displayName);
  Check(wanted && strcmp(display, displayName) == 0 && _stricmp(path, program) == 0, what, detail);
  BYTE answer[4] = {0};
  DWORD read = 0, error = 0;
  BOOL asked = AskRelayVersion(answer, &read, &error);
  snprintf(detail, sizeof detail, "called %d, error %lu, %lu bytes, %u %u %u %u", asked,
           (unsigned long)error, (unsigned long)read, answer[0], answer[1], answer[2], answer[3]);
  Check(asked && read == 65600 && answer[0] == 0 && answer[1] == 1 && answer[2] == 1 &&
            answer[3] == 2,
        "'V' over \\\\.\\pipe\\QZ20 answers letter, 1, 1, 2", detail);
}

/* The folder of this test program into dir (without the last backslash);
 * FALSE, counted as a failure, when it cannot be found. */
static BOOL TestFolder(char* dir, DWORD size) {
  DWORD length = GetModuleFileNameA(NULL, dir, size);
  char* slash = length && length < size ? strrchr(dir, '\\') : NULL;
  if (slash) *slash = 0;
  Check(slash != NULL, "test program's folder", NULL);
  return slash != NULL;
}

/* The library's own life cycle of the relay service, with the DLL under
 * another file name (the library finds its resource by its own module, not
 * by a name) and loaded alone. */
static void CheckRelayService(void) {
  char exe[MAX_PATH], copy[MAX_PATH + 32], program[MAX_PATH + 16], detail[160];
  if (!TestFolder(exe, sizeof exe)) return;
  char original[MAX_PATH + 16];
  snprintf(original, sizeof original, "%s\\Mivra.dll", exe);
  snprintf(copy, sizeof copy, "%s\\RelayLifeCopy.dll", exe);
  InstalledProgram(program, sizeof program);
  RemoveRelayLeftovers();
  Check(GetFileAttributesA(program) == INVALID_FILE_ATTRIBUTES, "no relay program before", program);
  Check(GetModuleHandleA("Mivra.dll") == NULL, "Mivra.dll not loaded any more", NULL);

  g_calling = "CopyFileA / LoadLibraryA of the copy";
  if (!CopyFileA(original, copy, FALSE)) {
    snprintf(detail, sizeof detail, "error %lu", (unsigned long)GetLastError());
    Check(0, "copy of Mivra.dll", detail);
    return;
  }
  HMODULE dll = LoadLibraryA(copy);
  Check(dll != NULL, "the copy loads", NULL);
  if (!dll) return;
  __typeof__(&Mivra_CreateCUSBDevice) create = MIVRA_FUNCTION(dll, Mivra_CreateCUSBDevice);
  __typeof__(&Mivra_RemoveService) removeService = MIVRA_FUNCTION(dll, Mivra_RemoveService);
  __typeof__(&Mivra_DestroyCUSBDevice) destroy = MIVRA_FUNCTION(dll, Mivra_DestroyCUSBDevice);
  __typeof__(&Mivra_IsUserAdmin) isAdmin = MIVRA_FUNCTION(dll, Mivra_IsUserAdmin);

  /* The DLL carries the program as "BINARYFILE" 101. */
  HRSRC found = FindResourceA(dll, MAKEINTRESOURCEA(101), "BINARYFILE");
  DWORD resourceSize = found ? SizeofResource(dll, found) : 0;
  const BYTE* resource = found ? (const BYTE*)LockResource(LoadResource(dll, found)) : NULL;
  Check(resource && resourceSize > 2 && resource[0] == 'M' && resource[1] == 'Z',
        "resource BINARYFILE 101 holds a program", NULL);

  if (!create || !removeService || !destroy || !isAdmin || !resource) {
    Check(0, "relay functions found", NULL);
    FreeLibrary(dll);
    DeleteFileA(copy);
    return;
  }
  Check(isAdmin() == 1, "the test runs as an administrator", NULL);

  /* Installation and start by the first handle. */
  g_calling = "Mivra_CreateCUSBDevice (relay installation)";
  MivraHandle h = create();
  Check(h != NULL, "handle created", NULL);
  DWORD size = 0;
  BYTE* installed = ReadWhole(program, &size);
  Check(installed && size == resourceSize && memcmp(installed, resource, size) == 0,
        "the installed program is the resource, byte for byte", program);
  free(installed);
  char version[32];
  FileVersion(program, version, sizeof version);
  Check(strcmp(version, "1.0.0.2") == 0, "the installed program's version 1.0.0.2", version);

  DWORD error = 0;
  DWORD state = AwaitRelayState(SERVICE_START_PENDING, &error);
  snprintf(detail, sizeof detail, "state %lu, error %lu", (unsigned long)state,
           (unsigned long)error);
  Check(state == SERVICE_RUNNING, "the service runs", detail);

  CheckRelayServing("DRWV0", program);

  /* A second handle finds everything in place and changes nothing. */
  MivraHandle again = create();
  state = RelayState(&error);
  Check(again && state == SERVICE_RUNNING, "a second handle leaves the service running", NULL);
  if (again) destroy(again);

  /* Removal: stopped and deleted; the program file stays. */
  g_calling = "Mivra_RemoveService";
  removeService(h);
  destroy(h);
  state = RelayState(&error);
  for (int i = 0; i < 50 && error != ERROR_SERVICE_DOES_NOT_EXIST; i++) {
    Sleep(100);
    state = RelayState(&error);
  }
  snprintf(detail, sizeof detail, "state %lu, error %lu", (unsigned long)state,
           (unsigned long)error);
  Check(error == ERROR_SERVICE_DOES_NOT_EXIST, "the service is deleted", detail);
  Check(GetFileAttributesA(program) != INVALID_FILE_ATTRIBUTES, "the program file stays", NULL);
  BYTE answer[4] = {0};
  DWORD read = 0;
  BOOL asked = AskRelayVersion(answer, &read, &error);
  snprintf(detail, sizeof detail, "error %lu", (unsigned long)error);
  Check(!asked, "the pipe is gone with the service", detail);

  FreeLibrary(dll);
  DeleteFileA(copy);
  RemoveRelayLeftovers();
}

/* Runs a program with its arguments and waits for it (a minute at most);
 * its exit code, or -1 when it could not run or did not end. */
static long RunProgram(const char* program, const char* args) {
  char line[2 * MAX_PATH];
  snprintf(line, sizeof line, "\"%s\" %s", program, args);
  STARTUPINFOA startup;
  PROCESS_INFORMATION process;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  if (!CreateProcessA(NULL, line, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) return -1;
  DWORD code = (DWORD)-1;
  if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.hProcess, &code)) {
    TerminateProcess(process.hProcess, 1);
    code = (DWORD)-1;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return (long)code;
}

/* The service's process id, 0 when it has none or cannot be asked. */
static DWORD RelayProcessId(void) {
  DWORD pid = 0;
  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceA(manager, kRelayService, SERVICE_QUERY_STATUS) : NULL;
  SERVICE_STATUS_PROCESS status;
  DWORD needed = 0;
  if (service && QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, (BYTE*)&status,
                                      sizeof status, &needed))
    pid = status.dwProcessId;
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return pid;
}

/* The time the file was last written, 0 when it cannot be read. */
static ULONGLONG LastWritten(const char* path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return 0;
  return ((ULONGLONG)data.ftLastWriteTime.dwHighDateTime << 32) | data.ftLastWriteTime.dwLowDateTime;
}

/* Whether the two files hold the same bytes. */
static BOOL SameBytes(const char* a, const char* b) {
  DWORD sizeA = 0, sizeB = 0;
  BYTE* bytesA = ReadWhole(a, &sizeA);
  BYTE* bytesB = ReadWhole(b, &sizeB);
  BOOL same = bytesA && bytesB && sizeA == sizeB && memcmp(bytesA, bytesB, sizeA) == 0;
  free(bytesA);
  free(bytesB);
  return same;
}

/* The relay program as shipped (QZSCSI.EXE beside this test) installs
 * itself from a command line: with nothing installed, "1 1" puts its own
 * file into the system directory and leaves the service QZSCSI running,
 * displayed as "DRWT3V0"; with the program installed "1 2" changes
 * nothing; "1 1" run as the installed file itself stops, registers and
 * starts it again; three arguments end at once. */
static void CheckSelfInstall(void) {
  char exe[MAX_PATH], shipped[MAX_PATH + 16], program[MAX_PATH + 16], detail[160];
  if (!TestFolder(exe, sizeof exe)) return;
  snprintf(shipped, sizeof shipped, "%s\\QZSCSI.EXE", exe);
  InstalledProgram(program, sizeof program);
  Check(GetFileAttributesA(shipped) != INVALID_FILE_ATTRIBUTES, "QZSCSI.EXE beside the test", shipped);
  RemoveRelayLeftovers();
  DWORD error = 0;
  RelayState(&error);
  Check(error == ERROR_SERVICE_DOES_NOT_EXIST && GetFileAttributesA(program) == INVALID_FILE_ATTRIBUTES,
        "self-installation starts from nothing", NULL);

  g_calling = "QZSCSI.EXE 1 1 1";
  long code = RunProgram(shipped, "1 1 1");
  RelayState(&error);
  snprintf(detail, sizeof detail, "exit code %ld, service error %lu", code, (unsigned long)error);
  Check(code == 0 && error == ERROR_SERVICE_DOES_NOT_EXIST &&
            GetFileAttributesA(program) == INVALID_FILE_ATTRIBUTES,
        "QZSCSI.EXE with three arguments ends at once", detail);

  g_calling = "QZSCSI.EXE 1 1";
  code = RunProgram(shipped, "1 1");
  DWORD state = AwaitRelayState(SERVICE_START_PENDING, &error);
  snprintf(detail, sizeof detail, "exit code %ld, state %lu, error %lu", code, (unsigned long)state,
           (unsigned long)error);
  Check(code == 0 && state == SERVICE_RUNNING, "QZSCSI.EXE 1 1 leaves the service running", detail);
  Check(SameBytes(program, shipped), "QZSCSI.EXE 1 1 installs its own file", program);
  CheckRelayServing("DRWT3V0", program);
  char display[64], path[MAX_PATH + 16];

  g_calling = "QZSCSI.EXE 1 2";
  const DWORD pid = RelayProcessId();
  const ULONGLONG written = LastWritten(program);
  code = RunProgram(shipped, "1 2");
  state = RelayState(&error);
  ReadRelayConfig(display, sizeof display, path, sizeof path, detail, sizeof detail);
  snprintf(detail, sizeof detail, "exit code %ld, state %lu, pid %lu then %lu, \"%s\"", code,
           (unsigned long)state, (unsigned long)pid, (unsigned long)RelayProcessId(), display);
  Check(code == 0 && state == SERVICE_RUNNING && pid != 0 && RelayProcessId() == pid &&
            strcmp(display, "DRWT3V0") == 0 && LastWritten(program) == written,
        "QZSCSI.EXE 1 2 with the program installed changes nothing", detail);

  g_calling = "installed QZSCSI.EXE 1 1";
  code = RunProgram(program, "1 1");
  state = AwaitRelayState(SERVICE_START_PENDING, &error);
  ReadRelayConfig(display, sizeof display, path, sizeof path, detail, sizeof detail);
  snprintf(detail, sizeof detail, "exit code %ld, state %lu, error %lu, pid %lu then %lu, \"%s\"",
           code, (unsigned long)state, (unsigned long)error, (unsigned long)pid,
           (unsigned long)RelayProcessId(), display);
  Check(code == 0 && state == SERVICE_RUNNING && RelayProcessId() != pid &&
            strcmp(display, "DRWT3V0") == 0 && SameBytes(program, shipped),
        "the installed QZSCSI.EXE 1 1 registers and starts itself again", detail);

  RemoveRelayLeftovers();
}

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  SetUnhandledExceptionFilter(OnCrash);
  /* First, while the machine has never seen the relay (the script makes a
   * fresh wine prefix): the program's own installation. */
  CheckSelfInstall();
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
  /* The handles above installed the relay service; its life cycle is
   * checked on its own, from nothing, and nothing of it is left behind. */
  CheckRelayService();
  printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed ? 1 : 0;
}
