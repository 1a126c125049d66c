// Drives, volumes and host files of the simulated Windows host.
//
// C: is the host folder `root`/C; every other letter is a unit of a
// simulated flash disk, opened as a volume ("\\.\E:").  File names never
// leave the host folder: ".." components and paths that resolve (through
// symbolic links) outside it are refused.  Names are matched without regard
// to case, as Windows does, whatever the host file system does.
//
// 64-bit file offsets: files of 2 GiB and more are listed and opened too.
#define _FILE_OFFSET_BITS 64
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sim/host_state.h"
#include "platform/win32_const.h"

namespace simhost {

namespace {

using namespace win;
namespace fs = std::filesystem;

bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(uint8_t(a[i])) != std::tolower(uint8_t(b[i]))) return false;
  return true;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A drive-letter path split into its letter and components.
struct DosPath {
  char letter = 0;
  std::vector<std::string> parts;
};

// Splits "X:\a\b"; false (with the error) for a name that is not absolute on
// a drive or holds a ".." component or characters Windows refuses.
bool SplitDosPath(const char* name, bool wildcardsInLast, DosPath* out,
                  DWORD* error) {
  *error = ERROR_PATH_NOT_FOUND;
  if (!name || !std::isalpha(uint8_t(name[0])) || name[1] != ':' ||
      !IsSeparator(name[2]))
    return false;
  out->letter = char(std::toupper(uint8_t(name[0])));
  std::string part;
  const char* p = name + 3;
  for (;; ++p) {
    if (*p && !IsSeparator(*p)) {
      part += *p;
      continue;
    }
    if (part == "..") {
      *error = ERROR_ACCESS_DENIED;
      return false;
    }
    if (!part.empty() && part != ".") out->parts.push_back(part);
    part.clear();
    if (!*p) break;
  }
  for (size_t i = 0; i < out->parts.size(); ++i) {
    bool last = i + 1 == out->parts.size();
    for (char c : out->parts[i]) {
      bool wildcard = c == '*' || c == '?';
      if (uint8_t(c) < 32 || std::strchr("<>:\"|", c) ||
          (wildcard && !(last && wildcardsInLast))) {
        *error = ERROR_INVALID_NAME;
        return false;
      }
    }
  }
  return true;
}

// The host folder of C:, or an error for a drive without host files.
bool DriveFolder(char letter, fs::path* folder, DWORD* error) {
  if (letter != 'C') {
    *error = UnitAt(letter) ? ERROR_NOT_READY : ERROR_PATH_NOT_FOUND;
    return false;
  }
  const std::string& root = RawHost().settings.root;
  std::error_code ec;
  if (root.empty() || !fs::is_directory(fs::path(root) / "C", ec)) {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  *folder = fs::canonical(fs::path(root) / "C", ec);
  if (ec) {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  return true;
}

// The entry of folder named like part without regard to case, else part.
std::string ResolveNoCase(const fs::path& folder, const std::string& part) {
  std::error_code ec;
  if (fs::exists(folder / part, ec)) return part;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (SameNoCase(name, part)) return name;
  }
  return part;
}

bool Inside(const fs::path& base, const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto b = base.begin(), r = real.begin();
  for (; b != base.end(); ++b, ++r)
    if (r == real.end() || *b != *r) return false;
  return true;
}

// Maps the first `count` components of a C: path onto the host folder.
bool HostPath(const DosPath& dos, size_t count, fs::path* out, DWORD* error) {
  fs::path base;
  if (!DriveFolder(dos.letter, &base, error)) return false;
  fs::path path = base;
  for (size_t i = 0; i < count; ++i) path /= ResolveNoCase(path, dos.parts[i]);
  if (!Inside(base, path)) {
    *error = ERROR_ACCESS_DENIED;
    return false;
  }
  *out = path;
  return true;
}

// Maps a C: path naming something below the root onto the host folder and
// stats it; false with the error (ERROR_FILE_NOT_FOUND, or
// ERROR_PATH_NOT_FOUND when its folder is missing).
bool StatHostEntry(const char* name, fs::path* path, struct stat* st, DWORD* error) {
  DosPath dos;
  if (!SplitDosPath(name, false, &dos, error)) return false;
  if (dos.parts.empty()) {
    *error = ERROR_ACCESS_DENIED;
    return false;
  }
  if (!HostPath(dos, dos.parts.size(), path, error)) return false;
  if (::stat(path->c_str(), st) == 0) return true;
  std::error_code ec;
  *error = fs::is_directory(path->parent_path(), ec) ? ERROR_FILE_NOT_FOUND
                                                     : ERROR_PATH_NOT_FOUND;
  return false;
}

// "\\.\E:" names the volume of drive E:.
bool VolumeLetter(const char* name, char* letter) {
  if (std::strncmp(name, "\\\\.\\", 4) != 0) return false;
  if (!std::isalpha(uint8_t(name[4])) || name[5] != ':' || name[6]) return false;
  *letter = char(std::toupper(uint8_t(name[4])));
  return true;
}

DWORD ErrnoToWin32(int error, DWORD notFound) {
  switch (error) {
    case ENOENT: return notFound;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOSPC: return ERROR_DISK_FULL;
    default: return ERROR_GEN_FAILURE;
  }
}

HANDLE OpenVolume(char letter) {
  Host& host = RawHost();
  for (size_t i = 0; i < host.units.size(); ++i) {
    if (host.units[i].letter != letter) continue;
    HandleEntry entry;
    entry.kind = HandleKind::Volume;
    entry.unit = int(i);
    return NewHandle(entry);
  }
  return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
}

HANDLE OpenHostFile(const char* name, DWORD access, DWORD disposition) {
  DosPath dos;
  DWORD error;
  fs::path path;
  if (!SplitDosPath(name, false, &dos, &error))
    return Fail(error, INVALID_HANDLE_VALUE);
  if (dos.parts.empty()) {  // the drive's root folder
    fs::path unused;
    if (DriveFolder(dos.letter, &unused, &error)) error = ERROR_ACCESS_DENIED;
    return Fail(error, INVALID_HANDLE_VALUE);
  }
  if (!HostPath(dos, dos.parts.size(), &path, &error))
    return Fail(error, INVALID_HANDLE_VALUE);
  int flags = O_CLOEXEC;
  switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    default: return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  }
  bool read = access & GENERIC_READ, write = access & GENERIC_WRITE;
  flags |= (write || (flags & O_TRUNC)) ? (read || !write ? O_RDWR : O_WRONLY)
                                        : O_RDONLY;
  struct stat before;
  bool existed = ::stat(path.c_str(), &before) == 0;
  if (existed && S_ISDIR(before.st_mode))
    return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  std::error_code ec;
  if (!fs::is_directory(path.parent_path(), ec))
    return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0)
    return Fail(ErrnoToWin32(errno, ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE);
  HandleEntry entry;
  entry.kind = HandleKind::File;
  entry.fd = fd;
  entry.canRead = read;
  entry.canWrite = write;
  HANDLE handle = NewHandle(entry);
  if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
    RawHost().lastError = existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
  return handle;
}

// Windows file times count 100 ns from 1601.
FILETIME FileTime(const struct timespec& t) {
  uint64_t ticks = (uint64_t(t.tv_sec) + 11644473600ull) * 10000000ull +
                   uint64_t(t.tv_nsec) / 100;
  return FILETIME{DWORD(ticks), DWORD(ticks >> 32)};
}

WIN32_FIND_DATAA FindData(const std::string& name, const struct stat& st) {
  WIN32_FIND_DATAA data{};
  if (S_ISDIR(st.st_mode)) {
    data.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  } else {
    data.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
    data.nFileSizeHigh = DWORD(uint64_t(st.st_size) >> 32);
    data.nFileSizeLow = DWORD(uint64_t(st.st_size));
  }
  if (!(st.st_mode & S_IWUSR)) data.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
  data.ftCreationTime = FileTime(st.st_ctim);
  data.ftLastAccessTime = FileTime(st.st_atim);
  data.ftLastWriteTime = FileTime(st.st_mtim);
  CopyOut(name, data.cFileName, sizeof data.cFileName);
  return data;
}

// Wildcard match without regard to case; "*.*" matches every name.
bool Matches(const char* pattern, const char* name) {
  if (std::strcmp(pattern, "*.*") == 0) return true;
  for (; *pattern; ++pattern, ++name) {
    if (*pattern == '*') {
      for (const char* rest = name;; ++rest) {
        if (Matches(pattern + 1, rest)) return true;
        if (!*rest) return false;
      }
    }
    if (!*name) return false;
    if (*pattern != '?' &&
        std::tolower(uint8_t(*pattern)) != std::tolower(uint8_t(*name)))
      return false;
  }
  return !*name;
}

std::vector<WIN32_FIND_DATAA> ListFolder(const fs::path& folder, bool isRoot,
                                         const std::string& pattern) {
  std::vector<WIN32_FIND_DATAA> found;
  struct stat st;
  if (!isRoot) {
    for (const char* dot : {".", ".."})
      if (Matches(pattern.c_str(), dot) &&
          ::stat((folder / dot).c_str(), &st) == 0)
        found.push_back(FindData(dot, st));
  }
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && Matches(pattern.c_str(), name.c_str()))
        names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) {
              return strcasecmp(a.c_str(), b.c_str()) < 0;
            });
  for (const std::string& name : names) {
    if (::stat((folder / name).c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    found.push_back(FindData(name, st));
  }
  return found;
}

HandleEntry* FileHandle(HANDLE file, void* overlapped, bool write) {
  Host& host = H();
  auto it = host.handles.find(file);
  if (it == host.handles.end()) return Fail(ERROR_INVALID_HANDLE, nullptr);
  HandleEntry& entry = it->second;
  if (entry.kind == HandleKind::Volume) return Fail(ERROR_INVALID_FUNCTION, nullptr);
  if (entry.kind != HandleKind::File) return Fail(ERROR_INVALID_HANDLE, nullptr);
  // Synchronous handles only: no overlapped requests.
  if (overlapped) return Fail(ERROR_INVALID_PARAMETER, nullptr);
  if (!(write ? entry.canWrite : entry.canRead))
    return Fail(ERROR_ACCESS_DENIED, nullptr);
  return &entry;
}

// Moves size bytes with io(descriptor, bytes done so far) until all are moved, the end
// of the file is reached (reads) or an error occurs.
template <typename Io>
BOOL Transfer(HANDLE file, void* overlapped, bool write, const void* buffer,
              DWORD size, DWORD* count, Io io) {
  HandleEntry* entry = FileHandle(file, overlapped, write);
  if (!entry) return kFalse;
  if (!buffer && size) return Fail(ERROR_INVALID_PARAMETER, kFalse);
  DWORD done = 0;
  while (done < size) {
    ssize_t n = io(entry->fd, done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n == 0 && write)) {
      if (count) *count = done;
      return Fail(ErrnoToWin32(n < 0 ? errno : ENOSPC, ERROR_GEN_FAILURE),
                  kFalse);
    }
    if (n == 0) break;
    done += DWORD(n);
  }
  if (count) *count = done;
  return kTrue;
}

}  // namespace

}  // namespace simhost

namespace win {

using simhost::Fail;
using simhost::H;
using simhost::HandleEntry;
using simhost::HandleKind;

DWORD GetLogicalDrives() {
  DWORD mask = 1u << 2;  // C:, the host folder
  for (const simhost::DriveUnit& unit : H().units)
    mask |= 1u << (unit.letter - 'A');
  return mask;
}

HANDLE CreateFileA(const char* name, DWORD access, DWORD share, void* security,
                   DWORD disposition, DWORD flags, HANDLE templateFile) {
  H();
  if (!name) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  char letter;
  if (simhost::VolumeLetter(name, &letter)) return simhost::OpenVolume(letter);
  // Host controllers and hubs belong to the USB tree (host_usb.cpp).
  if (simhost::IsUsbDeviceName(name)) return simhost::OpenUsbDevice(name);
  return simhost::OpenHostFile(name, access, disposition);
}

BOOL CloseHandle(HANDLE handle) {
  simhost::Host& host = H();
  if (simhost::IsUsbHandle(handle)) return simhost::CloseUsbHandle(handle);
  auto it = host.handles.find(handle);
  if (it == host.handles.end() || (it->second.kind != HandleKind::Volume &&
                                   it->second.kind != HandleKind::File &&
                                   it->second.kind != HandleKind::Event))
    return Fail(ERROR_INVALID_HANDLE, simhost::kFalse);
  if (it->second.kind == HandleKind::File) ::close(it->second.fd);
  host.handles.erase(it);
  return simhost::kTrue;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read,
              void* overlapped) {
  return simhost::Transfer(file, overlapped, false, buffer, size, read,
                           [&](int fd, DWORD done) {
                             return ::read(fd, static_cast<char*>(buffer) + done,
                                           size - done);
                           });
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written,
               void* overlapped) {
  return simhost::Transfer(file, overlapped, true, buffer, size, written,
                           [&](int fd, DWORD done) {
                             return ::write(
                                 fd, static_cast<const char*>(buffer) + done,
                                 size - done);
                           });
}

DWORD SetFilePointer(HANDLE file, int32_t distance, int32_t* distanceHigh,
                     DWORD method) {
  simhost::Host& host = H();
  auto it = host.handles.find(file);
  if (it == host.handles.end() || it->second.kind != HandleKind::File)
    return Fail(ERROR_INVALID_HANDLE, INVALID_SET_FILE_POINTER);
  static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (method > FILE_END) return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  int64_t offset = distanceHigh ? (int64_t(*distanceHigh) << 32) | uint32_t(distance)
                                : int64_t(distance);
  off_t at = ::lseek(it->second.fd, off_t(offset), kWhence[method]);
  if (at < 0) return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  if (distanceHigh) *distanceHigh = int32_t(int64_t(at) >> 32);
  host.lastError = ERROR_SUCCESS;
  return DWORD(at);
}

BOOL CopyFileA(const char* existing, const char* newName, BOOL failIfExists) {
  simhost::DosPath from, to;
  DWORD error;
  std::filesystem::path source, target;
  if (!simhost::SplitDosPath(existing, false, &from, &error) ||
      !simhost::SplitDosPath(newName, false, &to, &error))
    return Fail(error, simhost::kFalse);
  if (from.parts.empty() || to.parts.empty()) return Fail(ERROR_ACCESS_DENIED, simhost::kFalse);
  if (!simhost::HostPath(from, from.parts.size(), &source, &error) ||
      !simhost::HostPath(to, to.parts.size(), &target, &error))
    return Fail(error, simhost::kFalse);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(source, ec)) return Fail(ERROR_FILE_NOT_FOUND, simhost::kFalse);
  if (!std::filesystem::is_directory(target.parent_path(), ec)) return Fail(ERROR_PATH_NOT_FOUND, simhost::kFalse);
  if (std::filesystem::exists(target, ec) && failIfExists) return Fail(ERROR_FILE_EXISTS, simhost::kFalse);
  if (!std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec))
    return Fail(ERROR_ACCESS_DENIED, simhost::kFalse);
  H().lastError = ERROR_SUCCESS;
  return simhost::kTrue;
}

// Deletes a file; as on Windows, a read-only file or a folder is refused.
BOOL DeleteFileA(const char* name) {
  H();
  std::filesystem::path path;
  DWORD error;
  struct stat st;
  if (!simhost::StatHostEntry(name, &path, &st, &error)) return Fail(error, simhost::kFalse);
  if (!S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR))
    return Fail(ERROR_ACCESS_DENIED, simhost::kFalse);
  if (::unlink(path.c_str()) != 0)
    return Fail(simhost::ErrnoToWin32(errno, ERROR_FILE_NOT_FOUND), simhost::kFalse);
  H().lastError = ERROR_SUCCESS;
  return simhost::kTrue;
}

// Of the attributes only read-only is kept by the host files (as the
// owner's write permission of a file); folders keep none.
BOOL SetFileAttributesA(const char* name, DWORD attributes) {
  H();
  std::filesystem::path path;
  DWORD error;
  struct stat st;
  if (!simhost::StatHostEntry(name, &path, &st, &error)) return Fail(error, simhost::kFalse);
  if (S_ISREG(st.st_mode)) {
    mode_t mode = st.st_mode & 07777;
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? mode & ~mode_t(0222)
                                                  : mode | S_IWUSR;
    if (::chmod(path.c_str(), mode) != 0)
      return Fail(simhost::ErrnoToWin32(errno, ERROR_FILE_NOT_FOUND), simhost::kFalse);
  }
  H().lastError = ERROR_SUCCESS;
  return simhost::kTrue;
}

DWORD GetFileAttributesA(const char* name) {
  H();
  std::filesystem::path path;
  DWORD error;
  struct stat st;
  if (!name || !simhost::StatHostEntry(name, &path, &st, &error))
    return Fail(name ? error : ERROR_INVALID_PARAMETER, INVALID_FILE_ATTRIBUTES);
  H().lastError = ERROR_SUCCESS;
  return simhost::FindData(path.filename().string(), st).dwFileAttributes;
}

// The simulated Windows lives in C:\WINDOWS (root/C/WINDOWS).
unsigned GetWindowsDirectoryA(char* buffer, unsigned size) {
  static const char kFolder[] = "C:\\WINDOWS";
  if (!buffer || size < sizeof kFolder) return sizeof kFolder;
  std::memcpy(buffer, kFolder, sizeof kFolder);
  return sizeof kFolder - 1;
}

HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) {
  H();
  if (!pattern || !data) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  simhost::DosPath dos;
  DWORD error;
  if (!simhost::SplitDosPath(pattern, true, &dos, &error))
    return Fail(error, INVALID_HANDLE_VALUE);
  // A name ending in a separator names a folder, not a file to find.
  size_t length = std::strlen(pattern);
  if (dos.parts.empty() || simhost::IsSeparator(pattern[length - 1])) {
    std::filesystem::path unused;
    if (!simhost::DriveFolder(dos.letter, &unused, &error))
      return Fail(error, INVALID_HANDLE_VALUE);
    return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  }
  std::filesystem::path folder;
  size_t folderParts = dos.parts.size() - 1;
  if (!simhost::HostPath(dos, folderParts, &folder, &error))
    return Fail(error, INVALID_HANDLE_VALUE);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec))
    return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
  HandleEntry entry;
  entry.kind = HandleKind::Search;
  entry.found = simhost::ListFolder(folder, folderParts == 0, dos.parts.back());
  if (entry.found.empty()) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  *data = entry.found[0];
  entry.next = 1;
  return simhost::NewHandle(std::move(entry));
}

BOOL FindNextFileA(HANDLE search, WIN32_FIND_DATAA* data) {
  H();
  HandleEntry* entry = simhost::FindHandle(search, HandleKind::Search);
  if (!entry) return Fail(ERROR_INVALID_HANDLE, simhost::kFalse);
  if (!data) return Fail(ERROR_INVALID_PARAMETER, simhost::kFalse);
  if (entry->next >= entry->found.size())
    return Fail(ERROR_NO_MORE_FILES, simhost::kFalse);
  *data = entry->found[entry->next++];
  return simhost::kTrue;
}

BOOL FindClose(HANDLE search) {
  H();
  return simhost::ReleaseHandle(search, HandleKind::Search) ? simhost::kTrue
                                                            : simhost::kFalse;
}

}  // namespace win
