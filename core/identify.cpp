#include "core/identify.h"

#include <cstring>

#include "core/controller_kind.h"
#include "core/diag.h"
#include "transport/transport_ops.h"

namespace mivra {

namespace {

constexpr uint32_t kInquiryBufferSize = 116;  // 80 bytes read, zeros after

uint32_t PageSizeFor(uint8_t type, uint8_t flags, uint16_t span, uint32_t previous) {
  const bool largePages = flags & 0x08, smallPages = flags & 0x04;
  const bool sizeGiven = flags & 0x10, larger = flags & 0x20;
  if (largePages) {
    if (sizeGiven || (flags & 0x80)) return larger ? 4096 : 2048;
    if ((type >> 4) == 7) {
      switch (type & 0x0F) {
        case 2:
        case 3:
          return span == 32 ? 4096 : 2048;
        case 4:
          return span == 64 ? 4096 : 2048;
        case 6:
          return span == 128 ? 4096 : 2048;
        default:
          return previous;
      }
    }
    return (span == 512 || span == 64) ? 4096 : 2048;
  }
  if (smallPages) {
    if (sizeGiven) return larger ? 1024 : 512;
    return span == 64 ? 1024 : 512;
  }
  return previous;
}

}  // namespace

uint16_t SubKindFromDigit(char digit) {
  if (digit >= '0' && digit <= '9') return uint16_t(digit - '0');
  if (digit >= 'A' && digit <= 'F') return uint16_t(digit - 'A' + 10);
  if (digit >= 'a' && digit <= 'f') return uint16_t(digit - 'a' + 10);
  return 0;
}

uint32_t IdentifyDeviceKind(DriveRecord& r, uint8_t drive) {
  uint8_t* inquiry = static_cast<uint8_t*>(AllocateAlignedBuffer(kInquiryBufferSize, 1));
  std::memset(inquiry, 0, kInquiryBufferSize);
  if ((g_transport.Inquiry(inquiry, drive) & 0xFF) == 0) {
    FreeAlignedBuffer(inquiry);
    return 0;
  }
  uint16_t kind = ControllerKindFromInquiry(inquiry, 80);
  if (kind == 0) {
    FreeAlignedBuffer(inquiry);
    return 0;
  }
  r.kind = kind;
  r.subKind = SubKindFromDigit(char(inquiry[39]));
  r.peripheralType = inquiry[0] & 0x1F;
  r.mediaMarker = (inquiry[1] & 0x80) ? kMarkerRemovable : kMarkerFixed;
  r.unitType = r.peripheralType == 5 ? 5 : ((inquiry[1] & 0x80) ? 1 : 0);
  std::memcpy(r.inquiryVendor, inquiry + 8, 8);
  std::memcpy(r.deviceString, inquiry + 8, 8);
  r.deviceString[8] = r.deviceString[9] = ' ';
  std::memcpy(r.inquiryProduct, inquiry + 16, 16);
  std::memcpy(r.deviceString + 10, inquiry + 16, 16);
  std::memcpy(r.firmwareRevision, inquiry + (IsCodeMarkKind(kind) ? 32 : 36), 4);
  FreeAlignedBuffer(inquiry);
  return 1;
}

uint32_t ReadFlashInfo(DriveRecord& r, uint8_t drive) {
  uint8_t* info = static_cast<uint8_t*>(AllocateAlignedBuffer(12, 1));
  std::memset(info, 0, 12);
  if ((g_transport.GetFlashInfo(info, drive) & 0xFF) == 0) {
    FreeAlignedBuffer(info);
    return 0;
  }
  r.flashType = info[0];
  r.flashFlags = info[1];
  r.pagesPerBlock = info[2];
  uint32_t perZone = GetBE16(info + 3);
  r.blocksPerZone = uint16_t(perZone > kBlocksPerZoneLimit ? kBlocksPerZoneLimit : perZone);
  r.zonesPerChip = info[5];
  r.chipCount = info[6];
  r.blockSpan = r.blockSpanCopy = GetBE16(info + 7);
  r.logicalBlocksPerZone = GetBE16(info + 9);
  r.blockCount = uint32_t(r.zonesPerChip) * r.chipCount * r.blocksPerZone;
  r.pageSize = PageSizeFor(r.flashType, r.flashFlags, r.blockSpan, r.pageSize);
  r.totalSectors = uint32_t(r.blockSpan) * r.logicalBlocksPerZone * r.zonesPerChip * r.chipCount;
  FreeAlignedBuffer(info);
  return 1;
}

uint32_t ServedBlockLength(const DriveRecord& r) { return r.peripheralType == 5 ? 2048 : 512; }

bool ReadBlockLength(DriveRecord& r, uint8_t drive) {
  uint8_t capacity[8] = {};
  g_transport.ReadCapacity(capacity, drive);
  r.blockLength = 512;
  return TakeReportedBlockLength(r, capacity);
}

bool TakeReportedBlockLength(DriveRecord& r, const uint8_t* capacity) {
  const uint32_t length = GetBE32(capacity + 4);
  if (length == 0) return true;
  if (length != ServedBlockLength(r)) return false;
  r.blockLength = length;
  return true;
}

}  // namespace mivra
