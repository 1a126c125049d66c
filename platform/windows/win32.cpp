// The Windows backend of platform/win32.h: every function forwards to the
// Win32 call of the same name.
//
// Our interface carries handles and module handles as 32-bit values and
// DWORD as uint32_t; the SDK uses pointers and unsigned long.  On 32-bit
// Windows both are four bytes, so the helpers below convert without loss
// (INVALID_HANDLE_VALUE, (HANDLE)-1, is 0xFFFFFFFF on our side).  The
// structures passed through by pointer have the SDK layouts, which
// sdk_checks.cpp pins down.
//
// To add a function: declare it in win32.h and forward it here, converting
// handles with Real()/Ours() and DWORD pointers with Real().
#include "platform/win32.h"

#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <cstdio>

static_assert(sizeof(void*) == sizeof(win::HANDLE),
              "the Windows backend needs 32-bit handles");
static_assert(sizeof(::DWORD) == sizeof(win::DWORD), "DWORD width");
static_assert(sizeof(::BOOL) == sizeof(win::BOOL), "BOOL width");

namespace {

// A 32-bit handle value of ours as an SDK handle type (HANDLE, HMODULE).
template <typename T = ::HANDLE>
T Real(win::HANDLE value) {
  return reinterpret_cast<T>(static_cast<uintptr_t>(value));
}

// An SDK handle (HANDLE, HMODULE) as our 32-bit value.
template <typename T>
win::HANDLE Ours(T handle) {
  return static_cast<win::HANDLE>(reinterpret_cast<uintptr_t>(handle));
}

// Our DWORD out-parameters as the SDK's LPDWORD (same width).
::DWORD* Real(win::DWORD* value) { return reinterpret_cast<::DWORD*>(value); }

}  // namespace

namespace win {

// ---- Debug and console output ---------------------------------------------

void OutputDebugStringA(const char* text) { ::OutputDebugStringA(text); }

void ConsoleWrite(const char* text, size_t length) {
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
}

// ---- Process, time, version --------------------------------------------------

void Sleep(DWORD milliseconds) { ::Sleep(milliseconds); }

DWORD GetTickCount() { return ::GetTickCount(); }

void GetLocalTime(SYSTEMTIME* time) {
  ::GetLocalTime(reinterpret_cast<::SYSTEMTIME*>(time));
}

BOOL GetVersionExA(void* info) {
  return ::GetVersionExA(static_cast<::OSVERSIONINFOA*>(info));
}

[[noreturn]] void ExitProcess(unsigned code) {
  ::ExitProcess(code);
  __builtin_unreachable();
}

DWORD GetLastError() { return ::GetLastError(); }

void SetLastError(DWORD code) { ::SetLastError(code); }

DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId,
                     DWORD languageId, char* buffer, DWORD size, void* args) {
  return ::FormatMessageA(flags, source, messageId, languageId, buffer, size,
                          static_cast<va_list*>(args));
}

// ---- Modules -----------------------------------------------------------------

HMODULE LoadLibraryA(const char* name) { return Ours(::LoadLibraryA(name)); }

FARPROC GetProcAddress(HMODULE module, const char* name) {
  return reinterpret_cast<FARPROC>(
      ::GetProcAddress(Real<::HMODULE>(module), name));
}

BOOL FreeLibrary(HMODULE module) {
  return ::FreeLibrary(Real<::HMODULE>(module));
}

// ---- Files, volumes and devices ------------------------------------------------

DWORD GetLogicalDrives() { return ::GetLogicalDrives(); }

HANDLE CreateFileA(const char* name, DWORD access, DWORD share,
                   void* security, DWORD disposition, DWORD flags,
                   HANDLE templateFile) {
  return Ours(::CreateFileA(name, access, share,
                            static_cast<::SECURITY_ATTRIBUTES*>(security),
                            disposition, flags, Real(templateFile)));
}

BOOL CloseHandle(HANDLE handle) { return ::CloseHandle(Real(handle)); }

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize,
                     void* out, DWORD outSize, DWORD* returned,
                     void* overlapped) {
  return ::DeviceIoControl(Real(device), code, in, inSize, out, outSize,
                           Real(returned),
                           static_cast<::OVERLAPPED*>(overlapped));
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read,
              void* overlapped) {
  return ::ReadFile(Real(file), buffer, size, Real(read),
                    static_cast<::OVERLAPPED*>(overlapped));
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written,
               void* overlapped) {
  return ::WriteFile(Real(file), buffer, size, Real(written),
                     static_cast<::OVERLAPPED*>(overlapped));
}

DWORD SetFilePointer(HANDLE file, int32_t distance, int32_t* distanceHigh,
                     DWORD method) {
  return ::SetFilePointer(Real(file), distance, reinterpret_cast<::LONG*>(distanceHigh), method);
}

BOOL CopyFileA(const char* existing, const char* newName, BOOL failIfExists) {
  return ::CopyFileA(existing, newName, failIfExists);
}

BOOL DeleteFileA(const char* name) { return ::DeleteFileA(name); }

BOOL SetFileAttributesA(const char* name, DWORD attributes) {
  return ::SetFileAttributesA(name, attributes);
}

DWORD GetFileAttributesA(const char* name) { return ::GetFileAttributesA(name); }

unsigned GetWindowsDirectoryA(char* buffer, unsigned size) {
  return ::GetWindowsDirectoryA(buffer, size);
}

HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) {
  return Ours(::FindFirstFileA(pattern,
                               reinterpret_cast<::WIN32_FIND_DATAA*>(data)));
}

BOOL FindNextFileA(HANDLE search, WIN32_FIND_DATAA* data) {
  return ::FindNextFileA(Real(search),
                         reinterpret_cast<::WIN32_FIND_DATAA*>(data));
}

BOOL FindClose(HANDLE search) { return ::FindClose(Real(search)); }

BOOL GetVolumeInformationA(const char* root, char* label, DWORD labelSize,
                           DWORD* serial, DWORD* maxComponent,
                           DWORD* fsFlags, char* fsName, DWORD fsNameSize) {
  return ::GetVolumeInformationA(root, label, labelSize, Real(serial),
                                 Real(maxComponent), Real(fsFlags), fsName,
                                 fsNameSize);
}

// ---- Text ------------------------------------------------------------------

static_assert(sizeof(wchar_t) == sizeof(WCHAR), "UTF-16 code units");

int MultiByteToWideChar(DWORD codePage, DWORD flags, const char* text,
                        int bytes, WCHAR* wide, int wideChars) {
  return ::MultiByteToWideChar(codePage, flags, text, bytes,
                               reinterpret_cast<wchar_t*>(wide), wideChars);
}

// ---- Time (ole32) ------------------------------------------------------------

BOOL CoFileTimeToDosDateTime(const FILETIME* fileTime, WORD* dosDate,
                             WORD* dosTime) {
  ::FILETIME copy = *reinterpret_cast<const ::FILETIME*>(fileTime);
  return ::CoFileTimeToDosDateTime(&copy, dosDate, dosTime);
}

}  // namespace win
