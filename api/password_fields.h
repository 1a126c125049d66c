// The password and hint of a drive record as the configuration blocks keep
// them, and the safe copy of a host's text into those fixed-width fields.
#pragma once

#include <cstddef>
#include <cstring>

#include "core/drive_table.h"

namespace mivra {

// The older controllers' configuration page keeps 8 password characters and
// a hint of 32; the CodeMark block keeps the record's whole fields.
constexpr size_t kOlderPasswordChars = 8;
constexpr size_t kOlderHintChars = 32;

inline size_t PasswordWidth(const DriveRecord& r) {
  return IsCodeMarkKind(r.kind) ? sizeof r.password : kOlderPasswordChars;
}
inline size_t HintWidth(const DriveRecord& r) {
  return IsCodeMarkKind(r.kind) ? sizeof r.passwordHint : kOlderHintChars;
}

// A host text of a fixed-width field: its characters up to a terminator or
// the field's end, never read beyond.
inline size_t FieldLength(const char* text, size_t width) { return text ? strnlen(text, width) : 0; }

// Zeroes a field and puts the first `length` characters of a text into it.
inline void StoreField(char* field, size_t fieldSize, const char* text, size_t length) {
  std::memset(field, 0, fieldSize);
  if (length) std::memcpy(field, text, length < fieldSize ? length : fieldSize);
}

// The password and hint of a record, kept so that the record goes back to
// them when the configuration block did not take new ones.
struct Secrets {
  char password[sizeof DriveRecord::password];
  char hint[sizeof DriveRecord::passwordHint];
  static Secrets Of(const DriveRecord& r) {
    Secrets s;
    std::memcpy(s.password, r.password, sizeof s.password);
    std::memcpy(s.hint, r.passwordHint, sizeof s.hint);
    return s;
  }
  void PutBack(DriveRecord& r) const {
    std::memcpy(r.password, password, sizeof password);
    std::memcpy(r.passwordHint, hint, sizeof hint);
  }
};

}  // namespace mivra
