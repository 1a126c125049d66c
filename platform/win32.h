// The library's narrow view of the Windows API.
//
// Every operating-system call the library makes goes through the functions
// declared here.  They carry the Win32 names and meanings, but only the calls,
// structures and codes the library really uses.  Two backends implement them:
// platform/windows/ forwards to the real API (the DLL build), platform/sim/
// is a simulated Windows host (the Linux build and its tests).
//
// Handles and module handles are 32-bit values in both backends; the
// structures below have the 32-bit Windows layouts (static_asserts pin them).
// Constants live in win32_const.h so that the Windows backend, which also
// includes <windows.h>, does not see them collide with the SDK's macros.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__i386__) || defined(_M_IX86)
#define WIN_STDCALL __attribute__((stdcall))
#else
#define WIN_STDCALL
#endif

namespace win {

using BOOL = int32_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using HANDLE = uint32_t;   // a Windows handle as a 32-bit value
using HMODULE = uint32_t;  // a module handle as a 32-bit value
using WCHAR = uint16_t;    // a UTF-16 code unit (wchar_t on Windows)
using FARPROC = void*;

// ---- Structures (32-bit Windows layouts) ---------------------------------

#pragma pack(push, 4)
struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXA) == 156, "OSVERSIONINFOEXA layout");

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char cFileName[260];
  char cAlternateFileName[14];
};
static_assert(sizeof(WIN32_FIND_DATAA) == 320, "WIN32_FIND_DATAA layout");

// SCSI_PASS_THROUGH / SCSI_PASS_THROUGH_DIRECT headers: 44 bytes each on
// 32-bit Windows.  The buffered form carries offsets, the direct form a
// pointer to the caller's data.
struct SCSI_PASS_THROUGH {
  WORD Length;
  BYTE ScsiStatus;
  BYTE PathId;
  BYTE TargetId;
  BYTE Lun;
  BYTE CdbLength;
  BYTE SenseInfoLength;
  BYTE DataIn;
  DWORD DataTransferLength;
  DWORD TimeOutValue;
  DWORD DataBufferOffset;  // ULONG_PTR on 32-bit Windows
  DWORD SenseInfoOffset;
  BYTE Cdb[16];
};
static_assert(sizeof(SCSI_PASS_THROUGH) == 44, "SCSI_PASS_THROUGH layout");

struct SCSI_PASS_THROUGH_DIRECT {
  WORD Length;
  BYTE ScsiStatus;
  BYTE PathId;
  BYTE TargetId;
  BYTE Lun;
  BYTE CdbLength;
  BYTE SenseInfoLength;
  BYTE DataIn;
  DWORD DataTransferLength;
  DWORD TimeOutValue;
  void* DataBuffer;
  DWORD SenseInfoOffset;
  BYTE Cdb[16];
};
#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 44,
              "SCSI_PASS_THROUGH_DIRECT layout");
#endif

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16, "SYSTEMTIME layout");

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
#pragma pack(pop)

// advapi32 entry points the library looks up at run time.
using PSID = void*;
using AllocateAndInitializeSidFn = BOOL(WIN_STDCALL*)(
    SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1,
    DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid);
using CheckTokenMembershipFn = BOOL(WIN_STDCALL*)(HANDLE token, PSID sid,
                                                   BOOL* isMember);
using FreeSidFn = void*(WIN_STDCALL*)(PSID sid);

// Service control manager entry points of advapi32 (looked up at run time).
using SC_HANDLE = uint32_t;
#pragma pack(push, 4)
struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
#pragma pack(pop)
using OpenSCManagerAFn = SC_HANDLE(WIN_STDCALL*)(const char* machine,
                                                  const char* database,
                                                  DWORD access);
using CreateServiceAFn = SC_HANDLE(WIN_STDCALL*)(
    SC_HANDLE manager, const char* name, const char* displayName,
    DWORD access, DWORD serviceType, DWORD startType, DWORD errorControl,
    const char* binaryPath, const char* loadOrderGroup, DWORD* tagId,
    const char* dependencies, const char* account, const char* password);
using CloseServiceHandleFn = BOOL(WIN_STDCALL*)(SC_HANDLE handle);
using OpenServiceAFn = SC_HANDLE(WIN_STDCALL*)(SC_HANDLE manager,
                                                const char* name,
                                                DWORD access);
using QueryServiceStatusFn = BOOL(WIN_STDCALL*)(SC_HANDLE service,
                                                SERVICE_STATUS* status);
using StartServiceAFn = BOOL(WIN_STDCALL*)(SC_HANDLE service, DWORD argc,
                                           const char** argv);
using DeleteServiceFn = BOOL(WIN_STDCALL*)(SC_HANDLE service);
using ControlServiceFn = BOOL(WIN_STDCALL*)(SC_HANDLE service, DWORD control,
                                            SERVICE_STATUS* status);

// ---- Debug and console output ---------------------------------------------

void OutputDebugStringA(const char* text);
// The runtime library's standard output of the host process.
void ConsoleWrite(const char* text, size_t length);

// ---- Process, time, version --------------------------------------------------

void Sleep(DWORD milliseconds);
DWORD GetTickCount();
void GetLocalTime(SYSTEMTIME* time);
BOOL GetVersionExA(void* info);  // OSVERSIONINFOA (148) or ...EXA (156)
[[noreturn]] void ExitProcess(unsigned code);
DWORD GetLastError();
void SetLastError(DWORD code);
DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId,
                     DWORD languageId, char* buffer, DWORD size, void* args);

// ---- Modules -----------------------------------------------------------------

HMODULE LoadLibraryA(const char* name);
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);
// flags GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS: the module holding the
// address `name` (with ..._UNCHANGED_REFCOUNT no reference is taken).
BOOL GetModuleHandleExA(DWORD flags, const void* name, HMODULE* module);

// ---- Module resources and version information ----------------------------------

using HRSRC = uint32_t;
using HGLOBAL = uint32_t;
// `name` and `type` are texts or numeric identifiers (MakeIntResource).
HRSRC FindResourceA(HMODULE module, const char* name, const char* type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
const void* LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);
inline const char* MakeIntResource(WORD id) {
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(id));
}
// Version information of a file (version.dll): the size of its block, 0
// when the file is missing or carries none.
DWORD GetFileVersionInfoSizeA(const char* file, DWORD* handle);
BOOL GetFileVersionInfoA(const char* file, DWORD handle, DWORD size, void* data);

// ---- Files, volumes and devices ------------------------------------------------

DWORD GetLogicalDrives();
HANDLE CreateFileA(const char* name, DWORD access, DWORD share,
                   void* security, DWORD disposition, DWORD flags,
                   HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);
BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize,
                     void* out, DWORD outSize, DWORD* returned,
                     void* overlapped);
BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read,
              void* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written,
               void* overlapped);
DWORD SetFilePointer(HANDLE file, int32_t distance, int32_t* distanceHigh,
                     DWORD method);
BOOL CopyFileA(const char* existing, const char* newName, BOOL failIfExists);
BOOL DeleteFileA(const char* name);
// flags MOVEFILE_REPLACE_EXISTING: an existing target is replaced.
BOOL MoveFileExA(const char* existing, const char* newName, DWORD flags);
// The process's current directory: the length copied (without the
// terminator), or the size needed with the terminator when size is too
// small; 0 on failure.
DWORD GetCurrentDirectoryA(DWORD size, char* buffer);
BOOL SetCurrentDirectoryA(const char* path);
// The full form of a name: a relative one taken from the current directory
// (of its drive, for "X:name"; the current drive's root for "\name"),
// "/" as "\", "." and ".." resolved (never above the root), one trailing
// dot of an inner component and the trailing dots and blanks of the last
// one dropped.  Nothing is looked up on disk.  The length copied (without
// the terminator), or the size needed with the terminator when size is too
// small; 0 on failure.  filePart, when given and the name fits, points at
// the last component in buffer (null when the name ends in a separator).
DWORD GetFullPathNameA(const char* name, DWORD size, char* buffer, char** filePart);
// The system directory ("C:\WINDOWS\system32"), as GetCurrentDirectoryA.
DWORD GetSystemDirectoryA(char* buffer, DWORD size);
// Renames a file; fails when newName exists.
BOOL MoveFileA(const char* existing, const char* newName);
BOOL SetFileAttributesA(const char* name, DWORD attributes);
// INVALID_FILE_ATTRIBUTES when the name cannot be found.
DWORD GetFileAttributesA(const char* name);
// The Windows folder ("C:\WINDOWS"); the length copied, 0 on failure.
unsigned GetWindowsDirectoryA(char* buffer, unsigned size);
HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data);
BOOL FindNextFileA(HANDLE search, WIN32_FIND_DATAA* data);
BOOL FindClose(HANDLE search);
BOOL GetVolumeInformationA(const char* root, char* label, DWORD labelSize,
                           DWORD* serial, DWORD* maxComponent,
                           DWORD* fsFlags, char* fsName, DWORD fsNameSize);


// ---- Text ------------------------------------------------------------------

// Converts text of a code page (CP_ACP: the ANSI code page) to UTF-16.
// bytes -1: up to and with the terminator; wideChars 0: only the count.
int MultiByteToWideChar(DWORD codePage, DWORD flags, const char* text,
                        int bytes, WCHAR* wide, int wideChars);

// ---- Time (ole32) ------------------------------------------------------------

// Converts a file time (UTC, 100 ns units from 1601) to the date and time
// words of a FAT directory entry, in local time: date (year - 1980) x 512 +
// month x 32 + day, time hour x 2048 + minute x 32 + second / 2.  FALSE for
// a time outside 1980..2107 (the words are then left alone).
BOOL CoFileTimeToDosDateTime(const FILETIME* fileTime, WORD* dosDate,
                             WORD* dosTime);

}  // namespace win
