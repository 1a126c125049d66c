// Diagnostics and small shared helpers: debugger traces, the console
// printers of the transport code, work-buffer allocation, hexadecimal text
// and byte-order swaps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra {

// Formats a line into a zeroed buffer and passes it to OutputDebugStringA.
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formatted output to the host process's standard output.
void ConsolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

void PrintError(uint32_t code);
// block: a buffered or direct pass-through block; both keep ScsiStatus at
// offset 2, SenseInfoLength at offset 7 and the sense area at offset 48.
void PrintStatusResults(uint32_t requestResult, uint32_t bytesReturned,
                        const void* block);
void PrintSenseInfo(const void* block);
void PrintDataBuffer(const uint8_t* buffer, uint32_t length);

// Heap allocation for work buffers; ends the process (exit code 1) when the
// heap is exhausted.  Release with FreeAlignedBuffer.
void* AllocateAlignedBuffer(uint32_t size, uint32_t alignMask);
void FreeAlignedBuffer(void* buffer);

uint16_t HexToWord(const char* text);
inline uint16_t HexTextToWord(const char* text) { return HexToWord(text); }

inline uint32_t Swap16(uint32_t value) { return (value >> 8) + (value << 8); }
inline uint32_t Swap32(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) |
         (value << 24);
}

// Big- and little-endian field access in byte buffers.
inline uint16_t GetBE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t GetBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t GetLE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t GetLE32(const uint8_t* p) {
  return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void PutBE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void PutLE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}

}  // namespace mivra
