#include "core/log_file.h"

#include <cstdio>
#include <cstring>

#include "platform/win32.h"
#include "platform/win32_const.h"

namespace mivra {

const char kLogFilePath[] = "C:\\DLL_Log.txt";
const char kSetupProgramPath[] = "C:\\Program Files\\Orsa Utility1.2\\Setup\\setup.exe";

uint32_t WriteLog(const char* message) {
  win::SYSTEMTIME now;
  win::GetLocalTime(&now);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%02u/%02u/%02u  %02u:%02u:%02u : ", unsigned(now.wMonth),
                unsigned(now.wDay), unsigned(now.wYear % 100), unsigned(now.wHour),
                unsigned(now.wMinute), unsigned(now.wSecond));
  win::HANDLE file = win::CreateFileA(kLogFilePath, win::GENERIC_WRITE, win::FILE_SHARE_READ,
                                      nullptr, win::OPEN_ALWAYS, 0, 0);
  if (file == win::INVALID_HANDLE_VALUE) return 0;
  win::SetFilePointer(file, 0, nullptr, win::FILE_END);
  win::DWORD written = 0;
  bool ok = win::WriteFile(file, stamp, win::DWORD(std::strlen(stamp)), &written, nullptr) &&
            win::WriteFile(file, message, win::DWORD(std::strlen(message)), &written, nullptr) &&
            win::WriteFile(file, "\r\n", 2, &written, nullptr);
  win::CloseHandle(file);
  return ok ? 1 : 0;
}

uint32_t CopySetupExe(char* folder, size_t folderSize) {
  static const char kName[] = "\\setup.exe";
  size_t used = strnlen(folder, folderSize);
  if (used + sizeof kName > folderSize) return 0;
  std::memcpy(folder + used, kName, sizeof kName);
  return win::CopyFileA(kSetupProgramPath, folder, 0) ? 1 : 0;
}

}  // namespace mivra
