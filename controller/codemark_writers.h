// The writers of the CodeMark configuration block of the 3A6 and 3B9
// controllers.  A call rewrites one copy: it reads the copy's whole flash
// block, patches the block's first page (and the extension page), closes
// the four chunk checksums, erases the block, writes it back in pieces of
// at most 64 KB and reads the first page back to compare it.  After the
// last copy of a pair the controller is told to take the new block (ISP).
//
// The writers take the drive index and work on g_driveTablePtr[drive]; the
// caller has opened the unit and stored the new values in the record.
// `page` is the page address of the copy (codeMarkPage0 or codeMarkPage1),
// `isLast` is 1 for the last copy of a pair.  Result 1: the copy was
// written and read back equal; 0: any failure.
//
// A copy whose first page does not pass the loader's test is built from the
// other copy's block; with no such copy nothing is written.  A copy not
// written whole, or not read back as written, is dropped while the other
// copy loads: the record's page field for it becomes 0xFFFF and its block
// keeps every other page as read, with its first page blank.
#pragma once

#include <cstdint>
#include <functional>

#include "controller/cis_writers.h"

namespace mivra {

// The area layout of requestedLun1Start / requestedSecureStart, the
// password and hint, the LUN1 mode bit and the media byte.  Moves the
// record's progress counter up to 70.
uint32_t UpdateCISForPartition3A6(uint8_t drive, uint32_t page, uint32_t isLast);
// One item (values 0..8; above 8 gives 0 and writes nothing).  Item
// WriteProtect also applies the protection to the running unit after the
// last copy and leaves kErrWriteProtected or kErrNotWriteProtected in
// lastError.
uint32_t UpdateCIS3A6(CISItem item, uint8_t drive, uint32_t page, uint32_t isLast);
// Every setting of the record in one rewrite (the extension page as read).
uint32_t ChangeSettingCIS3A6(uint8_t drive, uint32_t page, uint32_t isLast);

// Loads the controller's 4 KB of RAM code (from the page index in entry 1
// of the system page table) into controller memory at 0xF000 and checks
// each 512-byte piece.  1 loaded; 0 otherwise (after a failed piece the
// controller stays in RAM-load mode: leaving it would start half-loaded
// code).
uint32_t LoadRamCode3A6(uint8_t drive);

// The calling rule of the writers above, over every copy the unit has (a
// copy the writers dropped counts at the place the scan found it, see
// CodeMarkCopyPlace): copy 0 first (isLast 0), then copy 1 (isLast 1) --
// except that a copy whose first page does not pass the loader's test goes
// first, built from the other copy, so that the copy the unit starts from
// is rewritten only once the other loads.  Nothing is written, and the
// result is 0, when no copy loads or one cannot be read.  The rewrite stops
// at the first failed copy, leaving the other as it was.  Result 1 when
// every copy was written and read back; 1 as well when the unit has no
// copy at all (nothing to write).
using CodeMarkCopyWriter = std::function<uint32_t(uint32_t page, uint32_t isLast)>;
uint32_t RewriteCodeMarkCopies(uint8_t drive, const CodeMarkCopyWriter& writer);

// Drops the copy at `page` when the record's other copy loads (its first
// page read and passes the loader's test): the record's page field that
// names `page` becomes 0xFFFF, and the next rewrite builds the copy again
// from the other one.  False (nothing dropped) when the other copy does not
// load: the unit keeps its last copy that does.
bool ForgetCodeMarkCopyWhileOtherLoads(DriveRecord& record, uint8_t drive, uint32_t page);

// While a unit with a secure area has a block that holds its configuration
// copy rewritten, the secure medium is selected (the controller takes
// erases and writes of those blocks only then); the public one comes back
// on every way out.
class SecureMediumSelection {
 public:
  SecureMediumSelection(const DriveRecord& r, uint8_t drive);
  ~SecureMediumSelection() { Restore(); }
  SecureMediumSelection(const SecureMediumSelection&) = delete;
  SecureMediumSelection& operator=(const SecureMediumSelection&) = delete;
  void Restore();

 private:
  uint8_t drive_;
  bool switched_ = false;
};

}  // namespace mivra
