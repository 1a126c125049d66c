// The configuration block of the older controllers (every kind but 3A6 and
// 3B9): one flash page at page address 0, its copy at page address
// blockSpan.
#pragma once

#include <array>
#include <cstdint>

#include "core/drive_table.h"

namespace mivra {

// LoadCIS results.
constexpr uint8_t kCISTaken = 0;
constexpr uint8_t kCISBadChecksum = 1;
constexpr uint8_t kCISBadSignature = 2;

// Reads the configuration page of flash block `block` (0 or 1) of the unit
// and fills its record.
uint8_t LoadCIS(DriveRecord& record, uint8_t block, uint8_t drive);

// Loads the configuration block as the scans do: copy 0, then copy 1 when
// copy 0 is refused.  Two copies with bad checksums leave the unit without
// secure and LUN1 areas.  False when the unit must be rejected (both copies
// fail the spare-area signature test).
bool LoadCISFromEitherCopy(DriveRecord& record, uint8_t drive);

// Reads the configuration pages as the loader takes them (page 0, then the
// copy in block 1 when page 0's checksum fails) and puts the identity of
// that page, when it carries the mark, into `into`: USB IDs and their
// texts, serial number, SCSI vendor, product and revision, password and
// hint, and the media type of its media byte.  The reads go to `drive`;
// false (nothing taken) when no page gives one.
bool TakeCISIdentity(DriveRecord& into, uint8_t drive);

// Byte offsets of the fields of the configuration page.  16-bit numbers are
// little-endian except byteSum and the good-block tables (big-endian).
struct CISBlock {
  static constexpr uint32_t kSerialDescriptor = 0x00;  // 30 bytes
  static constexpr uint32_t kBlocksPerZone = 0x1E;
  static constexpr uint32_t kWord20 = 0x20;
  static constexpr uint32_t kVendorId = 0x22;
  static constexpr uint32_t kProductId = 0x24;
  static constexpr uint32_t kLun1StartBlock = 0x26;
  static constexpr uint32_t kSecureStartBlock = 0x28;
  static constexpr uint32_t kPasswordHead = 0x2A;  // 4 bytes
  static constexpr uint32_t kSettingA = 0x2E;
  static constexpr uint32_t kControllerBytes = 0x2F;  // 7 bytes
  static constexpr uint32_t kLedMode = 0x37;
  static constexpr uint32_t kWriteProtect = 0x38;
  static constexpr uint32_t kMarkHead = 0x39;  // "mark"
  static constexpr uint32_t kLun1Mode = 0x3D;
  static constexpr uint32_t kCapacityValid = 0x3E;
  static constexpr uint32_t kChecksumHead = 0x3F;
  static constexpr uint32_t kInquiry = 0x40;  // 36 bytes
  static constexpr uint32_t kMediaByte = 0x41;
  static constexpr uint32_t kInquiryVendor = 0x48;    // 8 bytes
  static constexpr uint32_t kInquiryProduct = 0x50;   // 16 bytes
  static constexpr uint32_t kInquiryRevision = 0x60;  // 4 bytes
  static constexpr uint32_t kPasswordTail = 0x71;     // 4 bytes
  static constexpr uint32_t kMarkTail = 0x79;         // "mark"
  static constexpr uint32_t kModeByte = 0x7D;
  static constexpr uint32_t kChecksumTail = 0x7F;
  static constexpr uint32_t kByteSum = 0x80;       // BE
  static constexpr uint32_t kPasswordHint = 0x82;  // 32 bytes
  static constexpr uint32_t kGoodBlockTableA = 0xC0;  // rows A0..A3
  static constexpr uint32_t kSettingB = 0x100;
  static constexpr uint32_t kReservedBlocks = 0x10A;
  static constexpr uint32_t kFlashParams = 0x10E;  // 2 bytes
  static constexpr uint32_t kFlashParam = 0x10F;
  static constexpr uint32_t kGoodBlockTableB = 0x110;  // rows B0..B3

  static constexpr uint32_t kSize = 0x150;
  static constexpr uint32_t kHalfSize = 0x40;
  static constexpr uint32_t kRowSize = 16;  // 8 big-endian entries
  static constexpr uint32_t kRowEntries = 8;
  static constexpr uint32_t kMaxChips = 4;
  static constexpr uint16_t kNoBlock = 0xFFFF;
};

// The bytes "mark" of the two mark fields.
inline constexpr uint8_t kCISMark[4] = {'m', 'a', 'r', 'k'};

// The controller's configuration-page signature in the spare area of the
// page (3A5 sub-kind 1).
inline constexpr uint8_t kCISSpareSignature[6] = {'Q', 'Z', 'C', 'S', 0x01, 0xFF};

// The built-in image of a configuration block, used by the writers when the
// device's page is blank or invalid.  Process-wide and writable.
extern std::array<uint8_t, CISBlock::kSize> g_defaultCISBlock;

// Page offset of the good-block row of `chip` (0..3) under the row layout
// chosen by bit 0x40 of the flash flags: one row per chip when clear, a
// first and a second row per chip when set.  `secondRow` only counts with
// the bit set.
uint32_t CISGoodBlockRow(uint8_t flashFlags, uint8_t chip, bool secondRow);

// Two's complement of the 8-bit sum of the 63 bytes before the checksum
// byte of the 64-byte half at `half`.
uint8_t CISHalfChecksum(const uint8_t* half);

}  // namespace mivra
