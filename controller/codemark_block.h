// The "CodeMark" configuration block of the 3A6 and 3B9 controllers.
#pragma once

#include <array>
#include <cstdint>

#include "core/drive_table.h"

namespace mivra {

uint32_t ReadFlashInfo3A6(DriveRecord& record, uint8_t drive);
uint16_t FindCodeMarkPages(DriveRecord& record, uint8_t drive);
void ReadSystemPageTable3A6(DriveRecord& record, uint8_t drive);
// Loads copy 0 and, when copy 0 does not pass the tag and chunk test,
// copy 1.  False only when the unit reports a block length it may not have
// (the unit is then not accepted); a missing or invalid block is no
// failure.
bool LoadCIS3A6(DriveRecord& record, uint8_t drive);

// True when a copy's first page passes the loader's test: the tag (case
// aside) and the four chunk sums.
bool CodeMarkPageLoads(const uint8_t* page);

// What the scan found of a unit's copies, kept beside its record (the
// record has no room for it): where the two copies stood, and whether the
// loader took one of them.  Reset by ReadFlashInfo3A6, set by LoadCIS3A6.
struct CodeMarkCopies {
  uint32_t home[2];
  bool loaded;
};
CodeMarkCopies& CodeMarkCopiesOf(uint8_t drive);

// The page address at which copy `copy` (0 or 1) of the unit is written:
// its page field, or, for a copy the writers dropped (field 0xFFFF) while
// the other copy stands, the place the scan found it at.  kNoCodeMarkPage
// when the unit has no such copy, and for both when neither field names
// one.
uint32_t CodeMarkCopyPlace(const DriveRecord& record, uint8_t drive, int copy);
// The same for a record of g_driveTable.
uint32_t CodeMarkCopyPlaceOf(const DriveRecord& record, int copy);

// Reads the copies as the loader takes them (copy 0, then copy 1) and puts
// the identity of the first that passes the test into `into`: USB IDs and
// their texts, serial number, SCSI vendor, product and revision, string
// descriptors, password and hint, and the media type of its media byte.
// The reads go to `drive`; false (nothing taken) when no copy passes.
bool TakeCodeMarkIdentity(DriveRecord& into, uint8_t drive);

// Byte offsets in the first page of a copy's block.  Multi-byte numbers are
// big-endian except the UTF-16 texts.
struct CodeMarkBlock {
  static constexpr uint32_t kTag = 0x00;  // "CodeMark"
  static constexpr uint32_t kWord08 = 0x08;
  static constexpr uint32_t kVendorId = 0x0A;
  static constexpr uint32_t kProductId = 0x0C;
  static constexpr uint32_t kSettingA = 0x10;
  static constexpr uint32_t kLedMode = 0x19;
  static constexpr uint32_t kSettingB = 0x1A;
  static constexpr uint32_t kWriteProtect = 0x1C;
  static constexpr uint32_t kLun1Mode = 0x1D;
  static constexpr uint32_t kSecureFlags = 0x1E;  // 2 bytes, same value
  static constexpr uint32_t kSpecialCase = 0x23;
  static constexpr uint32_t kPasswordHead = 0x28;  // 8 bytes
  static constexpr uint32_t kLun1StartBlock = 0x42;
  static constexpr uint32_t kSecureStartBlock = 0x44;
  static constexpr uint32_t kReservedBlocks = 0x46;
  static constexpr uint32_t kMediaByte = 0x61;
  static constexpr uint32_t kSettingBCopy = 0x68;
  static constexpr uint32_t kInquiry = 0x80;           // 36 bytes
  static constexpr uint32_t kInquiryVendor = 0x88;     // 8 bytes
  static constexpr uint32_t kInquiryProduct = 0x90;    // 16 bytes
  static constexpr uint32_t kInquiryRevision = 0xA0;   // 4 bytes
  static constexpr uint32_t kPasswordHint = 0xE0;      // 30 bytes
  static constexpr uint32_t kSerialNumber = 0x102;     // 14 UTF-16LE units
  static constexpr uint32_t kManufacturerString = 0x140;  // 62 bytes
  static constexpr uint32_t kProductString = 0x180;       // 64 bytes
  static constexpr uint32_t kGoodBlockTable = 0x200;

  static constexpr uint32_t kSize = 0x200;
  static constexpr uint32_t kChunkSize = 0x80;
  static constexpr uint32_t kChunkCount = 4;
  static constexpr uint32_t kChunkChecksum = 0x7E;  // within each chunk
  static constexpr uint32_t kTagLength = 8;
  static constexpr uint32_t kRowSize = 32;  // 16 big-endian entries per chip
  static constexpr uint32_t kRowEntries = 16;
  static constexpr uint32_t kPasswordHeadLength = 8;
  static constexpr uint32_t kPasswordHintLength = 30;
  static constexpr uint16_t kNoBlock = 0xFFFF;
};

inline constexpr char kCodeMarkTag[CodeMarkBlock::kTagLength + 1] = "CodeMark";

// The extension page: password characters 8..14 and hint characters
// 30..127.
struct CodeMarkExtension {
  static constexpr uint32_t kPasswordTail = 0x00;  // 7 bytes
  static constexpr uint32_t kHintTail = 0x07;      // 98 bytes
  static constexpr uint32_t kPasswordTailLength = 7;
  static constexpr uint32_t kHintTailLength = 98;
  static constexpr uint32_t kSize = kHintTail + kHintTailLength;
};

// The production record: the first 48 bytes of the page at copy 0 + 3,
// closed by its checksum byte 13.
struct MPInfo {
  static constexpr uint32_t kPageOffset = 3;  // from codeMarkPage0
  static constexpr uint32_t kSize = 48;
  static constexpr uint32_t kChecksum = 13;
};

// The 33-byte reply of GetFlashInfoEx.
struct ExtendedFlashInfo {
  static constexpr uint32_t kFlashType = 0;
  static constexpr uint32_t kFlashFlags = 1;
  static constexpr uint32_t kBlocksPerZone = 3;  // BE
  static constexpr uint32_t kZonesPerChip = 5;
  static constexpr uint32_t kChipCount = 6;
  static constexpr uint32_t kBlockSpan = 7;  // BE
  static constexpr uint32_t kLogicalBlocksPerZone = 9;  // BE
  static constexpr uint32_t kPagesPerBlock = 13;  // low byte of the BE word at 12
  static constexpr uint32_t kPageSize = 22;  // BE
  static constexpr uint32_t kFlashParam = 31;
  static constexpr uint32_t kSize = 33;
};

// The built-in image: chunk 0 is the start of a default copy; the rest is a
// complete default block (chunks 1..3) and a blank good-block area.  Every
// chunk carries its checksum word.
constexpr uint32_t kDefaultCodeMarkBlockSize = 640;
extern const std::array<uint8_t, kDefaultCodeMarkBlockSize> g_defaultCodeMarkBlock;

// The checksum word that closes the 128-byte chunk: it makes the sum of the
// chunk's 64 big-endian words 0 modulo 0x10000.
uint16_t CodeMarkChunkChecksum(const uint8_t* chunk);
// True when the chunk's 64 big-endian words sum to 0 modulo 0x10000.
bool CodeMarkChunkValid(const uint8_t* chunk);

// True when the 48 bytes of the production record sum to 0 modulo 0x100.
bool MPInfoValid(const uint8_t* page);

// Page index (block x pagesPerBlock + page) to page address (block x
// blockSpanCopy + page) and back; kNoCodeMarkPage for a geometry without
// pages per block or block span.
uint32_t PageIndexToAddress(const DriveRecord& record, uint32_t index);
uint32_t PageAddressToIndex(const DriveRecord& record, uint32_t address);

// The page address of the extension page of the copy at `copyPage`: copy + 2
// with flash flag 0x08, else copy + 8 with flag 0x04; false when neither
// flag places one.
bool CodeMarkExtensionPage(const DriveRecord& record, uint32_t copyPage, uint32_t* page);

}  // namespace mivra
