#include "core/detection.h"
#include "transport/aspi.h"
#include "transport/bulk.h"
#include "transport/pipe.h"
#include "transport/spti.h"

namespace mivra {

const TransportOps& FamilyTable(TransportMode mode) {
  switch (mode) {
    case kModeSPTI:
      return kSptiTransport;
    case kModePipe:
      return kPipeTransport;
    case kModeASPI:
      return kAspiTransport;
    case kModeBulk:
      return kBulkTransport;
    default:
      return kUnselectedTransport;
  }
}

}  // namespace mivra
