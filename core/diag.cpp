#include "core/diag.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win32.h"
#include "platform/win32_const.h"
#include "transport/pass_through.h"

namespace mivra {

namespace {

void VConsole(const char* format, va_list args) {
  char stackBuffer[1024];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(stackBuffer, sizeof stackBuffer, format, args);
  if (n < 0) {
    va_end(copy);
    return;
  }
  if (size_t(n) < sizeof stackBuffer) {
    win::ConsoleWrite(stackBuffer, size_t(n));
  } else {
    char* big = static_cast<char*>(std::malloc(size_t(n) + 1));
    if (big) {
      std::vsnprintf(big, size_t(n) + 1, format, copy);
      win::ConsoleWrite(big, size_t(n));
      std::free(big);
    }
  }
  va_end(copy);
}

}  // namespace

void Trace(const char* format, ...) {
  char line[512];
  std::memset(line, 0, sizeof line);
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  win::OutputDebugStringA(line);
}

void ConsolePrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VConsole(format, args);
  va_end(args);
}

void PrintError(uint32_t code) {
  char text[80];
  uint32_t n = win::FormatMessageA(win::FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code,
                                   0, text, sizeof text, nullptr);
  if (n != 0) {
    ConsolePrintf("%s\n", text);
  } else {
    ConsolePrintf("Format message failed.  Error: %d\n", int(win::GetLastError()));
  }
}

void PrintStatusResults(uint32_t requestResult, uint32_t bytesReturned,
                        const void* block) {
  if (!requestResult) {
    uint32_t error = win::GetLastError();
    ConsolePrintf("Error: %d  ", int(error));
    PrintError(error);
    return;
  }
  if (static_cast<const uint8_t*>(block)[2] != 0) PrintSenseInfo(block);
}

void PrintSenseInfo(const void* block) {
  const uint8_t* bytes = static_cast<const uint8_t*>(block);
  ConsolePrintf("Scsi status: %02Xh\n\n", bytes[2]);
  uint32_t length = bytes[7];
  if (length == 0) return;
  ConsolePrintf("Sense Info -- consult SCSI spec for details\n");
  ConsolePrintf("%s\n", "-------------------------------------------------------------");
  // The sense area holds 32 bytes; the driver never reports more than the
  // length the block asked for.
  if (length > 32) length = 32;
  for (uint32_t i = 0; i < length; ++i) ConsolePrintf("%02X ", bytes[kSenseOffset + i]);
  ConsolePrintf("\n\n");
}

void PrintDataBuffer(const uint8_t* buffer, uint32_t length) {
  ConsolePrintf("      00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F   0123456789ABCDEF\n");
  ConsolePrintf("      -------------------------------------------------------------------\n");
  for (uint32_t i = 0; i < length; ++i) {
    if (i % 16 == 0) ConsolePrintf(" %03X  ", i);
    ConsolePrintf("%02X ", buffer[i]);
    if ((i + 1) % 8 == 0) ConsolePrintf(" ");
    if ((i + 1) % 16 == 0) {
      ConsolePrintf(" ");
      char text[17];
      for (int k = 0; k < 16; ++k) {
        uint8_t c = buffer[i - 15 + k];
        text[k] = (c >= 32 && c <= 126) ? char(c) : '.';
      }
      text[16] = 0;
      ConsolePrintf("%s\n", text);
    }
  }
  ConsolePrintf("\n\n");
}

void* AllocateAlignedBuffer(uint32_t size, uint32_t alignMask) {
  // The heap hands out 8-byte aligned blocks, so for the masks callers use
  // (1 and 4) the rounded address is the allocated one and the buffer is
  // released with the heap's free.  A larger mask would need a block that
  // remembers its origin; no caller asks for one.
  void* block = std::malloc(alignMask <= 1 ? size : size + alignMask);
  if (block == nullptr) {
    ConsolePrintf("Memory allocation error.  Terminating program\n");
    win::ExitProcess(1);
  }
  if (alignMask != 0) {
    uintptr_t address = (uintptr_t(block) + alignMask) & ~uintptr_t(alignMask);
    if (address != uintptr_t(block)) {
      // Only reachable with a mask above the heap's own alignment.
      std::free(block);
      ConsolePrintf("Memory allocation error.  Terminating program\n");
      win::ExitProcess(1);
    }
  }
  return block;
}

void FreeAlignedBuffer(void* buffer) { std::free(buffer); }

uint16_t HexToWord(const char* text) {
  uint32_t value = 0;
  for (const char* p = text; *p != 0 && *p != ' '; ++p) {
    int c = static_cast<unsigned char>(*p);
    int digit = c <= '9' ? c - '0' : (c > 'F' ? c - 87 : c - 55);
    value = value * 16 + uint32_t(digit);
  }
  return uint16_t(value);
}

}  // namespace mivra
