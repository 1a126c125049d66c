#include "core/file_replace.h"

#include <cstdio>
#include <cstring>

#include "platform/win32_const.h"

namespace mivra {

namespace {

constexpr int kTempNames = 10;

// Position of the name's first character in path (after the last
// separator or drive colon).
size_t NameStart(const char* path, size_t length) {
  size_t start = 0;
  for (size_t i = 0; i < length; ++i)
    if (path[i] == '\\' || path[i] == '/' || path[i] == ':') start = i + 1;
  return start;
}

}  // namespace

win::HANDLE CreateFileBeside(const char* path, char (&tempPath)[kReplaceTempChars + 1]) {
  const size_t length = strnlen(path, kReplaceTempChars + 1);
  if (length > kReplaceTempChars || std::strpbrk(path, "*?")) return win::INVALID_HANDLE_VALUE;
  // The name with its extension replaced by "~" and a digit, so that a
  // name that has an 8.3 form keeps one (a FAT volume without long names
  // takes it); a path too long for that loses the end of its name.
  const size_t nameStart = NameStart(path, length);
  const char* dot = std::strrchr(path + nameStart, '.');
  size_t stem = dot && dot > path + nameStart ? size_t(dot - path) : length;
  constexpr size_t kTail = 3;   // ".~0"
  if (stem + kTail > kReplaceTempChars) {
    if (kReplaceTempChars - kTail <= nameStart) return win::INVALID_HANDLE_VALUE;
    stem = kReplaceTempChars - kTail;
  }
  for (int n = 0; n < kTempNames; ++n) {
    std::memcpy(tempPath, path, stem);
    std::snprintf(tempPath + stem, sizeof tempPath - stem, ".~%d", n);
    win::HANDLE file = win::CreateFileA(tempPath, win::GENERIC_WRITE, 0, nullptr,
                                        win::CREATE_NEW, win::FILE_ATTRIBUTE_NORMAL, 0);
    if (file != win::INVALID_HANDLE_VALUE) return file;
    if (win::GetLastError() != win::ERROR_FILE_EXISTS &&
        win::GetLastError() != win::ERROR_ALREADY_EXISTS)
      break;
  }
  return win::INVALID_HANDLE_VALUE;
}

bool PutInPlace(const char* tempPath, const char* path) {
  win::WIN32_FIND_DATAA found;
  win::HANDLE search = std::strpbrk(path, "*?") ? win::INVALID_HANDLE_VALUE
                                                : win::FindFirstFileA(path, &found);
  if (search != win::INVALID_HANDLE_VALUE) {
    win::FindClose(search);
    if (found.dwFileAttributes & win::FILE_ATTRIBUTE_READONLY)
      win::SetFileAttributesA(path, win::FILE_ATTRIBUTE_ARCHIVE);
    win::DeleteFileA(path);
  }
  if (win::MoveFileA(tempPath, path)) return true;
  win::DeleteFileA(tempPath);
  return false;
}

}  // namespace mivra
