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
// errors, and how long a connected client may take to send its request and
// take the reply (ms).
struct ServerHooks {
  bool (*report)(uint32_t state, uint32_t exitCode, uint32_t waitHint);
  void (*logError)(const char* text);
  uint32_t clientBound;
};

// The service's bound for one client's transaction.
constexpr uint32_t kClientTransactionBound = 10000;

// Runs the server with the service's start arguments (argv[0] the service
// name); returns when the stop event is set or a wait fails.
void RunPipeServer(uint32_t argc, char** argv, const ServerHooks& hooks);
// Sets the stop event; nothing when the server has none.
void SignalServerStop();
// The pipe name: "\\.\pipe\QZ20", or the argument after a "-pipe" or
// "/pipe" (any case) among argv[1] .. argv[argc-2].
const char* PipeNameFromArguments(uint32_t argc, char** argv);
// Fills the attributes with the descriptor of kPipeSecurity; 0 when no
// attributes are given or the conversion fails.
win::BOOL MakePipeSecurityFromSddl(win::SECURITY_ATTRIBUTES* attributes);

}  // namespace relay
}  // namespace mivra
