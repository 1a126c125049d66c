#include "relay/service/pipe_server.h"

#include <atomic>
#include <cctype>
#include <cstring>

#include "core/diag.h"
#include "platform/win32_aspi.h"
#include "platform/win32_const.h"
#include "relay/service/request_handler.h"

namespace mivra {
namespace relay {

const char kPipeSecurity[] =
    "D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(D;OICI;GA;;;NU)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)";

namespace {

// Set by the control handler's thread, waited on by the server's.
std::atomic<win::HANDLE> g_stopEvent{0};

constexpr uint32_t kStartPending = 2;
constexpr uint32_t kRunning = 4;
constexpr uint32_t kStartWaitHint = 3000;

enum class Io { Done, Failed, Stopped };

// Finishes one overlapped operation on the pipe that the call started: at
// once, or after a wait of at most `bound` ms (INFINITE: none) that the
// stop event may end early.  An operation still under way when the wait
// ends is cancelled and awaited: the record and the buffer it writes into
// are free for reuse, or release, once this returns.  The byte count in
// *bytes.
Io Complete(win::BOOL started, win::HANDLE pipe, win::OVERLAPPED* ov, win::HANDLE ioEvent,
            win::DWORD bound, win::DWORD* bytes) {
  if (started) return win::GetOverlappedResult(pipe, ov, bytes, 0) ? Io::Done : Io::Failed;
  if (win::GetLastError() != win::ERROR_IO_PENDING) return Io::Failed;
  const win::HANDLE events[2] = {g_stopEvent.load(), ioEvent};
  const win::DWORD woke = win::WaitForMultipleObjects(2, events, 0, bound);
  if (woke == win::WAIT_OBJECT_0 + 1)
    return win::GetOverlappedResult(pipe, ov, bytes, 0) ? Io::Done : Io::Failed;
  win::CancelIo(pipe);
  win::GetOverlappedResult(pipe, ov, bytes, 1);
  // Past the bound the client is let go; the stop event, or a failed
  // wait, ends the server.
  return woke == win::WAIT_TIMEOUT ? Io::Failed : Io::Stopped;
}

void Prepare(win::OVERLAPPED* ov, win::HANDLE ioEvent) {
  std::memset(ov, 0, sizeof *ov);
  ov->hEvent = ioEvent;
  win::ResetEvent(ioEvent);
}

// Serves clients until the stop event is set or a wait fails; no pipe
// operation is under way when it returns.
void ServeClients(win::HANDLE pipe, win::HANDLE ioEvent, ServerContext& context) {
  win::OVERLAPPED ov;
  win::DWORD bytes = 0;
  for (;;) {
    Prepare(&ov, ioEvent);
    win::BOOL connected = win::ConnectNamedPipe(pipe, &ov);
    if (!connected) {
      win::DWORD error = win::GetLastError();
      if (error == win::ERROR_IO_PENDING) {
        if (Complete(0, pipe, &ov, ioEvent, win::INFINITE, &bytes) != Io::Done) return;
      } else if (error == win::ERROR_NO_DATA) {
        // A client that came and went before the call: let it go and wait
        // for the next one.
        win::DisconnectNamedPipe(pipe);
        continue;
      } else if (error != win::ERROR_PIPE_CONNECTED) {
        return;
      }
    }

    // The request area is zeroed before each read: a short message is never
    // completed by the bytes of an earlier one.
    std::memset(context.request, 0, sizeof *context.request);
    Prepare(&ov, ioEvent);
    win::BOOL started = win::ReadFile(pipe, context.request, sizeof *context.request, &bytes, &ov);
    Io read = Complete(started, pipe, &ov, ioEvent, kRequestReadBound, &bytes);
    if (read == Io::Stopped) return;
    // A read that failed (or a message longer than a request) is not
    // handled: the client is let go and the next one awaited.
    if (read == Io::Done) {
      context.requestBytes = bytes;
      HandleRequest(context);
      Prepare(&ov, ioEvent);
      started = win::WriteFile(pipe, context.reply, sizeof *context.reply, &bytes, &ov);
      if (Complete(started, pipe, &ov, ioEvent, kReplyWriteBound, &bytes) == Io::Stopped) return;
    }
    win::DisconnectNamedPipe(pipe);
  }
}

}  // namespace

bool EqualTextNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(uint8_t(*a)) != std::tolower(uint8_t(*b))) return false;
  return *a == *b;
}

const char* PipeNameFromArguments(uint32_t argc, char** argv) {
  for (uint32_t i = 1; i + 1 < argc; ++i) {
    const char* a = argv[i];
    if ((a[0] == '-' || a[0] == '/') && EqualTextNoCase(a + 1, "pipe")) return argv[i + 1];
  }
  return kRelayPipeName;
}

win::BOOL MakePipeSecurityFromSddl(win::SECURITY_ATTRIBUTES* attributes) {
  if (!attributes) return 0;
  attributes->nLength = sizeof *attributes;
  attributes->bInheritHandle = 1;
  attributes->lpSecurityDescriptor = nullptr;
  return win::ConvertStringSecurityDescriptorToSecurityDescriptorA(
      kPipeSecurity, win::SDDL_REVISION_1, &attributes->lpSecurityDescriptor, nullptr);
}

bool MakeServerStopEvent() {
  if (!g_stopEvent.load()) g_stopEvent = win::CreateEventA(nullptr, 1, 0, nullptr);
  return g_stopEvent.load() != 0;
}

void SignalServerStop() {
  if (win::HANDLE stop = g_stopEvent.load()) win::SetEvent(stop);
}

void ForgetServerStopEvent() { g_stopEvent = 0; }

void RunPipeServer(uint32_t argc, char** argv, const ServerHooks& hooks) {
  win::HANDLE ioEvent = 0;
  win::SECURITY_ATTRIBUTES security = {};
  bool securityMade = false;
  do {
    if (!hooks.report(kStartPending, 0, kStartWaitHint)) break;
    const win::HANDLE stop = g_stopEvent.load();
    if (!stop) break;
    // A stop before the service runs was not accepted (no controls while
    // it starts): the event is set only by a stop of this run.
    win::ResetEvent(stop);
    if (!hooks.report(kStartPending, 0, kStartWaitHint)) break;
    ioEvent = win::CreateEventA(nullptr, 1, 0, nullptr);
    if (!ioEvent) break;
    if (!hooks.report(kStartPending, 0, kStartWaitHint)) break;
    securityMade = MakePipeSecurityFromSddl(&security) != 0;
    if (!securityMade) break;
    if (!hooks.report(kStartPending, 0, kStartWaitHint)) break;

    // The server creates the name's first instance, so that no other
    // process can own the name and receive the clients' requests.
    win::HANDLE pipe = win::CreateNamedPipeA(
        PipeNameFromArguments(argc, argv),
        win::PIPE_ACCESS_DUPLEX | win::FILE_FLAG_OVERLAPPED | win::FILE_FLAG_FIRST_PIPE_INSTANCE,
        win::PIPE_TYPE_MESSAGE | win::PIPE_READMODE_MESSAGE, 1, 0, 0, 1000, &security);
    if (pipe == win::INVALID_HANDLE_VALUE) {
      hooks.logError("Unable to create named pipe");
      break;
    }
    if (!hooks.report(kRunning, 0, 0)) {
      win::CloseHandle(pipe);
      break;
    }
    ServerContext context;
    context.request = static_cast<PipeRequest*>(AllocateAlignedBuffer(sizeof(PipeRequest), 4));
    context.reply = static_cast<PipeReply*>(AllocateAlignedBuffer(sizeof(PipeReply), 4));
    ServeClients(pipe, ioEvent, context);
    // No operation is under way any more; the pipe goes before the areas
    // it was given.
    win::CloseHandle(pipe);
    CloseCurrentVolume(context);
    FreeAlignedBuffer(context.reply);
    FreeAlignedBuffer(context.request);
  } while (false);
  if (ioEvent) win::CloseHandle(ioEvent);
  if (securityMade) win::LocalFree(security.lpSecurityDescriptor);
}

}  // namespace relay
}  // namespace mivra
