// What the device says about itself: media type, serial number, USB IDs,
// SCSI identification, USB string descriptors and setting bytes.  A change
// goes first into the current drive's record, then into the controller's
// configuration block through the writer of the controller's kind (the
// configuration page of the older controllers, both CodeMark copies of the
// 3A6 and 3B9).  The raw configuration page and the production record are
// read back from flash.
#include <algorithm>
#include <cstring>
#include <functional>

#include "api/change_setting_params.h"
#include "api/cusb_device.h"
#include "controller/block_common.h"
#include "controller/cis_block.h"
#include "controller/cis_writers.h"
#include "controller/codemark_block.h"
#include "controller/codemark_writers.h"
#include "core/diag.h"
#include "core/drive_table.h"
#include "transport/transport_ops.h"

namespace mivra {

namespace {

constexpr uint32_t kPageBufferBytes = 65536;       // also the largest transfer of one call
constexpr uint32_t kBlockBufferBytes = 1u << 20;
constexpr uint32_t kDumpBytes = 512;
constexpr uint8_t kStringDescriptorType = 0x03;

// ---- Identity texts ---------------------------------------------------------

// Stores a host text into a fixed identity field: accepted when it is 1..N
// characters long, then filled up with `pad` to N characters, without a
// terminator.  At most `readable` characters of the text are looked at: one
// more than the field holds for a host string (so a longer text is refused
// without being read to its end), the field's size for a text in a host
// record, and N itself where a longer text is cut to its first N
// characters.  False (field unchanged) for a text outside the lengths.
template <size_t N>
bool StoreIdentityText(char (&field)[N], const char* text, size_t readable, char pad) {
  const size_t n = strnlen(text, readable);
  if (n == 0 || n > N) return false;
  std::memcpy(field, text, n);
  std::memset(field + n, pad, N - n);
  return true;
}

// Stores a host text as a USB string descriptor: bLength 2n + 2, type 3,
// character i as the low byte of 16-bit unit i.  Accepted for 1..(N-2)/2
// characters, looking at no more than `readable` of them.  With `clearUnits`
// the character area is zeroed first; otherwise the high bytes and the
// bytes past the new length stay as they were.
template <size_t N>
bool StoreDescriptor(uint8_t (&d)[N], const char* text, size_t readable, bool clearUnits) {
  const size_t n = strnlen(text, readable);
  if (n == 0 || n > (N - 2) / 2) return false;
  if (clearUnits) std::memset(d + 2, 0, N - 2);
  d[0] = uint8_t(2 * n + 2);
  d[1] = kStringDescriptorType;
  for (size_t i = 0; i < n; ++i) d[2 + 2 * i] = uint8_t(text[i]);
  return true;
}

// The characters of a descriptor as the host reads them: for a bLength of
// L, the low bytes of units 0 .. L/2 - 1, i.e. n characters and the byte
// after the last unit, at most N/2 bytes.  A byte whose place lies beyond
// the field is given as 0.  No terminator is added.
template <size_t N>
void CopyDescriptorText(const uint8_t (&d)[N], uint8_t* out) {
  const size_t count = std::min<size_t>(d[0] / 2, N / 2);
  for (size_t i = 0; i < count; ++i) out[i] = 2 + 2 * i < N ? d[2 + 2 * i] : 0;
}

// The ID texts that the queries answer with, kept in step with the numbers.
void StoreUsbIds(DriveRecord& r, uint16_t vendorId, uint16_t productId) {
  r.vendorId = vendorId;
  r.productId = productId;
  SetIdTexts(r, vendorId, productId);
}

// A record field from another record.
template <class Field>
void Take(Field& to, const Field& from) {
  std::memcpy(&to, &from, sizeof to);
}

// The record fields that `item` writes.
void CopyItemFields(CISItem item, DriveRecord& to, const DriveRecord& f) {
  switch (item) {
    case CISItem::MediaType: to.mediaType = f.mediaType; break;
    case CISItem::Password: Take(to.password, f.password), Take(to.passwordHint, f.passwordHint); break;
    case CISItem::SerialNumber: Take(to.serialNumber, f.serialNumber); break;
    case CISItem::VendorProduct:
      Take(to.inquiryVendor, f.inquiryVendor), Take(to.inquiryProduct, f.inquiryProduct);
      break;
    case CISItem::VidPid: StoreUsbIds(to, f.vendorId, f.productId); break;
    case CISItem::Revision: Take(to.revision, f.revision); break;
    case CISItem::StringDescriptors:
      Take(to.manufacturerDescriptor, f.manufacturerDescriptor);
      Take(to.productDescriptor, f.productDescriptor);
      break;
    default: break;
  }
}

// ---- Configuration writes by controller kind ---------------------------------

DriveRecord& Target() { return g_driveTablePtr[g_targetDrive]; }

// Writes the opened target's configuration: `older` for the configuration
// page of the older controllers; `newer` once per CodeMark copy, by the
// calling rule of RewriteCodeMarkCopies.  A CodeMark unit whose record
// names no copy has nothing written: 0.
uint32_t WriteByKind(const std::function<uint32_t()>& older, const CodeMarkCopyWriter& newer) {
  const DriveRecord& r = Target();
  if (!IsCodeMarkKind(r.kind)) return older();
  if (r.codeMarkPage0 == kNoCodeMarkPage && r.codeMarkPage1 == kNoCodeMarkPage) return 0;
  return RewriteCodeMarkCopies(g_targetDrive, newer);
}

}  // namespace

void TakeItemFromDevice(CISItem item, const DriveRecord& before) {
  DriveRecord& r = Target();
  DriveRecord found = r;
  const uint8_t drive = g_targetDrive;
  const bool taken =
      IsCodeMarkKind(r.kind) ? TakeCodeMarkIdentity(found, drive) : TakeCISIdentity(found, drive);
  CopyItemFields(item, r, taken ? found : before);
}

// The configuration page of the older controllers has no string
// descriptors: nothing is written for them, 0.
uint32_t WriteConfigurationItem(CISItem item) {
  const bool revision = item == CISItem::Revision;
  const uint8_t drive = g_targetDrive;
  if (revision) Trace(IsCodeMarkKind(Target().kind) ? "UpdateCIS3A6  Rv \r\n" : "UpdateCIS Rv \r\n");
  return WriteByKind(
      [&] { return item == CISItem::StringDescriptors ? 0 : UpdateCIS(item, drive); },
      [&](uint32_t page, uint32_t isLast) { return UpdateCIS3A6(item, drive, page, isLast); });
}

namespace {

// The common course of the changing methods: open the current drive
// (lastError 8 and 0 when it cannot be opened), let `store` put the new
// values into its record, write `item`, close.  The writer's result.  After
// a failed write the record holds what the unit will be found with.
template <class Store>
uint32_t ChangeAndWrite(CUSBDevice* device, CISItem item, Store store) {
  DriveRecord& r = CurrentRecord();
  if (!device->OpenDrive()) {
    r.lastError = kErrDeviceNotOpened;
    return 0;
  }
  const DriveRecord before = r;
  store(r);
  const uint32_t result = WriteConfigurationItem(item);
  // The older controllers keep no string descriptors: those stay in the
  // record alone, and nothing failed.
  if (result == 0 && (IsCodeMarkKind(r.kind) || item != CISItem::StringDescriptors))
    TakeItemFromDevice(item, before);
  device->CloseDrive();
  return result;
}

// ---- ChangeSetting -------------------------------------------------------------

// The record fields of a ChangeSetting request, in the order they are taken.
void ApplySettings(DriveRecord& r, const ChangeSettingParams& s, uint32_t mask) {
  if (mask & kSetSettingB) r.settingB = s.settingB;
  if (mask & kSetSettingA) r.settingA = s.settingA;
  if (mask & kSetLun1Unformatted) r.lun1Unformatted = s.lun1Unformatted;
  if (mask & kSetWriteProtectBits) r.writeProtectBits = s.writeProtectBits;
  if (mask & kSetInquiryStrings) {
    StoreIdentityText(r.inquiryVendor, s.inquiryVendor, sizeof s.inquiryVendor, ' ');
    StoreIdentityText(r.inquiryProduct, s.inquiryProduct, sizeof s.inquiryProduct, ' ');
  }
  if (mask & kSetUsbIds) StoreUsbIds(r, s.vendorId, s.productId);
  if (mask & kSetRevision) StoreIdentityText(r.revision, s.revision, sizeof s.revision, '0');
}

// The volume labels the request names, public, secure, LUN1 in turn; false
// at the first that fails.  A label that fills its field has no terminator
// there: it is passed on as a terminated copy.
bool ApplyLabels(CUSBDevice* device, const ChangeSettingParams& s, uint32_t mask) {
  struct Label {
    uint32_t bit;
    uint8_t areaMask;
    const char* field;
  };
  const Label labels[] = {{kSetPublicLabel, 1, s.publicLabel},
                          {kSetSecureLabel, 2, s.secureLabel},
                          {kSetLun1Label, 4, s.lun1Label}};
  for (const Label& l : labels) {
    if (!(mask & l.bit)) continue;
    char text[sizeof s.publicLabel + 1] = {};
    std::memcpy(text, l.field, sizeof s.publicLabel);
    if (!device->ChangeVolumeID(l.areaMask, text)) return false;
  }
  return true;
}

// ---- Reads of the configuration block ----------------------------------------

// Whether one page of the record's size fits a page buffer (and a page size
// of 0, a record without flash figures, leaves nothing to read).
bool PageFitsBuffer(uint32_t pageSize) { return pageSize != 0 && pageSize <= kPageBufferBytes; }

// The first page at `page` into `out` (512 bytes), after the page and the
// whole block from it on were read without a command error.
bool ReadConfigurationPage(DriveRecord& r, uint32_t page, uint8_t drive, uint8_t* out) {
  const uint32_t pageSize = r.pageSize, pages = r.pagesPerBlock;
  if (page == kNoCodeMarkPage || !PageFitsBuffer(pageSize)) return false;
  WorkBuffer first(kPageBufferBytes);
  WorkBuffer block(std::max(kBlockBufferBytes, pages * pageSize));
  if (!ReadPageJudged(r, page, first.data(), drive)) return false;
  const uint32_t perCall = kPageBufferBytes / pageSize;
  const bool blockRead = CommandsLeftFlagClear(r, [&] {
    for (uint32_t done = 0; done < pages;) {
      const uint32_t n = std::min(pages - done, perCall);
      g_transport.ReadPages(page + done, uint16_t(n), block.data() + done * pageSize, 0, drive);
      done += n;
    }
  });
  if (!blockRead) return false;
  std::memcpy(out, first.data(), kDumpBytes);
  return true;
}

// The production record of the opened target: 1 valid (copied to `out`
// unless it is null), 2 checksum mismatch, 0 none to read.
uint8_t ReadMPInfo(uint8_t* out) {
  DriveRecord& r = Target();
  const uint32_t copy0 = r.codeMarkPage0;
  if (!IsCodeMarkKind(r.kind) || r.flashType == 0 || copy0 == kNoCodeMarkPage ||
      !PageFitsBuffer(r.pageSize))
    return 0;
  WorkBuffer page(kPageBufferBytes);
  if (!ReadPageJudged(r, copy0 + MPInfo::kPageOffset, page.data(), g_targetDrive)) return 0;
  if (!MPInfoValid(page.data())) return 2;
  if (out) std::memcpy(out, page.data(), MPInfo::kSize);
  return 1;
}

}  // namespace

uint32_t CUSBDevice::ChangeDeviceType(uint8_t type) {
  return ChangeAndWrite(this, CISItem::MediaType, [&](DriveRecord& r) { r.mediaType = type; });
}

uint32_t CUSBDevice::SetSerialNumber(uint8_t* serial) {
  if (serial[0] == 0) return 0;
  // 14 characters; a shorter text is stored with zeros after it, and
  // nothing of the host's buffer past its terminator is read.
  return ChangeAndWrite(this, CISItem::SerialNumber, [&](DriveRecord& r) {
    const char* text = reinterpret_cast<const char*>(serial);
    const size_t n = strnlen(text, 14);
    std::memcpy(r.serialNumber, text, n);
    std::memset(r.serialNumber + n, 0, 14 - n);
  });
}

uint32_t CUSBDevice::ChangeVendorProductName(char* vendor, char* product) {
  return ChangeAndWrite(this, CISItem::VendorProduct, [&](DriveRecord& r) {
    if (vendor) StoreIdentityText(r.inquiryVendor, vendor, sizeof r.inquiryVendor + 1, ' ');
    if (product) StoreIdentityText(r.inquiryProduct, product, sizeof r.inquiryProduct + 1, ' ');
  });
}

uint32_t CUSBDevice::ChangeVIDPID(uint16_t vid, uint16_t pid) {
  return ChangeAndWrite(this, CISItem::VidPid, [&](DriveRecord& r) { StoreUsbIds(r, vid, pid); });
}

uint32_t CUSBDevice::ChangeRevision(uint8_t* revision) {
  return ChangeAndWrite(this, CISItem::Revision, [&](DriveRecord& r) {
    StoreIdentityText(r.revision, reinterpret_cast<const char*>(revision), sizeof r.revision, '0');
  });
}

uint32_t CUSBDevice::ChangeDescriptor(char* manufacturer, char* product) {
  return ChangeAndWrite(this, CISItem::StringDescriptors, [&](DriveRecord& r) {
    if (manufacturer) {
      StoreDescriptor(r.manufacturerDescriptor, manufacturer, sizeof r.manufacturerDescriptor / 2, false);
    }
    if (product) StoreDescriptor(r.productDescriptor, product, sizeof r.productDescriptor / 2, false);
  });
}

uint32_t CUSBDevice::GetDescriptor(uint8_t* manufacturer, uint8_t* product) {
  const DriveRecord& r = CurrentRecord();
  CopyDescriptorText(r.manufacturerDescriptor, manufacturer);
  CopyDescriptorText(r.productDescriptor, product);
  return 1;
}

uint32_t CUSBDevice::ChangeSetting(void* settings) {
  const ChangeSettingParams& s = *static_cast<const ChangeSettingParams*>(settings);
  const uint32_t mask = s.mask;
  if (mask == 0) return 1;
  DriveRecord& r = CurrentRecord();
  ApplySettings(r, s, mask);
  if (!ApplyLabels(this, s, mask)) return 0;
  if (mask & kSetStringDescriptors) {
    StoreDescriptor(r.manufacturerDescriptor, s.manufacturerText, sizeof s.manufacturerText, true);
    StoreDescriptor(r.productDescriptor, s.productText, sizeof s.productText, true);
  }
  if (!OpenDrive()) {
    r.lastError = kErrDeviceNotOpened;
    return 0;
  }
  const uint8_t drive = g_targetDrive;
  const uint32_t result = WriteByKind(
      [&] { return ChangeSettingCIS(drive); },
      [&](uint32_t page, uint32_t isLast) { return ChangeSettingCIS3A6(drive, page, isLast); });
  CloseDrive();
  return result;
}

uint8_t CUSBDevice::GetMPInfo(uint8_t* out, uint32_t) {
  if (!OpenDrive()) {
    CurrentRecord().lastError = kErrDeviceNotOpened;
    return 0;
  }
  const uint8_t result = ReadMPInfo(out);
  CloseDrive();
  return result;
}

uint32_t CUSBDevice::DumpCIS(uint8_t* out) {
  // The current drive is opened directly: the command target stays as it is.
  const uint8_t drive = uint8_t(g_currentDrive);
  if (!g_transport.OpenDevice(drive)) {
    g_transport.CloseDevice(drive);
    return 0;
  }
  // An older controller's record keeps 0 here: the page of block 0.
  DriveRecord& r = CurrentRecord();
  const bool read = ReadConfigurationPage(r, r.codeMarkPage0, drive, out);
  g_transport.CloseDevice(drive);
  return read ? 1 : 0;
}

}  // namespace mivra
