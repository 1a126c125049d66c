// The library's embedded files: the relay program travels as a resource of
// the library and is written out from there.
#pragma once

#include <string>

namespace mivra {

// The resource extractor's class.  It holds nothing; the operations below
// are free functions.
class CBinRes {
 public:
  CBinRes() = default;
  virtual ~CBinRes() = default;
};

// The current directory, which holds the program being written; throws
// std::runtime_error("Unable to get exe location") when it cannot be read or
// holds no backslash.
std::string GetExeLocation();

// Writes the resource of type `type` and numeric identifier `id` of this
// library's own module into GetExeLocation() + "\" + fileName.  The bytes go
// to a temporary file first, which replaces the target only once it was
// written whole, so a failure never leaves a torn program in place.  False
// when the resource is missing or any write step fails (the target is then
// unchanged).
bool ExtractBinResource(std::string type, int id, std::string fileName);

// The system's message for the current last-error code as "%s (0x%x)" with
// its line end cut, written into buffer; empty when there is none or it does
// not fit with 14 characters to spare.  Returns buffer.
char* FormatLastError(char* buffer, unsigned size);

}  // namespace mivra
