// The FormatParams of a FAT format through Mivra_Format or
// Mivra_USBDiskPartition with a layout: the LUN-0 part and the secure area
// in MB, a password; every field not named is 0.
#pragma once

#include <cstring>

#include "Mivra.h"

namespace mivra {

inline FormatParams LayoutFormat(uint32_t lun0MB, uint32_t secureMB, const char* password,
                                 uint8_t flags = 3, uint8_t mediaKind = 0) {
  FormatParams p;
  std::memset(&p, 0, sizeof p);
  p.action = 1;
  p.mediaKind = mediaKind;
  p.flags = flags;
  p.lun0SizeMB = lun0MB;
  p.secureSizeMB = secureMB;
  std::strncpy(p.password, password, sizeof p.password);
  return p;
}

}  // namespace mivra
