// The host's record of Mivra_ChangeSetting: several identity and setting
// changes in one pass.  197 bytes, byte-packed, numbers little-endian (the
// byte order of every target), texts zero-terminated within their fields.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra {

// Bits of ChangeSettingParams::mask: the fields to apply.  0 applies nothing.
enum ChangeSettingMask : uint32_t {
  kSetInquiryStrings = 0x001,     // inquiryVendor, inquiryProduct
  kSetUsbIds = 0x002,             // vendorId, productId
  kSetRevision = 0x004,           // revision
  kSetPublicLabel = 0x008,        // publicLabel
  kSetStringDescriptors = 0x010,  // manufacturerText, productText
  kSetSettingA = 0x020,
  kSetSettingB = 0x040,
  kSetLun1Unformatted = 0x080,
  kSetWriteProtectBits = 0x100,
  kSetSecureLabel = 0x200,        // secureLabel
  kSetLun1Label = 0x400,          // lun1Label
};

#pragma pack(push, 1)
struct ChangeSettingParams {
  uint32_t mask;
  char inquiryVendor[9];
  char inquiryProduct[17];
  uint16_t vendorId;
  uint16_t productId;
  char revision[4];  // up to 4 characters, the terminator optional
  char publicLabel[11];
  uint8_t settingA;
  uint8_t settingB;
  uint8_t lun1Unformatted;
  uint8_t writeProtectBits;
  char manufacturerText[60];
  char productText[62];
  char secureLabel[11];
  char lun1Label[11];
};
#pragma pack(pop)

static_assert(sizeof(ChangeSettingParams) == 197, "ChangeSettingParams is 197 bytes");
static_assert(offsetof(ChangeSettingParams, inquiryProduct) == 13, "ChangeSettingParams");
static_assert(offsetof(ChangeSettingParams, vendorId) == 30, "ChangeSettingParams");
static_assert(offsetof(ChangeSettingParams, revision) == 34, "ChangeSettingParams");
static_assert(offsetof(ChangeSettingParams, publicLabel) == 38, "ChangeSettingParams");
static_assert(offsetof(ChangeSettingParams, settingA) == 49, "ChangeSettingParams");
static_assert(offsetof(ChangeSettingParams, writeProtectBits) == 52, "ChangeSettingParams");
static_assert(offsetof(ChangeSettingParams, manufacturerText) == 53, "ChangeSettingParams");
static_assert(offsetof(ChangeSettingParams, productText) == 113, "ChangeSettingParams");
static_assert(offsetof(ChangeSettingParams, secureLabel) == 175, "ChangeSettingParams");
static_assert(offsetof(ChangeSettingParams, lun1Label) == 186, "ChangeSettingParams");

}  // namespace mivra
