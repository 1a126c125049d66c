// The relay service's handling of one pipe message: control messages that
// open and close its volume, and pass-through requests carried out on that
// volume.
#pragma once

#include <cstdint>

#include "platform/win32.h"
#include "transport/pipe_protocol.h"

namespace mivra {
namespace relay {

// The server's state, owned by the pipe server for its whole life.
struct ServerContext {
  uint8_t currentLetter = 0;     // the letter of the last open message
  win::HANDLE volume = 0;        // its volume, 0 while none is open
  PipeRequest* request = nullptr;  // the message as read (zero past its end)
  uint32_t requestBytes = 0;     // bytes the read delivered
  PipeReply* reply = nullptr;    // the reply being built
};

// Builds the reply to the request in the context.  Every request is
// checked before anything reaches a device: a control message needs its
// marker; a pass-through request must be a whole message for the drive
// whose volume is open, with a data length within its method's limit.  A
// refused request is answered with IoctlResult 0.
void HandleRequest(ServerContext& context);
// 1 when the request is a control message (answered), else 0.
int HandleControlMessage(ServerContext& context);
void PassThroughDirect(ServerContext& context);
void PassThroughBuffered(ServerContext& context);
void BuiltInInquiry(ServerContext& context);

// Closes the context's volume, if one is open.
void CloseCurrentVolume(ServerContext& context);

}  // namespace relay
}  // namespace mivra
