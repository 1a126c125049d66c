// Conversions between our 32-bit handle values and the SDK's handle and
// DWORD pointer types, for the files of the Windows backend (which include
// <windows.h> first).  On 32-bit Windows both are four bytes wide.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace win_backend {

// A 32-bit handle value of ours as an SDK handle type (HANDLE, HMODULE).
template <typename T = ::HANDLE>
T Real(win::HANDLE value) {
  return reinterpret_cast<T>(static_cast<uintptr_t>(value));
}

// An SDK handle (HANDLE, HMODULE) as our 32-bit value.
template <typename T>
win::HANDLE Ours(T handle) {
  return static_cast<win::HANDLE>(reinterpret_cast<uintptr_t>(handle));
}

// Our DWORD out-parameters as the SDK's LPDWORD (same width).
inline ::DWORD* Real(win::DWORD* value) { return reinterpret_cast<::DWORD*>(value); }

}  // namespace win_backend
