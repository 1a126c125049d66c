#include "controller/codemark_writers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "controller/block_common.h"
#include "controller/codemark_block.h"
#include "core/detection.h"
#include "core/diag.h"
#include "platform/win32.h"
#include "platform/win32_const.h"
#include "transport/transport_ops.h"

namespace mivra {

namespace {

using B = CodeMarkBlock;
using X = CodeMarkExtension;

constexpr uint32_t kPieceBytes = 0x10000;  // largest page transfer of one call
constexpr uint32_t kMinPageSize = B::kSize;
constexpr uint32_t kMaxPageSize = kPieceBytes;
constexpr uint32_t kBlankPage = 4;         // page 4 of a copy's block: all 0xFF
constexpr uint32_t kSerialArea = 0x100;    // 15 words: one before the serial, then its 14
constexpr uint32_t kSerialAreaBytes = 30;
constexpr uint8_t kRemovable = 0x80;
constexpr uint8_t kLedOn = 0x10;
constexpr uint16_t kProtectFromBit7 = 0x100;
constexpr uint16_t kProtectFromBit6 = 0x200;
constexpr uint8_t kWriteProtectedMode = 0x80;
constexpr uint32_t kReadBackDelayMs = 300;
constexpr uint32_t kSettleMs = 100;
constexpr uint16_t kProgressDone = 70;
constexpr uint16_t kProgressStep = 5;
constexpr uint8_t kPublicMedium = 0;
constexpr uint8_t kSecureMedium = 1;
constexpr uint32_t kUserModeOsCode = 2600;
constexpr uint32_t kRamCodeBytes = 4096;
constexpr uint32_t kRamCodeAddress = 0xF000;
constexpr uint32_t kRamCodePiece = 512;
constexpr uint16_t kNoSystemPage = 0xFFFF;

DriveRecord& Record(uint8_t drive) { return g_driveTablePtr[drive]; }


// Runs `send`, a command that answers nonzero when its request went
// through, and tells whether it went through and left bit 3 clear (the
// unit did not refuse it).
template <class Send>
bool WentThrough(DriveRecord& r, Send send) {
  uint32_t sent = 0;
  return CommandsLeftFlagClear(r, [&] { sent = send(); }) && sent != 0;
}

bool PageSizeUsable(const DriveRecord& r) {
  return r.pageSize >= kMinPageSize && r.pageSize <= kMaxPageSize;
}

// Page offset of the copy's extension page in its block, 0 when the flash
// has none.
uint32_t ExtensionOffset(const DriveRecord& r, uint32_t copy) {
  uint32_t page = copy;
  return CodeMarkExtensionPage(r, copy, &page) ? page - copy : 0;
}

// A copy can be rewritten when a page holds the whole block and fits one
// transfer, the pages the rewrite places (extension page, page 4) lie in
// the block, the block's pages do not run into the next block, and `copy`
// is the first page of a block.
bool CopyFitsGeometry(const DriveRecord& r, uint32_t copy) {
  const uint32_t pages = r.pagesPerBlock, span = r.blockSpan;
  return PageSizeUsable(r) && pages > std::max(kBlankPage, ExtensionOffset(r, copy)) &&
         span >= pages && copy % span == 0;
}

// Pieces of at most 64 KB over the pages of a block: move(first page,
// pages) answers whether that piece went through; the first failure ends
// the walk.
template <class Move>
bool InPieces(const DriveRecord& r, Move move) {
  const uint32_t pageSize = r.pageSize, pages = r.pagesPerBlock;
  for (uint32_t p = 0; p < pages;) {
    uint32_t n = pages - p;
    if (n * pageSize > kPieceBytes) n = kPieceBytes / pageSize;
    if (!move(p, n)) return false;
    p += n;
  }
  return true;
}

void CloseChunks(uint8_t* block) {
  for (uint32_t c = 0; c < B::kChunkCount; ++c) {
    uint8_t* chunk = block + c * B::kChunkSize;
    PutBE16(chunk + B::kChunkChecksum, CodeMarkChunkChecksum(chunk));
  }
}

// The serial number with the word before it all zero: a copy the device's
// tools do not keep.
bool SerialAreaBlank(const uint8_t* block) {
  const uint8_t* area = block + kSerialArea;
  return std::all_of(area, area + kSerialAreaBytes, [](uint8_t b) { return b == 0; });
}

// The usable marker that matches the media byte written.  Only the
// removable bit counts, so that a stored byte such as 0xFF cannot turn the
// record into an unusable one.
void SetMediaMarker(DriveRecord& r, uint8_t mediaByte) {
  r.mediaMarker = (mediaByte & kRemovable) ? kMarkerRemovable : kMarkerFixed;
}

// The last copy of a pair, or the only copy the record names.
bool EndsPair(const DriveRecord& r, uint32_t isLast) {
  return isLast != 0 || r.codeMarkPage1 == kNoCodeMarkPage || r.codeMarkPage0 == kNoCodeMarkPage;
}

enum class CopyState { Loads, DoesNotLoad, Unreadable };

// Reads the first page at `page` and tells whether it passes the loader's
// test.
CopyState CopyStateAt(DriveRecord& r, uint32_t page, uint8_t drive) {
  if (page == kNoCodeMarkPage || !PageSizeUsable(r)) return CopyState::DoesNotLoad;
  WorkBuffer first(r.pageSize);
  if (!ReadPageJudged(r, page, first.data(), drive)) return CopyState::Unreadable;
  return CodeMarkPageLoads(first.data()) ? CopyState::Loads : CopyState::DoesNotLoad;
}

// The record's copy other than the one at `page` (kNoCodeMarkPage when it
// names none).
uint32_t OtherCodeMarkCopy(const DriveRecord& r, uint32_t page) {
  const uint32_t other = page == r.codeMarkPage1 ? r.codeMarkPage0 : r.codeMarkPage1;
  return other == page ? kNoCodeMarkPage : other;
}

// Looks for any file under `pattern`, which makes Windows read the medium.
void LookFor(const char* pattern) {
  win::WIN32_FIND_DATAA found;
  const win::HANDLE search = win::FindFirstFileA(pattern, &found);
  if (search != win::INVALID_HANDLE_VALUE) win::FindClose(search);
}

// The root of the drive letter that begins `name`.
void LookIntoRootOfLetter(const char* name) {
  if (name[0] == 0) return;
  char pattern[8];
  std::snprintf(pattern, sizeof pattern, "%c:\\*.*", name[0]);
  LookFor(pattern);
}

// The root below the whole drive name ("E:").
void LookIntoRootOfName(const char* name, size_t size) {
  const size_t n = strnlen(name, size);
  if (n == 0) return;
  char pattern[16];
  std::snprintf(pattern, sizeof pattern, "%.*s\\*.*", int(n), name);
  LookFor(pattern);
}

// A user without administrator rights on XP with the relay service stopped:
// Windows must look at the unit's volumes while the copy is rewritten.
void UserModeProbe(const DriveRecord& r) {
  if (g_osCode != kUserModeOsCode || g_isAdmin != 0 || g_relayServiceStopped == 0) return;
  Trace("user mode test St..\r\n");
  LookIntoRootOfLetter(r.driveName);
  LookIntoRootOfLetter(r.partnerDriveName);
  Trace("user mode test End..\r\n");
}

enum class Extension { Rewritten, AsRead };
enum class Progress { Counted, Untouched };

// One rewrite of one copy: the work buffers (released on every way out)
// and the sequence shared by the three writers.
class CopyRewrite {
 public:
  CopyRewrite(uint8_t drive, uint32_t copy, Extension extension, Progress progress)
      : drive_(drive),
        r_(Record(drive)),
        copy_(copy),
        usable_(CopyFitsGeometry(r_, copy)),
        pageSize_(usable_ ? uint32_t(r_.pageSize) : 1),
        flashExtensionOffset_(usable_ ? ExtensionOffset(r_, copy) : 0),
        extensionOffset_(extension == Extension::Rewritten ? flashExtensionOffset_ : 0),
        counted_(progress == Progress::Counted),
        page_(pageSize_),
        extension_(extension == Extension::Rewritten ? pageSize_ : 1),
        verify_(pageSize_),
        block_(usable_ ? pageSize_ * r_.pagesPerBlock : 1),
        asRead_(usable_ ? pageSize_ * r_.pagesPerBlock : 1) {}

  DriveRecord& record() { return r_; }
  uint8_t* page() { return page_.data(); }
  // Patches of the extension page go here; without one they go nowhere.
  uint8_t* extension() { return extension_.data(); }

  // Reads the copy's first page, its extension page and its whole block.
  // False (nothing written) when one of them cannot be read: pages that
  // were not read could not be written back.  A copy whose first page does
  // not pass the loader's test is built again from the other copy.
  bool Read() {
    if (!usable_) return false;
    if (!ReadPageJudged(r_, copy_, page_.data(), drive_)) return false;
    if (extensionOffset_ != 0 &&
        !ReadPageJudged(r_, copy_ + extensionOffset_, extension_.data(), drive_))
      return false;
    const bool read = InPieces(r_, [this](uint32_t p, uint32_t n) {
      return CommandsLeftFlagClear(r_, [&] {
        g_transport.ReadPages(copy_ + p, uint16_t(n), asRead_.data() + p * pageSize_, 0, drive_);
      });
    });
    if (!read) return false;
    std::memcpy(block_.data(), asRead_.data(), pageSize_ * r_.pagesPerBlock);
    if (!CodeMarkPageLoads(page_.data()) && !TakeFromOtherCopy()) return false;
    AddProgress();
    return true;
  }

  // Closes the patched page and rewrites the copy's block; after the last
  // copy of a pair the controller takes the new block.  1 when the copy was
  // written and read back equal (and the controller took it).
  uint32_t Write(uint32_t isLast) {
    AddProgress();
    CloseChunks(page_.data());
    // A copy without a serial number is not kept: such a page is refused
    // before the erase, so that the copy as it stands survives.
    if (SerialAreaBlank(page_.data())) return 0;
    SecureMediumSelection medium(r_, drive_);
    AddProgress();
    if (g_transport.EraseBlock(copy_, drive_) != 0) return 0;
    UserModeProbe(r_);
    Assemble();
    if (!WriteBlock(block_.data(), true)) {
      DropUnlessLast();
      return 0;
    }
    win::Sleep(kReadBackDelayMs);
    std::memset(verify_.data(), 0, pageSize_);
    if (!ReadPageJudged(r_, copy_, verify_.data(), drive_)) return 0;
    if (std::memcmp(verify_.data(), page_.data(), B::kSize) != 0) {
      DropUnlessLast();
      return 0;
    }
    if (counted_) r_.progress = kProgressDone;
    medium.Restore();
    if (EndsPair(r_, isLast) && !TurnOnIsp()) return 0;
    return 1;
  }

 private:
  // A copy that does not load is built from the other copy's block: its
  // first page with the good-block table, its extension page and its
  // production page; the other pages of the block stay as read.  False
  // (nothing written) when the other copy does not load.
  bool TakeFromOtherCopy() {
    const uint32_t other = OtherCodeMarkCopy(r_, copy_);
    if (other == kNoCodeMarkPage) return false;
    if (!ReadPageJudged(r_, other, page_.data(), drive_) || !CodeMarkPageLoads(page_.data())) return false;
    if (flashExtensionOffset_ != 0) {
      uint8_t* into = extensionOffset_ != 0 ? extension_.data()
                                            : block_.data() + flashExtensionOffset_ * pageSize_;
      if (!ReadPageJudged(r_, other + flashExtensionOffset_, into, drive_)) return false;
    }
    return ReadPageJudged(r_, other + MPInfo::kPageOffset, block_.data() + MPInfo::kPageOffset * pageSize_,
                          drive_);
  }

  // A copy not written whole, or not read back as written, must not be one
  // the controller or a scan starts from while the other copy can take
  // over: the record no longer names it, and its block is written again
  // with a blank first page and every other page as read (block 1 holds
  // hidden area 1 besides copy 0).  The unit's last copy that loads is kept
  // as it stands: without it the unit would have no identity at all.
  void DropUnlessLast() {
    if (!ForgetCodeMarkCopyWhileOtherLoads(r_, drive_, copy_)) return;
    if (g_transport.EraseBlock(copy_, drive_) != 0) return;
    std::memset(asRead_.data(), 0xFF, pageSize_);
    WriteBlock(asRead_.data(), false);
  }

  void AddProgress() {
    if (counted_ && r_.progress < kProgressDone) r_.progress = uint16_t(r_.progress + kProgressStep);
  }

  void PieceProgress(uint32_t pagesWritten) {
    if (!counted_) return;
    const uint32_t now = r_.progress;
    const uint32_t next = now >= kProgressDone ? kProgressDone
                                               : now + kProgressDone * pagesWritten / r_.pagesPerBlock;
    r_.progress = uint16_t(std::min<uint32_t>(next, kProgressDone));
  }

  // Page 0 and the extension page as patched, page 4 blank, the other
  // pages as read.
  void Assemble() {
    std::memcpy(block_.data(), page_.data(), pageSize_);
    if (extensionOffset_ != 0)
      std::memcpy(block_.data() + extensionOffset_ * pageSize_, extension_.data(), pageSize_);
    std::memset(block_.data() + kBlankPage * pageSize_, 0xFF, pageSize_);
  }

  // Every piece is written even after one failed, so that as much of the
  // block as the unit takes stands; true when all of it went.
  bool WriteBlock(uint8_t* block, bool counted) {
    uint32_t written = 0;
    bool whole = true;
    InPieces(r_, [&](uint32_t p, uint32_t n) {
      bool stored = false;
      const bool clean = CommandsLeftFlagClear(r_, [&] {
        stored = g_transport.WritePages(copy_ + p, uint16_t(n), block + p * pageSize_, drive_) == 0;
      });
      written += n;
      if (counted) PieceProgress(written);
      if (!stored || !clean) whole = false;
      return true;
    });
    return whole;
  }

  // The controller answers in-system programming with a status byte, 0 when
  // done; a command that did not go through is no answer.
  bool TurnOnIsp() {
    std::memset(verify_.data(), 0, pageSize_);
    if (WentThrough(r_, [&] { return g_transport.TurnOnISP(verify_.data(), drive_); }) &&
        verify_.data()[0] == 0)
      return true;
    Trace(">>>>>>>>>> TurnOn_ISP ERROR\n");
    return false;
  }

  uint8_t drive_;
  DriveRecord& r_;
  uint32_t copy_;
  bool usable_;
  uint32_t pageSize_;
  uint32_t flashExtensionOffset_;  // where the flash keeps the extension page
  uint32_t extensionOffset_;       // where this writer puts its patched one (0: none)
  bool counted_;
  WorkBuffer page_, extension_, verify_, block_, asRead_;
};

// ---- patches --------------------------------------------------------------

void PutPasswordAndHint(uint8_t* page, uint8_t* extension, const DriveRecord& r) {
  std::memcpy(page + B::kPasswordHead, r.password, B::kPasswordHeadLength);
  std::memcpy(extension + X::kPasswordTail, r.password + B::kPasswordHeadLength, X::kPasswordTailLength);
  std::memcpy(page + B::kPasswordHint, r.passwordHint, B::kPasswordHintLength);
  std::memcpy(extension + X::kHintTail, r.passwordHint + B::kPasswordHintLength, X::kHintTailLength);
}

void PutVendorProduct(uint8_t* page, const DriveRecord& r) {
  std::memcpy(page + B::kInquiryVendor, r.inquiryVendor, sizeof r.inquiryVendor);
  std::memcpy(page + B::kInquiryProduct, r.inquiryProduct, sizeof r.inquiryProduct);
}

void PutIds(uint8_t* page, const DriveRecord& r) {
  PutBE16(page + B::kVendorId, r.vendorId);
  PutBE16(page + B::kProductId, r.productId);
}

void PutRevision(uint8_t* page, const DriveRecord& r) {
  std::memcpy(page + B::kInquiryRevision, r.revision, sizeof r.revision);
}

// Both string descriptors whole: 62 bytes up to chunk 2's checksum word and
// 64 bytes of chunk 3.
void PutDescriptors(uint8_t* page, const DriveRecord& r) {
  std::memcpy(page + B::kManufacturerString, r.manufacturerDescriptor, sizeof r.manufacturerDescriptor);
  std::memcpy(page + B::kProductString, r.productDescriptor, sizeof r.productDescriptor);
}

// The write-protect bits from the request word; unchanged with neither
// selector.
void PutProtectBits(uint16_t request, uint8_t* bits) {
  if (request & kProtectFromBit7) {
    *bits = uint8_t((request & 0x80) >> 6);
  } else if (request & kProtectFromBit6) {
    *bits = uint8_t((request & 0x40) >> 6);
  }
}

// False for a layout whose block numbers do not fit the 16-bit fields
// (0xFFFF stands for "none"): nothing is written then.
bool PatchPartition(uint8_t* page, uint8_t* extension, const DriveRecord& r) {
  const uint32_t span = r.blockSpan;
  const uint32_t lun1 = r.requestedLun1Start, secure = r.requestedSecureStart;
  const uint32_t total = r.totalSectors;
  const bool lun1Area = lun1 < total, secureArea = secure != lun1;
  const uint32_t lun1Block = lun1Area ? lun1 / span : B::kNoBlock;
  const uint32_t secureBlock = secureArea ? secure / span : B::kNoBlock;
  if ((lun1Area && lun1Block >= B::kNoBlock) || (secureArea && secureBlock >= B::kNoBlock)) return false;
  PutBE16(page + B::kLun1StartBlock, uint16_t(lun1Block));
  PutPasswordAndHint(page, extension, r);
  PutBE16(page + B::kSecureStartBlock, uint16_t(secureBlock));
  page[B::kSecureFlags] = page[B::kSecureFlags + 1] = secureArea ? 1 : 0;
  page[B::kMediaByte] = kRemovable;
  if (r.lun1Unformatted == 1) {
    page[B::kLun1Mode] |= 0x01;
  } else {
    page[B::kLun1Mode] = 0;
  }
  return true;
}

void PatchItem(CISItem item, uint8_t* page, uint8_t* extension, const DriveRecord& r) {
  switch (item) {
    case CISItem::MediaType: {
      const uint16_t type = r.mediaType;
      if (type == 0) {
        page[B::kMediaByte] = 0x00;
      } else if (type != 2 && type != 3) {
        page[B::kMediaByte] = kRemovable;
      }
      break;
    }
    case CISItem::Password:
      PutPasswordAndHint(page, extension, r);
      break;
    case CISItem::SerialNumber:
      for (uint32_t i = 0; i < 14; ++i)
        PutLE16(page + B::kSerialNumber + 2 * i, uint8_t(r.serialNumber[i]));
      break;
    case CISItem::WriteProtect:
      PutProtectBits(r.formatRequest, &page[B::kWriteProtect]);
      break;
    case CISItem::LedToggle:
      page[B::kLedMode] = page[B::kLedMode] == kLedOn ? 0x00 : kLedOn;
      break;
    case CISItem::VendorProduct:
      PutVendorProduct(page, r);
      break;
    case CISItem::VidPid:
      PutIds(page, r);
      break;
    case CISItem::Revision:
      Trace("IN UpdateCIS3A6  Rv \r\n");
      PutRevision(page, r);
      break;
    case CISItem::StringDescriptors:
      PutDescriptors(page, r);
      break;
  }
}

void PatchSettings(uint8_t* page, const DriveRecord& r) {
  page[B::kSettingA] = r.settingA;
  page[B::kSettingB] = uint8_t((page[B::kSettingB] & 0x88) | r.settingB);
  page[B::kSettingBCopy] = uint8_t((page[B::kSettingBCopy] & 0x88) | r.settingB);
  page[B::kLun1Mode] = r.lun1Unformatted;
  page[B::kWriteProtect] = r.writeProtectBits;
  PutVendorProduct(page, r);
  PutIds(page, r);
  PutRevision(page, r);
  PutDescriptors(page, r);
}

// Applies the write protection of the request word to the running unit and
// makes Windows read the medium again.
void ApplyWriteProtect(DriveRecord& r, uint8_t drive) {
  const uint16_t request = r.formatRequest;
  if (request & kProtectFromBit7) {
    g_transport.TempSetWriteProtect(uint8_t((request & 0x80) >> 7), drive);
  } else if (request & kProtectFromBit6) {
    g_transport.TempSetWriteProtect(uint8_t((request & 0x40) >> 6), drive);
  }
  g_transport.SetDeviceNotReady(drive);
  win::Sleep(kSettleMs);
  win::Sleep(kSettleMs);
  LookIntoRootOfName(r.driveName, sizeof r.driveName);
  LookIntoRootOfName(r.partnerDriveName, sizeof r.partnerDriveName);
  win::Sleep(kSettleMs);
  r.lastError = g_transport.GetWriteProtect(drive) == kWriteProtectedMode ? kErrWriteProtected
                                                                           : kErrNotWriteProtected;
}

}  // namespace

bool ForgetCodeMarkCopyWhileOtherLoads(DriveRecord& r, uint8_t drive, uint32_t page) {
  if (CopyStateAt(r, OtherCodeMarkCopy(r, page), drive) != CopyState::Loads) return false;
  if (page == r.codeMarkPage0) {
    r.codeMarkPage0 = kNoCodeMarkPage;
  } else if (page == r.codeMarkPage1) {
    r.codeMarkPage1 = kNoCodeMarkPage;
  }
  return true;
}

SecureMediumSelection::SecureMediumSelection(const DriveRecord& r, uint8_t drive) : drive_(drive) {
  const uint32_t secure = r.secureStart, lun1 = r.lun1Start;
  if (secure == lun1 || g_transport.GetCurrentMedium(drive) == kSecureMedium) return;
  g_transport.SelectMedium(kSecureMedium, 0, drive);
  switched_ = true;
}

void SecureMediumSelection::Restore() {
  if (switched_) g_transport.SelectMedium(kPublicMedium, 0, drive_);
  switched_ = false;
}

uint32_t UpdateCISForPartition3A6(uint8_t drive, uint32_t page, uint32_t isLast) {
  Trace("UpdateCIS St .. \r\n");
  CopyRewrite w(drive, page, Extension::Rewritten, Progress::Counted);
  if (!w.Read() || !PatchPartition(w.page(), w.extension(), w.record())) return 0;
  if (!w.Write(isLast)) return 0;
  Trace("UpdateCIS End .. \r\n");
  return 1;
}

uint32_t UpdateCIS3A6(CISItem item, uint8_t drive, uint32_t page, uint32_t isLast) {
  Trace("ST UpdateCIS3A6 \r\n");
  CopyRewrite w(drive, page, Extension::Rewritten, Progress::Untouched);
  if (!w.Read() || uint8_t(item) > uint8_t(CISItem::StringDescriptors)) return 0;
  DriveRecord& r = w.record();
  PatchItem(item, w.page(), w.extension(), r);
  if (!w.Write(isLast)) return 0;
  if (item == CISItem::WriteProtect && EndsPair(r, isLast)) ApplyWriteProtect(r, drive);
  SetMediaMarker(r, w.page()[B::kMediaByte]);
  Trace("END UpdateCIS3A6 \r\n");
  return 1;
}

uint32_t ChangeSettingCIS3A6(uint8_t drive, uint32_t page, uint32_t isLast) {
  CopyRewrite w(drive, page, Extension::AsRead, Progress::Untouched);
  if (!w.Read()) return 0;
  DriveRecord& r = w.record();
  PatchSettings(w.page(), r);
  if (!w.Write(isLast)) return 0;
  SetMediaMarker(r, w.page()[B::kMediaByte]);
  return 1;
}

uint32_t LoadRamCode3A6(uint8_t drive) {
  DriveRecord& r = Record(drive);
  if (!PageSizeUsable(r)) return 0;
  // Whole pages that cover the code, so that a page larger than the code
  // still has room.
  const uint32_t pageSize = r.pageSize;
  const uint32_t pages = (kRamCodeBytes + pageSize - 1) / pageSize;
  WorkBuffer code(pages * pageSize);
  WorkBuffer check(kRamCodeBytes);
  const uint32_t entry = r.systemPageTable[1];
  const uint32_t index = entry != kNoSystemPage && entry < 0x8000 ? entry : 0;
  const uint32_t address = PageIndexToAddress(r, index);
  if (address == kNoCodeMarkPage) return 0;
  // Code that could not be read is not loaded.
  if (!CommandsLeftFlagClear(r, [&] { g_transport.ReadPages(address, uint16_t(pages), code.data(), 0, drive); }))
    return 0;
  if (!WentThrough(r, [&] { return g_transport.EnterRamLoad(1, drive); })) return 0;
  for (uint32_t at = 0; at < kRamCodeBytes; at += kRamCodePiece) {
    uint8_t* piece = code.data() + at;
    uint8_t* back = check.data() + at;
    if (!g_transport.WriteControllerMemory(uint16_t(kRamCodeAddress + at), 0, 1, 3, kRamCodePiece, piece, drive) ||
        !g_transport.ReadControllerMemory(kRamCodeAddress + at, 0, kRamCodePiece, back, drive) ||
        std::memcmp(piece, back, kRamCodePiece) != 0)
      return 0;
  }
  return WentThrough(r, [&] { return g_transport.LeaveRamLoad(0, drive); }) ? 1 : 0;
}

uint32_t RewriteCodeMarkCopies(uint8_t drive, const CodeMarkCopyWriter& writer) {
  DriveRecord& r = Record(drive);
  const uint32_t places[2] = {CodeMarkCopyPlace(r, drive, 0), CodeMarkCopyPlace(r, drive, 1)};
  if (places[0] == kNoCodeMarkPage && places[1] == kNoCodeMarkPage) return 1;
  const uint32_t fields[2] = {r.codeMarkPage0, r.codeMarkPage1};
  bool loads[2];
  for (int i = 0; i < 2; ++i) {
    const CopyState state = CopyStateAt(r, fields[i], drive);
    if (state == CopyState::Unreadable) return 0;  // nothing is known to start from
    loads[i] = state == CopyState::Loads;
  }
  if (!loads[0] && !loads[1]) return 0;  // no copy to start from
  // The record names every copy while they are written; a copy that does
  // not load goes first, built from the one that does, which is rewritten
  // only once the other loads again.
  r.codeMarkPage0 = places[0];
  r.codeMarkPage1 = places[1];
  int order[2] = {0, 1};
  if (loads[0] && !loads[1] && places[1] != kNoCodeMarkPage) std::swap(order[0], order[1]);
  const bool pair = places[0] != kNoCodeMarkPage && places[1] != kNoCodeMarkPage;
  uint32_t result = 0;
  for (int n = 0; n < 2; ++n) {
    const int i = order[n];
    if (places[i] == kNoCodeMarkPage) continue;
    result = writer(places[i], pair && n == 1 ? 1 : 0);
    if (result == 0) {
      // A copy that did not load before and was not written is still none.
      if (!loads[i]) (i == 0 ? r.codeMarkPage0 : r.codeMarkPage1) = kNoCodeMarkPage;
      return 0;
    }
  }
  return result;
}

}  // namespace mivra
