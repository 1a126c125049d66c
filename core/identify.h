// Controller identification from the INQUIRY data, and the flash geometry
// of the older controllers.
#pragma once

#include <cstdint>

#include "core/drive_table.h"

namespace mivra {

// The most physical blocks per zone that a detection takes a device at: the
// flash-information reader stores no more, and the CodeMark search reads
// no more, whatever the device reports.
constexpr uint32_t kBlocksPerZoneLimit = 1000;

uint32_t IdentifyDeviceKind(DriveRecord& record, uint8_t drive);
uint32_t ReadFlashInfo(DriveRecord& record, uint8_t drive);

// The sub-revision digit of the INQUIRY data: '0'..'9', 'A'..'F' and
// 'a'..'f' give 0..15; any other character 0.
uint16_t SubKindFromDigit(char digit);

}  // namespace mivra
