#include "volume/boot_disk.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "controller/erase_passes.h"
#include "core/detection.h"
#include "core/diag.h"
#include "core/drive_table.h"
#include "platform/win32.h"
#include "platform/win32_const.h"

namespace mivra {

namespace {

constexpr uint16_t kBootStep = 20;
constexpr win::DWORD kMissingFolderPause = 200;
constexpr unsigned kWindowsFolderBuffer = 261;
constexpr uint32_t kLargeRemovable = 0xFC000;   // sectors
constexpr win::DWORD kSystemFile = win::FILE_ATTRIBUTE_READONLY | win::FILE_ATTRIBUTE_HIDDEN |
                                   win::FILE_ATTRIBUTE_SYSTEM;
constexpr win::DWORD kShareReadWrite = 3;       // FILE_SHARE_READ | FILE_SHARE_WRITE
const char kRamDiskCall[] = "a:\\findramd";      // 11 characters
const char kRamDiskLocal[] = "findramd   ";      // the same 11, from the current drive
const char kMsDosSys[] = ";SYS\n";               // written with its terminator: 6 bytes
const char kMsDosSysME[] = ";W98EBD\n";          // 9 bytes

// Adds the boot step to the job's counter and shows it in the record.
struct BootStep {
  DriveRecord& record;
  ~BootStep() {
    g_jobProgress = uint16_t(g_jobProgress + kBootStep);
    record.progress = g_jobProgress;
  }
};

struct SearchHandle {
  win::HANDLE handle;
  ~SearchHandle() {
    if (handle != win::INVALID_HANDLE_VALUE) win::FindClose(handle);
  }
};

std::string SourceFolder() {
  if (g_osCode != 0) return kNtBootFolder;
  char windows[kWindowsFolderBuffer] = {};
  win::GetWindowsDirectoryA(windows, sizeof windows - 1);
  return std::string(windows) + kNineXBootFolder;
}

// A record's drive name (8 characters, not always terminated) as a text.
std::string DriveName(const DriveRecord& r) {
  return std::string(r.driveName, strnlen(r.driveName, sizeof r.driveName));
}

bool Skipped(const win::WIN32_FIND_DATAA& entry) {
  const char* name = entry.cFileName;
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 ||
         std::strcmp(name, "WINBOOT.SYS") == 0 ||
         (entry.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The batch file's whole text, or false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* text) {
  win::HANDLE file = win::CreateFileA(path.c_str(), win::GENERIC_READ | win::GENERIC_WRITE,
                                      kShareReadWrite, nullptr, win::OPEN_EXISTING, 0, 0);
  if (file == win::INVALID_HANDLE_VALUE) return false;
  text->clear();
  uint8_t piece[1424];
  bool ok = true;
  for (;;) {
    win::DWORD read = 0;
    if (!win::ReadFile(file, piece, sizeof piece, &read, nullptr)) {
      ok = false;
      break;
    }
    if (read == 0) break;
    text->insert(text->end(), piece, piece + read);
  }
  win::CloseHandle(file);
  return ok;
}

// Large removable drives and fixed drives start the RAM disk finder from
// the boot drive itself: the first "a:\findramd" becomes "findramd   ".
void AdaptRamDiskCall(const DriveRecord& r, std::vector<uint8_t>* text) {
  const bool adapt = (r.mediaMarker == kMarkerRemovable && r.totalSectors > kLargeRemovable) ||
                     r.mediaMarker == kMarkerFixed;
  if (!adapt) return;
  const size_t n = sizeof kRamDiskCall - 1;
  auto at = std::search(text->begin(), text->end(), kRamDiskCall, kRamDiskCall + n);
  if (at != text->end()) std::memcpy(&*at, kRamDiskLocal, n);
}

bool WriteNewFile(const std::string& path, const void* bytes, win::DWORD size) {
  win::HANDLE file = win::CreateFileA(path.c_str(), win::GENERIC_READ | win::GENERIC_WRITE,
                                      kShareReadWrite, nullptr, win::CREATE_NEW, 0, 0);
  if (file == win::INVALID_HANDLE_VALUE) return false;
  win::DWORD written = 0;
  const bool ok = win::WriteFile(file, bytes, size, &written, nullptr) && written == size;
  win::CloseHandle(file);
  return ok;
}

// Copies one entry; false when the file could not be put on the volume.
bool CopyEntry(const DriveRecord& r, const win::WIN32_FIND_DATAA& entry,
               const std::string& from, const std::string& to) {
  const std::string name = entry.cFileName;
  if (g_osCode == 0 && !g_isWinME && name == "SETRAMD.BAT") {
    std::vector<uint8_t> text;
    if (ReadWholeFile(from, &text)) {
      PrintDataBuffer(text.data(), uint32_t(text.size()));
      AdaptRamDiskCall(r, &text);
      return WriteNewFile(to, text.data(), win::DWORD(text.size()));
    }
  }
  if (!win::CopyFileA(from.c_str(), to.c_str(), 0)) return false;
  if (name == "IO.SYS" && !(entry.dwFileAttributes & win::FILE_ATTRIBUTE_SYSTEM))
    win::SetFileAttributesA(to.c_str(), entry.dwFileAttributes | kSystemFile);
  return true;
}

}  // namespace

uint32_t MakeBootDisk(uint8_t drive) {
  DriveRecord& r = g_driveTablePtr[drive];
  BootStep step{r};
  const std::string source = SourceFolder();
  const std::string target = DriveName(r) + "\\";

  win::WIN32_FIND_DATAA entry = {};
  SearchHandle search{win::FindFirstFileA((source + "*.*").c_str(), &entry)};
  if (search.handle == win::INVALID_HANDLE_VALUE) {
    r.lastError = kErrBootFilesFailed;
    win::Sleep(kMissingFolderPause);
    return 0;
  }
  do {
    if (Skipped(entry)) continue;
    if (!CopyEntry(r, entry, source + entry.cFileName, target + entry.cFileName)) {
      r.lastError = kErrBootFilesFailed;
      return 0;
    }
  } while (win::FindNextFileA(search.handle, &entry));
  if (win::GetLastError() != win::ERROR_NO_MORE_FILES) return 0;

  const std::string msdos = target + "MSDOS.SYS";
  const bool me = g_isWinME != 0;
  if (!WriteNewFile(msdos, me ? kMsDosSysME : kMsDosSys,
                    win::DWORD(me ? sizeof kMsDosSysME : sizeof kMsDosSys)))
    PrintError(win::GetLastError());
  const win::DWORD attributes = win::GetFileAttributesA(msdos.c_str());
  if (attributes != win::INVALID_FILE_ATTRIBUTES && !(attributes & win::FILE_ATTRIBUTE_SYSTEM))
    win::SetFileAttributesA(msdos.c_str(), attributes | kSystemFile);
  return 1;
}

}  // namespace mivra
