// The simulated advapi32: the group membership of the user and a service
// control manager that knows the relay service "QZSCSI".  LoadLibraryA,
// GetProcAddress and FreeLibrary hand it out, and the ASPI manager
// WNASPI32.DLL of platform/sim/host_aspi.cpp on the 9x family.
//
// The manager runs the relay program as a process of its own: the program
// file registered for the service (a C: path below the host root), or the
// host's relay_program for a service that the description gives.  A service
// without such a file keeps the states alone, as the description and the
// calls set them.  The process gets the same host (MIVRA_SIM_SERVICE_HOST
// and _FOLDER: the description and the folder of its relative paths; the
// disks share their state through their image files), the service's name in
// MIVRA_SIM_SERVICE, the host's run-time folder in MIVRA_SIM_RUNTIME and
// the start arguments in MIVRA_SIM_SERVICE_ARGS.  It reports its states into
// "QZSCSI.status" in the run-time folder (platform/sim/host_service.cpp);
// the stop control reaches it as SIGTERM.  A host that comes up with the
// service running starts the process at once, and a host that goes away
// stops it (killing it after a few seconds).  The waits for the process
// are in real time and bounded; the virtual clock does not move for them.
//
// A program that a host runs (RunProgram) shares its service manager: the
// host hands the registration and the relay process over in a file named
// by MIVRA_SIM_SERVICE_DATABASE, which the program's host takes when it
// comes up and writes back when it goes away, leaving a relay it started
// running.  The host that ran it reaps that relay once the program ended
// (it is the reaper of its orphaned descendants).
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <type_traits>
#include <utility>
#include <unistd.h>

extern char** environ;

#include "platform/sim/host_state.h"
#include "platform/win32_const.h"

namespace simhost {

bool EqualTextNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(uint8_t(*a)) != std::tolower(uint8_t(*b))) return false;
  return *a == *b;
}

// The ASPI module (platform/sim/host_aspi.cpp): its module handle entries
// carry kAspiModuleTag in HandleEntry::unit.
constexpr int kAspiModuleTag = -2;
bool IsAspiModuleName(const char* name);
win::HMODULE LoadAspiModule();
win::FARPROC AspiProcAddress(const char* name);

namespace {

using namespace win;

const char kRelayName[] = "QZSCSI";

// Every entry point starts here: notes a call made after the module's last
// reference was released.
Host& Enter() {
  Host& host = H();
  if (!host.advapi32) ++host.unloadedCalls;
  return host;
}

// ---- Security identifiers -------------------------------------------------

struct Sid {
  BYTE authority[6];
  BYTE count;
  DWORD sub[8];
};

BOOL WIN_STDCALL SimAllocateAndInitializeSid(SID_IDENTIFIER_AUTHORITY* authority,
                                             BYTE count, DWORD s0, DWORD s1,
                                             DWORD s2, DWORD s3, DWORD s4,
                                             DWORD s5, DWORD s6, DWORD s7,
                                             PSID* sid) {
  Host& host = Enter();
  if (!authority || !sid || count == 0 || count > 8)
    return Fail(ERROR_INVALID_PARAMETER, kFalse);
  Sid* made = new Sid{};
  std::memcpy(made->authority, authority->Value, 6);
  made->count = count;
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  std::memcpy(made->sub, subs, count * sizeof(DWORD));
  *sid = made;
  ++host.liveSids;
  return kTrue;
}

BOOL WIN_STDCALL SimCheckTokenMembership(HANDLE token, PSID sid,
                                         BOOL* isMember) {
  Host& host = Enter();
  // Only the calling thread's token (0) is modelled.
  if (token != 0) return Fail(ERROR_INVALID_HANDLE, kFalse);
  if (!sid || !isMember) return Fail(ERROR_INVALID_PARAMETER, kFalse);
  const Sid* s = static_cast<const Sid*>(sid);
  static const BYTE kNtAuthority[6] = {0, 0, 0, 0, 0, 5};
  bool builtin = std::memcmp(s->authority, kNtAuthority, 6) == 0 &&
                 s->count == 2 && s->sub[0] == 32;
  *isMember = builtin && ((s->sub[1] == 544 && host.settings.admin) ||
                          (s->sub[1] == 546 && host.settings.guest));
  return kTrue;
}

void* WIN_STDCALL SimFreeSid(PSID sid) {
  Host& host = Enter();
  if (!sid) return sid;
  delete static_cast<Sid*>(sid);
  --host.liveSids;
  return nullptr;
}

// ---- Service control manager ----------------------------------------------

// Rights that a user outside the Administrators group is granted.
constexpr DWORD kUserManagerRights = SC_MANAGER_CONNECT |
                                     SC_MANAGER_ENUMERATE_SERVICE | 0x10 |
                                     0x20000;  // lock status, read control
constexpr DWORD kUserServiceRights = SERVICE_QUERY_STATUS | 0x1 | 0x8 | 0x80 |
                                     0x20000;  // config, dependents,
                                               // interrogate, read control

// Records the call and passes its result through.
template <typename T>
T Logged(Host& host, const char* function, T result) {
  host.serviceCalls.push_back({function, host.now, result != 0});
  return result;
}

HandleEntry* ServiceHandle(HANDLE handle, DWORD right) {
  HandleEntry* entry = FindHandle(handle, HandleKind::Service);
  if (!entry) return Fail(ERROR_INVALID_HANDLE, nullptr);
  if ((entry->access & right) != right) return Fail(ERROR_ACCESS_DENIED, nullptr);
  return entry;
}

bool RelayInstalled(const Host& host) {
  return host.settings.relay != RelayState::Absent;
}

// A deletion takes effect once no handle refers to the service any more.
void FinishDeletion(Host& host) {
  if (!host.relayMarkedForDelete) return;
  // The registration goes once no handle refers to it and its process ended.
  if (OpenHandleCount(HandleKind::Service) != 0 || host.relayPid > 0) return;
  host.relayMarkedForDelete = false;
  HostSettings& s = host.settings;
  s.relay = RelayState::Absent;
  s.relayDisplayName.clear();
  s.relayBinaryPath.clear();
  s.relayAccount.clear();
  s.relayServiceType = s.relayStartType = s.relayErrorControl = 0;
}

void FillStatus(const Host& host, SERVICE_STATUS* status) {
  std::memset(status, 0, sizeof *status);
  status->dwServiceType = host.settings.relayServiceType
                              ? host.settings.relayServiceType
                              : SERVICE_WIN32_OWN_PROCESS;
  switch (host.settings.relay) {
    case RelayState::Absent:
    case RelayState::Stopped: status->dwCurrentState = SERVICE_STOPPED; break;
    case RelayState::Running: status->dwCurrentState = SERVICE_RUNNING; break;
    case RelayState::Paused: status->dwCurrentState = SERVICE_PAUSED; break;
    case RelayState::StartPending:
      status->dwCurrentState = SERVICE_START_PENDING;
      break;
    case RelayState::StopPending:
      status->dwCurrentState = SERVICE_STOP_PENDING;
      break;
  }
  if (host.settings.relay == RelayState::Running ||
      host.settings.relay == RelayState::Paused)
    status->dwControlsAccepted = SERVICE_ACCEPT_STOP;
  if (status->dwCurrentState == SERVICE_START_PENDING ||
      status->dwCurrentState == SERVICE_STOP_PENDING)
    status->dwWaitHint = 100;
}

// Enters a pending state that ends after the configured number of queries.
void BeginPending(Host& host, RelayState pending, RelayState final) {
  host.pendingLeft = host.settings.pendingQueries;
  host.settings.relay = host.pendingLeft > 0 ? pending : final;
}

// ---- The relay process ----------------------------------------------------------

constexpr int kStartWaitMs = 10000;   // for the process to report its first state
constexpr int kPendingWaitMs = 100;   // per status query while it is pending
constexpr int kBootWaitMs = 10000;    // for a process started with the host
constexpr int kStopWaitMs = 5000;     // for it to end when the host goes away

void SleepRealMs(int ms) {
  timespec t = {ms / 1000, long(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

std::string StatusFile() { return RuntimeFolder() + "/" + kRelayName + ".status"; }

bool IsHostFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The program the manager runs for the service, or "" when it keeps the
// states alone.
std::string RelayProgramFile(const Host& host) {
  const std::string& registered = host.settings.relayBinaryPath;
  std::string path;
  if (!registered.empty())
    return HostFileOf(registered.c_str(), &path) && IsHostFile(path) ? path : "";
  return IsHostFile(host.settings.relayProgram) ? host.settings.relayProgram : "";
}

void FinishDeletion(Host& host);

// Whether the process has ended: reaped when it is a child of this one;
// otherwise (started by a program this host ran, or by the host that ran
// this program) gone or a zombie left for its parent.
bool Reap(int pid) {
  int status = 0;
  pid_t reaped = ::waitpid(pid, &status, WNOHANG);
  if (reaped == pid) return true;
  if (reaped == 0 || errno != ECHILD) return false;
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  return !stat || close == std::string::npos || close + 2 >= line.size() ||
         line[close + 2] == 'Z' || line[close + 2] == 'X';
}

// A process forked from the one that started the relay inherits its host:
// the relay is none of its business.
void ForgetForeignRelay(Host& host) {
  if (host.relayPid > 0 && host.relayOwner != int(::getpid())) {
    host.relayPid = -1;
    host.relayBooting = false;
  }
}

// Follows the process: its last reported state, and its end.
void RefreshRelay(Host& host) {
  ForgetForeignRelay(host);
  if (host.relayPid <= 0) return;
  std::ifstream in(StatusFile());
  unsigned state = 0;
  if (in >> state) {
    RelayState reported = host.settings.relay;
    switch (state) {
      case SERVICE_STOPPED: reported = RelayState::Stopped; break;
      case SERVICE_START_PENDING: reported = RelayState::StartPending; break;
      case SERVICE_STOP_PENDING: reported = RelayState::StopPending; break;
      case SERVICE_RUNNING: reported = RelayState::Running; break;
      case SERVICE_PAUSED: reported = RelayState::Paused; break;
    }
    if (reported == RelayState::Running) host.relayBooting = false;
    // After the stop control only the way down counts: a report the process
    // wrote before it saw the control does not bring the service back.
    if (host.relayStopping && reported != RelayState::Stopped) reported = RelayState::StopPending;
    // A process that comes up with the host counts as running already.
    if (!host.relayBooting) host.settings.relay = reported;
  }
  bool ended = Reap(host.relayPid);
  // A process that has reported STOPPED is on its way out: its end is
  // awaited (bounded), so the service and its process go together as the
  // manager sees them.
  for (int waited = 0; !ended && host.settings.relay == RelayState::Stopped && waited < kStopWaitMs;
       waited += 5) {
    SleepRealMs(5);
    ended = Reap(host.relayPid);
  }
  if (ended) {
    host.relayPid = -1;
    host.relayBooting = false;
    host.relayStopping = false;
    host.settings.relay = RelayState::Stopped;
    FinishDeletion(host);
  }
}

// Waits until the process leaves `state` (or ends), at most ms.
void AwaitRelayChange(Host& host, RelayState state, int ms) {
  for (int waited = 0; host.relayPid > 0; waited += 5) {
    RefreshRelay(host);
    if (host.settings.relay != state || waited >= ms) return;
    SleepRealMs(5);
  }
}

// Waits until a process started with the host has come up (or ended), at
// most ms.
void AwaitRelayBoot(Host& host, int ms) {
  for (int waited = 0; host.relayPid > 0; waited += 5) {
    RefreshRelay(host);
    if (!host.relayBooting || waited >= ms) return;
    SleepRealMs(5);
  }
}

std::string Variable(const char* name, const std::string& value) {
  return std::string(name) + "=" + value;
}

std::string g_ownRuntimeFolder;  // the folder EnsureOwnRuntimeFolder made

// Without a run-time folder of its own (MIVRA_SIM_RUNTIME), a process that
// starts a relay takes one named after itself: every process's simulated
// machine is its own, so relays of two processes never meet.
void EnsureOwnRuntimeFolder() {
  if (const char* set = std::getenv("MIVRA_SIM_RUNTIME"))
    if (*set) return;
  std::string folder = "/tmp/mivra-sim-" + std::to_string(::getuid()) + "-p" +
                       std::to_string(::getpid());
  ::setenv("MIVRA_SIM_RUNTIME", folder.c_str(), 1);
  g_ownRuntimeFolder = folder;
}

// The process that owns the host: this one, or for a program that a host
// runs, the process that ran it (its relay processes go with that one).
int HostOwner() {
  const char* owner = std::getenv("MIVRA_SIM_SERVICE_PARENT");
  if (std::getenv("MIVRA_SIM_SERVICE_DATABASE") && owner) return std::atoi(owner);
  return int(::getpid());
}

// The environment of a process started on the host: this one's without the
// variables that hand a host over, then the host's description, its
// folder, the run-time folder and the owner.
std::vector<std::string> HostEnvironment(const Host& host) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "MIVRA_SIM_SERVICE", 17) != 0 &&
        std::strncmp(*e, "MIVRA_SIM_RUNTIME=", 18) != 0)
      env.push_back(*e);
  env.push_back(Variable("MIVRA_SIM_SERVICE_PARENT", std::to_string(HostOwner())));
  env.push_back(Variable("MIVRA_SIM_RUNTIME", RuntimeFolder()));
  env.push_back(Variable("MIVRA_SIM_SERVICE_HOST", host.descriptionText));
  env.push_back(Variable("MIVRA_SIM_SERVICE_FOLDER", host.descriptionFolder));
  return env;
}

// ---- The service manager shared with a program the host runs ----------------------

// The registration and the relay process as lines of "key value".
std::string DatabaseText(const Host& host) {
  const HostSettings& s = host.settings;
  std::ostringstream out;
  out << "state " << int(s.relay) << "\ndisplay " << s.relayDisplayName << "\nbinary "
      << s.relayBinaryPath << "\naccount " << s.relayAccount << "\ntype " << s.relayServiceType
      << "\nstart " << s.relayStartType << "\nerror " << s.relayErrorControl << "\ndeleting "
      << int(host.relayMarkedForDelete) << "\npid " << host.relayPid << "\nbooting "
      << int(host.relayBooting) << "\nstopping " << int(host.relayStopping) << "\n";
  return out.str();
}

void TakeDatabase(Host& host, const std::string& file) {
  std::ifstream in(file);
  HostSettings& s = host.settings;
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    const long number = std::atol(value.c_str());
    if (key == "state") s.relay = RelayState(number);
    if (key == "display") s.relayDisplayName = value;
    if (key == "binary") s.relayBinaryPath = value;
    if (key == "account") s.relayAccount = value;
    if (key == "type") s.relayServiceType = uint32_t(number);
    if (key == "start") s.relayStartType = uint32_t(number);
    if (key == "error") s.relayErrorControl = uint32_t(number);
    if (key == "deleting") host.relayMarkedForDelete = number != 0;
    if (key == "pid") host.relayPid = int(number);
    if (key == "booting") host.relayBooting = number != 0;
    if (key == "stopping") host.relayStopping = number != 0;
  }
  // The relay is this process's to follow (and, once orphaned, to reap).
  host.relayOwner = int(::getpid());
}

bool WriteDatabase(const Host& host, const std::string& file) {
  std::ofstream out(file, std::ios::trunc);
  out << DatabaseText(host);
  return bool(out);
}

const char* ProgramDatabase() {
  const char* file = std::getenv("MIVRA_SIM_SERVICE_DATABASE");
  return file && *file && !IsServiceProcess() ? file : nullptr;
}

// Starts the program file with the arguments and the environment given,
// its standard output into `output` (made anew); the process id, -1 when
// it cannot run.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            std::vector<std::string> env, const std::string& output) {
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

// Starts the program as the service's process; false when it cannot run.
bool SpawnRelay(Host& host, const std::string& program, DWORD argc, const char** argv) {
  EnsureOwnRuntimeFolder();
  // Windows runs any program file; the host needs its execute bits.
  struct stat st;
  if (::stat(program.c_str(), &st) != 0) return false;
  if ((st.st_mode & 0111) != 0111) ::chmod(program.c_str(), st.st_mode | 0111);
  ::mkdir(RuntimeFolder().c_str(), 0700);
  std::remove(StatusFile().c_str());

  std::string args;
  for (DWORD i = 1; i < argc; ++i)  // argv[0] would be the service's name
    if (argv && argv[i]) args += std::string(i > 1 ? " " : "") + argv[i];
  std::vector<std::string> env = HostEnvironment(host);
  env.push_back(Variable("MIVRA_SIM_SERVICE", kRelayName));
  if (!args.empty()) env.push_back(Variable("MIVRA_SIM_SERVICE_ARGS", args));
  // A service has no console: its standard output goes nowhere.
  const pid_t pid = Spawn(program, {}, std::move(env), "/dev/null");
  if (pid < 0) return false;
  host.relayPid = pid;
  host.relayOwner = int(::getpid());
  host.relayStopping = false;
  return true;
}

// Stops the relay process (killing it after a few seconds).
void StopRelayProcess(Host& host) {
  ForgetForeignRelay(host);
  if (host.relayPid <= 0) return;
  int status = 0;
  for (int waited = 0; waited < kStopWaitMs; waited += 5) {
    // A process still starting may not take the stop yet: it is repeated.
    if (waited % 100 == 0) ::kill(host.relayPid, SIGTERM);
    if (Reap(host.relayPid)) {
      host.relayPid = -1;
      break;
    }
    SleepRealMs(5);
  }
  if (host.relayPid > 0) {
    ::kill(host.relayPid, SIGKILL);
    ::waitpid(host.relayPid, &status, 0);
    host.relayPid = -1;
  }
  host.relayBooting = false;
  host.relayStopping = false;
  std::remove(StatusFile().c_str());
  // A folder made for this process goes with it, the relay's event log
  // included.
  if (!g_ownRuntimeFolder.empty() && RuntimeFolder() == g_ownRuntimeFolder) {
    std::remove((g_ownRuntimeFolder + "/events.log").c_str());
    ::rmdir(g_ownRuntimeFolder.c_str());
  }
}

}  // namespace

void EndRelayProcess(Host& host) {
  // A program's host hands the service manager back to the host that ran
  // it; a relay it started runs on.
  if (const char* database = ProgramDatabase()) {
    if (!host.configured) return;  // not come up yet: nothing to hand back
    ForgetForeignRelay(host);
    WriteDatabase(host, database);
    host.relayPid = -1;
    return;
  }
  StopRelayProcess(host);
}

bool IsServiceProcess() { return std::getenv("MIVRA_SIM_SERVICE") != nullptr; }

void BootRelayProcess(Host& host) {
  // A program's host finds the service manager as the host that runs it
  // left it, its relay process already running.
  if (const char* database = ProgramDatabase()) return TakeDatabase(host, database);
  if (IsServiceProcess() || host.settings.relay != RelayState::Running) return;
  std::string program = RelayProgramFile(host);
  if (program.empty()) return;
  if (SpawnRelay(host, program, 0, nullptr)) host.relayBooting = true;
}

int RelayProcessId() { return H().relayPid; }

int RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::string& output) {
  Host& host = H();
  EnsureOwnRuntimeFolder();
  ::mkdir(RuntimeFolder().c_str(), 0700);
  RefreshRelay(host);
  // A relay that the program starts outlives it and comes to this process.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string database = RuntimeFolder() + "/QZSCSI.service";
  if (!WriteDatabase(host, database)) return -1;
  std::vector<std::string> env = HostEnvironment(host);
  env.push_back(Variable("MIVRA_SIM_SERVICE_DATABASE", database));
  const pid_t pid = Spawn(program, args, std::move(env), output.empty() ? "/dev/null" : output);
  if (pid < 0) {
    std::remove(database.c_str());
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const int before = host.relayPid;
  TakeDatabase(host, database);
  std::remove(database.c_str());
  // A relay the program stopped is this process's child (or orphan) to reap.
  if (before > 0 && before != host.relayPid)
    for (int waited = 0; !Reap(before) && waited < kStopWaitMs; waited += 5) SleepRealMs(5);
  RefreshRelay(host);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool AwaitRelayRunning() {
  Host& host = H();
  AwaitRelayBoot(host, kBootWaitMs);
  AwaitRelayChange(host, RelayState::StartPending, kBootWaitMs);
  return host.relayPid > 0 && host.settings.relay == RelayState::Running;
}

namespace {

SC_HANDLE WIN_STDCALL SimOpenSCManagerA(const char* machine,
                                        const char* database, DWORD access) {
  Host& host = Enter();
  const char* f = "OpenSCManagerA";
  if (machine && *machine)  // only the local machine is simulated
    return Logged(host, f, Fail(ERROR_ACCESS_DENIED, SC_HANDLE(0)));
  if (!host.settings.admin && (access & ~kUserManagerRights))
    return Logged(host, f, Fail(ERROR_ACCESS_DENIED, SC_HANDLE(0)));
  HandleEntry entry;
  entry.kind = HandleKind::ServiceManager;
  entry.access = access == SC_MANAGER_ALL_ACCESS ? 0xFFFFFFFFu : access;
  return Logged(host, f, NewHandle(entry));
}

SC_HANDLE OpenRelay(Host& host, DWORD access) {
  HandleEntry entry;
  entry.kind = HandleKind::Service;
  entry.access = access == SERVICE_ALL_ACCESS ? 0xFFFFFFFFu : access;
  return NewHandle(entry);
}

SC_HANDLE WIN_STDCALL SimCreateServiceA(
    SC_HANDLE manager, const char* name, const char* displayName, DWORD access,
    DWORD serviceType, DWORD startType, DWORD errorControl,
    const char* binaryPath, const char* loadOrderGroup, DWORD* tagId,
    const char* dependencies, const char* account, const char* password) {
  Host& host = Enter();
  const char* f = "CreateServiceA";
  HandleEntry* m = FindHandle(manager, HandleKind::ServiceManager);
  if (!m) return Logged(host, f, Fail(ERROR_INVALID_HANDLE, SC_HANDLE(0)));
  if (!(m->access & SC_MANAGER_CREATE_SERVICE))
    return Logged(host, f, Fail(ERROR_ACCESS_DENIED, SC_HANDLE(0)));
  if (!name || !binaryPath)
    return Logged(host, f, Fail(ERROR_INVALID_PARAMETER, SC_HANDLE(0)));
  // The simulated manager holds the relay service only.
  if (!EqualTextNoCase(name, kRelayName))
    return Logged(host, f, Fail(ERROR_ACCESS_DENIED, SC_HANDLE(0)));
  if (host.relayMarkedForDelete || host.settings.deletionPending > 0) {
    if (host.settings.deletionPending > 0) --host.settings.deletionPending;
    return Logged(host, f, Fail(ERROR_SERVICE_MARKED_FOR_DELETE, SC_HANDLE(0)));
  }
  if (RelayInstalled(host))
    return Logged(host, f, Fail(ERROR_SERVICE_EXISTS, SC_HANDLE(0)));
  HostSettings& s = host.settings;
  s.relay = RelayState::Stopped;
  s.relayDisplayName = displayName ? displayName : "";
  s.relayBinaryPath = binaryPath;
  s.relayAccount = account ? account : "";
  s.relayServiceType = serviceType;
  s.relayStartType = startType;
  s.relayErrorControl = errorControl;
  if (tagId) *tagId = 0;
  return Logged(host, f, OpenRelay(host, access));
}

BOOL WIN_STDCALL SimCloseServiceHandle(SC_HANDLE handle) {
  Host& host = Enter();
  const char* f = "CloseServiceHandle";
  HandleKind kind = FindHandle(handle, HandleKind::Service)
                        ? HandleKind::Service
                        : HandleKind::ServiceManager;
  if (!ReleaseHandle(handle, kind)) return Logged(host, f, kFalse);
  FinishDeletion(host);
  return Logged(host, f, kTrue);
}

SC_HANDLE WIN_STDCALL SimOpenServiceA(SC_HANDLE manager, const char* name,
                                      DWORD access) {
  Host& host = Enter();
  const char* f = "OpenServiceA";
  if (!FindHandle(manager, HandleKind::ServiceManager))
    return Logged(host, f, Fail(ERROR_INVALID_HANDLE, SC_HANDLE(0)));
  if (!name) return Logged(host, f, Fail(ERROR_INVALID_PARAMETER, SC_HANDLE(0)));
  if (!EqualTextNoCase(name, kRelayName) || !RelayInstalled(host))
    return Logged(host, f, Fail(ERROR_SERVICE_DOES_NOT_EXIST, SC_HANDLE(0)));
  if (!host.settings.admin && (access & ~kUserServiceRights))
    return Logged(host, f, Fail(ERROR_ACCESS_DENIED, SC_HANDLE(0)));
  return Logged(host, f, OpenRelay(host, access));
}

BOOL WIN_STDCALL SimQueryServiceStatus(SC_HANDLE service,
                                       SERVICE_STATUS* status) {
  Host& host = Enter();
  const char* f = "QueryServiceStatus";
  if (!ServiceHandle(service, SERVICE_QUERY_STATUS))
    return Logged(host, f, kFalse);
  if (!status) return Logged(host, f, Fail(ERROR_INVALID_PARAMETER, kFalse));
  RefreshRelay(host);
  if (host.relayPid > 0) {
    // A real process moves on its own: give it a moment to leave a pending
    // state (or, started with the host, to come up) before answering.
    AwaitRelayBoot(host, kBootWaitMs);
    RelayState now = host.settings.relay;
    if (now == RelayState::StartPending || now == RelayState::StopPending)
      AwaitRelayChange(host, now, kPendingWaitMs);
    FillStatus(host, status);
    return Logged(host, f, kTrue);
  }
  FillStatus(host, status);
  RelayState& state = host.settings.relay;
  if ((state == RelayState::StartPending || state == RelayState::StopPending) &&
      host.pendingLeft > 0 && --host.pendingLeft == 0)
    state = state == RelayState::StartPending ? RelayState::Running
                                              : RelayState::Stopped;
  return Logged(host, f, kTrue);
}

BOOL WIN_STDCALL SimStartServiceA(SC_HANDLE service, DWORD argc,
                                  const char** argv) {
  Host& host = Enter();
  const char* f = "StartServiceA";
  if (!ServiceHandle(service, SERVICE_START)) return Logged(host, f, kFalse);
  if (host.relayMarkedForDelete)
    return Logged(host, f, Fail(ERROR_SERVICE_MARKED_FOR_DELETE, kFalse));
  RefreshRelay(host);
  if (host.settings.relay != RelayState::Stopped)
    return Logged(host, f, Fail(ERROR_SERVICE_ALREADY_RUNNING, kFalse));
  std::string program = RelayProgramFile(host);
  if (program.empty()) {
    BeginPending(host, RelayState::StartPending, RelayState::Running);
    return Logged(host, f, kTrue);
  }
  if (!SpawnRelay(host, program, argc, argv))
    return Logged(host, f, Fail(ERROR_FILE_NOT_FOUND, kFalse));
  // As on Windows, the start returns once the program's dispatcher has
  // connected (its first status report); a program that ends or stays
  // silent before that is no service.
  host.settings.relay = RelayState::StartPending;
  for (int waited = 0; host.relayPid > 0 && waited < kStartWaitMs; waited += 5) {
    struct stat st;
    if (::stat(StatusFile().c_str(), &st) == 0) break;
    RefreshRelay(host);
    SleepRealMs(5);
  }
  RefreshRelay(host);
  struct stat st;
  if (host.relayPid <= 0 || ::stat(StatusFile().c_str(), &st) != 0) {
    StopRelayProcess(host);
    host.settings.relay = RelayState::Stopped;
    return Logged(host, f, Fail(ERROR_SERVICE_REQUEST_TIMEOUT, kFalse));
  }
  return Logged(host, f, kTrue);
}

BOOL WIN_STDCALL SimDeleteService(SC_HANDLE service) {
  Host& host = Enter();
  const char* f = "DeleteService";
  if (!ServiceHandle(service, DELETE)) return Logged(host, f, kFalse);
  if (host.relayMarkedForDelete)
    return Logged(host, f, Fail(ERROR_SERVICE_MARKED_FOR_DELETE, kFalse));
  host.relayMarkedForDelete = true;
  return Logged(host, f, kTrue);
}

BOOL WIN_STDCALL SimControlService(SC_HANDLE service, DWORD control,
                                   SERVICE_STATUS* status) {
  Host& host = Enter();
  const char* f = "ControlService";
  if (control != SERVICE_CONTROL_STOP)
    return Logged(host, f, Fail(ERROR_INVALID_SERVICE_CONTROL, kFalse));
  if (!ServiceHandle(service, SERVICE_STOP)) return Logged(host, f, kFalse);
  if (!status) return Logged(host, f, Fail(ERROR_INVALID_PARAMETER, kFalse));
  RefreshRelay(host);
  RelayState state = host.settings.relay;
  if (state == RelayState::Stopped)
    return Logged(host, f, Fail(ERROR_SERVICE_NOT_ACTIVE, kFalse));
  if (state != RelayState::Running && state != RelayState::Paused)
    return Logged(host, f, Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL, kFalse));
  if (host.relayPid > 0) {
    host.relayBooting = false;
    // The state reported before the stop no longer holds.
    std::remove(StatusFile().c_str());
    ::kill(host.relayPid, SIGTERM);
    host.relayStopping = true;
    host.settings.relay = RelayState::StopPending;
  } else {
    BeginPending(host, RelayState::StopPending, RelayState::Stopped);
  }
  FillStatus(host, status);
  return Logged(host, f, kTrue);
}

struct Export {
  const char* name;
  FARPROC address;
};

template <typename F>
FARPROC Address(F function) {
  return reinterpret_cast<FARPROC>(function);
}

const Export kExports[] = {
    {"AllocateAndInitializeSid", Address(&SimAllocateAndInitializeSid)},
    {"CheckTokenMembership", Address(&SimCheckTokenMembership)},
    {"FreeSid", Address(&SimFreeSid)},
    {"OpenSCManagerA", Address(&SimOpenSCManagerA)},
    {"CreateServiceA", Address(&SimCreateServiceA)},
    {"CloseServiceHandle", Address(&SimCloseServiceHandle)},
    {"OpenServiceA", Address(&SimOpenServiceA)},
    {"QueryServiceStatus", Address(&SimQueryServiceStatus)},
    {"StartServiceA", Address(&SimStartServiceA)},
    {"DeleteService", Address(&SimDeleteService)},
    {"ControlService", Address(&SimControlService)},
};

// The signatures the library casts these addresses to.
static_assert(std::is_same<decltype(&SimAllocateAndInitializeSid),
                           AllocateAndInitializeSidFn>::value, "");
static_assert(std::is_same<decltype(&SimCheckTokenMembership),
                           CheckTokenMembershipFn>::value, "");
static_assert(std::is_same<decltype(&SimFreeSid), FreeSidFn>::value, "");
static_assert(std::is_same<decltype(&SimOpenSCManagerA), OpenSCManagerAFn>::value,
              "");
static_assert(std::is_same<decltype(&SimCreateServiceA), CreateServiceAFn>::value,
              "");
static_assert(std::is_same<decltype(&SimCloseServiceHandle),
                           CloseServiceHandleFn>::value, "");
static_assert(std::is_same<decltype(&SimOpenServiceA), OpenServiceAFn>::value,
              "");
static_assert(std::is_same<decltype(&SimQueryServiceStatus),
                           QueryServiceStatusFn>::value, "");
static_assert(std::is_same<decltype(&SimStartServiceA), StartServiceAFn>::value,
              "");
static_assert(std::is_same<decltype(&SimDeleteService), DeleteServiceFn>::value,
              "");
static_assert(std::is_same<decltype(&SimControlService), ControlServiceFn>::value,
              "");

bool IsAdvapi32(const char* name) {
  return EqualTextNoCase(name, "advapi32") || EqualTextNoCase(name, "advapi32.dll");
}

}  // namespace

std::vector<ServiceCall> TakeServiceCalls() {
  std::vector<ServiceCall> calls;
  calls.swap(H().serviceCalls);
  return calls;
}

int LiveSidCount() { return H().liveSids; }

int UnloadedModuleCalls() { return H().unloadedCalls; }

}  // namespace simhost

namespace win {

using simhost::Fail;
using simhost::H;
using simhost::HandleEntry;
using simhost::HandleKind;

HMODULE LoadLibraryA(const char* name) {
  simhost::Host& host = H();
  if (name && simhost::IsAspiModuleName(name)) return simhost::LoadAspiModule();
  if (!name || !simhost::IsAdvapi32(name) || !host.settings.advapi32)
    return Fail(ERROR_MOD_NOT_FOUND, HMODULE(0));
  if (!host.advapi32) {
    HandleEntry entry;
    entry.kind = HandleKind::Module;
    host.advapi32 = simhost::NewHandle(entry);
  }
  ++simhost::FindHandle(host.advapi32, HandleKind::Module)->references;
  return host.advapi32;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  H();
  HandleEntry* entry = simhost::FindHandle(module, HandleKind::Module);
  if (!entry) return Fail(ERROR_MOD_NOT_FOUND, FARPROC(nullptr));
  if (entry->unit == simhost::kAspiModuleTag) return simhost::AspiProcAddress(name);
  if (name)
    for (const simhost::Export& e : simhost::kExports)
      if (std::strcmp(e.name, name) == 0) return e.address;
  return Fail(ERROR_PROC_NOT_FOUND, FARPROC(nullptr));
}

BOOL FreeLibrary(HMODULE module) {
  simhost::Host& host = H();
  HandleEntry* entry = simhost::FindHandle(module, HandleKind::Module);
  if (!entry) return Fail(ERROR_MOD_NOT_FOUND, simhost::kFalse);
  if (--entry->references == 0) {
    host.handles.erase(module);
    if (module == host.advapi32) host.advapi32 = 0;
  }
  return simhost::kTrue;
}

}  // namespace win
