// The service side of the simulated service manager, the event log and
// the other calls only a service program makes.
//
// The simulated service manager starts a service program as a process of
// its own with MIVRA_SIM_SERVICE naming the service (and the host's
// MIVRA_SIM_HOST / MIVRA_SIM_RUNTIME); its start arguments after the
// service name, if any, are the words of MIVRA_SIM_SERVICE_ARGS.  In such
// a process StartServiceCtrlDispatcherA runs the service main on a thread
// of its own, as Windows does, while the calling thread stays the
// dispatcher: a SIGTERM to the process is the stop control, handed to the
// registered control handler.  Started any other way the dispatcher fails
// with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
//
// Status reports go to "<service>.status" in the host's run-time folder
// (one line: state, Win32 exit code, check point, wait hint, accepted
// controls), which the simulated manager reads; events go to "events.log"
// there (one line per event: source, type, then the strings separated by
// " | ").
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/host_state.h"
#include "platform/win32_const.h"
#include "platform/win32_pipe.h"
#include "platform/win32_service.h"

namespace simhost {

namespace {

using namespace win;

std::mutex& HostMutex() {
  static std::mutex mutex;
  return mutex;
}
thread_local bool t_holdsHost = false;

struct Dispatcher {
  bool running = false;
  std::string service;
  HandlerFn handler = nullptr;
  DWORD state = 0;  // the state last reported
};
Dispatcher& TheDispatcher() {
  static Dispatcher d;
  return d;
}

constexpr SERVICE_STATUS_HANDLE kStatusHandle = 0x5E;

std::map<HANDLE, std::string>& EventSources() {
  static std::map<HANDLE, std::string> sources;
  return sources;
}

bool EnsureRuntimeFolder() {
  std::string folder = RuntimeFolder();
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// Writes a file whole under a temporary name and renames it into place, so
// that a reader never sees half a status line.
void WriteWhole(const std::string& path, const std::string& text) {
  std::string temporary = path + ".tmp";
  FILE* f = std::fopen(temporary.c_str(), "w");
  if (!f) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  std::rename(temporary.c_str(), path.c_str());
}

std::vector<std::string> StartArguments(const std::string& service) {
  std::vector<std::string> args = {service};
  const char* extra = std::getenv("MIVRA_SIM_SERVICE_ARGS");
  if (extra) {
    std::istringstream words(extra);
    std::string word;
    while (words >> word) args.push_back(word);
  }
  return args;
}

}  // namespace

void LockHost() {
  if (t_holdsHost) return;
  HostMutex().lock();
  t_holdsHost = true;
}

void UnlockHost() {
  if (!t_holdsHost) return;
  t_holdsHost = false;
  HostMutex().unlock();
}

HostLockRelease::HostLockRelease() : held_(t_holdsHost) { UnlockHost(); }
HostLockRelease::~HostLockRelease() {
  if (held_) LockHost();
}

}  // namespace simhost

namespace win {

using simhost::Fail;
using simhost::H;
using simhost::kFalse;
using simhost::kTrue;

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  H();
  simhost::Dispatcher& d = simhost::TheDispatcher();
  const char* service = std::getenv("MIVRA_SIM_SERVICE");
  if (!table || !table[0].lpServiceName || !table[0].lpServiceProc || !service ||
      !simhost::EqualTextNoCase(service, table[0].lpServiceName) || d.running)
    return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, kFalse);
  d.running = true;
  d.service = table[0].lpServiceName;
  d.handler = nullptr;
  d.state = 0;

  // The stop control arrives as SIGTERM, taken by this thread alone.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::atomic<bool> finished(false);
  std::vector<std::string> words = simhost::StartArguments(d.service);
  ServiceMainFn main = table[0].lpServiceProc;
  simhost::HostLockRelease released;  // the service thread takes the host
  std::thread serviceThread([&] {
    simhost::LockHost();
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    main(DWORD(words.size()), argv.data());
    simhost::UnlockHost();
    finished = true;
  });
  // The host's owner: its end stops the service too.
  const char* parent = std::getenv("MIVRA_SIM_SERVICE_PARENT");
  const int owner = parent ? std::atoi(parent) : 0;
  while (!finished) {
    timespec tick = {0, 50 * 1000 * 1000};
    if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH)
      nanosleep(&tick, nullptr);
    else if (sigtimedwait(&stop, nullptr, &tick) != SIGTERM)
      continue;
    simhost::LockHost();
    // The manager sends no control to a service that reported STOPPED.
    if (d.handler && d.state != SERVICE_STOPPED) d.handler(SERVICE_CONTROL_STOP);
    simhost::UnlockHost();
  }
  serviceThread.join();
  d.running = false;
  d.handler = nullptr;
  return kTrue;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* name, HandlerFn handler) {
  H();
  simhost::Dispatcher& d = simhost::TheDispatcher();
  if (!d.running || !name || !simhost::EqualTextNoCase(d.service.c_str(), name) || !handler)
    return Fail(ERROR_SERVICE_DOES_NOT_EXIST, SERVICE_STATUS_HANDLE(0));
  d.handler = handler;
  return simhost::kStatusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
  H();
  simhost::Dispatcher& d = simhost::TheDispatcher();
  if (handle != simhost::kStatusHandle || !d.running) return Fail(ERROR_INVALID_HANDLE, kFalse);
  if (!status) return Fail(ERROR_INVALID_PARAMETER, kFalse);
  if (!simhost::EnsureRuntimeFolder()) return Fail(ERROR_ACCESS_DENIED, kFalse);
  char line[128];
  std::snprintf(line, sizeof line, "%u %u %u %u %u\n", status->dwCurrentState,
                status->dwWin32ExitCode, status->dwCheckPoint, status->dwWaitHint,
                status->dwControlsAccepted);
  simhost::WriteWhole(simhost::RuntimeFolder() + "/" + d.service + ".status", line);
  d.state = status->dwCurrentState;
  return kTrue;
}

HANDLE RegisterEventSourceA(const char* server, const char* source) {
  H();
  if (server || !source || !*source) return Fail(ERROR_INVALID_PARAMETER, HANDLE(0));
  simhost::HandleEntry entry;
  entry.kind = simhost::HandleKind::EventSource;
  HANDLE handle = simhost::NewHandle(entry);
  simhost::EventSources()[handle] = source;
  return handle;
}

BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD eventId, void* userSid,
                  WORD stringCount, DWORD dataSize, const char** strings, void* data) {
  H();
  auto it = simhost::EventSources().find(source);
  if (!simhost::FindHandle(source, simhost::HandleKind::EventSource) ||
      it == simhost::EventSources().end())
    return Fail(ERROR_INVALID_HANDLE, kFalse);
  if (stringCount && !strings) return Fail(ERROR_INVALID_PARAMETER, kFalse);
  if (!simhost::EnsureRuntimeFolder()) return Fail(ERROR_ACCESS_DENIED, kFalse);
  std::string line = it->second + " " + std::to_string(type);
  for (WORD i = 0; i < stringCount; ++i) line += std::string(i ? " | " : " ") + (strings[i] ? strings[i] : "");
  line += "\n";
  FILE* f = std::fopen((simhost::RuntimeFolder() + "/events.log").c_str(), "a");
  if (!f) return Fail(ERROR_ACCESS_DENIED, kFalse);
  std::fputs(line.c_str(), f);
  std::fclose(f);
  return kTrue;
}

BOOL DeregisterEventSource(HANDLE source) {
  H();
  simhost::EventSources().erase(source);
  return simhost::ReleaseHandle(source, simhost::HandleKind::EventSource) ? kTrue : kFalse;
}

// The text form is checked for its shape: "D:" and a list of ACEs
// "(type;flags;rights;;;trustee)" with type A (allow) or D (deny).  The
// descriptor keeps the text.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(const char* text, DWORD revision,
                                                          void** descriptor, DWORD* size) {
  H();
  constexpr DWORD kInvalidAcl = 1336;
  if (!text || !descriptor || revision != SDDL_REVISION_1)
    return Fail(ERROR_INVALID_PARAMETER, kFalse);
  if (std::strncmp(text, "D:", 2) != 0 || text[2] != '(') return Fail(kInvalidAcl, kFalse);
  for (const char* p = text + 2; *p;) {
    if (*p != '(' || (p[1] != 'A' && p[1] != 'D') || p[2] != ';') return Fail(kInvalidAcl, kFalse);
    const char* end = std::strchr(p, ')');
    if (!end) return Fail(kInvalidAcl, kFalse);
    int fields = 1;
    for (const char* q = p; q < end; ++q) fields += *q == ';';
    if (fields != 6) return Fail(kInvalidAcl, kFalse);
    p = end + 1;
  }
  size_t length = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(length));
  std::memcpy(copy, text, length);
  *descriptor = copy;
  if (size) *size = DWORD(length);
  return kTrue;
}

void* LocalFree(void* memory) {
  std::free(memory);
  return nullptr;
}

// The running program's file as a DOS path when it lies in the host's
// folder of drive files (root/C/... is C:\...), else its path on the machine.
DWORD GetModuleFileNameA(HMODULE module, char* name, DWORD size) {
  simhost::Host& host = H();
  if (module != 0) return Fail(ERROR_MOD_NOT_FOUND, DWORD(0));
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return Fail(ERROR_GEN_FAILURE, DWORD(0));
  exe[n] = '\0';
  std::string path = exe;
  std::string root = host.settings.root;
  char resolved[PATH_MAX];
  if (!root.empty() && ::realpath(root.c_str(), resolved)) root = resolved;
  if (!root.empty() && path.size() > root.size() + 3 && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/' && std::isalpha(uint8_t(path[root.size() + 1])) &&
      path[root.size() + 2] == '/') {
    std::string dos = std::string(1, char(std::toupper(uint8_t(path[root.size() + 1])))) + ":";
    for (size_t i = root.size() + 2; i < path.size(); ++i) dos += path[i] == '/' ? '\\' : path[i];
    path = dos;
  }
  if (!name || size == 0) return Fail(ERROR_INSUFFICIENT_BUFFER, DWORD(0));
  simhost::CopyOut(path, name, size);
  if (path.size() >= size) return Fail(ERROR_INSUFFICIENT_BUFFER, size);
  return DWORD(path.size());
}

}  // namespace win
