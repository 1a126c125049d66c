#include "core/detection.h"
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
    case kModeASPI:  // the ASPI and bulk families are not part of this build yet
    case kModeBulk:
    default:
      return kUnselectedTransport;
  }
}

}  // namespace mivra
