// The Windows backend of the module, resource, version and directory calls
// of platform/win32.h.
#include "platform/win32.h"

#include <windows.h>

#include <cstdint>

#include "platform/windows/handle_casts.h"

namespace {

using win_backend::Ours;
using win_backend::Real;

using GetModuleHandleExAFn = BOOL(WINAPI*)(DWORD, LPCSTR, ::HMODULE*);

}  // namespace

namespace win {

// Windows 2000 has no GetModuleHandleExA: it is looked up at run time, and
// without it the module that holds an address is the allocation its page
// belongs to (a module is mapped as one allocation from its base).
BOOL GetModuleHandleExA(DWORD flags, const void* name, HMODULE* module) {
  static const GetModuleHandleExAFn lookup = reinterpret_cast<GetModuleHandleExAFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32.dll"),
                                               "GetModuleHandleExA")));
  if (!module) return FALSE;
  *module = 0;
  if (lookup) {
    ::HMODULE found = nullptr;
    BOOL ok = lookup(flags, static_cast<LPCSTR>(name), &found);
    *module = Ours(found);
    return ok;
  }
  if (!(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) ||
      !(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  MEMORY_BASIC_INFORMATION info;
  if (!::VirtualQuery(name, &info, sizeof info) || !info.AllocationBase) return FALSE;
  *module = Ours(info.AllocationBase);
  return TRUE;
}

HRSRC FindResourceA(HMODULE module, const char* name, const char* type) {
  return Ours(::FindResourceA(Real<::HMODULE>(module), name, type));
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  return Ours(::LoadResource(Real<::HMODULE>(module),
                             Real<::HRSRC>(resource)));
}

const void* LockResource(HGLOBAL data) {
  return ::LockResource(Real<::HGLOBAL>(data));
}

DWORD SizeofResource(HMODULE module, HRSRC resource) {
  return ::SizeofResource(Real<::HMODULE>(module),
                          Real<::HRSRC>(resource));
}

DWORD GetFileVersionInfoSizeA(const char* file, DWORD* handle) {
  return ::GetFileVersionInfoSizeA(file, Real(handle));
}

BOOL GetFileVersionInfoA(const char* file, DWORD handle, DWORD size, void* data) {
  return ::GetFileVersionInfoA(file, handle, size, data);
}

BOOL MoveFileExA(const char* existing, const char* newName, DWORD flags) {
  return ::MoveFileExA(existing, newName, flags);
}

DWORD GetCurrentDirectoryA(DWORD size, char* buffer) {
  return ::GetCurrentDirectoryA(size, buffer);
}

BOOL SetCurrentDirectoryA(const char* path) { return ::SetCurrentDirectoryA(path); }

DWORD GetFullPathNameA(const char* name, DWORD size, char* buffer, char** filePart) {
  return ::GetFullPathNameA(name, size, buffer, filePart);
}

DWORD GetSystemDirectoryA(char* buffer, DWORD size) {
  return ::GetSystemDirectoryA(buffer, size);
}

}  // namespace win
