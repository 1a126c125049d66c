// Text conversion of the simulated Windows host.  Its ANSI code page is
// Windows-1252: bytes below 0x80 and from 0xA0 are the Unicode code points
// of the same value, the range 0x80..0x9F maps through the table below
// (the five unassigned bytes give the control code of the same value, as
// Windows does).
#include "platform/sim/host_state.h"
#include "platform/win32_const.h"

namespace {

constexpr win::WCHAR kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr win::DWORD kCodePage1252 = 1252;

}  // namespace

namespace win {

int MultiByteToWideChar(DWORD codePage, DWORD flags, const char* text,
                        int bytes, WCHAR* wide, int wideChars) {
  simhost::H();
  if (codePage != CP_ACP && codePage != kCodePage1252)
    return simhost::Fail(ERROR_INVALID_PARAMETER, 0);
  if (flags != 0) return simhost::Fail(ERROR_INVALID_FLAGS, 0);
  if (!text || bytes == 0 || bytes < -1 || wideChars < 0 ||
      (wideChars > 0 && !wide))
    return simhost::Fail(ERROR_INVALID_PARAMETER, 0);
  int count = bytes;
  if (bytes == -1) {  // up to the terminator, which is converted too
    count = 1;
    while (text[count - 1]) ++count;
  }
  // One UTF-16 unit per byte in a single-byte code page.
  if (wideChars == 0) {
    simhost::RawHost().lastError = ERROR_SUCCESS;
    return count;
  }
  if (wideChars < count) return simhost::Fail(ERROR_INSUFFICIENT_BUFFER, 0);
  for (int i = 0; i < count; ++i) {
    uint8_t byte = uint8_t(text[i]);
    wide[i] = byte >= 0x80 && byte < 0xA0 ? kCp1252High[byte - 0x80] : byte;
  }
  simhost::RawHost().lastError = ERROR_SUCCESS;
  return count;
}

}  // namespace win
