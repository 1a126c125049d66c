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

// The sector size a unit must have: 2048 bytes for a CD-ROM unit, 512 for
// a disk unit.  Hosts size their sector buffers from it.
uint32_t ServedBlockLength(const DriveRecord& record);

// Takes the block length of a READ CAPACITY reply (8 bytes, zeroed before
// the command) into the record.  A reply that did not come or says 0 leaves
// the record's length as it is; false, with the record untouched, when the
// unit reports a length other than ServedBlockLength: such a unit is not
// accepted, since a read would put more bytes into a host's buffer than the
// host made room for.
bool TakeReportedBlockLength(DriveRecord& record, const uint8_t* capacity);

// Asks the unit's READ CAPACITY for its block length; 512 when no reply
// comes.  False when the unit reports a length it may not have.
bool ReadBlockLength(DriveRecord& record, uint8_t drive);

}  // namespace mivra
