// The relay service's pipe server: one pipe instance, one client at a time,
// one request and one reply per connection, until the stop event is set.
#pragma once

#include <cstdint>

#include "platform/win32.h"
#include "platform/win32_pipe.h"

namespace mivra {
namespace relay {

// The pipe's security descriptor: built-in guests, anonymous and network
// logons are denied all access; authenticated users may read, write and
// execute; administrators have all access.
extern const char kPipeSecurity[];

// How the server reports its start (START_PENDING, RUNNING) and its
// errors.
struct ServerHooks {
  bool (*report)(uint32_t state, uint32_t exitCode, uint32_t waitHint);
  void (*logError)(const char* text);
};

// How long a connected client may take to send its request (ms): a real
// client writes it as soon as it has connected, and a silent one must not
// hold the single pipe instance from the others.
constexpr uint32_t kRequestReadBound = 1000;
// How long a client may take to take the reply (ms).
constexpr uint32_t kReplyWriteBound = 10000;

// Makes the stop event (manual reset, not signalled) once for the
// process's life; it is never closed, as the control handler may set it at
// any time.  Made before the control handler is registered.  False when it
// cannot be made.
bool MakeServerStopEvent();
// Runs the server with the service's start arguments (argv[0] the service
// name); returns when the stop event is set or a wait fails, with every
// pipe operation ended and the pipe closed.  Without a stop event it ends
// at once.
void RunPipeServer(uint32_t argc, char** argv, const ServerHooks& hooks);
// Sets the stop event; nothing when there is none.
void SignalServerStop();
// Lets go of the stop event without closing it, so that the next
// MakeServerStopEvent makes a new one.  Only for a process that outlives
// the Windows it runs on, as the tests do with the simulated host, which
// begins anew (its handles with it) while the in-process server stays.
void ForgetServerStopEvent();
// Texts equal without regard to the case of ASCII letters.
bool EqualTextNoCase(const char* a, const char* b);
// The pipe name: "\\.\pipe\QZ20", or the argument after a "-pipe" or
// "/pipe" (any case) among argv[1] .. argv[argc-2].
const char* PipeNameFromArguments(uint32_t argc, char** argv);
// Fills the attributes with the descriptor of kPipeSecurity; 0 when no
// attributes are given or the conversion fails.
win::BOOL MakePipeSecurityFromSddl(win::SECURITY_ATTRIBUTES* attributes);

}  // namespace relay
}  // namespace mivra
