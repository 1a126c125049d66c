// Small volume structures that tests write into a simulated unit, so that
// the simulated host (and the library's letter matching) find a volume.
#pragma once

#include <cstring>
#include <vector>

#include "core/diag.h"
#include "sim/controller.h"

namespace mivra {

// A FAT16 boot sector with the given volume serial (and label, when given).
inline void WriteFat16BootSector(simctl::Controller& c, uint8_t lun, uint32_t serial,
                                 const char* label = nullptr) {
  std::vector<uint8_t> s(c.UnitSectorSize(lun), 0);
  s[0] = 0xEB; s[1] = 0x3C; s[2] = 0x90;
  s[12] = 0x02;  // 512 bytes per sector
  s[13] = 4; s[14] = 1; s[16] = 2; s[22] = 8;
  PutLE32(&s[39], serial);
  if (label) std::memcpy(&s[43], label, std::strlen(label));
  s[510] = 0x55; s[511] = 0xAA;
  c.WriteUnitSector(lun, 0, s.data());
}

// An ISO 9660 primary volume descriptor at sector 16, so that a CD-ROM
// unit is matched by its label.
inline void WriteIsoDescriptor(simctl::Controller& c, uint8_t lun, const char* label) {
  std::vector<uint8_t> s(c.UnitSectorSize(lun), 0);
  s[0] = 1;
  std::memcpy(&s[1], "CD001", 5);
  s[6] = 1;
  std::memset(&s[40], ' ', 32);
  std::memcpy(&s[40], label, std::strlen(label));
  c.WriteUnitSector(lun, 16, s.data());
}

}  // namespace mivra
