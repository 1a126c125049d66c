// Time conversions of the simulated Windows host (ole32's file-time call).
//
// CoFileTimeToDosDateTime takes a file time in UTC and answers the local
// date and time in the packed form of FAT directory entries.  Windows
// moves the file time to local time with the bias in force now (the time
// zone's offset including the daylight-saving state of the present moment),
// not with the offset that held at the file's own date, and so does this
// host: the host machine's current offset from UTC is added, then the
// result is broken down by the proleptic Gregorian calendar.  Seconds are
// kept in steps of two (rounded down).  Times before 1980-01-01 00:00:00 or
// after 2107-12-31 23:59:58 local time cannot be written and fail with
// ERROR_INVALID_PARAMETER, leaving the words alone.
#include <ctime>

#include "platform/sim/host_state.h"
#include "platform/win32_const.h"

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;
constexpr int64_t kSecondsPerDay = 86400;

// The host machine's current offset of local time from UTC, in seconds.
int64_t CurrentBias() {
  std::time_t now = std::time(nullptr);
  std::tm local = {};
  localtime_r(&now, &local);
  return local.tm_gmtoff;
}

struct CivilDate {
  int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 to a Gregorian date (valid for any day count).
CivilDate FromDays(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = unsigned(days - era * 146097);
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  CivilDate d;
  d.day = dayOfYear - (153 * mp + 2) / 5 + 1;
  d.month = mp < 10 ? mp + 3 : mp - 9;
  d.year = int64_t(yearOfEra) + era * 400 + (d.month <= 2);
  return d;
}

}  // namespace

namespace win {

BOOL CoFileTimeToDosDateTime(const FILETIME* fileTime, WORD* dosDate,
                             WORD* dosTime) {
  simhost::H();
  if (!fileTime || !dosDate || !dosTime)
    return simhost::Fail(ERROR_INVALID_PARAMETER, simhost::kFalse);
  const uint64_t ticks =
      uint64_t(fileTime->dwHighDateTime) << 32 | fileTime->dwLowDateTime;
  const int64_t local =
      int64_t(ticks / kTicksPerSecond) - kSecondsFrom1601To1970 + CurrentBias();
  int64_t days = local / kSecondsPerDay;
  int64_t second = local % kSecondsPerDay;
  if (second < 0) {
    second += kSecondsPerDay;
    --days;
  }
  const CivilDate d = FromDays(days);
  if (d.year < 1980 || d.year > 2107)
    return simhost::Fail(ERROR_INVALID_PARAMETER, simhost::kFalse);
  *dosDate = WORD((d.year - 1980) << 9 | d.month << 5 | d.day);
  *dosTime = WORD(second / 3600 << 11 | (second / 60 % 60) << 5 | (second % 60) / 2);
  return simhost::kTrue;
}

}  // namespace win
