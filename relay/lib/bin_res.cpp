#include "relay/lib/bin_res.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/win32.h"
#include "platform/win32_const.h"

namespace mivra {

namespace {

// Writes all of data into a new file at path; false (the file removed) when
// any write, or the close, fails.
bool WriteWhole(const std::string& path, const uint8_t* data, uint32_t size) {
  win::HANDLE file = win::CreateFileA(path.c_str(), win::GENERIC_WRITE, 0, nullptr,
                                      win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, 0);
  if (file == win::INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  uint32_t done = 0;
  while (ok && done < size) {
    win::DWORD written = 0;
    ok = win::WriteFile(file, data + done, size - done, &written, nullptr) && written != 0;
    done += written;
  }
  if (!win::CloseHandle(file)) ok = false;
  if (!ok) win::DeleteFileA(path.c_str());
  return ok;
}

}  // namespace

std::string GetExeLocation() {
  char dir[128];
  win::DWORD n = win::GetCurrentDirectoryA(sizeof dir, dir);
  // A longer directory than the buffer holds cannot be named either.
  if (n == 0 || n >= sizeof dir || !std::strchr(dir, '\\'))
    throw std::runtime_error("Unable to get exe location");
  return std::string(dir);
}

bool ExtractBinResource(std::string type, int id, std::string fileName) {
  std::string dir = GetExeLocation();
  if (dir.back() != '\\') dir += '\\';  // a drive's root: "C:\"
  const std::string path = dir + fileName;

  // This library's own module, whatever its file is called.
  win::HMODULE module = 0;
  if (!win::GetModuleHandleExA(win::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   win::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<const void*>(&ExtractBinResource), &module))
    return false;
  win::HRSRC resource =
      win::FindResourceA(module, win::MakeIntResource(win::WORD(id & 0xFFFF)), type.c_str());
  if (!resource) return false;
  win::HGLOBAL loaded = win::LoadResource(module, resource);
  const void* bytes = loaded ? win::LockResource(loaded) : nullptr;
  win::DWORD size = win::SizeofResource(module, resource);
  if (!bytes || size == 0) return false;

  // The target changes only once a whole copy exists beside it.
  const std::string temporary = path + ".new";
  if (!WriteWhole(temporary, static_cast<const uint8_t*>(bytes), size)) return false;
  if (!win::MoveFileExA(temporary.c_str(), path.c_str(), win::MOVEFILE_REPLACE_EXISTING)) {
    win::DeleteFileA(temporary.c_str());
    return false;
  }
  return true;
}

char* FormatLastError(char* buffer, unsigned size) {
  win::DWORD code = win::GetLastError();
  char message[512];
  win::DWORD length = win::FormatMessageA(
      win::FORMAT_MESSAGE_FROM_SYSTEM | win::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      message, sizeof message, nullptr);
  if (length == 0 || size < length + 14) {
    if (size) buffer[0] = 0;
    return buffer;
  }
  message[length >= 2 ? length - 2 : 0] = 0;  // the line end
  std::snprintf(buffer, size, "%s (0x%x)", message, unsigned(code));
  return buffer;
}

}  // namespace mivra
