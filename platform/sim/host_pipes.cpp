// Named pipes of the simulated host as local sockets that keep message
// boundaries (AF_UNIX, SOCK_SEQPACKET), so that the library and the relay
// service, two processes of one simulated host, talk over a real transport.
//
// A pipe name "\\.\pipe\NAME" is an abstract socket address made from the
// host's run-time folder and the name (case-insensitive), so two hosts
// never meet.  The server's pipe handle is a listening socket plus the
// connection of its client; one message is one socket packet.  A client's
// connection is queued until the server takes it (ConnectNamedPipe), which
// hands the client the pipe's single instance with a one-byte grant packet
// that no caller sees: until the grant, the instance is busy.  Overlapped
// operations that cannot finish at once wait on the handle until a wait on
// their event (WaitForMultipleObjects, GetOverlappedResult with wait) drives
// them; the event is signalled when they finish.  OVERLAPPED::Internal holds
// the outcome as an error code, InternalHigh the byte count.
//
// A pipe created with a security descriptor admits only the clients that
// its entries let read and write, judged by the client host's user (its
// groups and its `logon` setting).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/host_state.h"
#include "platform/win32_aspi.h"
#include "platform/win32_const.h"
#include "platform/win32_pipe.h"

namespace simhost {

namespace {

using namespace win;

constexpr DWORD kStillPending = 0x103;  // STATUS_PENDING in Internal

enum class OpKind { None, Connect, Read, Write };

struct PendingOp {
  OpKind kind = OpKind::None;
  OVERLAPPED* overlapped = nullptr;
  void* buffer = nullptr;
  DWORD size = 0;
};

struct PipeState {
  std::string descriptorFile;  // server: its descriptor's text for the clients
  bool server = false;
  int listenFd = -1;   // server: the listening socket
  int fd = -1;         // the connection (server: its client's)
  PendingOp op;
};

std::map<HANDLE, PipeState>& Pipes() {
  static std::map<HANDLE, PipeState> pipes;
  return pipes;
}

PipeState* FindPipe(HANDLE handle) {
  if (!FindHandle(handle, HandleKind::Pipe)) return nullptr;
  auto it = Pipes().find(handle);
  return it == Pipes().end() ? nullptr : &it->second;
}

int WakeFd() {
  static int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

uint64_t Fnv1a(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

const char kPipePrefix[] = "\\\\.\\pipe\\";

// The abstract socket address of a pipe name; false for a name that is no
// pipe name or too long.
bool PipeAddress(const char* name, sockaddr_un* address, socklen_t* length) {
  if (!IsPipeName(name)) return false;
  std::string pipe;
  for (const char* p = name + sizeof kPipePrefix - 1; *p; ++p)
    pipe += char(std::tolower(uint8_t(*p)));
  char head[64];
  std::snprintf(head, sizeof head, "mivra-sim-pipe-%016llx-",
                static_cast<unsigned long long>(Fnv1a(RuntimeFolder())));
  std::string text = std::string(head) + pipe;
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (text.size() + 1 > sizeof address->sun_path) return false;
  std::memcpy(address->sun_path + 1, text.data(), text.size());
  *length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + text.size());
  return true;
}

DWORD SocketError(int error) {
  switch (error) {
    case EPIPE:
    case ECONNRESET: return ERROR_BROKEN_PIPE;
    case ENOENT:
    case ECONNREFUSED: return ERROR_FILE_NOT_FOUND;
    case EMSGSIZE: return ERROR_INVALID_PARAMETER;
    default: return ERROR_GEN_FAILURE;
  }
}

// One attempt at a receive: the message's length (more than size when it
// did not fit), 0 when the peer is gone, -1 with errno.
ssize_t ReceiveMessage(int fd, void* buffer, DWORD size, bool wait) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, MSG_TRUNC | (wait ? 0 : MSG_DONTWAIT));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Completes a read: the outcome as an error code and the bytes in the
// caller's buffer.
DWORD ReadOutcome(ssize_t n, DWORD size, DWORD* bytes) {
  *bytes = 0;
  if (n < 0) return SocketError(errno);
  if (n == 0) return ERROR_BROKEN_PIPE;
  if (DWORD(n) > size) {
    *bytes = size;
    return ERROR_MORE_DATA;
  }
  *bytes = DWORD(n);
  return ERROR_SUCCESS;
}

DWORD SendMessage(int fd, const void* buffer, DWORD size, bool wait, DWORD* bytes) {
  *bytes = 0;
  for (;;) {
    ssize_t n = ::send(fd, buffer, size, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kStillPending;
    if (n < 0) return SocketError(errno);
    *bytes = DWORD(n);
    return ERROR_SUCCESS;
  }
}

constexpr uint8_t kInstanceGrant = 0x47;
// How long a client opened with CreateFileA waits for a listening server
// to take its connection before the instance counts as busy (ms).
constexpr int kOpenGrantWaitMs = 500;

// The server took a client's connection: the instance is the client's.  A
// client already gone finds out at its first read.
void GrantInstance(int fd) {
  const uint8_t grant = kInstanceGrant;
  ssize_t ignored = ::send(fd, &grant, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
}

// A client waits until the server grants it the instance: ERROR_SUCCESS,
// `busy` when the wait of `milliseconds` (INFINITE: none) ended first, or
// ERROR_FILE_NOT_FOUND when the server went away.
DWORD AwaitInstance(int fd, DWORD milliseconds, DWORD busy) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(milliseconds == INFINITE ? 0 : milliseconds);
  for (;;) {
    int timeout = -1;
    if (milliseconds != INFINITE) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()).count();
      timeout = left > 0 ? int(left > INT_MAX ? INT_MAX : left) : 0;
    }
    pollfd f = {fd, POLLIN, 0};
    int ready;
    {
      HostLockRelease released;
      ready = ::poll(&f, 1, timeout);
    }
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return busy;
    uint8_t grant = 0;
    ssize_t n = ReceiveMessage(fd, &grant, 1, false);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return n == 1 && grant == kInstanceGrant ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  }
}

void Finish(PipeState& p, DWORD error, DWORD bytes) {
  OVERLAPPED* ov = p.op.overlapped;
  p.op = PendingOp();
  ov->Internal = error;
  ov->InternalHigh = bytes;
  if (ov->hEvent) SetEvent(ov->hEvent);
}

// Tries to finish the pipe's pending operation without blocking.
void Progress(PipeState& p) {
  DWORD bytes = 0;
  switch (p.op.kind) {
    case OpKind::None:
      return;
    case OpKind::Connect: {
      int fd = ::accept4(p.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      if (fd < 0) return Finish(p, SocketError(errno), 0);
      p.fd = fd;
      GrantInstance(fd);
      return Finish(p, ERROR_SUCCESS, 0);
    }
    case OpKind::Read: {
      ssize_t n = ReceiveMessage(p.fd, p.op.buffer, p.op.size, false);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      DWORD error = ReadOutcome(n, p.op.size, &bytes);
      return Finish(p, error, bytes);
    }
    case OpKind::Write: {
      DWORD error = SendMessage(p.fd, p.op.buffer, p.op.size, false, &bytes);
      if (error == kStillPending) return;
      return Finish(p, error, bytes);
    }
  }
}

// The descriptor and poll events a pending operation waits for.
bool PollEntry(const PipeState& p, pollfd* entry) {
  switch (p.op.kind) {
    case OpKind::Connect: *entry = {p.listenFd, POLLIN, 0}; return true;
    case OpKind::Read: *entry = {p.fd, POLLIN, 0}; return true;
    case OpKind::Write: *entry = {p.fd, POLLOUT, 0}; return true;
    default: return false;
  }
}

// Blocks until a pending operation may progress, the wake-up descriptor is
// written or the time-out passes (INFINITE: no time-out).
void BlockOnPending(DWORD milliseconds) {
  std::vector<pollfd> fds;
  fds.push_back({WakeFd(), POLLIN, 0});
  for (auto& entry : Pipes()) {
    pollfd f;
    if (PollEntry(entry.second, &f)) fds.push_back(f);
  }
  int timeout = milliseconds == INFINITE ? -1 : int(milliseconds > INT_MAX ? INT_MAX : milliseconds);
  {
    HostLockRelease released;
    while (::poll(fds.data(), fds.size(), timeout) < 0 && errno == EINTR) {
    }
  }
  uint64_t drained;
  while (::read(WakeFd(), &drained, sizeof drained) > 0) {
  }
}

void ProgressAll() {
  for (auto& entry : Pipes()) Progress(entry.second);
}

// An operation still pending when its pipe closes or disconnects ends with
// `error`.  Until it has ended the system owns its record and its buffer:
// what has arrived is delivered into the buffer, which is touched as a
// driver would touch it, so that a caller who released either too early is
// caught here (under the sanitizers).
void EndPending(PipeState& p, DWORD error) {
  if (p.op.kind == OpKind::None) return;
  Progress(p);
  if (p.op.kind == OpKind::None) return;
  if (p.op.buffer && p.op.size) {
    volatile uint8_t* bytes = static_cast<uint8_t*>(p.op.buffer);
    bytes[0] = bytes[0];
    bytes[p.op.size - 1] = bytes[p.op.size - 1];
  }
  Finish(p, error, 0);
}

BOOL Pending(PipeState& p, OpKind kind, OVERLAPPED* ov, void* buffer, DWORD size) {
  ov->Internal = kStillPending;
  ov->InternalHigh = 0;
  if (ov->hEvent) ResetEvent(ov->hEvent);
  p.op = {kind, ov, buffer, size};
  Progress(p);
  if (p.op.kind == OpKind::None) {
    // Finished at once: the outcome stands in the record (and the event).
    if (ov->Internal != ERROR_SUCCESS) return Fail(ov->Internal, kFalse);
    return kTrue;
  }
  return Fail(ERROR_IO_PENDING, kFalse);
}

HANDLE NewPipeHandle(PipeState state) {
  HandleEntry entry;
  entry.kind = HandleKind::Pipe;
  HANDLE handle = NewHandle(entry);
  Pipes()[handle] = state;
  return handle;
}

// ---- The pipe's security descriptor ------------------------------------------------
//
// The server leaves its descriptor's text (as the simulated
// ConvertStringSecurityDescriptorToSecurityDescriptorA made it) in the host's
// run-time folder; a client is checked against it before it connects, with
// the groups its host settings give the user.

std::string DescriptorFile(const char* name) {
  std::string pipe;
  for (const char* p = name + sizeof kPipePrefix - 1; *p; ++p)
    pipe += std::isalnum(uint8_t(*p)) ? char(std::tolower(uint8_t(*p))) : '_';
  return RuntimeFolder() + "/pipe-" + pipe + ".sddl";
}

constexpr uint32_t kRead = 1, kWrite = 2, kExecute = 4;

uint32_t AceRights(const std::string& text) {
  uint32_t rights = 0;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    std::string r = text.substr(i, 2);
    if (r == "GA") rights |= kRead | kWrite | kExecute;
    if (r == "GR") rights |= kRead;
    if (r == "GW") rights |= kWrite;
    if (r == "GX") rights |= kExecute;
  }
  return rights;
}

bool CallerIn(const std::string& trustee, const HostSettings& s) {
  if (trustee == "WD") return true;
  if (trustee == "AU") return s.logon != Logon::Anonymous;
  if (trustee == "AN") return s.logon == Logon::Anonymous;
  if (trustee == "NU") return s.logon == Logon::Network;
  if (trustee == "IU") return s.logon == Logon::Interactive;
  if (trustee == "BA") return s.admin;
  if (trustee == "BG") return s.guest;
  return false;
}

// The access check of an ordered list of ACEs: a deny entry that names a
// wanted right not yet granted refuses, allow entries grant.
bool AccessAllowed(const std::string& sddl, uint32_t wanted, const HostSettings& s) {
  uint32_t granted = 0;
  for (size_t at = sddl.find('('); at != std::string::npos; at = sddl.find('(', at + 1)) {
    size_t end = sddl.find(')', at);
    if (end == std::string::npos) break;
    std::vector<std::string> fields;
    std::stringstream ace(sddl.substr(at + 1, end - at - 1));
    for (std::string f; std::getline(ace, f, ';');) fields.push_back(f);
    if (fields.size() != 6 || !CallerIn(fields[5], s)) continue;
    const uint32_t rights = AceRights(fields[2]) & wanted & ~granted;
    if (fields[0] == "D" && rights) return false;
    if (fields[0] == "A") granted |= rights;
    if (granted == wanted) return true;
  }
  return false;
}

int ConnectTo(const char* name, DWORD* error) {
  sockaddr_un address;
  socklen_t length;
  if (!PipeAddress(name, &address, &length)) {
    *error = ERROR_INVALID_NAME;
    return -1;
  }
  // A client opens the pipe for reading and writing.
  std::ifstream descriptor(DescriptorFile(name));
  std::string sddl;
  if (descriptor && std::getline(descriptor, sddl) &&
      !AccessAllowed(sddl, kRead | kWrite, H().settings)) {
    *error = ERROR_ACCESS_DENIED;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = ERROR_GEN_FAILURE;
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    *error = SocketError(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string RuntimeFolder() {
  const char* runtime = std::getenv("MIVRA_SIM_RUNTIME");
  if (runtime && *runtime) return runtime;
  std::string host = "default";
  const char* file = std::getenv("MIVRA_SIM_HOST");
  if (file && *file) {
    char resolved[PATH_MAX];
    host = ::realpath(file, resolved) ? resolved : file;
  }
  char folder[96];
  std::snprintf(folder, sizeof folder, "/tmp/mivra-sim-%u-%016llx", unsigned(::getuid()),
                static_cast<unsigned long long>(Fnv1a(host)));
  return folder;
}

void WakeWaiters() {
  uint64_t one = 1;
  ssize_t ignored = ::write(WakeFd(), &one, sizeof one);
  (void)ignored;
}

bool IsPipeName(const char* name) {
  if (!name) return false;
  for (size_t i = 0; i + 1 < sizeof kPipePrefix; ++i)
    if (std::tolower(uint8_t(name[i])) != kPipePrefix[i]) return false;
  return name[sizeof kPipePrefix - 1] != '\0';
}

bool IsPipeHandle(HANDLE handle) { return FindPipe(handle) != nullptr; }

void CloseAllPipes() {
  for (auto& entry : Pipes()) {
    if (!entry.second.descriptorFile.empty()) ::unlink(entry.second.descriptorFile.c_str());
    if (entry.second.fd >= 0) ::close(entry.second.fd);
    if (entry.second.listenFd >= 0) ::close(entry.second.listenFd);
  }
  Pipes().clear();
}

// As on Windows, the open fails with ERROR_PIPE_BUSY unless a server is
// there to take the connection.
HANDLE OpenPipeClient(const char* name) {
  DWORD error = 0;
  int fd = ConnectTo(name, &error);
  if (fd < 0) return Fail(error, INVALID_HANDLE_VALUE);
  error = AwaitInstance(fd, kOpenGrantWaitMs, ERROR_PIPE_BUSY);
  if (error != ERROR_SUCCESS) {
    ::close(fd);
    return Fail(error, INVALID_HANDLE_VALUE);
  }
  PipeState state;
  state.fd = fd;
  return NewPipeHandle(state);
}

BOOL PipeRead(HANDLE pipe, void* buffer, DWORD size, DWORD* read, void* overlapped) {
  PipeState* p = FindPipe(pipe);
  if (!p) return Fail(ERROR_INVALID_HANDLE, kFalse);
  if (p->fd < 0) return Fail(ERROR_PIPE_LISTENING, kFalse);
  if (!buffer && size) return Fail(ERROR_INVALID_PARAMETER, kFalse);
  if (overlapped) {
    BOOL done = Pending(*p, OpKind::Read, static_cast<OVERLAPPED*>(overlapped), buffer, size);
    if (read) *read = done ? static_cast<OVERLAPPED*>(overlapped)->InternalHigh : 0;
    return done;
  }
  ssize_t n;
  {
    HostLockRelease released;
    n = ReceiveMessage(p->fd, buffer, size, true);
  }
  DWORD bytes = 0;
  DWORD error = ReadOutcome(n, size, &bytes);
  if (read) *read = bytes;
  return error == ERROR_SUCCESS ? kTrue : Fail(error, kFalse);
}

BOOL PipeWrite(HANDLE pipe, const void* buffer, DWORD size, DWORD* written, void* overlapped) {
  PipeState* p = FindPipe(pipe);
  if (!p) return Fail(ERROR_INVALID_HANDLE, kFalse);
  if (p->fd < 0) return Fail(ERROR_PIPE_LISTENING, kFalse);
  if (!buffer && size) return Fail(ERROR_INVALID_PARAMETER, kFalse);
  if (overlapped) {
    BOOL done = Pending(*p, OpKind::Write, static_cast<OVERLAPPED*>(overlapped),
                        const_cast<void*>(buffer), size);
    if (written) *written = done ? static_cast<OVERLAPPED*>(overlapped)->InternalHigh : 0;
    return done;
  }
  DWORD bytes = 0, error;
  {
    HostLockRelease released;
    error = SendMessage(p->fd, buffer, size, true, &bytes);
  }
  if (written) *written = bytes;
  return error == ERROR_SUCCESS ? kTrue : Fail(error, kFalse);
}

BOOL ClosePipe(HANDLE pipe) {
  PipeState* p = FindPipe(pipe);
  if (!p) return Fail(ERROR_INVALID_HANDLE, kFalse);
  EndPending(*p, ERROR_OPERATION_ABORTED);
  if (p->fd >= 0) ::close(p->fd);
  if (p->listenFd >= 0) ::close(p->listenFd);
  if (!p->descriptorFile.empty()) ::unlink(p->descriptorFile.c_str());
  Pipes().erase(pipe);
  ReleaseHandle(pipe, HandleKind::Pipe);
  return kTrue;
}

}  // namespace simhost

namespace win {

using simhost::Fail;
using simhost::H;
using simhost::kFalse;
using simhost::kTrue;

BOOL CallNamedPipeA(const char* name, void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* read, DWORD timeout) {
  H();
  if (read) *read = 0;
  if ((!in && inSize) || (!out && outSize) || !read)
    return Fail(ERROR_INVALID_PARAMETER, kFalse);
  DWORD error = 0;
  int fd = simhost::ConnectTo(name, &error);
  if (fd < 0) return Fail(error, kFalse);
  // The time-out bounds the wait for the pipe's instance only; once it is
  // this client's, the transaction takes as long as the server does.
  error = simhost::AwaitInstance(fd, timeout, ERROR_SEM_TIMEOUT);
  if (error != ERROR_SUCCESS) {
    ::close(fd);
    return Fail(error, kFalse);
  }
  DWORD bytes = 0;
  ssize_t n = -1;
  {
    simhost::HostLockRelease released;
    error = simhost::SendMessage(fd, in, inSize, true, &bytes);
    if (error == ERROR_SUCCESS) n = simhost::ReceiveMessage(fd, out, outSize, true);
  }
  ::close(fd);
  if (error != ERROR_SUCCESS) return Fail(error, kFalse);
  error = simhost::ReadOutcome(n, outSize, &bytes);
  *read = bytes;
  return error == ERROR_SUCCESS ? kTrue : Fail(error, kFalse);
}

BOOL TransactNamedPipe(HANDLE pipe, void* in, DWORD inSize, void* out, DWORD outSize,
                       DWORD* read, OVERLAPPED* overlapped) {
  H();
  if (overlapped) return Fail(ERROR_INVALID_PARAMETER, kFalse);  // not modelled
  DWORD written = 0;
  if (!simhost::PipeWrite(pipe, in, inSize, &written, nullptr)) return kFalse;
  return simhost::PipeRead(pipe, out, outSize, read, nullptr);
}

HANDLE CreateNamedPipeA(const char* name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outSize, DWORD inSize, DWORD defaultTimeout,
                        SECURITY_ATTRIBUTES* security) {
  H();
  sockaddr_un address;
  socklen_t length;
  if (!simhost::PipeAddress(name, &address, &length))
    return Fail(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
  // Message pipes only, duplex, one instance: what the relay creates.
  if ((openMode & 3) != PIPE_ACCESS_DUPLEX || !(pipeMode & PIPE_TYPE_MESSAGE) ||
      maxInstances != 1)
    return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ERROR_GEN_FAILURE, INVALID_HANDLE_VALUE);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    int error = errno;
    ::close(fd);
    // The name is taken: by another process's first instance (refused to
    // a first instance), or the single instance is in use.
    if (error == EADDRINUSE)
      return Fail((openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) ? ERROR_ACCESS_DENIED
                                                             : ERROR_PIPE_BUSY,
                  INVALID_HANDLE_VALUE);
    return Fail(ERROR_GEN_FAILURE, INVALID_HANDLE_VALUE);
  }
  ::listen(fd, 16);
  simhost::PipeState state;
  state.server = true;
  state.listenFd = fd;
  // The simulated descriptor is its text form (see host_service.cpp).
  if (security && security->lpSecurityDescriptor) {
    state.descriptorFile = simhost::DescriptorFile(name);
    ::mkdir(simhost::RuntimeFolder().c_str(), 0700);
    std::ofstream(state.descriptorFile)
        << static_cast<const char*>(security->lpSecurityDescriptor) << "\n";
  }
  return simhost::NewPipeHandle(state);
}

BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped) {
  H();
  simhost::PipeState* p = simhost::FindPipe(pipe);
  if (!p || !p->server) return Fail(ERROR_INVALID_HANDLE, kFalse);
  if (p->fd >= 0) return Fail(ERROR_PIPE_CONNECTED, kFalse);
  if (!overlapped) {
    for (;;) {
      int fd = ::accept4(p->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        p->fd = fd;
        simhost::GrantInstance(fd);
        return kTrue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return Fail(simhost::SocketError(errno), kFalse);
      pollfd f = {p->listenFd, POLLIN, 0};
      {
        simhost::HostLockRelease released;
        ::poll(&f, 1, -1);
      }
      p = simhost::FindPipe(pipe);
      if (!p) return Fail(ERROR_INVALID_HANDLE, kFalse);
    }
  }
  BOOL done = simhost::Pending(*p, simhost::OpKind::Connect, overlapped, nullptr, 0);
  // A client that was already waiting: connected before the call.
  if (done) return Fail(ERROR_PIPE_CONNECTED, kFalse);
  return kFalse;
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
  H();
  simhost::PipeState* p = simhost::FindPipe(pipe);
  if (!p || !p->server) return Fail(ERROR_INVALID_HANDLE, kFalse);
  simhost::EndPending(*p, ERROR_PIPE_NOT_CONNECTED);
  if (p->fd >= 0) ::close(p->fd);
  p->fd = -1;
  return kTrue;
}

BOOL CancelIo(HANDLE file) {
  H();
  simhost::PipeState* p = simhost::FindPipe(file);
  if (!p) return Fail(ERROR_INVALID_HANDLE, kFalse);
  if (p->op.kind != simhost::OpKind::None) simhost::Finish(*p, ERROR_OPERATION_ABORTED, 0);
  return kTrue;
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  H();
  simhost::PipeState* p = simhost::FindPipe(file);
  if (!p || !overlapped || !transferred) return Fail(ERROR_INVALID_PARAMETER, kFalse);
  while (p->op.kind != simhost::OpKind::None && p->op.overlapped == overlapped) {
    simhost::Progress(*p);
    if (p->op.kind == simhost::OpKind::None) break;
    if (!wait) return Fail(ERROR_IO_INCOMPLETE, kFalse);
    simhost::BlockOnPending(INFINITE);
    p = simhost::FindPipe(file);
    if (!p) return Fail(ERROR_INVALID_HANDLE, kFalse);
  }
  *transferred = overlapped->InternalHigh;
  if (overlapped->Internal != ERROR_SUCCESS) return Fail(overlapped->Internal, kFalse);
  return kTrue;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                             DWORD milliseconds) {
  H();
  if (!handles || count == 0 || count > 64 || waitAll)
    return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(milliseconds == INFINITE ? 0 : milliseconds);
  for (;;) {
    simhost::ProgressAll();
    for (DWORD i = 0; i < count; ++i) {
      int state = simhost::TakeEventSignal(handles[i]);
      if (state < 0) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
      if (state > 0) return WAIT_OBJECT_0 + i;
    }
    if (milliseconds == INFINITE) {
      simhost::BlockOnPending(INFINITE);
      continue;
    }
    // A bounded wait is bounded in real time: what it waits for comes from
    // another thread or process.
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return WAIT_TIMEOUT;
    simhost::BlockOnPending(DWORD(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
  }
}

}  // namespace win
