// DriveRecord is a packed record: its multi-byte fields may sit at odd
// addresses, so a test reads them by value (V) instead of binding the
// references that the assertion macros take.
#pragma once

template <typename T>
constexpr T V(T value) {
  return value;
}
