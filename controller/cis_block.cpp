#include "controller/cis_block.h"

#include <algorithm>
#include <cstring>

#include "controller/block_common.h"
#include "core/diag.h"
#include "transport/transport_ops.h"

namespace mivra {

namespace {

using B = CISBlock;

// The page buffer is never smaller than this, so that every good-block walk
// (the special-flash walk runs past the table for many chips) stays inside
// it; a larger page gets a buffer of its own size.
constexpr uint32_t kMinPageBuffer = 16 * 1024;
constexpr uint32_t kMaxPageSize = 64 * 1024;
constexpr uint8_t kCapacityRecorded = 0xFE;
constexpr uint8_t kPairedRows = 0x40;       // flashFlags: two rows per chip
constexpr uint8_t kModeLimit = 7;

constexpr void PutText(std::array<uint8_t, B::kSize>& b, uint32_t at, const char* text) {
  for (uint32_t i = 0; text[i] != 0; ++i) b[at + i] = uint8_t(text[i]);
}

constexpr std::array<uint8_t, B::kSize> MakeDefaultCISBlock() {
  std::array<uint8_t, B::kSize> b{};
  b[0x00] = 0x1E;
  b[0x01] = 0x03;
  const char serial[] = "01234567890123";
  for (uint32_t i = 0; i < 14; ++i) b[0x02 + 2 * i] = uint8_t(serial[i]);
  b[B::kBlocksPerZone] = 0xE8;  // 1000
  b[B::kBlocksPerZone + 1] = 0x03;
  b[B::kWord20] = 0x8F;
  b[B::kWord20 + 1] = 0x2D;
  b[B::kVendorId] = 0x1D;
  b[B::kVendorId + 1] = 0x4C;
  b[B::kProductId] = 0xE0;
  b[B::kProductId + 1] = 0x09;
  for (uint32_t i = 0x26; i <= 0x2E; ++i) b[i] = 0xFF;
  b[0x2F] = 0x40;
  b[0x30] = 0xA9;
  b[0x31] = 0x07;
  b[0x32] = 0x20;
  for (uint32_t i = 0x33; i <= 0x3F; ++i) b[i] = 0xFF;
  const uint8_t inquiryHead[8] = {0x00, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00};
  for (uint32_t i = 0; i < 8; ++i) b[B::kInquiry + i] = inquiryHead[i];
  PutText(b, B::kInquiryVendor, "KoL-9E0a");
  PutText(b, B::kInquiryProduct, "USB2FlashStorage");
  PutText(b, B::kInquiryRevision, "0.00");
  return b;
}

bool HasMark(const uint8_t* at) { return std::memcmp(at, kCISMark, sizeof kCISMark) == 0; }

bool FirmwareIsQZ(const DriveRecord& r) {
  return r.firmwareRevision[0] == 'Q' && r.firmwareRevision[1] == 'Z';
}

// Firmware codes "QZ06".."QZ09" and "QZ20".."QZ25" may carry the special
// flash whose table is counted by its own walk.
bool FirmwareHasSpecialWalk(const DriveRecord& r) {
  const char hi = r.firmwareRevision[2], lo = r.firmwareRevision[3];
  return (hi == '0' && lo >= '6' && lo <= '9') || (hi == '2' && lo >= '0' && lo <= '5');
}

uint16_t Entry(const uint8_t* page, uint32_t row, uint32_t zone) {
  return GetBE16(page + row + 2 * zone);
}

// Identity, password and settings.  `full` adds the fields that only a page
// with the mark carries.
void ParseIdentity(DriveRecord& r, const uint8_t* page, bool full) {
  const uint8_t mode = page[B::kModeByte];
  r.modeByte = mode < kModeLimit ? mode : 0;
  r.writeProtectBits = page[B::kWriteProtect] & 3;
  const uint16_t vendorId = GetLE16(page + B::kVendorId);
  const uint16_t productId = GetLE16(page + B::kProductId);
  SetIdTexts(r, vendorId, productId);
  if (full) {
    r.vendorId = vendorId;
    r.productId = productId;
    r.flashParam = page[B::kFlashParam];
    r.settingA = page[B::kSettingA];
    r.settingB = page[B::kSettingB];
    std::memcpy(r.revision, page + B::kInquiryRevision, sizeof r.revision);
  }
  std::memcpy(r.password, page + B::kPasswordHead, 4);
  std::memcpy(r.password + 4, page + B::kPasswordTail, 4);
  if (page[0] == 0x1E && page[1] == 0x03) {
    for (int i = 0; i < 14; ++i) r.serialNumber[i] = char(page[B::kSerialDescriptor + 2 + 2 * i]);
  }
  std::memcpy(r.passwordHint, page + B::kPasswordHint, 32);
}

// The special-flash walk: n consecutive entries per chip from the start of
// table part A.  False when the zone count has no walk.
bool CountSpecialFlash(DriveRecord& r, const uint8_t* page) {
  uint32_t perChip;
  if (r.zonesPerChip == 10) {
    perChip = 8;
  } else if (r.zonesPerChip == 20) {
    perChip = 16;
  } else {
    return false;
  }
  uint16_t sum = 0;
  for (uint32_t c = 0; c < r.chipCount; ++c) {
    for (uint32_t k = 0; k < perChip; ++k) sum = uint16_t(sum + Entry(page, B::kGoodBlockTableA, perChip * c + k));
  }
  StoreCapacity(r, sum);
  return true;
}

// Capacity from the good-block rows.  Layouts that do not fit the rows
// (more than four chips, more zones than a chip's rows hold) keep the
// capacity from the flash information.
void CountGoodBlocks(DriveRecord& r, const uint8_t* page, uint8_t drive) {
  const bool paired = r.flashFlags & kPairedRows;
  if (paired) {
    Trace("1");
    if (FirmwareHasSpecialWalk(r)) {
      Trace("2");
      g_transport.ReadFlashID(r.flashId, drive);
      if (IsSpecialFlash(r.flashId)) {
        Trace("3");
        CountSpecialFlash(r, page);
        return;
      }
    }
  }
  if (r.chipCount > B::kMaxChips) return;
  const bool bothRows = paired && r.zonesPerChip > B::kRowEntries;
  const uint32_t zones = bothRows ? r.zonesPerChip / 2u : r.zonesPerChip;
  if (zones > B::kRowEntries) return;
  int64_t sum = 0;
  for (uint8_t c = 0; c < r.chipCount; ++c) {
    const uint32_t first = CISGoodBlockRow(r.flashFlags, c, false);
    const uint32_t second = CISGoodBlockRow(r.flashFlags, c, true);
    for (uint32_t z = 0; z < zones; ++z) {
      sum += Entry(page, first, z);
      if (bothRows) sum += Entry(page, second, z);
    }
  }
  StoreCapacity(r, sum);
}

bool NoArea(uint16_t block) { return block == 0 || block == B::kNoBlock; }

// Area boundaries.  `countBackLun1`: the LUN 1 unit counts its boundary
// back from the end of the disk (3AB sub-kind 3 without the mark).
void ApplyAreas(DriveRecord& r, const uint8_t* page, bool countBackLun1) {
  const uint16_t lun1Block = GetLE16(page + B::kLun1StartBlock);
  if (NoArea(lun1Block)) {
    r.lun1Start = r.totalSectors;
  } else if (countBackLun1 && r.lun == 1) {
    r.lun1Start = r.totalSectors - BlockSectors(lun1Block, r.blockSpan);
    r.secureStart = r.lun1Start;
    return;
  } else if (r.lun == 0 || r.lun == 1) {
    r.lun1Start = BlockSectors(lun1Block, r.blockSpan);
  } else {
    return;
  }
  const uint16_t secureBlock = GetLE16(page + B::kSecureStartBlock);
  r.secureStart = NoArea(secureBlock) ? r.lun1Start : BlockSectors(secureBlock, r.blockSpan);
}

bool KeepsBackBlocks(const DriveRecord& r) {
  return (r.kind == kKind3A4 && r.subKind >= 6) || (r.kind == kKind3A5 && r.subKind != 0) ||
         (r.kind == kKind3AC && r.subKind != 0);
}

}  // namespace

std::array<uint8_t, CISBlock::kSize> g_defaultCISBlock = MakeDefaultCISBlock();

uint32_t CISGoodBlockRow(uint8_t flashFlags, uint8_t chip, bool secondRow) {
  if (!(flashFlags & kPairedRows)) return B::kGoodBlockTableA + B::kRowSize * chip;
  const uint32_t row = 2u * chip + (secondRow ? 1 : 0);
  return row < 4 ? B::kGoodBlockTableA + B::kRowSize * row
                 : B::kGoodBlockTableB + B::kRowSize * (row % 4);
}

uint8_t CISHalfChecksum(const uint8_t* half) {
  uint8_t sum = 0;
  for (uint32_t i = 0; i + 1 < B::kHalfSize; ++i) sum = uint8_t(sum + half[i]);
  return uint8_t(0x100 - sum);
}

namespace {

// Reads the configuration page at `address`; false when its second half's
// checksum fails.  A page that cannot be read counts as such a page, so
// that the other copy is tried.
bool ReadCheckedPage(DriveRecord& r, uint32_t address, uint8_t* page, uint8_t drive) {
  return ReadPageJudged(r, address, page, drive) &&
         CISHalfChecksum(page + B::kInquiry) == page[B::kChecksumTail];
}

}  // namespace

uint8_t LoadCIS(DriveRecord& r, uint8_t block, uint8_t drive) {
  // The whole page lands in the buffer: refuse a geometry without a usable
  // page size rather than size the buffer from it.
  if (r.pageSize == 0 || r.pageSize > kMaxPageSize) return kCISBadChecksum;
  const uint32_t pageSize = r.pageSize;
  WorkBuffer buffer(std::max(pageSize, kMinPageBuffer));
  const uint8_t* page = buffer.data();
  const uint32_t address = uint32_t(block) * r.blockSpan;
  if (!ReadCheckedPage(r, address, buffer.data(), drive)) return kCISBadChecksum;
  uint32_t byteSum = 0;
  for (uint32_t i = 0; i < 2 * B::kHalfSize; ++i) byteSum += page[i];

  if (HasMark(page + B::kMarkHead)) {
    if (r.kind == kKind3A5 && r.subKind == 1) {
      WorkBuffer spare(16);
      g_transport.ReadRedundantArea(address, spare.data(), 0, drive);
      if (std::memcmp(spare.data(), kCISSpareSignature, sizeof kCISSpareSignature) != 0)
        return kCISBadSignature;
    }
    ParseIdentity(r, page, true);
    if (FirmwareIsQZ(r) && page[B::kCapacityValid] == kCapacityRecorded &&
        page[B::kByteSum + 1] == 0 && byteSum == page[B::kByteSum] * 256u) {
      CountGoodBlocks(r, page, drive);
    }
    if (FirmwareIsQZ(r)) r.lun1Mode = page[B::kLun1Mode];
    ApplyAreas(r, page, false);
    const uint16_t reserved = GetLE16(page + B::kReservedBlocks);
    if (KeepsBackBlocks(r) && reserved != B::kNoBlock)
      r.reservedSectors = BlockSectors(reserved, r.blockSpan);
  } else if (r.kind == kKind3AB && r.subKind == 3) {
    ParseIdentity(r, page, false);
    ApplyAreas(r, page, true);
  } else {
    r.secureStart = r.totalSectors;
    r.lun1Start = r.secureStart;
  }
  return kCISTaken;
}

bool TakeCISIdentity(DriveRecord& into, uint8_t drive) {
  DriveRecord& r = g_driveTablePtr[drive];
  if (r.pageSize == 0 || r.pageSize > kMaxPageSize) return false;
  WorkBuffer buffer(std::max(uint32_t(r.pageSize), kMinPageBuffer));
  const uint8_t* page = buffer.data();
  for (const uint32_t address : {0u, uint32_t(r.blockSpan)}) {
    if (!ReadCheckedPage(r, address, buffer.data(), drive)) continue;
    if (!HasMark(page + B::kMarkHead)) return false;
    ParseIdentity(into, page, true);
    std::memcpy(into.inquiryVendor, page + B::kInquiryVendor, sizeof into.inquiryVendor);
    std::memcpy(into.inquiryProduct, page + B::kInquiryProduct, sizeof into.inquiryProduct);
    into.mediaType = (page[B::kMediaByte] & 0x80) ? 1 : 0;
    return true;
  }
  return false;
}

bool LoadCISFromEitherCopy(DriveRecord& r, uint8_t drive) {
  const uint8_t result = LoadCIS(r, 0, drive);
  if (result == kCISBadChecksum) {
    if (LoadCIS(r, 1, drive) == kCISBadChecksum) {
      r.secureStart = r.totalSectors;
      r.lun1Start = r.secureStart;
    }
  } else if (result == kCISBadSignature) {
    return LoadCIS(r, 1, drive) != kCISBadSignature;
  }
  return true;
}

}  // namespace mivra
