// The Windows backend of the event calls of platform/win32_aspi.h.  The
// ASPI manager itself (WNASPI32.DLL) is loaded by the library at run time
// through win::LoadLibraryA and win::GetProcAddress.
#include "platform/win32_aspi.h"
#include "platform/windows/sdk_check_macros.h"

#define MIVRA_WAIT_CONSTANTS(X) X(WAIT_OBJECT_0) X(WAIT_TIMEOUT) X(WAIT_FAILED) X(INFINITE)

namespace ours {
MIVRA_WAIT_CONSTANTS(MIVRA_CAPTURE)
}  // namespace ours

#include <windows.h>

#include <cstdint>

MIVRA_WAIT_CONSTANTS(MIVRA_SAME_VALUE)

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
