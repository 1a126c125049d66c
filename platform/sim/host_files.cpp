// Drives, volumes and host files of the simulated Windows host.
//
// C: is the host folder `root`/C; every other letter is a unit of a
// simulated flash disk, opened as a volume ("\\.\E:").  Names are resolved
// as Windows resolves them (relative ones from the current directory, ".."
// never above a drive's root), so they never leave the host folder by
// their text; paths that resolve through symbolic links outside it are
// refused.  Names are matched without regard to case, as Windows does,
// whatever the host file system does.
//
// The build gives every file call 64-bit offsets: files of 2 GiB and more
// are listed and opened too.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sim/host_fat.h"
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

bool IsDriveLetter(const std::string& name) {
  return name.size() >= 2 && std::isalpha(uint8_t(name[0])) && name[1] == ':';
}

// A name's full form as Windows makes it (GetFullPathNameA):
// "\\?\" names are taken as they are; "\\.\" device names and
// "\\server\share" names keep their head; "X:\" names are absolute;
// "X:name" is taken from that drive's current directory (the current
// directory on its drive, the root on any other, as Windows without a
// remembered "=X:" directory does); "\name" from the current drive's root;
// any other name from the current directory.  Then "/" is "\", repeated
// separators are one, "." is dropped, ".." takes the component before it
// away (never the root), a component before a separator loses one trailing
// dot, and the last one loses every trailing dot and blank.  A final
// separator stays.  False for an empty name.
bool FullDosName(const char* name, std::string* full) {
  if (!name || !*name) return false;
  std::string text = name;
  if (text.compare(0, 4, "\\\\?\\") == 0) {
    *full = text;
    return true;
  }
  std::replace(text.begin(), text.end(), '/', '\\');
  const std::string& current = RawHost().currentDirectory;
  std::string root, rest;
  if (text.compare(0, 2, "\\\\") == 0) {
    // A device name's head is "\\.\"; a share's is "\\server\share\".
    size_t head = 4;
    if (text.compare(0, 4, "\\\\.\\") != 0 && text.compare(0, 4, "\\\\?\\") != 0) {
      head = text.find('\\', 2);
      if (head != std::string::npos) head = text.find('\\', head + 1);
      head = head == std::string::npos ? text.size() : head + 1;
    }
    root = text.substr(0, std::min(head, text.size()));
    rest = text.substr(root.size());
  } else if (IsDriveLetter(text) && text.size() > 2 && text[2] == '\\') {
    root = text.substr(0, 3);
    rest = text.substr(3);
  } else if (IsDriveLetter(text)) {
    const char letter = char(std::toupper(uint8_t(text[0])));
    const bool currentDrive = IsDriveLetter(current) && std::toupper(uint8_t(current[0])) == letter;
    const std::string own = text.substr(2);
    root = currentDrive ? current.substr(0, 3) : std::string{letter, ':', '\\'};
    rest = currentDrive ? current.substr(3) + (own.empty() ? "" : "\\") + own : own;
  } else {
    // "\name" from the current drive's root, any other from the directory.
    root = current.substr(0, 2) + "\\";
    rest = text[0] == '\\' ? text : current.substr(3) + "\\" + text;
  }

  std::vector<std::string> parts;
  bool trailing = !rest.empty() && rest.back() == '\\';
  size_t at = 0;
  while (at <= rest.size()) {
    size_t end = rest.find('\\', at);
    if (end == std::string::npos) end = rest.size();
    std::string part = rest.substr(at, end - at);
    const bool last = end == rest.size();
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    if (!last) {
      if (part.back() == '.' && part.find_first_not_of('.') != std::string::npos) part.pop_back();
    } else {
      const size_t kept = part.find_last_not_of(". ");
      part.erase(kept == std::string::npos ? 0 : kept + 1);
      if (part.empty()) {
        trailing = true;
        continue;
      }
    }
    parts.push_back(part);
  }
  *full = root;
  for (size_t i = 0; i < parts.size(); ++i) *full += (i ? "\\" : "") + parts[i];
  if (trailing && !parts.empty()) *full += '\\';
  return true;
}

// Splits a name, resolved as Windows resolves it (FullDosName), into its
// drive and components; false (with the error) for a name that names no
// drive or holds characters Windows refuses.
bool SplitDosPath(const char* name, bool wildcardsInLast, DosPath* out,
                  DWORD* error) {
  *error = ERROR_PATH_NOT_FOUND;
  std::string full;
  if (!FullDosName(name, &full) || !IsDriveLetter(full) || full.size() < 3 || full[2] != '\\')
    return false;
  out->letter = char(std::toupper(uint8_t(full[0])));
  std::string part;
  for (size_t i = 3;; ++i) {
    if (i < full.size() && full[i] != '\\') {
      part += full[i];
      continue;
    }
    if (!part.empty()) out->parts.push_back(part);
    part.clear();
    if (i >= full.size()) break;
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

// The host folder of C:, or an error for a drive without host files.  Its
// canonical form is found once per `root` setting, not at every call.
bool DriveFolder(char letter, fs::path* folder, DWORD* error) {
  *error = ERROR_PATH_NOT_FOUND;
  if (letter != 'C') {
    if (UnitAt(letter)) *error = ERROR_NOT_READY;
    return false;
  }
  static std::string cachedRoot;
  static fs::path cachedFolder;
  const std::string& root = RawHost().settings.root;
  if (root.empty()) return false;
  struct stat st;
  if (root != cachedRoot || cachedFolder.empty()) {
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(root) / "C", ec);
    if (ec) return false;
    cachedRoot = root;
    cachedFolder = canonical;
  }
  if (::stat(cachedFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *folder = cachedFolder;
  return true;
}

// The entry of folder named like part without regard to case, else part.
std::string ResolveNoCase(const fs::path& folder, const std::string& part) {
  std::string found = part;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      if (SameNoCase(e->d_name, part)) {
        found = e->d_name;
        break;
      }
    }
    ::closedir(dir);
  }
  return found;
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

// The system directory C:\WINDOWS\system32 and what it holds can only be
// changed by an administrator (and by the relay process, which runs as
// LocalSystem).
bool InSystemDirectory(const DosPath& dos) {
  return dos.letter == 'C' && dos.parts.size() >= 2 &&
         SameNoCase(dos.parts[0], "WINDOWS") && SameNoCase(dos.parts[1], "system32");
}
bool WriteRefused(const DosPath& dos) {
  return InSystemDirectory(dos) && !RawHost().settings.admin;
}

// Maps the first `count` components of a C: path onto the host folder.
// The components hold no "..", so only a symbolic link on the way can lead
// outside the folder: the path is canonicalised only when it meets one.
// When `last` is given, it receives the status of the last component and
// `lastFound` whether that status is the entry's own (it exists and is no
// link), so that a caller need not look the entry up again.
bool HostPath(const DosPath& dos, size_t count, fs::path* out, DWORD* error,
              struct stat* last = nullptr, bool* lastFound = nullptr) {
  fs::path base;
  if (!DriveFolder(dos.letter, &base, error)) return false;
  fs::path path = base;
  bool linked = false, missing = false;
  struct stat st;
  for (size_t i = 0; i < count; ++i) {
    const std::string& part = dos.parts[i];
    if (!missing && ::lstat((path / part).c_str(), &st) != 0) {
      const std::string resolved = ResolveNoCase(path, part);
      missing = resolved == part || ::lstat((path / resolved).c_str(), &st) != 0;
      path /= resolved;
    } else {
      path /= part;
    }
    if (!missing && S_ISLNK(st.st_mode)) linked = true;
  }
  if (linked && !Inside(base, path)) {
    *error = ERROR_ACCESS_DENIED;
    return false;
  }
  if (last && lastFound) {
    *lastFound = count > 0 && !missing && !S_ISLNK(st.st_mode);
    if (*lastFound) *last = st;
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
  struct stat before;
  bool existed = false;
  if (!HostPath(dos, dos.parts.size(), &path, &error, &before, &existed))
    return Fail(error, INVALID_HANDLE_VALUE);
  if ((access & GENERIC_WRITE || disposition != OPEN_EXISTING) && WriteRefused(dos))
    return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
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
  // An entry the mapping found needs no second look; its folder exists.
  if (!existed) existed = ::stat(path.c_str(), &before) == 0;
  if (existed && S_ISDIR(before.st_mode))
    return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  std::error_code ec;
  if (!existed && !fs::is_directory(path.parent_path(), ec))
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

// ---- Files on a flash unit's FAT volume -------------------------------------------

// True for a path on a simulated unit's letter.
bool OnUnit(const DosPath& dos) { return dos.letter != 'C' && UnitAt(dos.letter); }

// Mounts the volume of a unit's letter, failing as Windows does: a letter
// that is away (the device is being mounted again) names no drive, a unit
// without its medium is not ready, a medium without a FAT volume is
// unrecognised.
bool MountUnit(char letter, FatVolume* volume, int* unitIndex, DWORD* error) {
  Host& host = RawHost();
  *error = ERROR_PATH_NOT_FOUND;
  if (!DriveLetterPresent(letter)) return false;
  for (size_t i = 0; i < host.units.size(); ++i) {
    DriveUnit& unit = host.units[i];
    if (unit.letter != letter) continue;
    *error = ERROR_NOT_READY;
    if (Ejected(unit) || unit.controller->UnitSectors(unit.lun) == 0) return false;
    if (unitIndex) *unitIndex = int(i);
    return volume->Mount(unit, error);
  }
  return false;
}

// The mounted volume of a path on a unit and the entry the path names (not
// the root folder).
bool FindOnUnit(const DosPath& dos, FatVolume* volume, FatEntry* entry, DWORD* error) {
  if (!MountUnit(dos.letter, volume, nullptr, error)) return false;
  if (dos.parts.empty()) {
    *error = ERROR_ACCESS_DENIED;
    return false;
  }
  return volume->Find(dos.parts, entry, error);
}

FILETIME DosFileTime(uint16_t date, uint16_t time) {
  std::tm local = {};
  local.tm_year = 80 + (date >> 9);
  local.tm_mon = ((date >> 5) & 15) - 1;
  local.tm_mday = date & 31;
  local.tm_hour = time >> 11;
  local.tm_min = (time >> 5) & 63;
  local.tm_sec = (time & 31) * 2;
  local.tm_isdst = -1;
  std::time_t t = date ? std::mktime(&local) : 0;
  return FileTime(timespec{t < 0 ? 0 : t, 0});
}

// Attributes as Windows reports them: a file with none is "normal".
DWORD ReportedAttributes(uint8_t attributes) {
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

WIN32_FIND_DATAA FindData(const FatEntry& e) {
  WIN32_FIND_DATAA data{};
  data.dwFileAttributes = ReportedAttributes(e.attributes);
  data.nFileSizeLow = e.size;
  data.ftCreationTime = DosFileTime(e.createDate, e.createTime);
  data.ftLastAccessTime = DosFileTime(e.accessDate, 0);
  data.ftLastWriteTime = DosFileTime(e.writeDate, e.writeTime);
  CopyOut(e.name, data.cFileName, sizeof data.cFileName);
  if (e.name != e.shortName) CopyOut(e.shortName, data.cAlternateFileName, sizeof data.cAlternateFileName);
  return data;
}

constexpr uint8_t kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                        FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

HANDLE OpenUnitFile(const DosPath& dos, DWORD access, DWORD disposition, DWORD flags) {
  FatVolume volume;
  int unit;
  DWORD error;
  if (!MountUnit(dos.letter, &volume, &unit, &error)) return Fail(error, INVALID_HANDLE_VALUE);
  if (dos.parts.empty()) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  if (disposition != CREATE_NEW && disposition != CREATE_ALWAYS &&
      disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS)
    return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  const bool read = access & GENERIC_READ, write = access & GENERIC_WRITE;
  const bool changes = write || disposition == CREATE_ALWAYS;
  FatEntry entry;
  bool existed = volume.Find(dos.parts, &entry, &error);
  if (!existed && error != ERROR_FILE_NOT_FOUND) return Fail(error, INVALID_HANDLE_VALUE);
  if (existed) {
    if (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    if (disposition == CREATE_NEW) return Fail(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
    if (changes && volume.WriteProtected()) return Fail(ERROR_WRITE_PROTECT, INVALID_HANDLE_VALUE);
    if (changes && (entry.attributes & FILE_ATTRIBUTE_READONLY))
      return Fail(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    if (disposition == CREATE_ALWAYS && !volume.Truncate(entry, &error))
      return Fail(error, INVALID_HANDLE_VALUE);
  } else {
    if (disposition == OPEN_EXISTING) return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    if (volume.WriteProtected()) return Fail(ERROR_WRITE_PROTECT, INVALID_HANDLE_VALUE);
    const uint8_t attributes = uint8_t((flags & kSettableAttributes) | FILE_ATTRIBUTE_ARCHIVE);
    if (!volume.Create(dos.parts, attributes, &entry, &error)) return Fail(error, INVALID_HANDLE_VALUE);
  }
  HandleEntry handle;
  handle.kind = HandleKind::File;
  handle.volumeUnit = unit;
  handle.entryPosition = entry.Position();
  handle.canRead = read;
  handle.canWrite = write;
  HANDLE opened = NewHandle(handle);
  const bool reports = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  RawHost().lastError = reports && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
  return opened;
}

// The volume and the entry of an open file on a unit: the unit must still
// be mounted and the entry still there.
bool OpenedUnitFile(const HandleEntry& handle, FatVolume* volume, FatEntry* entry, DWORD* error) {
  const DriveUnit& unit = RawHost().units[size_t(handle.volumeUnit)];
  return MountUnit(unit.letter, volume, nullptr, error) &&
         volume->EntryAt(handle.entryPosition, entry, error);
}

BOOL TransferUnitFile(HandleEntry& handle, bool write, void* buffer, DWORD size, DWORD* count) {
  FatVolume volume;
  FatEntry entry;
  DWORD error;
  if (count) *count = 0;
  if (!OpenedUnitFile(handle, &volume, &entry, &error)) return Fail(error, kFalse);
  uint32_t done = 0;
  if (write) {
    if (size && !volume.Write(entry, handle.filePointer, buffer, size, &error)) return Fail(error, kFalse);
    done = size;
  } else if (!volume.Read(entry, handle.filePointer, buffer, size, &done, &error)) {
    return Fail(error, kFalse);
  }
  handle.filePointer += done;
  if (count) *count = done;
  return kTrue;
}

// The attributes of a copy's source, a file of either kind of drive; the
// entry found, for a source on a unit.
bool SourceOfCopy(const DosPath& dos, DWORD* attributes, FatEntry* found, DWORD* error) {
  if (OnUnit(dos)) {
    FatVolume volume;
    if (!FindOnUnit(dos, &volume, found, error)) return false;
    if (found->attributes & FILE_ATTRIBUTE_DIRECTORY) {
      *error = ERROR_ACCESS_DENIED;
      return false;
    }
    *attributes = found->attributes;
    return true;
  }
  fs::path path;
  struct stat st;
  if (dos.parts.empty()) {
    *error = ERROR_ACCESS_DENIED;
    return false;
  }
  if (!HostPath(dos, dos.parts.size(), &path, error)) return false;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  *attributes = FILE_ATTRIBUTE_ARCHIVE | ((st.st_mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY);
  return true;
}

// CopyFileA between a host folder and a unit's volume, either way: the copy
// takes the source's attributes, as on Windows.  The bytes go in pieces, so
// that a file of any size its entry claims costs one piece of memory; a
// read or write that fails (a chain shorter than the size, a full volume)
// fails the copy with its error, and the target is removed again, as
// Windows does.  A file copied onto itself is a sharing violation: the
// source is open for reading while the target would be written.
BOOL CopyInPieces(const DosPath& from, const DosPath& to, const char* existing,
                  const char* newName, BOOL failIfExists) {
  DWORD attributes, error;
  FatEntry source, target;
  if (!SourceOfCopy(from, &attributes, &source, &error)) return Fail(error, kFalse);
  if (OnUnit(from) && to.letter == from.letter) {
    FatVolume volume;
    if (FindOnUnit(to, &volume, &target, &error) && target.Position() == source.Position())
      return Fail(ERROR_SHARING_VIOLATION, kFalse);
  }
  HANDLE in = win::CreateFileA(existing, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  if (in == INVALID_HANDLE_VALUE) return kFalse;
  HANDLE out = win::CreateFileA(newName, GENERIC_WRITE, 0, nullptr,
                                failIfExists ? CREATE_NEW : CREATE_ALWAYS,
                                attributes & kSettableAttributes, 0);
  if (out == INVALID_HANDLE_VALUE) {
    error = RawHost().lastError;
    win::CloseHandle(in);
    return Fail(error, kFalse);
  }
  constexpr DWORD kPiece = 1u << 20;
  std::vector<uint8_t> piece(kPiece);
  BOOL ok = kTrue;
  for (;;) {
    DWORD got = 0, put = 0;
    ok = win::ReadFile(in, piece.data(), kPiece, &got, nullptr);
    if (!ok || got == 0) break;
    ok = win::WriteFile(out, piece.data(), got, &put, nullptr);
    if (!ok) break;
  }
  error = RawHost().lastError;
  win::CloseHandle(in);
  win::CloseHandle(out);
  if (!ok) {
    win::DeleteFileA(newName);
    return Fail(error, kFalse);
  }
  // A target that existed keeps its entry: give it the source's attributes.
  if (!win::SetFileAttributesA(newName, attributes)) return kFalse;
  RawHost().lastError = ERROR_SUCCESS;
  return kTrue;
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
  if (entry->volumeUnit >= 0)
    return TransferUnitFile(*entry, write, const_cast<void*>(buffer), size, count);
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

bool HostFileOf(const char* dosPath, std::string* hostPath) {
  DosPath dos;
  DWORD error;
  fs::path path;
  if (!SplitDosPath(dosPath, false, &dos, &error) || dos.parts.empty() ||
      !HostPath(dos, dos.parts.size(), &path, &error))
    return false;
  *hostPath = path.string();
  return true;
}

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
  // "\\.\pipe\NAME": a client end of a named pipe (host_pipes.cpp).
  if (simhost::IsPipeName(name)) return simhost::OpenPipeClient(name);
  // Host controllers and hubs belong to the USB tree (host_usb.cpp).
  if (simhost::IsUsbDeviceName(name)) return simhost::OpenUsbDevice(name);
  simhost::DosPath dos;
  DWORD error;
  if (simhost::SplitDosPath(name, false, &dos, &error) && simhost::OnUnit(dos))
    return simhost::OpenUnitFile(dos, access, disposition, flags);
  return simhost::OpenHostFile(name, access, disposition);
}

BOOL CloseHandle(HANDLE handle) {
  simhost::Host& host = H();
  if (simhost::IsUsbHandle(handle)) return simhost::CloseUsbHandle(handle);
  if (simhost::IsPipeHandle(handle)) return simhost::ClosePipe(handle);
  auto it = host.handles.find(handle);
  if (it == host.handles.end() || (it->second.kind != HandleKind::Volume &&
                                   it->second.kind != HandleKind::File &&
                                   it->second.kind != HandleKind::Event))
    return Fail(ERROR_INVALID_HANDLE, simhost::kFalse);
  if (it->second.kind == HandleKind::File && it->second.fd >= 0) ::close(it->second.fd);
  host.handles.erase(it);
  return simhost::kTrue;
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read,
              void* overlapped) {
  H();
  if (simhost::IsPipeHandle(file)) return simhost::PipeRead(file, buffer, size, read, overlapped);
  return simhost::Transfer(file, overlapped, false, buffer, size, read,
                           [&](int fd, DWORD done) {
                             return ::read(fd, static_cast<char*>(buffer) + done,
                                           size - done);
                           });
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written,
               void* overlapped) {
  H();
  if (simhost::IsPipeHandle(file)) return simhost::PipeWrite(file, buffer, size, written, overlapped);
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
  if (it->second.volumeUnit >= 0) {
    simhost::FatVolume volume;
    simhost::FatEntry entry;
    DWORD error;
    if (!simhost::OpenedUnitFile(it->second, &volume, &entry, &error))
      return Fail(error, INVALID_SET_FILE_POINTER);
    const int64_t from[] = {0, int64_t(it->second.filePointer), int64_t(entry.size)};
    const int64_t at = from[method] + offset;
    if (at < 0) return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
    it->second.filePointer = uint64_t(at);
    if (distanceHigh) *distanceHigh = int32_t(at >> 32);
    host.lastError = ERROR_SUCCESS;
    return DWORD(at);
  }
  off_t at = ::lseek(it->second.fd, off_t(offset), kWhence[method]);
  if (at < 0) return Fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER);
  if (distanceHigh) *distanceHigh = int32_t(int64_t(at) >> 32);
  host.lastError = ERROR_SUCCESS;
  return DWORD(at);
}

namespace {

// The two names of a copy or a rename; false (with the error to report)
// when either names no file.
bool SplitFilePair(const char* existing, const char* newName, simhost::DosPath* from,
                   simhost::DosPath* to, DWORD* error) {
  if (!simhost::SplitDosPath(existing, false, from, error) ||
      !simhost::SplitDosPath(newName, false, to, error))
    return false;
  if (from->parts.empty() || to->parts.empty()) {
    *error = ERROR_ACCESS_DENIED;
    return false;
  }
  return true;
}

bool HostFilePair(const simhost::DosPath& from, const simhost::DosPath& to,
                  std::filesystem::path* source, std::filesystem::path* target, DWORD* error) {
  return simhost::HostPath(from, from.parts.size(), source, error) &&
         simhost::HostPath(to, to.parts.size(), target, error);
}

// A folder name as the directory calls give it: its length, or with no
// buffer or too small a one the size it needs (with the terminator).
DWORD FolderName(const std::string& name, char* buffer, DWORD size) {
  if (!buffer || size < name.size() + 1) return DWORD(name.size() + 1);
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return DWORD(name.size());
}

}  // namespace

BOOL CopyFileA(const char* existing, const char* newName, BOOL failIfExists) {
  simhost::DosPath from, to;
  DWORD error;
  std::filesystem::path source, target;
  if (!SplitFilePair(existing, newName, &from, &to, &error)) return Fail(error, simhost::kFalse);
  if (simhost::WriteRefused(to)) return Fail(ERROR_ACCESS_DENIED, simhost::kFalse);
  if (simhost::OnUnit(from) || simhost::OnUnit(to))
    return simhost::CopyInPieces(from, to, existing, newName, failIfExists);
  if (!HostFilePair(from, to, &source, &target, &error)) return Fail(error, simhost::kFalse);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(source, ec)) return Fail(ERROR_FILE_NOT_FOUND, simhost::kFalse);
  if (!std::filesystem::is_directory(target.parent_path(), ec)) return Fail(ERROR_PATH_NOT_FOUND, simhost::kFalse);
  if (std::filesystem::exists(target, ec) && failIfExists) return Fail(ERROR_FILE_EXISTS, simhost::kFalse);
  if (!std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec))
    return Fail(ERROR_ACCESS_DENIED, simhost::kFalse);
  H().lastError = ERROR_SUCCESS;
  return simhost::kTrue;
}

// Renames a file within the host's drives; as on Windows, an existing
// target is refused.
BOOL MoveFileA(const char* existing, const char* newName) {
  return MoveFileExA(existing, newName, 0);
}

// With MOVEFILE_REPLACE_EXISTING an existing file of the new name is
// replaced in one step (a folder or a read-only file never is).
BOOL MoveFileExA(const char* existing, const char* newName, DWORD flags) {
  simhost::DosPath from, to;
  DWORD error;
  std::filesystem::path source, target;
  const bool replace = flags & MOVEFILE_REPLACE_EXISTING;
  if (!SplitFilePair(existing, newName, &from, &to, &error)) return Fail(error, simhost::kFalse);
  if (simhost::WriteRefused(from) || simhost::WriteRefused(to))
    return Fail(ERROR_ACCESS_DENIED, simhost::kFalse);
  // On a unit's volume: a copy under the new name, then the old one removed.
  if (simhost::OnUnit(from) || simhost::OnUnit(to)) {
    if (!simhost::CopyInPieces(from, to, existing, newName, replace ? simhost::kFalse : simhost::kTrue)) {
      if (H().lastError == ERROR_FILE_EXISTS) H().lastError = ERROR_ALREADY_EXISTS;
      return simhost::kFalse;
    }
    return DeleteFileA(existing);
  }
  if (!HostFilePair(from, to, &source, &target, &error)) return Fail(error, simhost::kFalse);
  std::error_code ec;
  if (!std::filesystem::exists(source, ec)) return Fail(ERROR_FILE_NOT_FOUND, simhost::kFalse);
  if (!std::filesystem::is_directory(target.parent_path(), ec))
    return Fail(ERROR_PATH_NOT_FOUND, simhost::kFalse);
  struct stat present;
  if (::lstat(target.c_str(), &present) == 0) {
    if (!replace) return Fail(ERROR_ALREADY_EXISTS, simhost::kFalse);
    if (!S_ISREG(present.st_mode) || !(present.st_mode & S_IWUSR))
      return Fail(ERROR_ACCESS_DENIED, simhost::kFalse);
  }
  std::filesystem::rename(source, target, ec);
  if (ec) return Fail(ERROR_ACCESS_DENIED, simhost::kFalse);
  H().lastError = ERROR_SUCCESS;
  return simhost::kTrue;
}

// Deletes a file; as on Windows, a read-only file or a folder is refused.
BOOL DeleteFileA(const char* name) {
  H();
  std::filesystem::path path;
  DWORD error;
  struct stat st;
  simhost::DosPath dos;
  if (simhost::SplitDosPath(name, false, &dos, &error) && simhost::OnUnit(dos)) {
    simhost::FatVolume volume;
    simhost::FatEntry entry;
    if (!simhost::FindOnUnit(dos, &volume, &entry, &error)) return Fail(error, simhost::kFalse);
    if (entry.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
      return Fail(ERROR_ACCESS_DENIED, simhost::kFalse);
    if (!volume.Remove(entry, &error)) return Fail(error, simhost::kFalse);
    H().lastError = ERROR_SUCCESS;
    return simhost::kTrue;
  }
  if (!simhost::StatHostEntry(name, &path, &st, &error)) return Fail(error, simhost::kFalse);
  if (!S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR) || simhost::WriteRefused(dos))
    return Fail(ERROR_ACCESS_DENIED, simhost::kFalse);
  if (::unlink(path.c_str()) != 0)
    return Fail(simhost::ErrnoToWin32(errno, ERROR_FILE_NOT_FOUND), simhost::kFalse);
  H().lastError = ERROR_SUCCESS;
  return simhost::kTrue;
}

// Of the attributes only read-only is kept by the host files (as the
// owner's write permission of a file); folders keep none.  A unit's volume
// keeps read-only, hidden, system and archive.
BOOL SetFileAttributesA(const char* name, DWORD attributes) {
  H();
  std::filesystem::path path;
  DWORD error;
  struct stat st;
  simhost::DosPath dos;
  if (simhost::SplitDosPath(name, false, &dos, &error) && simhost::OnUnit(dos)) {
    simhost::FatVolume volume;
    simhost::FatEntry entry;
    if (!simhost::FindOnUnit(dos, &volume, &entry, &error)) return Fail(error, simhost::kFalse);
    const uint8_t kept = uint8_t((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) |
                                 (attributes & simhost::kSettableAttributes));
    if (!volume.SetAttributes(entry, kept, &error)) return Fail(error, simhost::kFalse);
    H().lastError = ERROR_SUCCESS;
    return simhost::kTrue;
  }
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

// The attributes of a file or folder; those of a host file are archive and
// read-only (the owner's write permission), a host folder has only the
// folder attribute.
DWORD GetFileAttributesA(const char* name) {
  H();
  DWORD error;
  simhost::DosPath dos;
  if (!simhost::SplitDosPath(name, false, &dos, &error)) return Fail(error, INVALID_FILE_ATTRIBUTES);
  if (simhost::OnUnit(dos)) {
    simhost::FatVolume volume;
    simhost::FatEntry entry;
    if (!simhost::FindOnUnit(dos, &volume, &entry, &error))
      return dos.parts.empty() && error == ERROR_ACCESS_DENIED ? FILE_ATTRIBUTE_DIRECTORY  // the root
                                                                : Fail(error, INVALID_FILE_ATTRIBUTES);
    return simhost::ReportedAttributes(entry.attributes);
  }
  std::filesystem::path path;
  if (!simhost::HostPath(dos, dos.parts.size(), &path, &error)) return Fail(error, INVALID_FILE_ATTRIBUTES);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    std::error_code ec;
    return Fail(std::filesystem::is_directory(path.parent_path(), ec) ? ERROR_FILE_NOT_FOUND
                                                                     : ERROR_PATH_NOT_FOUND,
                INVALID_FILE_ATTRIBUTES);
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  return FILE_ATTRIBUTE_ARCHIVE | ((st.st_mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY);
}

// The simulated Windows lives in C:\WINDOWS (root/C/WINDOWS).
unsigned GetWindowsDirectoryA(char* buffer, unsigned size) {
  return FolderName("C:\\WINDOWS", buffer, size);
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
    simhost::FatVolume volume;
    if (simhost::OnUnit(dos) ? !simhost::MountUnit(dos.letter, &volume, nullptr, &error)
                             : !simhost::DriveFolder(dos.letter, &unused, &error))
      return Fail(error, INVALID_HANDLE_VALUE);
    return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  }
  size_t folderParts = dos.parts.size() - 1;
  HandleEntry entry;
  entry.kind = HandleKind::Search;
  if (simhost::OnUnit(dos)) {
    simhost::FatVolume volume;
    std::vector<simhost::FatEntry> entries;
    if (!simhost::MountUnit(dos.letter, &volume, nullptr, &error))
      return Fail(error, INVALID_HANDLE_VALUE);
    const std::vector<std::string> folder(dos.parts.begin(), dos.parts.end() - 1);
    if (!volume.List(folder, &entries, &error)) return Fail(error, INVALID_HANDLE_VALUE);
    const char* wanted = dos.parts.back().c_str();
    for (const simhost::FatEntry& e : entries)
      if (simhost::Matches(wanted, e.name.c_str()) || simhost::Matches(wanted, e.shortName.c_str()))
        entry.found.push_back(simhost::FindData(e));
  } else {
    std::filesystem::path folder;
    if (!simhost::HostPath(dos, folderParts, &folder, &error))
      return Fail(error, INVALID_HANDLE_VALUE);
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
      return Fail(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    entry.found = simhost::ListFolder(folder, folderParts == 0, dos.parts.back());
  }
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

DWORD GetFullPathNameA(const char* name, DWORD size, char* buffer, char** filePart) {
  H();
  std::string full;
  if (!simhost::FullDosName(name, &full)) return Fail(ERROR_INVALID_NAME, DWORD(0));
  const DWORD length = FolderName(full, buffer, size);
  if (filePart && length == full.size()) {
    const size_t start = full.find_last_of('\\') + 1;
    *filePart = start < full.size() ? buffer + start : nullptr;
  }
  return length;
}

DWORD GetCurrentDirectoryA(DWORD size, char* buffer) {
  return FolderName(H().currentDirectory, buffer, size);
}

// Only folders of C: can be made current (the host folder's own names are
// kept, without a trailing backslash except at the root).
BOOL SetCurrentDirectoryA(const char* path) {
  simhost::Host& host = H();
  simhost::DosPath dos;
  DWORD error;
  std::filesystem::path folder;
  if (!simhost::SplitDosPath(path, false, &dos, &error)) return Fail(error, simhost::kFalse);
  if (!simhost::HostPath(dos, dos.parts.size(), &folder, &error)) return Fail(error, simhost::kFalse);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    bool file = std::filesystem::exists(folder, ec);
    return Fail(file ? ERROR_DIRECTORY : ERROR_FILE_NOT_FOUND, simhost::kFalse);
  }
  std::string dir = "C:";
  for (const std::string& part : dos.parts) dir += "\\" + part;
  host.currentDirectory = dos.parts.empty() ? "C:\\" : dir;
  host.lastError = ERROR_SUCCESS;
  return simhost::kTrue;
}

DWORD GetSystemDirectoryA(char* buffer, DWORD size) {
  H();
  return FolderName("C:\\WINDOWS\\system32", buffer, size);
}

}  // namespace win
