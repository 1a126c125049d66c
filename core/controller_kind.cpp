#include "core/controller_kind.h"

#include <cstring>

#include "core/drive_table.h"

namespace mivra {

namespace {

// Firmware tags in the vendor-specific INQUIRY text, in search order.
struct Tag {
  const char* text;
  uint16_t kind;
};
constexpr Tag kTags[] = {
    {"KoL", kKind3AB}, {"QZ0", kKind3A4}, {"QZ1", kKind3A5},
    {"QZ2", kKind3AC}, {"Qzff", kKind3A6}, {"QZ", kKind3A4},
};

constexpr size_t kTextOffset = 36;
constexpr size_t kInquirySize = 80;

}  // namespace

uint16_t ControllerKindFromInquiry(const uint8_t* inquiry, size_t size) {
  // The text runs from byte 36 to the first zero; a zeroed copy keeps the
  // search inside the data.
  char data[kInquirySize + 1] = {};
  std::memcpy(data, inquiry, size < kInquirySize ? size : kInquirySize);
  const char* text = data + kTextOffset;
  uint16_t kind = 0;
  for (const Tag& tag : kTags) {
    if (std::strstr(text, tag.text)) {
      kind = tag.kind;
      break;
    }
  }
  if (kind == kKind3A6 && data[46] == 'F') kind = kKind3B9;
  return kind;
}

}  // namespace mivra
