#include "controller/cis_writers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "controller/block_common.h"
#include "controller/cis_block.h"
#include "core/diag.h"
#include "platform/win32.h"
#include "platform/win32_const.h"
#include "transport/transport_ops.h"

namespace mivra {

namespace {

using B = CISBlock;

constexpr uint32_t kHubPage = 4;           // block 0, page 4
constexpr uint32_t kHubCopyIndex = 4;      // block 1 page 5 = saved page index 4
constexpr uint32_t kPieceBytes = 65536;    // largest page transfer of one call
constexpr uint32_t kSourceBytes = 512;     // extent of a page taken as it stands
constexpr uint32_t kMinPageSize = 512;
constexpr uint32_t kMaxPageSize = 32768;
constexpr uint32_t kMinPagesPerBlock = kHubCopyIndex + 2;
constexpr uint16_t kMaxBlocksPerZone = 1000;
constexpr uint8_t kCapacityRecorded = 0xFE;
constexpr uint8_t kRemovable = 0x80;
constexpr uint16_t kProtectFromBit7 = 0x100;
constexpr uint16_t kProtectFromBit6 = 0x200;
constexpr uint32_t kSettleMs = 100;

DriveRecord& Record(uint8_t drive) { return g_driveTablePtr[drive]; }

bool FirmwareIs(const DriveRecord& r, const char* prefix, size_t n) {
  return std::memcmp(r.firmwareRevision, prefix, n) == 0;
}
bool FirmwareIsQZ(const DriveRecord& r) { return FirmwareIs(r, "QZ", 2); }

// The layout of both blocks needs a page of at least 512 bytes (the extent
// copied between pages) and room for the hub-page copy at block 1 page 5.
bool GeometryHoldsBlocks(const DriveRecord& r) {
  return r.pageSize >= kMinPageSize && r.pageSize <= kMaxPageSize &&
         r.pagesPerBlock >= kMinPagesPerBlock && r.blockSpan >= r.pagesPerBlock;
}

uint32_t SavedBytes(const DriveRecord& r) { return r.pageSize * (r.pagesPerBlock - 1u); }

uint32_t WritePage(const DriveRecord& r, uint32_t address, const uint8_t* page, uint8_t drive) {
  uint8_t* data = const_cast<uint8_t*>(page);
  return FirmwareIs(r, "QZ11", 4) ? g_transport.WritePagesGuarded(address, 1, data, drive)
                                  : g_transport.WritePages(address, 1, data, drive);
}


// Moves the saved block-1 pages in pieces of at most 64 KB.
template <class Move>
void InPieces(const DriveRecord& r, Move move) {
  const uint32_t perPiece = kPieceBytes / r.pageSize;
  uint32_t address = r.blockSpan + 1u, offset = 0, left = SavedBytes(r);
  while (left > 0) {
    const uint32_t pages = left <= kPieceBytes ? left / r.pageSize : perPiece;
    move(address, uint16_t(pages), offset);
    address += pages;
    offset += pages * r.pageSize;
    left -= pages * r.pageSize;
  }
}

// Writes the hub page back to page 4; true when the unit took it.
bool WriteHubPage(const uint8_t* hubPage, uint8_t drive) {
  return g_transport.WritePages(kHubPage, 1, const_cast<uint8_t*>(hubPage), drive) == 0;
}

// Writes the saved pages 1.. of block 1 back; true when every piece was
// taken.  Every piece is tried, so that what can come back does.
bool WriteSavedBlockPages(const uint8_t* blockPages, uint8_t drive) {
  const DriveRecord& r = Record(drive);
  bool written = true;
  InPieces(r, [&](uint32_t address, uint16_t pages, uint32_t offset) {
    if (g_transport.WritePages(address, pages, const_cast<uint8_t*>(blockPages) + offset, drive) != 0)
      written = false;
  });
  return written;
}

// Both halves closed by their checksum byte, then the byte sum of the two
// halves (a multiple of 256) at 0x80.
void CloseChecksums(uint8_t* page) {
  page[B::kChecksumHead] = CISHalfChecksum(page);
  page[B::kChecksumTail] = CISHalfChecksum(page + B::kInquiry);
  uint16_t sum = 0;
  for (uint32_t i = 0; i < 2 * B::kHalfSize; ++i) sum = uint16_t(sum + page[i]);
  PutBE16(page + B::kByteSum, sum);
}

bool TailChecks(const uint8_t* page) {
  return CISHalfChecksum(page + B::kInquiry) == page[B::kChecksumTail];
}

// A page the unit can start from: both halves closed and the mark in
// place.
bool PageGood(const uint8_t* page) {
  return CISHalfChecksum(page) == page[B::kChecksumHead] && TailChecks(page) &&
         std::memcmp(page + B::kMarkHead, kCISMark, sizeof kCISMark) == 0;
}

void PutMark(uint8_t* page) {
  std::memcpy(page + B::kMarkHead, kCISMark, sizeof kCISMark);
  std::memcpy(page + B::kMarkTail, kCISMark, sizeof kCISMark);
}

void PutPassword(uint8_t* page, const DriveRecord& r) {
  std::memcpy(page + B::kPasswordHead, r.password, 4);
  std::memcpy(page + B::kPasswordTail, r.password + 4, 4);
}
void PutPasswordAndHint(uint8_t* page, const DriveRecord& r) {
  PutPassword(page, r);
  std::memcpy(page + B::kPasswordHint, r.passwordHint, 32);
}
void PutVendorProduct(uint8_t* page, const DriveRecord& r) {
  std::memcpy(page + B::kInquiryVendor, r.inquiryVendor, sizeof r.inquiryVendor);
  std::memcpy(page + B::kInquiryProduct, r.inquiryProduct, sizeof r.inquiryProduct);
}
void PutIds(uint8_t* page, uint16_t vendorId, uint16_t productId) {
  PutLE16(page + B::kVendorId, vendorId);
  PutLE16(page + B::kProductId, productId);
}

// The media byte from mediaType: 0 fixed, 2 and 3 as stored, else removable.
uint8_t PutMediaType(uint8_t* page, const DriveRecord& r) {
  if (r.mediaType == 0) {
    page[B::kMediaByte] = 0x00;
  } else if (r.mediaType != 2 && r.mediaType != 3) {
    page[B::kMediaByte] = kRemovable;
  }
  return page[B::kMediaByte];
}

// The usable marker that matches the media byte written.  Only the
// removable bit counts, so that a stray bit in a stored byte cannot turn
// the record into an unusable one.
void SetMediaMarker(DriveRecord& r, uint8_t mediaByte) {
  r.mediaMarker = (mediaByte & kRemovable) ? kMarkerRemovable : kMarkerFixed;
}

// Where the page to start from came from.
enum class Source {
  Page0,       // page 0, its second half checks
  Copy,        // page 0 does not check, the copy in block 1 does
  Unchecked,   // both pages read, neither checks; page 0 as read
  Unreadable,  // a page that could have held the block could not be read
};

// One rewrite of the configuration: the work buffers, the pages saved
// before the first erase, and which blocks still miss their saved pages.
//
// The order keeps one loadable configuration page and every saved page on
// the flash at every command: block 0 is erased and takes its page and the
// hub page before block 1 (the copy, the hub page's copy and hidden area 1)
// is erased, and block 1 takes its pages back right after its copy.
class Rewrite {
 public:
  explicit Rewrite(uint8_t drive)
      : drive_(drive),
        r_(Record(drive)),
        usable_(GeometryHoldsBlocks(r_)),
        page_(usable_ ? r_.pageSize : 1),
        work_(usable_ ? r_.pageSize : 1),
        hub_(usable_ ? r_.pageSize : 1),
        saved_(usable_ ? SavedBytes(r_) : 1) {}

  // Reads the page to start from into page() and saves the other live
  // pages.  Unreadable (and no write at all) when the geometry cannot hold
  // the layout or a saved page could not be read.
  Source Begin() {
    if (!usable_) return Source::Unreadable;
    const Source source = ReadSource();
    if (source == Source::Unreadable || !SaveCISBlockPages(hub_.data(), saved_.data(), drive_))
      return Source::Unreadable;
    return source;
  }

  DriveRecord& record() { return r_; }
  uint8_t drive() const { return drive_; }
  uint8_t* page() { return page_.data(); }
  uint8_t* work() { return work_.data(); }
  uint8_t* hub() { return hub_.data(); }
  uint8_t* saved() { return saved_.data(); }
  uint32_t span() const { return r_.blockSpan; }

  // Erases the block of page address `address` (0 or span()); true when
  // the unit reports it erased.  The block then misses its saved pages.
  bool Erase(uint32_t address) {
    const bool ok = g_transport.EraseBlock(address, drive_) == 0;
    if (ok) (address == 0 ? hubMissing_ : savedMissing_) = true;
    return ok;
  }

  // Puts the hub page back into an erased block 0; true when block 0 holds
  // it (also when it was never erased).  Block 1 must not be erased before.
  bool PutHubBack() {
    if (hubMissing_) hubMissing_ = !WriteHubPage(hub_.data(), drive_);
    return !hubMissing_;
  }
  // Puts pages 1.. back into an erased block 1; true when block 1 holds them.
  bool PutSavedBack() {
    if (savedMissing_) savedMissing_ = !WriteSavedBlockPages(saved_.data(), drive_);
    return !savedMissing_;
  }

  // The transaction over both blocks: block 0 takes `page` and the hub page
  // (`newHub` when given, else the saved one) before block 1 is erased, so
  // that a failure or a cut leaves a loadable page and the hub page.  When
  // block 0 holds the only good page, block 1 is rewritten first instead
  // (CopyFirstFailed: block 0 is untouched).
  enum class Outcome {
    Written, CopyWriteFailed, Block0Failed, HubFailed, Erase1Failed, RestoreFailed, CopyFirstFailed
  };
  Outcome WriteBoth(const uint8_t* page, const uint8_t* newHub = nullptr) {
    if (page0Good_ && !copyGood_) return WriteCopyFirst(page, newHub);
    if (!Erase(0) || WritePage(r_, 0, page, drive_) != 0) return Outcome::Block0Failed;
    if (newHub) std::memcpy(hub_.data(), newHub, r_.pageSize);
    if (!PutHubBack()) return Outcome::HubFailed;
    if (!Erase(span())) return Outcome::Erase1Failed;
    const bool copy = WritePage(r_, span(), page, drive_) == 0;
    if (!PutSavedBack()) return Outcome::RestoreFailed;
    return copy ? Outcome::Written : Outcome::CopyWriteFailed;
  }

  // Block 1 with the copy and its saved pages, then block 0 with the page
  // and the hub page, which stays with block 0.
  Outcome WriteCopyFirst(const uint8_t* page, const uint8_t* newHub) {
    if (!Erase(span())) return Outcome::CopyFirstFailed;
    const bool copy = WritePage(r_, span(), page, drive_) == 0;
    if (!PutSavedBack() || !copy) return Outcome::CopyFirstFailed;
    if (!Erase(0) || WritePage(r_, 0, page, drive_) != 0) return Outcome::Block0Failed;
    if (newHub) std::memcpy(hub_.data(), newHub, r_.pageSize);
    return PutHubBack() ? Outcome::Written : Outcome::HubFailed;
  }

  // Whatever a failure left out goes back on the way out.
  ~Rewrite() {
    PutHubBack();
    PutSavedBack();
  }

 private:
  // A page whose read failed is never a source: what came back is not what
  // the block holds.  The built-in block is only for a unit whose two
  // pages were read and hold no block.
  // Both pages are read, so that the order of the rewrite knows which of
  // them the unit can start from.
  Source ReadSource() {
    std::memset(page_.data(), 0xFF, r_.pageSize);
    const bool read0 = ReadPageJudged(r_, 0, page_.data(), drive_);
    // The copy goes through the work page, which is zero again afterwards.
    std::memset(work_.data(), 0xFF, r_.pageSize);
    const bool readCopy = ReadPageJudged(r_, span(), work_.data(), drive_);
    page0Good_ = read0 && PageGood(page_.data());
    copyGood_ = readCopy && PageGood(work_.data());
    if (read0 && TailChecks(page_.data())) {
      std::memset(work_.data(), 0, r_.pageSize);
      return Source::Page0;
    }
    Source s = read0 && readCopy ? Source::Unchecked : Source::Unreadable;
    if (readCopy && TailChecks(work_.data())) {
      std::memcpy(page_.data(), work_.data(), r_.pageSize);
      s = Source::Copy;
    }
    std::memset(work_.data(), 0, r_.pageSize);
    return s;
  }

  uint8_t drive_;
  DriveRecord& r_;
  bool usable_;
  WorkBuffer page_, work_, hub_, saved_;
  bool hubMissing_ = false, savedMissing_ = false;
  bool page0Good_ = false, copyGood_ = false;
};

// The writers whose page must carry a serial descriptor head.
bool HasDescriptorHead(const uint8_t* page) {
  return page[B::kSerialDescriptor] == 0x1E && page[B::kSerialDescriptor + 1] != 0xFF;
}

// The common sequence: patch the configuration page and rewrite both
// blocks.  `patch` answers false for a change it does not make (nothing is
// written then).  Result: 1 both copies written.
template <class Patch>
uint32_t RewriteConfiguration(uint8_t drive, bool setMarker, Patch patch) {
  Rewrite w(drive);
  if (w.Begin() == Source::Unreadable) return 0;
  uint8_t* page = w.page();
  if (!HasDescriptorHead(page)) return 0;
  PutMark(page);
  if (!patch(page, w.record())) return 0;
  CloseChecksums(page);
  if (w.WriteBoth(page) != Rewrite::Outcome::Written) return 0;
  if (setMarker) SetMediaMarker(w.record(), page[B::kMediaByte]);
  return 1;
}

bool PatchItem(CISItem item, uint8_t* page, const DriveRecord& r) {
  switch (item) {
    case CISItem::MediaType:
      PutMediaType(page, r);
      return true;
    case CISItem::Password:
      PutPassword(page, r);
      return true;
    case CISItem::SerialNumber:
      for (uint32_t i = 0; i < 14; ++i)
        PutLE16(page + B::kSerialDescriptor + 2 + 2 * i, uint8_t(r.serialNumber[i]));
      return true;
    case CISItem::LedToggle:
      page[B::kLedMode] = page[B::kLedMode] == 0x10 ? 0x00 : 0x10;
      return true;
    case CISItem::VendorProduct:
      PutVendorProduct(page, r);
      return true;
    case CISItem::VidPid:
      PutIds(page, r.vendorId, r.productId);
      return true;
    case CISItem::Revision:
      std::memcpy(page + B::kInquiryRevision, r.revision, sizeof r.revision);
      return true;
    default:  // WriteProtect, StringDescriptors and undefined values
      return false;
  }
}

// The hub-page writers: the configuration page goes back as read, the hub
// page (and its copy at block 1 page 5) as `change` leaves it.
template <class Change>
uint32_t RewriteHubPage(uint8_t drive, Change change) {
  if (!g_transport.OpenDevice(drive)) {
    g_transport.CloseDevice(drive);
    return 0;
  }
  uint32_t result = 0;
  {
    Rewrite w(drive);
    if (w.Begin() != Source::Unreadable) {
      const uint32_t pageSize = w.record().pageSize;
      // The new hub page is made in the place of its copy (block 1 page 5);
      // page 4 takes it only once block 0 holds its page again, so a failure
      // before that puts the old hub page back.
      uint8_t* copy = w.saved() + kHubCopyIndex * pageSize;
      std::memcpy(copy, w.hub(), pageSize);
      change(copy, pageSize);
      result = w.WriteBoth(w.page(), copy) == Rewrite::Outcome::Written ? 1 : 0;
    }
  }
  g_transport.CloseDevice(drive);
  return result;
}

void Collapse(DriveRecord& r) {
  r.requestedLun1Start = r.totalSectors;
  r.requestedSecureStart = r.requestedLun1Start;
}

// The page read back after a write, judged as the firmware would take it.
bool ReadBackInvalid(const DriveRecord& r, const uint8_t* page) {
  const uint16_t bpz = (r.flashType >> 4) == 7 ? page[B::kBlocksPerZone]
                                               : GetLE16(page + B::kBlocksPerZone);
  if (FirmwareIsQZ(r))
    return page[B::kInquiry] != 0 || (page[B::kCapacityValid] != kCapacityRecorded && bpz > kMaxBlocksPerZone);
  return page[B::kInquiry] != 0 || bpz > kMaxBlocksPerZone;
}

enum class Verify { Equal, Differs, EraseFailed };

// Up to two tries of erase, write and read-back of the work page at
// `address`; a copy that still differs is erased and the requested layout
// collapses.  `r` receives the last write's result.
Verify WriteVerified(Rewrite& w, uint32_t address, uint32_t* result) {
  DriveRecord& rec = w.record();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!w.Erase(address)) return Verify::EraseFailed;
    *result = WritePage(rec, address, w.work(), w.drive());
    std::memset(w.page(), 0, 4);
    g_transport.ReadPages(address, 1, w.page(), 0, w.drive());
    if (std::memcmp(w.page(), w.work(), 2 * B::kHalfSize) == 0) return Verify::Equal;
  }
  w.Erase(address);
  Collapse(rec);
  return Verify::Differs;
}

// The work page of a partition rewrite from the built-in image: no areas.
// Answers the LUN1 start block.
uint32_t BuildDefaultPartitionPage(uint8_t* work, const DriveRecord& r) {
  std::memcpy(work, g_defaultCISBlock.data(), 2 * B::kHalfSize);
  PutLE16(work + B::kSecureStartBlock, 0);
  if (FirmwareIsQZ(r)) {
    PutLE16(work + B::kProductId, 0x0394);
    std::memcpy(work + B::kInquiryVendor, "Tavrin  ", 8);
  }
  const uint8_t controller[7] = {0x80, 0x88, 0x01, 0x20, 0x8E, 0x00, 0x31};
  std::memcpy(work + B::kControllerBytes, controller, sizeof controller);
  const uint16_t logical = r.logicalBlocksPerZone;
  PutLE16(work + B::kBlocksPerZone, logical <= kMaxBlocksPerZone ? logical : kMaxBlocksPerZone);
  return 0;
}

// The work page of a partition rewrite from the device's page, for the
// requested layout.  Answers the LUN1 start block.
uint32_t BuildPartitionPage(uint8_t* work, const uint8_t* page, const DriveRecord& r) {
  std::memcpy(work, page, kSourceBytes);
  PutPasswordAndHint(work, r);
  const uint8_t controller[6] = {0x20, 0x85, 0x01, 0x20, 0x8E, 0x00};
  std::memcpy(work + B::kControllerBytes, controller, sizeof controller);
  uint8_t& mode = work[B::kLun1Mode];
  if (!(r.lun1Unformatted & 1)) {
    mode = 0;
  } else {
    mode = mode == 0xFF ? 1 : mode | 1;
  }
  PutMark(work);
  work[B::kModeByte] = 0;
  const uint32_t span = r.blockSpan;
  const uint32_t lun1 = r.requestedLun1Start, secure = r.requestedSecureStart;
  PutLE16(work + B::kSecureStartBlock, secure < lun1 ? uint16_t(secure / span) : B::kNoBlock);
  return lun1 < r.totalSectors ? lun1 / span : 0;
}

bool PartitionSourceInvalid(const DriveRecord& r, const uint8_t* page) {
  const uint16_t bpz = GetLE16(page + B::kBlocksPerZone);
  if (page[B::kInquiry] != 0) return true;
  if (FirmwareIsQZ(r))
    return page[B::kCapacityValid] != kCapacityRecorded && (r.flashType >> 4) != 7 && bpz > kMaxBlocksPerZone;
  return bpz > kMaxBlocksPerZone;
}

// The write-protect byte from the request word; unchanged with neither
// selector.
void PutProtectByte(uint16_t request, uint8_t* byte) {
  if (request & kProtectFromBit7) {
    *byte = uint8_t((request & 0x80) >> 6);
  } else if (request & kProtectFromBit6) {
    *byte = uint8_t((request & 0x40) >> 6);
  }
}

// Makes Windows read the medium again: not ready, then a look into the
// unit's root directory.
void ProbeRoot(const DriveRecord& r, uint8_t drive) {
  g_transport.SetDeviceNotReady(drive);
  win::Sleep(kSettleMs);
  const size_t n = strnlen(r.driveName, sizeof r.driveName);
  if (n > 0) {
    char pattern[sizeof r.driveName + 8];
    std::snprintf(pattern, sizeof pattern, "%.*s\\*.*", int(n), r.driveName);
    win::WIN32_FIND_DATAA found;
    const win::HANDLE search = win::FindFirstFileA(pattern, &found);
    if (search != win::INVALID_HANDLE_VALUE) win::FindClose(search);
  }
  win::Sleep(kSettleMs);
}

}  // namespace

bool SaveCISBlockPages(uint8_t* hubPage, uint8_t* blockPages, uint8_t drive) {
  DriveRecord& r = Record(drive);
  std::memset(blockPages, 0xFF, SavedBytes(r));
  return CommandsLeftFlagClear(r, [&] {
    g_transport.ReadPages(kHubPage, 1, hubPage, 0, drive);
    InPieces(r, [&](uint32_t address, uint16_t pages, uint32_t offset) {
      g_transport.ReadPages(address, pages, blockPages + offset, 0, drive);
    });
  });
}

bool RestoreCISBlockPages(const uint8_t* hubPage, const uint8_t* blockPages, uint8_t drive) {
  const bool hub = WriteHubPage(hubPage, drive);
  return WriteSavedBlockPages(blockPages, drive) && hub;
}

uint32_t UpdateCIS(CISItem item, uint8_t drive) {
  if (item == CISItem::Revision) Trace("UpdateCIS  Rv \r\n");
  const uint32_t result = RewriteConfiguration(drive, true, [item](uint8_t* page, const DriveRecord& r) {
    return PatchItem(item, page, r);
  });
  if (result) Trace("UpdateCIS  Rv END\r\n");
  return result;
}

uint32_t UpdateCISPassword(uint8_t drive) {
  return RewriteConfiguration(drive, false, [](uint8_t* page, const DriveRecord& r) {
    page[B::kModeByte] = r.modeByte;
    PutPasswordAndHint(page, r);
    return true;
  });
}

uint32_t ChangeSettingCIS(uint8_t drive) {
  return RewriteConfiguration(drive, true, [](uint8_t* page, const DriveRecord& r) {
    page[B::kSettingA] = r.settingA;
    page[B::kSettingB] = uint8_t((page[B::kSettingB] & 0x88) | r.settingB);
    page[B::kLun1Mode] = r.lun1Unformatted;
    page[B::kWriteProtect] = r.writeProtectBits;
    PutVendorProduct(page, r);
    PutIds(page, r.vendorId, r.productId);
    std::memcpy(page + B::kInquiryRevision, r.revision, sizeof r.revision);
    return true;
  });
}

uint32_t ChangePortTypeCIS(uint8_t drive) {
  return RewriteHubPage(drive, [](uint8_t* hub, uint32_t) {
    hub[0x82] = uint8_t((hub[0x82] & 0xE5) | 0x20);
  });
}

uint32_t WriteHubPageCIS(const uint8_t* page, uint8_t drive) {
  return RewriteHubPage(drive, [page](uint8_t* hub, uint32_t pageSize) {
    std::memcpy(hub, page, pageSize);
  });
}

uint32_t UpdateCISWriteProtect(uint8_t drive) {
  Rewrite w(drive);
  const Source source = w.Begin();
  if (source == Source::Unreadable) return 0;
  DriveRecord& r = w.record();
  uint8_t* work = w.work();
  if (source == Source::Unchecked) {
    std::memcpy(work, g_defaultCISBlock.data(), 2 * B::kHalfSize);
  } else {
    std::memcpy(work, w.page(), kSourceBytes);
  }
  const uint16_t request = r.formatRequest;
  PutProtectByte(request, &work[B::kWriteProtect]);
  CloseChecksums(work);
  // Once both blocks were rewritten the setting is in force from block 0
  // and is applied at once, even when the copy or a saved page did not go
  // back; the result then tells that the rewrite failed.  A failure before
  // that leaves the block not yet erased as it was and the unit as it runs.
  const Rewrite::Outcome outcome = w.WriteBoth(work);
  if (outcome != Rewrite::Outcome::Written && outcome != Rewrite::Outcome::CopyWriteFailed &&
      outcome != Rewrite::Outcome::RestoreFailed)
    return 0;  // block 0 does not hold the new setting
  if (request & kProtectFromBit7) {
    g_transport.TempSetWriteProtect(uint8_t((request & 0x80) >> 7), drive);
  } else if (request & kProtectFromBit6) {
    g_transport.TempSetWriteProtect(uint8_t((request & 0x40) >> 6), drive);
  }
  ProbeRoot(r, drive);
  r.lastError = g_transport.GetWriteProtect(drive) == 0x80 ? kErrWriteProtected : kErrNotWriteProtected;
  return outcome == Rewrite::Outcome::Written ? 1 : 0;
}

uint32_t UpdateCISForPartition(uint8_t drive) {
  Rewrite w(drive);
  if (w.Begin() == Source::Unreadable) return 0;
  DriveRecord& r = w.record();
  const uint8_t* page = w.page();
  uint8_t* work = w.work();
  const bool invalid = PartitionSourceInvalid(r, page);
  std::memcpy(&g_defaultCISBlock[B::kMarkHead], kCISMark, sizeof kCISMark);
  std::memcpy(&g_defaultCISBlock[B::kMarkTail], kCISMark, sizeof kCISMark);
  const uint32_t wantedLun1 = r.requestedLun1Start, wantedSecure = r.requestedSecureStart;
  uint32_t lun1Block = (page[0] == 0xFF && page[1] == 0xFF) || invalid
                          ? BuildDefaultPartitionPage(work, r)
                          : BuildPartitionPage(work, page, r);
  // Taken before the 16-bit field, so a block number past the disk cannot wrap.
  if (r.blockCount <= lun1Block || lun1Block > 0xFFFF) lun1Block = 0;
  PutLE16(work + B::kLun1StartBlock, uint16_t(lun1Block));
  const uint8_t media = PutMediaType(work, r);
  CloseChecksums(work);

  const bool qz = FirmwareIsQZ(r);
  uint32_t written = 0;
  const Verify first = WriteVerified(w, 0, &written);
  if (first == Verify::EraseFailed || !w.PutHubBack()) return 0;
  if (ReadBackInvalid(r, w.page())) {
    Collapse(r);
    w.Erase(qz ? w.span() : 0);
  }
  // Block 0 takes the hub page back before block 1 is erased.
  if (!w.PutHubBack()) return 0;
  const Verify copy = WriteVerified(w, w.span(), &written);
  if (copy == Verify::EraseFailed) return 0;
  if (copy == Verify::Equal) {
    r.requestedLun1Start = wantedLun1;
    r.requestedSecureStart = wantedSecure;
  }
  if (ReadBackInvalid(r, w.page())) {
    Collapse(r);
    w.Erase(w.span());
    if (!qz) return 0;  // the saved pages still go back (destructor)
  }
  const bool restored = w.PutSavedBack();
  if (media != 0xFF) SetMediaMarker(r, media);
  return restored && written == 0 && first == Verify::Equal && copy == Verify::Equal ? 1 : 0;
}

uint32_t WriteDeviceIDsCIS(DriveRecord* table, uint8_t drive) {
  // The caller's table for the length of the call, opened through it so
  // that every command finds the handle in the same record.
  DriveRecord* const previous = g_driveTablePtr;
  g_driveTablePtr = table;
  if (!g_transport.OpenDevice(drive)) {
    g_transport.CloseDevice(drive);
    g_driveTablePtr = previous;
    return 0;
  }
  uint32_t result = 0;
  {
    Rewrite w(drive);
    const Source source = w.Begin();
    if (source != Source::Unreadable) {
      DriveRecord& r = w.record();
      const uint8_t* page = w.page();
      uint8_t* work = w.work();
      if (page[0] == 0xFF && page[1] == 0xFF) {
        std::memcpy(work, g_defaultCISBlock.data(), 2 * B::kHalfSize);
        PutLE16(work + B::kLun1StartBlock, 0);
        PutLE16(work + B::kSecureStartBlock, 0);
      } else {
        std::memcpy(work, page, kSourceBytes);
      }
      PutIds(work, HexToWord(r.vidText), HexToWord(r.pidText));
      PutVendorProduct(work, r);
      CloseChecksums(work);
      if (w.Erase(0) && g_transport.WritePages(0, 1, work, drive) == 0) {
        SetMediaMarker(r, work[B::kMediaByte]);
        result = w.PutHubBack() ? 1 : 0;
      }
    }
  }
  g_transport.CloseDevice(drive);
  g_driveTablePtr = previous;
  return result;
}

}  // namespace mivra
