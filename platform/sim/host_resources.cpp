// The library's own module, its resources and the version information of
// host files, on the simulated host.
//
// The library and the simulated host are one image here, so every address
// belongs to the one module kLibraryModule.  Its only resource is the relay
// program ("BINARYFILE" 101): the bytes of the host file that the setting
// relay_program names, read when the resource is loaded.  A program file
// counts as carrying version information when it is not empty.
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "platform/sim/host_state.h"
#include "platform/win32_const.h"

namespace simhost {
namespace {

using namespace win;

constexpr HMODULE kLibraryModule = 0x10000000;
constexpr HRSRC kProgramResource = 0x0BF1;
constexpr WORD kProgramResourceId = 101;
constexpr DWORD kVersionBlockSize = 92;

bool IsIntResource(const char* name) {
  return (reinterpret_cast<uintptr_t>(name) >> 16) == 0;
}

// The size of a host file behind a C: path, or -1 when there is none.
long long HostFileSize(const char* dosPath) {
  std::string path;
  struct stat st;
  if (!dosPath || !HostFileOf(dosPath, &path) || ::stat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode))
    return -1;
  return st.st_size;
}

}  // namespace
}  // namespace simhost

namespace win {

using simhost::Fail;
using simhost::H;

BOOL GetModuleHandleExA(DWORD flags, const void* name, HMODULE* module) {
  H();
  if (!module) return Fail(ERROR_INVALID_PARAMETER, simhost::kFalse);
  *module = 0;
  // Only the lookup by address is modelled: by name there is nothing here.
  if (!(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) || !name)
    return Fail(ERROR_MOD_NOT_FOUND, simhost::kFalse);
  *module = simhost::kLibraryModule;
  return simhost::kTrue;
}

HRSRC FindResourceA(HMODULE module, const char* name, const char* type) {
  simhost::Host& host = H();
  if (module != simhost::kLibraryModule) return Fail(ERROR_RESOURCE_DATA_NOT_FOUND, HRSRC(0));
  if (!type || simhost::IsIntResource(type) || !simhost::EqualTextNoCase(type, "BINARYFILE"))
    return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND, HRSRC(0));
  if (!simhost::IsIntResource(name) ||
      WORD(reinterpret_cast<uintptr_t>(name)) != simhost::kProgramResourceId)
    return Fail(ERROR_RESOURCE_NAME_NOT_FOUND, HRSRC(0));
  // A build without the relay program carries no such resource.
  struct stat st;
  if (host.settings.relayProgram.empty() ||
      ::stat(host.settings.relayProgram.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND, HRSRC(0));
  return simhost::kProgramResource;
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  simhost::Host& host = H();
  if (module != simhost::kLibraryModule || resource != simhost::kProgramResource)
    return Fail(ERROR_RESOURCE_DATA_NOT_FOUND, HGLOBAL(0));
  if (host.resourceBytes.empty()) {
    std::ifstream in(host.settings.relayProgram, std::ios::binary | std::ios::ate);
    std::streamoff size = in ? std::streamoff(in.tellg()) : 0;
    host.resourceBytes.resize(size > 0 ? size_t(size) : 0);
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(host.resourceBytes.data()), size)) host.resourceBytes.clear();
    if (host.resourceBytes.empty()) return Fail(ERROR_RESOURCE_DATA_NOT_FOUND, HGLOBAL(0));
  }
  return resource;
}

const void* LockResource(HGLOBAL data) {
  simhost::Host& host = H();
  if (data != simhost::kProgramResource || host.resourceBytes.empty()) return nullptr;
  return host.resourceBytes.data();
}

DWORD SizeofResource(HMODULE module, HRSRC resource) {
  simhost::Host& host = H();
  if (module != simhost::kLibraryModule || resource != simhost::kProgramResource)
    return Fail(ERROR_RESOURCE_DATA_NOT_FOUND, DWORD(0));
  if (host.resourceBytes.empty()) LoadResource(module, resource);
  return DWORD(host.resourceBytes.size());
}

DWORD GetFileVersionInfoSizeA(const char* file, DWORD* handle) {
  H();
  if (handle) *handle = 0;
  long long size = simhost::HostFileSize(file);
  if (size < 0) return Fail(ERROR_FILE_NOT_FOUND, DWORD(0));
  if (size == 0) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND, DWORD(0));
  return simhost::kVersionBlockSize;
}

BOOL GetFileVersionInfoA(const char* file, DWORD, DWORD size, void* data) {
  H();
  long long fileSize = simhost::HostFileSize(file);
  if (fileSize < 0) return Fail(ERROR_FILE_NOT_FOUND, simhost::kFalse);
  if (fileSize == 0) return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND, simhost::kFalse);
  if (!data) return Fail(ERROR_INVALID_PARAMETER, simhost::kFalse);
  std::memset(data, 0, size);
  return simhost::kTrue;
}

}  // namespace win
