// Writing a host file so that an older file of the same name stays until
// the new content is whole: the content goes into a new file beside it,
// which then takes the name.
#pragma once

#include "platform/win32.h"

namespace mivra {

constexpr unsigned kReplaceTempChars = 259;   // longest host path

// Creates a new, empty file in the folder of `path` under a name that no
// file had (its name in tempPath), opened for writing.  INVALID_HANDLE_VALUE
// when none can be made.
win::HANDLE CreateFileBeside(const char* path, char (&tempPath)[kReplaceTempChars + 1]);

// Puts the closed file tempPath in the place of path: a file at path
// (made writable first when it is read-only) is deleted and tempPath takes
// its name.  False when that cannot be done; tempPath is then removed.
bool PutInPlace(const char* tempPath, const char* path);

}  // namespace mivra
