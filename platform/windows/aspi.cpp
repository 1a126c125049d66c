// The Windows backend of the event calls of platform/win32_aspi.h.  The
// ASPI manager itself (WNASPI32.DLL) is loaded by the library at run time
// through win::LoadLibraryA and win::GetProcAddress.
#include "platform/win32_aspi.h"

// Our wait constants, captured before <windows.h> turns the names into
// macros, and compared with the SDK's below.
namespace {
constexpr win::DWORD kWaitObject0 = win::WAIT_OBJECT_0;
constexpr win::DWORD kWaitTimeout = win::WAIT_TIMEOUT;
constexpr win::DWORD kWaitFailed = win::WAIT_FAILED;
constexpr win::DWORD kInfinite = win::INFINITE;
}  // namespace

#include <windows.h>

#include <cstdint>

static_assert(kWaitObject0 == WAIT_OBJECT_0, "WAIT_OBJECT_0");
static_assert(kWaitTimeout == WAIT_TIMEOUT, "WAIT_TIMEOUT");
static_assert(kWaitFailed == WAIT_FAILED, "WAIT_FAILED");
static_assert(kInfinite == INFINITE, "INFINITE");

namespace {

::HANDLE Real(win::HANDLE value) {
  return reinterpret_cast<::HANDLE>(static_cast<uintptr_t>(value));
}

}  // namespace

namespace win {

HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState,
                    const char* name) {
  return static_cast<HANDLE>(reinterpret_cast<uintptr_t>(
      ::CreateEventA(static_cast<::LPSECURITY_ATTRIBUTES>(security), manualReset,
                     initialState, name)));
}

BOOL SetEvent(HANDLE event) { return ::SetEvent(Real(event)); }

BOOL ResetEvent(HANDLE event) { return ::ResetEvent(Real(event)); }

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  return ::WaitForSingleObject(Real(object), milliseconds);
}

}  // namespace win
