// Byte helpers the tests share: a recognisable fill pattern and text taken
// out of a page or sector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mivra {

using Bytes = std::vector<uint8_t>;

// Bytes that differ from byte to byte, from seed to seed and from one
// 512-byte sector to the next.
inline Bytes Pattern(size_t bytes, uint8_t seed) {
  Bytes v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = uint8_t(i * 31 + seed + i / 512);
  return v;
}

inline std::string Text(const Bytes& p, size_t at, size_t n) {
  return std::string(reinterpret_cast<const char*>(p.data()) + at, n);
}

}  // namespace mivra
