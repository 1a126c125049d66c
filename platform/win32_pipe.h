// Named pipes, overlapped I/O and waits on several objects: the relay
// pipe's client calls (the library) and server calls (the relay service).
// The Windows backend forwards to the Win32 calls of the same names
// (platform/windows/pipe_client.cpp, platform/windows/relay/); the
// simulated host carries pipes as local sockets that keep message
// boundaries (platform/sim/host_pipes.cpp).  ReadFile, WriteFile and
// CloseHandle of platform/win32.h take pipe handles too.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace win {

#pragma pack(push, 4)
struct OVERLAPPED {
  DWORD Internal;      // completion status (an error code in the simulated host)
  DWORD InternalHigh;  // bytes transferred
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
static_assert(sizeof(OVERLAPPED) == 20, "OVERLAPPED layout");

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};
#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(SECURITY_ATTRIBUTES) == 12, "SECURITY_ATTRIBUTES layout");
#endif
#pragma pack(pop)

// ---- Client --------------------------------------------------------------------

// Connects to the pipe, waiting up to `timeout` ms (NMPWAIT_WAIT_FOREVER:
// without end) for a free instance and failing with ERROR_SEM_TIMEOUT when
// none came free; then writes the request as one message, reads one reply
// message into out and disconnects (the time-out does not bound these).  A
// reply longer than outSize fills out and fails with ERROR_MORE_DATA.
BOOL CallNamedPipeA(const char* name, void* in, DWORD inSize, void* out,
                    DWORD outSize, DWORD* read, DWORD timeout);
// One write and one read on a client handle opened with CreateFileA on
// "\\.\pipe\NAME" (message read mode).
BOOL TransactNamedPipe(HANDLE pipe, void* in, DWORD inSize, void* out,
                       DWORD outSize, DWORD* read, OVERLAPPED* overlapped);

// ---- Server --------------------------------------------------------------------

HANDLE CreateNamedPipeA(const char* name, DWORD openMode, DWORD pipeMode,
                        DWORD maxInstances, DWORD outSize, DWORD inSize,
                        DWORD defaultTimeout, SECURITY_ATTRIBUTES* security);
BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped);
BOOL DisconnectNamedPipe(HANDLE pipe);
// The outcome of an overlapped operation; with wait 0 an unfinished one
// fails with ERROR_IO_INCOMPLETE.
BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped,
                         DWORD* transferred, BOOL wait);
// Cancels the calling thread's pending operations on the handle; they
// finish with ERROR_OPERATION_ABORTED.
BOOL CancelIo(HANDLE file);
// WAIT_OBJECT_0 + i for the first signalled event of the list (waitAll 0
// only), WAIT_TIMEOUT, or WAIT_FAILED.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                             DWORD milliseconds);

// A security descriptor from its text form; release it with LocalFree.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(
    const char* text, DWORD revision, void** descriptor, DWORD* size);
void* LocalFree(void* memory);

// The path of a module's file (0: the running program's).
DWORD GetModuleFileNameA(HMODULE module, char* name, DWORD size);

}  // namespace win
