// The Windows backend of the named-pipe client calls of
// platform/win32_pipe.h (the library's relay pipe family).
#include "platform/win32_pipe.h"

#include <windows.h>

#include <cstdint>

static_assert(sizeof(win::OVERLAPPED) == sizeof(::OVERLAPPED), "OVERLAPPED layout");

#include "platform/windows/handle_casts.h"

using win_backend::Real;

namespace win {

BOOL CallNamedPipeA(const char* name, void* in, DWORD inSize, void* out, DWORD outSize,
                    DWORD* read, DWORD timeout) {
  return ::CallNamedPipeA(name, in, inSize, out, outSize, Real(read),
                          timeout);
}

BOOL TransactNamedPipe(HANDLE pipe, void* in, DWORD inSize, void* out, DWORD outSize,
                       DWORD* read, OVERLAPPED* overlapped) {
  return ::TransactNamedPipe(Real(pipe), in, inSize, out, outSize,
                             Real(read),
                             reinterpret_cast<::OVERLAPPED*>(overlapped));
}

}  // namespace win
