#include "core/detection.h"
#include "transport/aspi.h"
#include "transport/bulk.h"
#include "transport/spti.h"

namespace mivra {

namespace {

// Pipe mode: the relay pipe members (not part of this build yet, so they
// fail cleanly) with the pass-through scan, whose commands then go through
// those members.
TransportOps PipeTable() {
  TransportOps ops = kUnselectedTransport;
  ops.ScanDevices = ScanDevicesSPTI;
  return ops;
}

const TransportOps kPipeTransport = PipeTable();

}  // namespace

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
