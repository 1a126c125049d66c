// The writers of the older controllers' configuration block.  Every change
// is one transaction over flash blocks 0 and 1: save the other live pages
// (the hub page at page 4, pages 1.. of block 1 with hidden area 1), patch
// the page, close its checksums, erase and rewrite block 0, erase and
// rewrite block 1, write the saved pages back.
//
// All writers take the drive index and work on g_driveTablePtr[drive]; the
// callers have already stored the new values in that record.
#pragma once

#include <cstdint>

#include "core/drive_table.h"

namespace mivra {

// The item codes of UpdateCIS (shared with the CodeMark writers).  Values
// above 8 are not defined; UpdateCIS answers 0 for them.
enum class CISItem : uint8_t {
  MediaType = 0,
  Password = 1,
  SerialNumber = 2,
  WriteProtect = 3,       // CodeMark writers only
  LedToggle = 4,
  VendorProduct = 5,
  VidPid = 6,
  Revision = 7,
  StringDescriptors = 8,  // CodeMark writers only
};

// One item.  1 both copies written; 0 otherwise.  The caller has opened
// the unit (so for all writers below unless said otherwise).
uint32_t UpdateCIS(CISItem item, uint8_t drive);
// Password, hint and mode byte.
uint32_t UpdateCISPassword(uint8_t drive);
// The area layout requested in requestedLun1Start / requestedSecureStart,
// password, hint, media byte and LUN1 mode, each copy read back and
// compared.  May collapse the requested layout to the whole disk as public
// area (see the source).
uint32_t UpdateCISForPartition(uint8_t drive);
// The write-protect bits from formatRequest (0x100: bit 1 from 0x80; 0x200:
// bit 0 from 0x40), applied to the running unit at once; leaves
// kErrWriteProtected or kErrNotWriteProtected in lastError.
uint32_t UpdateCISWriteProtect(uint8_t drive);
// Every setting of the record in one rewrite.
uint32_t ChangeSettingCIS(uint8_t drive);
// The port-type bits of the hub page.  Opens and closes the unit itself.
uint32_t ChangePortTypeCIS(uint8_t drive);
// Replaces the hub page by `page` (pageSize bytes).  Opens and closes the
// unit itself.
uint32_t WriteHubPageCIS(const uint8_t* page, uint8_t drive);
// USB IDs and SCSI identification from `table`[drive], block 0 only.
// Opens and closes the unit itself.
uint32_t WriteDeviceIDsCIS(DriveRecord* table, uint8_t drive);

// Reads the hub page into `hubPage` (one page) and pages 1.. of block 1
// into `blockPages` (pageSize x (pagesPerBlock - 1) bytes).  False when a
// read failed: the saved pages must then not be written back.
bool SaveCISBlockPages(uint8_t* hubPage, uint8_t* blockPages, uint8_t drive);
// Writes the saved pages back to their places.  False when one of the
// writes failed.
bool RestoreCISBlockPages(const uint8_t* hubPage, const uint8_t* blockPages, uint8_t drive);

}  // namespace mivra
