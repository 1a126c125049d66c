#include "controller/codemark_block.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>

#include "controller/block_common.h"
#include "core/diag.h"
#include "core/identify.h"
#include "transport/transport_ops.h"

namespace mivra {

namespace {

using B = CodeMarkBlock;
using X = ExtendedFlashInfo;

constexpr uint32_t kSystemPageTableAddress = 0x4113;
constexpr uint32_t kControllerMemoryReply = 512;
constexpr uint16_t kNoSystemPage = 0xFFFF;
constexpr uint16_t kDefaultVendorId = 0x6B2E;
constexpr uint16_t kDefaultProductId = 0x03A6;
constexpr uint32_t kDefaultBlockLength = 512;
constexpr uint8_t kFlashIdFixedGeometry = 7;  // flash ID byte 0
constexpr uint8_t kNoTableFamily = 7;         // flash type high nibble
constexpr uint8_t kExtensionAt2 = 0x08;       // flash flags
constexpr uint8_t kExtensionAt8 = 0x04;

constexpr uint16_t WordSum(const uint8_t* p, uint32_t words) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < words; ++i) sum += uint32_t(p[2 * i]) << 8 | p[2 * i + 1];
  return uint16_t(sum);
}

constexpr uint32_t kChunkWords = B::kChunkSize / 2;

using Image = std::array<uint8_t, kDefaultCodeMarkBlockSize>;

constexpr void PutText(Image& b, uint32_t at, const char* text) {
  for (uint32_t i = 0; text[i] != 0; ++i) b[at + i] = uint8_t(text[i]);
}

// A string descriptor: length byte, type 3, then the text as UTF-16LE.
constexpr void PutDescriptor(Image& b, uint32_t at, const char* text) {
  uint32_t n = 0;
  while (text[n] != 0) ++n;
  b[at] = uint8_t(2 + 2 * n);
  b[at + 1] = 0x03;
  for (uint32_t i = 0; i < n; ++i) b[at + 2 + 2 * i] = uint8_t(text[i]);
}

constexpr Image MakeDefaultCodeMarkBlock() {
  constexpr uint8_t chunk0[B::kChunkChecksum] = {
      0x43, 0x6F, 0x64, 0x65, 0x4D, 0x61, 0x72, 0x6B, 0x2D, 0x8F, 0x6B, 0x2E, 0x03, 0xA6, 0x00, 0x08,
      0x44, 0x02, 0x89, 0x01, 0x40, 0x8F, 0x08, 0x28, 0xFF, 0x10, 0x44, 0xFF, 0x00, 0x00, 0x00, 0x00,
      0xCD, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0x00, 0x00, 0x00, 0x00, 0x00, 0xA0, 0x0A, 0xA1, 0x08, 0x88, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
      0x01, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
      0x01, 0x44, 0x5A, 0x36, 0x54, 0x02, 0x04, 0xFF, 0x00, 0x02, 0xFC, 0x01, 0x40, 0x00, 0x00, 0x01,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x66, 0x00, 0x02, 0x40, 0xFF, 0x01, 0x45, 0xB1,
      0x8B, 0x76, 0x9F, 0xAC, 0x60, 0xFF, 0xFF, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
  };
  Image b{};
  for (uint32_t i = 0; i < B::kChunkChecksum; ++i) b[i] = chunk0[i];
  const uint8_t inquiryHead[8] = {0x00, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00};
  for (uint32_t i = 0; i < 8; ++i) b[B::kInquiry + i] = inquiryHead[i];
  PutText(b, B::kInquiryVendor, "BRQQZ3AC");
  PutText(b, B::kInquiryProduct, "USB2FlashStorage");
  PutText(b, B::kInquiryRevision, "0.00");
  for (uint32_t i = 0; i < 14; ++i) b[B::kSerialNumber + 2 * i] = '0';
  PutDescriptor(b, B::kManufacturerString, "Tavrin_FlashManufacture");
  PutDescriptor(b, B::kProductString, "Qz3A6DiskStorageProduct");
  for (uint32_t i = B::kGoodBlockTable; i < kDefaultCodeMarkBlockSize; ++i) b[i] = 0xFF;
  for (uint32_t c = 0; c < B::kChunkCount; ++c) {
    const uint32_t at = c * B::kChunkSize;
    const uint16_t word = uint16_t(0x10000 - WordSum(b.data() + at, kChunkWords - 1));
    b[at + B::kChunkChecksum] = uint8_t(word >> 8);
    b[at + B::kChunkChecksum + 1] = uint8_t(word);
  }
  return b;
}

// Every page buffer holds a whole page, and at least the block itself.
uint32_t PageBufferSize(const DriveRecord& r) {
  const uint32_t pageSize = r.pageSize;  // a copy: the record is packed
  return std::max(pageSize, B::kSize);
}

bool TagMatchesIgnoringCase(const uint8_t* block) {
  for (uint32_t i = 0; i < B::kTagLength; ++i) {
    if (std::tolower(block[i]) != std::tolower(uint8_t(kCodeMarkTag[i]))) return false;
  }
  return true;
}

bool ChunksValid(const uint8_t* block) {
  for (uint32_t c = 0; c < B::kChunkCount; ++c) {
    if (!CodeMarkChunkValid(block + c * B::kChunkSize)) return false;
  }
  return true;
}

// Capacity from the good-block table, entries taken as signed counts.  A
// table that does not lie within the page, rows with more columns than a
// row holds, or a count that gives no 32-bit capacity leave the capacity
// from the flash information.
void CountGoodBlocks(DriveRecord& r, const uint8_t* block) {
  uint32_t columns = r.zonesPerChip;
  if (IsSpecialFlash(r.flashId)) {
    if (r.zonesPerChip == 10) columns = 8;
    if (r.zonesPerChip == 20) columns = 16;
  }
  if (columns > B::kRowEntries) return;
  if (B::kGoodBlockTable + B::kRowSize * r.chipCount > r.pageSize) return;
  int64_t sum = 0;
  for (uint32_t row = 0; row < r.chipCount; ++row) {
    for (uint32_t c = 0; c < columns; ++c)
      sum += int16_t(GetBE16(block + B::kGoodBlockTable + B::kRowSize * row + 2 * c));
  }
  StoreCapacity(r, sum);
}

void ApplyAreas(DriveRecord& r, const uint8_t* block) {
  const uint16_t lun1Block = GetBE16(block + B::kLun1StartBlock);
  const uint16_t secureBlock = GetBE16(block + B::kSecureStartBlock);
  const uint16_t reserved = GetBE16(block + B::kReservedBlocks);
  r.lun1Start = (lun1Block == 0 || lun1Block == B::kNoBlock) ? r.totalSectors
                                                              : BlockSectors(lun1Block, r.blockSpan);
  r.secureStart = secureBlock == B::kNoBlock ? r.lun1Start : BlockSectors(secureBlock, r.blockSpan);
  if (reserved != B::kNoBlock) r.reservedSectors = BlockSectors(reserved, r.blockSpan);
}

// The identity the writers change: USB IDs, revision, serial number,
// password and hint, string descriptors.
void ParseIdentity(DriveRecord& r, const uint8_t* block, const uint8_t* extension) {
  r.vendorId = GetBE16(block + B::kVendorId);
  r.productId = GetBE16(block + B::kProductId);
  std::memcpy(r.revision, block + B::kInquiryRevision, sizeof r.revision);
  SetIdTexts(r, r.vendorId, r.productId);
  for (int i = 0; i < 14; ++i) r.serialNumber[i] = char(block[B::kSerialNumber + 2 * i]);

  std::memcpy(r.password, block + B::kPasswordHead, B::kPasswordHeadLength);
  std::memcpy(r.password + B::kPasswordHeadLength, extension + CodeMarkExtension::kPasswordTail,
              CodeMarkExtension::kPasswordTailLength);
  std::memcpy(r.passwordHint, block + B::kPasswordHint, B::kPasswordHintLength);
  std::memcpy(r.passwordHint + B::kPasswordHintLength, extension + CodeMarkExtension::kHintTail,
              CodeMarkExtension::kHintTailLength);
  std::memcpy(r.manufacturerDescriptor, block + B::kManufacturerString, sizeof r.manufacturerDescriptor);
  std::memcpy(r.productDescriptor, block + B::kProductString, sizeof r.productDescriptor);
}

void ParseBlock(DriveRecord& r, const uint8_t* block, const uint8_t* extension) {
  r.blockLength = kDefaultBlockLength;
  r.settingA = block[B::kSettingA];
  r.settingB = block[B::kSettingB];
  ParseIdentity(r, block, extension);
  if ((r.flashType >> 4) != kNoTableFamily) CountGoodBlocks(r, block);
  r.specialCase = block[B::kSpecialCase];
  r.writeProtectBits = block[B::kWriteProtect];
  r.lun1Mode = block[B::kLun1Mode];
  ApplyAreas(r, block);
}

// Reads the first page of the copy at `page` and its extension page (zeros
// without one); false when a read failed.
bool ReadCopy(DriveRecord& r, uint32_t page, uint8_t* block, uint8_t* extension, uint8_t drive) {
  if (!ReadPageJudged(r, page, block, drive)) return false;
  uint32_t extensionPage;
  return !CodeMarkExtensionPage(r, page, &extensionPage) ||
         ReadPageJudged(r, extensionPage, extension, drive);
}

CodeMarkCopies g_copies[kDriveCount];

}  // namespace

const Image g_defaultCodeMarkBlock = MakeDefaultCodeMarkBlock();

uint16_t CodeMarkChunkChecksum(const uint8_t* chunk) {
  return uint16_t(0x10000 - WordSum(chunk, kChunkWords - 1));
}

bool CodeMarkChunkValid(const uint8_t* chunk) { return WordSum(chunk, kChunkWords) == 0; }

bool MPInfoValid(const uint8_t* page) {
  uint8_t sum = 0;
  for (uint32_t i = 0; i < MPInfo::kSize; ++i) sum = uint8_t(sum + page[i]);
  return sum == 0;
}

uint32_t PageIndexToAddress(const DriveRecord& r, uint32_t index) {
  if (r.pagesPerBlock == 0 || r.blockSpanCopy == 0) return kNoCodeMarkPage;
  return index / r.pagesPerBlock * r.blockSpanCopy + index % r.pagesPerBlock;
}

uint32_t PageAddressToIndex(const DriveRecord& r, uint32_t address) {
  if (r.pagesPerBlock == 0 || r.blockSpanCopy == 0) return kNoCodeMarkPage;
  return address / r.blockSpanCopy * r.pagesPerBlock + address % r.blockSpanCopy;
}

bool CodeMarkExtensionPage(const DriveRecord& r, uint32_t copyPage, uint32_t* page) {
  if (r.flashFlags & kExtensionAt2) {
    *page = copyPage + 2;
  } else if (r.flashFlags & kExtensionAt8) {
    *page = copyPage + 8;
  } else {
    return false;
  }
  return true;
}

bool CodeMarkPageLoads(const uint8_t* page) { return TagMatchesIgnoringCase(page) && ChunksValid(page); }

CodeMarkCopies& CodeMarkCopiesOf(uint8_t drive) { return g_copies[drive % kDriveCount]; }

uint32_t CodeMarkCopyPlace(const DriveRecord& r, uint8_t drive, int copy) {
  const uint32_t fields[2] = {r.codeMarkPage0, r.codeMarkPage1};
  if (fields[copy] != kNoCodeMarkPage) return fields[copy];
  if (fields[1 - copy] == kNoCodeMarkPage) return kNoCodeMarkPage;
  const uint32_t home = CodeMarkCopiesOf(drive).home[copy];
  return home == fields[1 - copy] ? kNoCodeMarkPage : home;
}

uint32_t CodeMarkCopyPlaceOf(const DriveRecord& r, int copy) {
  const std::ptrdiff_t index = &r - g_driveTable;
  if (index < 0 || index >= kDriveCount) return copy == 0 ? r.codeMarkPage0 : r.codeMarkPage1;
  return CodeMarkCopyPlace(r, uint8_t(index), copy);
}

bool TakeCodeMarkIdentity(DriveRecord& into, uint8_t drive) {
  DriveRecord& r = g_driveTablePtr[drive];
  const uint32_t size = PageBufferSize(r);
  WorkBuffer block(size);
  WorkBuffer extension(size);
  for (const uint32_t page : {uint32_t(r.codeMarkPage0), uint32_t(r.codeMarkPage1)}) {
    if (page == kNoCodeMarkPage) continue;
    std::memset(extension.data(), 0, size);
    if (!ReadCopy(r, page, block.data(), extension.data(), drive) || !CodeMarkPageLoads(block.data()))
      continue;
    ParseIdentity(into, block.data(), extension.data());
    std::memcpy(into.inquiryVendor, block.data() + B::kInquiryVendor, sizeof into.inquiryVendor);
    std::memcpy(into.inquiryProduct, block.data() + B::kInquiryProduct, sizeof into.inquiryProduct);
    into.mediaType = (block.data()[B::kMediaByte] & 0x80) ? 1 : 0;
    return true;
  }
  return false;
}

uint32_t ReadFlashInfo3A6(DriveRecord& r, uint8_t drive) {
  CodeMarkCopiesOf(drive) = {{kNoCodeMarkPage, kNoCodeMarkPage}, false};
  uint8_t id[16] = {};
  if (!g_transport.ReadFlashID(id, drive)) return 0;
  std::memcpy(r.flashId, id, sizeof r.flashId);
  uint8_t info[X::kSize] = {};
  if (!g_transport.GetFlashInfoEx(info, drive)) return 0;

  r.flashType = info[X::kFlashType];
  r.flashFlags = info[X::kFlashFlags];
  r.blocksPerZone = GetBE16(info + X::kBlocksPerZone);
  r.zonesPerChip = info[X::kZonesPerChip];
  r.chipCount = info[X::kChipCount];
  r.blockSpan = r.blockSpanCopy = GetBE16(info + X::kBlockSpan);
  r.logicalBlocksPerZone = GetBE16(info + X::kLogicalBlocksPerZone);
  r.pagesPerBlock = info[X::kPagesPerBlock];
  r.flashParam = info[X::kFlashParam];

  if (r.flashId[0] == kFlashIdFixedGeometry) {
    uint32_t blocks = 0;
    switch (r.flashType & 0x0F) {
      case 2: blocks = 4096 * 2; break;
      case 3: blocks = 8192 * 2; break;
      case 4: blocks = 8192 * 4; break;
      case 6: blocks = 16384 * 4; break;
      default: break;
    }
    r.blockCount = r.chipCount * blocks;
  }
  if (r.flashType == 0) return 0;
  if (r.flashId[0] != kFlashIdFixedGeometry)
    r.blockCount = uint32_t(r.chipCount) * r.zonesPerChip * r.blocksPerZone;
  r.totalSectors = uint32_t(r.chipCount) * r.zonesPerChip * r.logicalBlocksPerZone * r.blockSpanCopy;
  r.pageSize = GetBE16(info + X::kPageSize);
  return 1;
}

uint16_t FindCodeMarkPages(DriveRecord& r, uint8_t drive) {
  r.codeMarkPage0 = r.codeMarkPage1 = kNoCodeMarkPage;
  WorkBuffer buffer(PageBufferSize(r));
  const uint32_t span = r.blockSpanCopy;
  const uint32_t blocks = r.blocksPerZone < kBlocksPerZoneLimit ? r.blocksPerZone : kBlocksPerZoneLimit;
  const uint32_t end = blocks * span;
  int found = 0;
  for (uint32_t a = 0; a < end && found < 2; a += span) {
    std::memset(buffer.data(), 0, 16);
    g_transport.ReadPages(a, 1, buffer.data(), 0, drive);
    if (std::memcmp(buffer.data(), kCodeMarkTag, B::kTagLength) != 0) continue;
    (found == 0 ? r.codeMarkPage0 : r.codeMarkPage1) = a;
    ++found;
  }
  if (found == 0) return 0xFFFF;
  return uint16_t(r.codeMarkPage0 / span * r.pagesPerBlock);
}

void ReadSystemPageTable3A6(DriveRecord& r, uint8_t drive) {
  WorkBuffer reply(kControllerMemoryReply);
  if (!g_transport.ReadControllerMemory(kSystemPageTableAddress, 0, kControllerMemoryReply,
                                        reply.data(), drive))
    return;
  for (uint32_t i = 0; i < 13; ++i) {
    const uint16_t w = GetBE16(reply.data() + 2 * i);
    r.systemPageTable[i] = w < 0x8000 ? w : kNoSystemPage;
  }
}

bool LoadCIS3A6(DriveRecord& r, uint8_t drive) {
  // Copy 0 is read at the page address the search found (0xFFFF when none).
  FindCodeMarkPages(r, drive);
  ReadSystemPageTable3A6(r, drive);
  const uint32_t size = PageBufferSize(r);
  WorkBuffer block(size);
  WorkBuffer extension(size);

  r.lun = r.lunCopy = uint8_t(g_transport.GetLunNumber(drive));
  const uint8_t medium = uint8_t(g_transport.GetCurrentMedium(drive));
  if (medium == 0) {
    r.currentMedium = 0;
  } else if (medium == 1 || medium == 0xFF) {
    r.currentMedium = 1;
  }

  CodeMarkCopies& copies = CodeMarkCopiesOf(drive);
  copies = {{r.codeMarkPage0, r.codeMarkPage1}, false};
  // Copy 0 as the search found it (page address 0xFFFF when none); copy 1
  // when copy 0 does not pass the test, so that a copy 0 spoiled by a cut
  // write does not leave the unit with the defaults while copy 1 holds its
  // identity and password.
  if (!ReadCopy(r, r.codeMarkPage0, block.data(), extension.data(), drive)) return true;
  if (!CodeMarkPageLoads(block.data()) && r.codeMarkPage1 != kNoCodeMarkPage) {
    WorkBuffer block1(size);
    WorkBuffer extension1(size);
    if (ReadCopy(r, r.codeMarkPage1, block1.data(), extension1.data(), drive) &&
        CodeMarkPageLoads(block1.data())) {
      std::memcpy(block.data(), block1.data(), size);
      std::memcpy(extension.data(), extension1.data(), size);
    }
  }
  if (!CodeMarkPageLoads(block.data())) {
    r.blockLength = kDefaultBlockLength;
    r.vendorId = kDefaultVendorId;
    r.productId = kDefaultProductId;
    return true;
  }
  copies.loaded = true;
  ParseBlock(r, block.data(), extension.data());

  uint8_t capacity[8] = {};
  // A READ CAPACITY that fails or reports 0 leaves the 512-byte sectors.
  if (!g_transport.ReadCapacity(capacity, drive)) return true;
  return TakeReportedBlockLength(r, capacity);
}

}  // namespace mivra
