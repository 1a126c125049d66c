#include "transport/pipe_protocol.h"

#include <cctype>

namespace mivra {

const char kRelayPipeName[] = "\\\\.\\pipe\\QZ20";
const char kPipeControlTag[] = "QZ_ST";
const char kPipeOpenSucceeded[] = "Disk Create Success!!";
const char kPipeOpenFailed[] = "Disk Create Fail!!";

bool SameDriveLetter(uint8_t a, uint8_t b) {
  return a != 0 && std::tolower(a) == std::tolower(b);
}

}  // namespace mivra
