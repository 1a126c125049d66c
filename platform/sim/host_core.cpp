// The simulated host's process services: handles, output, the virtual clock,
// the Windows version, error codes and their texts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/sim/host_state.h"
#include "platform/win32_const.h"

namespace simhost {

win::HANDLE NewHandle(HandleEntry entry) {
  Host& host = RawHost();
  // Handle values grow and are never reused, so a stale handle stays
  // invalid; they skip 0 and INVALID_HANDLE_VALUE.
  win::HANDLE value = host.nextHandle;
  host.nextHandle += 4;
  if (host.nextHandle >= 0xFFFFFFF0u) host.nextHandle = 0x100;
  host.handles[value] = std::move(entry);
  return value;
}

HandleEntry* FindHandle(win::HANDLE handle, HandleKind kind) {
  auto& handles = RawHost().handles;
  auto it = handles.find(handle);
  if (it == handles.end() || it->second.kind != kind) return nullptr;
  return &it->second;
}

bool ReleaseHandle(win::HANDLE handle, HandleKind kind) {
  if (!FindHandle(handle, kind)) return Fail(win::ERROR_INVALID_HANDLE, false);
  RawHost().handles.erase(handle);
  return true;
}

void CopyOut(const std::string& text, char* buffer, uint32_t size) {
  if (!buffer || size == 0) return;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

int OpenHandleCount() {
  return OpenHandleCount(HandleKind::Volume) +
         OpenHandleCount(HandleKind::File) + OpenHandleCount(HandleKind::Search);
}

int OpenHandleCount(HandleKind kind) {
  int count = 0;
  for (const auto& entry : H().handles)
    if (entry.second.kind == kind) ++count;
  return count;
}

// Debug output may come from a second thread of the host (as on Windows,
// where OutputDebugStringA may be called from any thread).
std::mutex& DebugOutputLock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::string> TakeDebugOutput() {
  std::vector<std::string> lines;
  std::lock_guard<std::mutex> guard(DebugOutputLock());
  lines.swap(H().debugOutput);
  return lines;
}

std::string TakeConsoleOutput() {
  std::string text;
  text.swap(H().console);
  return text;
}

void SetConsoleCapture(bool on) { H().captureConsole = on; }

uint64_t Now() { return H().now; }

namespace {

struct VersionRow {
  uint32_t fromBuild, toBuild;  // NT builds this row covers
  uint32_t major, minor;
  const char* servicePack;      // szCSDVersion
  uint16_t servicePackMajor;
};

// NT builds as the releases report them (with their last service pack).
const VersionRow kNtVersions[] = {
    {1381, 1381, 4, 0, "Service Pack 6", 6},
    {2195, 2195, 5, 0, "Service Pack 4", 4},
    {2600, 2600, 5, 1, "Service Pack 3", 3},
    {3790, 3790, 5, 2, "Service Pack 2", 2},
    {6000, 6000, 6, 0, "", 0},
    {6001, 6001, 6, 0, "Service Pack 1", 1},
    {6002, 6003, 6, 0, "Service Pack 2", 2},
    {7600, 7600, 6, 1, "", 0},
    {7601, 7601, 6, 1, "Service Pack 1", 1},
    {9200, 9200, 6, 2, "", 0},
    {9600, 9600, 6, 3, "", 0},
    {10240, 0xFFFFFFFFu, 10, 0, "", 0},
};

struct Version {
  uint32_t platform, major, minor, build;
  std::string servicePack;
  uint16_t servicePackMajor = 0;
};

Version VersionOf(uint32_t osBuild) {
  // The Windows 9x family keeps the version in the build number's high
  // word.
  auto nineX = [](uint32_t major, uint32_t minor, uint32_t build,
                  const char* csd) {
    return Version{win::VER_PLATFORM_WIN32_WINDOWS, major, minor,
                   (major << 24) | (minor << 16) | build, csd};
  };
  if (osBuild == 0) return nineX(4, 10, 1998, " ");
  if (osBuild == 3000) return nineX(4, 90, 3000, " ");
  if (osBuild == 950) return nineX(4, 0, 950, " C");
  for (const VersionRow& row : kNtVersions)
    if (osBuild >= row.fromBuild && osBuild <= row.toBuild)
      return Version{win::VER_PLATFORM_WIN32_NT, row.major, row.minor, osBuild,
                     row.servicePack, row.servicePackMajor};
  return Version{win::VER_PLATFORM_WIN32_NT, 5, 1, osBuild, ""};
}

const struct {
  win::DWORD code;
  const char* text;
} kMessages[] = {
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {21, "The device is not ready.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {1117, "The request could not be performed because of an I/O device "
           "error.\r\n"},
};

constexpr win::DWORD kFormatAllocateBuffer = 0x100;

}  // namespace

}  // namespace simhost

namespace win {

using simhost::Fail;
using simhost::H;

void OutputDebugStringA(const char* text) {
  if (!text) return;
  simhost::Host& host = H();
  std::lock_guard<std::mutex> guard(simhost::DebugOutputLock());
  host.debugOutput.push_back(text);
  const char* echo = std::getenv("MIVRA_SIM_DEBUG");
  if (echo && std::strcmp(echo, "1") == 0) std::fputs(text, stderr);
}

void ConsoleWrite(const char* text, size_t length) {
  simhost::Host& host = H();
  if (host.captureConsole) {
    host.console.append(text, length);
  } else {
    std::fwrite(text, 1, length, stdout);
    std::fflush(stdout);
  }
}

void Sleep(DWORD milliseconds) { H().now += milliseconds; }

DWORD GetTickCount() { return DWORD(H().now); }

// The host machine's local date and time (the virtual clock only counts
// waits).
void GetLocalTime(SYSTEMTIME* out) {
  std::time_t now = std::time(nullptr);
  std::tm local = {};
  localtime_r(&now, &local);
  out->wYear = WORD(local.tm_year + 1900);
  out->wMonth = WORD(local.tm_mon + 1);
  out->wDayOfWeek = WORD(local.tm_wday);
  out->wDay = WORD(local.tm_mday);
  out->wHour = WORD(local.tm_hour);
  out->wMinute = WORD(local.tm_min);
  out->wSecond = WORD(local.tm_sec);
  out->wMilliseconds = 0;
}

BOOL GetVersionExA(void* info) {
  simhost::Version v = simhost::VersionOf(H().settings.osBuild);
  if (!info) return Fail(ERROR_INVALID_PARAMETER, simhost::kFalse);
  auto* out = static_cast<OSVERSIONINFOEXA*>(info);
  DWORD size = out->dwOSVersionInfoSize;
  const DWORD basicSize = offsetof(OSVERSIONINFOEXA, wServicePackMajor);
  static_assert(offsetof(OSVERSIONINFOEXA, wServicePackMajor) == 148,
                "OSVERSIONINFOA size");
  // The extended structure came with NT 4.0 SP6: the 9x family refuses it.
  bool extended = size == sizeof(OSVERSIONINFOEXA) &&
                  v.platform == VER_PLATFORM_WIN32_NT;
  if (size != basicSize && !extended)
    return Fail(ERROR_INVALID_PARAMETER, simhost::kFalse);
  std::memset(reinterpret_cast<char*>(out) + sizeof(DWORD), 0,
              size - sizeof(DWORD));
  out->dwMajorVersion = v.major;
  out->dwMinorVersion = v.minor;
  out->dwBuildNumber = v.build;
  out->dwPlatformId = v.platform;
  simhost::CopyOut(v.servicePack, out->szCSDVersion,
                   sizeof out->szCSDVersion);
  if (extended) {
    out->wServicePackMajor = v.servicePackMajor;
    out->wProductType = 1;  // a workstation
  }
  return simhost::kTrue;
}

[[noreturn]] void ExitProcess(unsigned code) { std::exit(int(code)); }

DWORD GetLastError() { return simhost::RawHost().lastError; }

void SetLastError(DWORD code) { simhost::RawHost().lastError = code; }

DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId,
                     DWORD languageId, char* buffer, DWORD size, void* args) {
  H();
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || (flags & simhost::kFormatAllocateBuffer) ||
      !buffer)
    return Fail(ERROR_INVALID_PARAMETER, DWORD(0));
  for (const auto& message : simhost::kMessages) {
    if (message.code != messageId) continue;
    size_t length = std::strlen(message.text);
    if (length + 1 > size) return Fail(ERROR_INSUFFICIENT_BUFFER, DWORD(0));
    std::memcpy(buffer, message.text, length + 1);
    return DWORD(length);
  }
  return Fail(ERROR_MR_MID_NOT_FOUND, DWORD(0));
}

}  // namespace win
