// The hidden areas of the current drive: area 1 in flash block 1, read page
// by page and written by rewriting the whole block; area 2 as whole-disk
// sectors beyond the disk.  Each method opens the current drive and closes
// it again (the size of area 1 needs no command).
#include <cstring>
#include <optional>

#include "api/cusb_device.h"
#include "controller/block_common.h"
#include "controller/codemark_writers.h"
#include "core/diag.h"
#include "core/drive_table.h"
#include "core/hidden_area.h"
#include "transport/transport_ops.h"

namespace mivra {

namespace {

constexpr uint32_t kPieceBytes = 65536;         // largest page transfer of one call
constexpr uint32_t kMaxSectorsPerCommand = 255;  // a command carries its count in one byte

DriveRecord& Target() { return g_driveTablePtr[g_targetDrive]; }

// Runs `transfer` and tells whether its reads worked, by the command error
// flag of the target record.
template <class Transfer>
bool ReadsWorked(Transfer transfer) {
  return CommandsLeftFlagClear(Target(), transfer);
}

// The pages of block 1 in pieces of at most 64 KB: move(page address,
// pages, byte offset in the block image).
template <class Move>
void BlockInPieces(const DriveRecord& r, uint32_t pageSize, Move move) {
  const uint32_t perPiece = kPieceBytes / pageSize;
  const uint32_t pages = r.pagesPerBlock;
  for (uint32_t done = 0; done < pages;) {
    const uint32_t n = pages - done < perPiece ? pages - done : perPiece;
    move(uint32_t(r.blockSpan) + done, uint16_t(n), done * pageSize);
    done += n;
  }
}

uint32_t WriteBlockPages(const DriveRecord& r, uint32_t address, uint16_t pages, uint8_t* data) {
  return std::memcmp(r.firmwareRevision, "QZ11", 4) == 0
             ? g_transport.WritePagesGuarded(address, pages, data, g_targetDrive)
             : g_transport.WritePages(address, pages, data, g_targetDrive);
}

bool EraseBlock1() { return g_transport.EraseBlock(Target().blockSpan, g_targetDrive) == 0; }

// Writes `image` over the erased block 1.  Every piece is written even
// after one failed, so that the configuration copy and the other pages come
// back wherever they can.  True when every piece went.
bool WriteBlock1(const HiddenArea1Layout& area, uint8_t* image) {
  const DriveRecord& r = Target();
  bool written = true;
  BlockInPieces(r, area.pageSize, [&](uint32_t address, uint16_t pages, uint32_t offset) {
    if (WriteBlockPages(r, address, pages, image + offset) != 0) written = false;
  });
  return written;
}

// Whether block 1's first page reads back as `image` has it.
bool FirstPageAsMeant(const HiddenArea1Layout& area, const uint8_t* image) {
  WorkBuffer page(area.pageSize);
  return ReadPageJudged(Target(), Target().blockSpan, page.data(), g_targetDrive) &&
         std::memcmp(page.data(), image, area.pageSize) == 0;
}

// Block 1 with the caller's sectors in it: read whole, erased, written back
// whole.  Nothing is erased unless every page was read, and a block whose
// erase failed is left as it was.  True when every page went back.
//
// The block's first page holds a configuration copy.  When a write failed
// and left that page not as it was, the block is written once more; when
// the page is still not right on a CodeMark unit whose other copy loads,
// the page is left blank instead (the record no longer names that copy,
// and its next rewrite builds it from the other), with the hidden pages
// written as meant.
bool RewriteBlock1(const HiddenArea1Layout& area, uint16_t start, uint16_t count,
                   const uint8_t* buffer) {
  DriveRecord& r = Target();
  WorkBuffer image(area.pageSize * r.pagesPerBlock);
  const bool read = ReadsWorked([&] {
    BlockInPieces(r, area.pageSize, [&](uint32_t address, uint16_t pages, uint32_t offset) {
      g_transport.ReadPages(address, pages, image.data() + offset, 0, g_targetDrive);
    });
  });
  if (!read) return false;
  std::memcpy(image.data() + uint32_t(start) * kHiddenSectorSize, buffer,
              uint32_t(count) * kHiddenSectorSize);
  if (!EraseBlock1()) return false;
  if (WriteBlock1(area, image.data())) return true;
  if (FirstPageAsMeant(area, image.data())) return false;
  if (EraseBlock1() && WriteBlock1(area, image.data()) && FirstPageAsMeant(area, image.data())) return true;
  if (FirstPageAsMeant(area, image.data())) return false;
  const uint32_t copy = r.blockSpan;
  if (!IsCodeMarkKind(r.kind) || (copy != r.codeMarkPage0 && copy != r.codeMarkPage1) ||
      !ForgetCodeMarkCopyWhileOtherLoads(r, g_targetDrive, copy))
    return false;
  std::memset(image.data(), 0xFF, area.pageSize);
  if (EraseBlock1()) WriteBlock1(area, image.data());
  return false;
}

// Sectors of hidden area 1 into the caller's buffer: a part of the first
// page, whole pages straight into the buffer, a part of the last page.
void ReadArea1(const HiddenArea1Layout& area, uint32_t start, uint32_t count, uint8_t* buffer) {
  const uint32_t spp = area.sectorsPerPage, span = Target().blockSpan;
  const uint32_t offset = start % spp;
  uint32_t head = offset ? spp - offset : 0;
  if (head > count) head = count;
  const uint32_t tail = (count - head) % spp;
  const uint32_t middle = (count - head - tail) / spp;
  WorkBuffer page(area.pageSize);
  if (head) {
    g_transport.ReadPages(span + start / spp, 1, page.data(), 0, g_targetDrive);
    std::memcpy(buffer, page.data() + offset * kHiddenSectorSize, head * kHiddenSectorSize);
  }
  if (middle) {
    g_transport.ReadPages(span + start / spp + (head ? 1 : 0), uint16_t(middle),
                          buffer + head * kHiddenSectorSize, 0, g_targetDrive);
  }
  if (tail) {
    std::memset(page.data(), 0, area.pageSize);
    g_transport.ReadPages(span + (start + count - tail) / spp, 1, page.data(), 0, g_targetDrive);
    std::memcpy(buffer + (count - tail) * kHiddenSectorSize, page.data(), tail * kHiddenSectorSize);
  }
}

// Whether sectors [start, start + count) lie in block 1 of a reachable
// geometry (counted without 16-bit wrap).
bool InBlockSectors(const HiddenArea1Layout& area, uint16_t start, uint16_t count) {
  return area.sectorsPerPage != 0 && uint32_t(start) + count <= area.blockSectors;
}

// Asks the opened drive for hidden area 2; a failed request is an area of
// no sectors.
HiddenArea2Info AskHiddenArea2() {
  uint8_t reply[sizeof(HiddenArea2Info)] = {};
  if (!g_transport.GetHiddenArea2Info(reply, g_targetDrive)) return {0, 0};
  return ParseHiddenArea2Info(reply);
}

// Opens the current drive and answers the whole-disk sector of `start`
// within hidden area 2 in *first.  False (drive closed again, nothing sent
// but the size request) when the drive cannot be opened or the request
// does not end below the area's last sector, which is never reached; a
// range that wraps past 32 bits is refused as well.
bool OpenArea2Range(uint32_t start, uint16_t count, uint32_t* first, CUSBDevice* device) {
  if (!device->OpenDrive()) return false;
  const HiddenArea2Info area = AskHiddenArea2();
  const uint64_t end = uint64_t(start) + count;
  if (end >= area.sectorCount || uint64_t(area.firstSector) + end > UINT32_MAX) {
    device->CloseDrive();
    return false;
  }
  *first = area.firstSector + start;
  return true;
}

// A whole-disk transfer in pieces of at most 255 sectors; transfer(lba,
// count, data) answers whether its piece worked.  Every piece is tried.
template <class Transfer>
bool InSectorPieces(uint32_t lba, uint32_t count, uint8_t* buffer, Transfer transfer) {
  bool ok = true;
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = count - done < kMaxSectorsPerCommand ? count - done : kMaxSectorsPerCommand;
    if (!transfer(lba + done, uint16_t(n), buffer + done * kHiddenSectorSize)) ok = false;
    done += n;
  }
  return ok;
}

}  // namespace

void CUSBDevice::GetHiddenArea1Size(uint32_t* out) {
  const HiddenArea1Info info = HiddenArea1Of(CurrentRecord()).info;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(out);
  PutLE32(bytes, info.firstSector);
  PutLE32(bytes + 4, info.sectorCount);
}

uint32_t CUSBDevice::WriteHiddenArea1(uint16_t startSector, uint16_t count, uint8_t* buffer) {
  const HiddenArea1Layout area = HiddenArea1Of(CurrentRecord());
  // The pages ahead of the area hold the configuration copy; a request of
  // no sectors reaches none of them.
  if (!InBlockSectors(area, startSector, count) || (count != 0 && startSector < area.info.firstSector))
    return 0;
  if (!OpenDrive()) return 0;
  bool ok = count == 0;
  if (!ok) {
    // On the CodeMark controllers block 1 holds a configuration copy, which
    // the controller lets a rewrite touch only with the secure medium
    // selected, as for the configuration writers.
    std::optional<SecureMediumSelection> medium;
    if (IsCodeMarkKind(Target().kind)) medium.emplace(Target(), g_targetDrive);
    ok = RewriteBlock1(area, startSector, count, buffer);
  }
  CloseDrive();
  return ok ? 1 : 0;
}

uint32_t CUSBDevice::ReadHiddenArea1(uint16_t startSector, uint16_t count, uint8_t* buffer) {
  const HiddenArea1Layout area = HiddenArea1Of(CurrentRecord());
  if (!InBlockSectors(area, startSector, count)) return 0;
  if (!OpenDrive()) return 0;
  const bool ok = ReadsWorked([&] { ReadArea1(area, startSector, count, buffer); });
  CloseDrive();
  return ok ? 1 : 0;
}

void CUSBDevice::GetHiddenArea2Size(uint32_t* out) {
  if (!OpenDrive()) return;
  const HiddenArea2Info info = AskHiddenArea2();
  uint8_t* bytes = reinterpret_cast<uint8_t*>(out);
  PutLE32(bytes, 0);
  PutLE32(bytes + 4, info.sectorCount);
  CloseDrive();
}

uint32_t CUSBDevice::WriteHiddenArea2(uint32_t start, uint16_t count, uint8_t* buffer) {
  uint32_t first = 0;
  if (!OpenArea2Range(start, count, &first, this)) return 0;
  // The controller expects whole-disk sector 0 to be read before a write
  // beyond the disk; its data is not needed.
  WorkBuffer scratch(kHiddenSectorSize);
  g_transport.ReadPhysicalSectors(0, 1, scratch.data(), 0, g_targetDrive);
  const bool ok = InSectorPieces(first, count, buffer, [](uint32_t lba, uint16_t n, uint8_t* data) {
    return (g_transport.WritePhysicalSectors(lba, n, data, g_targetDrive) & 0xFF) == 0;
  });
  CloseDrive();
  return ok ? 1 : 0;
}

uint32_t CUSBDevice::ReadHiddenArea2(uint32_t start, uint16_t count, uint8_t* buffer) {
  uint32_t first = 0;
  if (!OpenArea2Range(start, count, &first, this)) return 0;
  // Sector 0 first, as before a write; the area's sectors overwrite it.
  g_transport.ReadPhysicalSectors(0, 1, buffer, 0, g_targetDrive);
  const bool ok = ReadsWorked([&] {
    InSectorPieces(first, count, buffer, [](uint32_t lba, uint16_t n, uint8_t* data) {
      g_transport.ReadPhysicalSectors(lba, n, data, 0, g_targetDrive);
      return true;
    });
  });
  CloseDrive();
  return ok ? 1 : 0;
}

}  // namespace mivra
