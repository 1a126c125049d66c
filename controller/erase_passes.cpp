#include "controller/erase_passes.h"

#include <algorithm>
#include <cstring>

#include "controller/block_common.h"
#include "core/diag.h"
#include "core/drive_table.h"
#include "transport/transport_ops.h"

namespace mivra {

uint16_t g_jobProgress = 0;

namespace {

constexpr uint32_t kBufferBytes = 65536;
constexpr uint32_t kBufferAlign = 4;
constexpr uint32_t kMaxPieceSectors = 128;    // 64 KB of 512-byte sectors
constexpr uint32_t kPassShare = 50;           // the pass's part of the scale
constexpr uint32_t kSecureZeroLimit = 0x15000;
constexpr uint32_t kFirstBlock = 2;           // blocks 0 and 1: configuration
constexpr uint32_t kSpareBytes = 16;
// The erase result of a request that did not come back with a status byte
// (the transport's failure value): no erase was tried on the flash.
constexpr uint32_t kEraseNotDone = 0xFF;

// Sectors of one WriteSectors call from the 64 KB buffer; 0 when the
// sector size does not fit it.
uint32_t PieceSectors(uint32_t blockLength) {
  if (blockLength == 0 || blockLength > kBufferBytes) return 0;
  return std::min(kBufferBytes / blockLength, kMaxPieceSectors);
}

// "QZ" firmware with a fourth character of '1' or above is cleared the
// fast way: 0xFF sectors over the first half of the disk from block 2 on,
// without erasing or marking any block.
bool ClearsByWriting(const DriveRecord& r) {
  return r.firmwareRevision[0] == 'Q' && r.firmwareRevision[1] == 'Z' && r.firmwareRevision[3] >= '1';
}

void StoreProgress(DriveRecord& r, uint64_t done, uint64_t whole) {
  const uint32_t cap = uint32_t(g_jobProgress) + kPassShare;
  r.progress = uint16_t(std::min<uint64_t>(done * kPassShare / whole, cap));
}

void OverwriteFirstHalf(DriveRecord& r, uint8_t* ones, uint8_t drive) {
  const uint32_t span = r.blockSpan;
  const uint64_t end = uint64_t(r.blockCount) * span / 2;
  const uint32_t piece = PieceSectors(r.blockLength);
  uint64_t written = 0;
  for (uint64_t p = uint64_t(kFirstBlock) * span; p < end; p += span) {
    for (uint32_t done = 0; piece != 0 && done < span;) {
      const uint32_t n = std::min(piece, span - done);
      // A write that does not go through would fail for every sector after
      // it as well: the pass ends.
      if (g_transport.WriteSectors(uint32_t(p + done), uint16_t(n), ones, drive) != 0) return;
      done += n;
    }
    written += span;
    StoreProgress(r, written, end);
  }
}

bool SpareGood(const uint8_t* spare) {
  return (spare[4] == 0xFF || spare[4] == 0x01) && spare[5] == 0xFF;
}

// The spare area of one page.  A read that fails leaves the buffer as an
// erased page's, so it cannot get a good block marked bad by itself.
const uint8_t* ReadSpare(uint32_t page, uint8_t* spare, uint8_t drive) {
  std::memset(spare, 0xFF, kSpareBytes);
  g_transport.ReadRedundantArea(page, spare, 0, drive);
  return spare;
}

void EraseBlockByBlock(DriveRecord& r, uint8_t drive) {
  const uint32_t span = r.blockSpan;
  const uint64_t end = uint64_t(r.blockCount) * span;
  const uint32_t lastPage = r.pagesPerBlock ? r.pagesPerBlock - 1u : 0;
  uint8_t spare[kSpareBytes];
  uint32_t handled = 0;
  for (uint64_t at = uint64_t(kFirstBlock) * span; at < end; at += span) {
    const uint32_t p = uint32_t(at);
    if (!SpareGood(ReadSpare(p, spare, drive)) || ReadSpare(p + lastPage, spare, drive)[5] != 0xFF) {
      g_transport.MarkBadBlock(p, 1, drive);
    } else {
      // Only the flash's own status marks a block bad; a request that did not
      // reach the unit says nothing of the block, and the unit is gone for
      // every block after it: the pass ends.
      const uint32_t status = g_transport.EraseBlock(p, drive);
      if (status == kEraseNotDone) return;
      ++handled;
      if (status != 0 || !SpareGood(ReadSpare(p, spare, drive))) g_transport.MarkBadBlock(p, 1, drive);
    }
    StoreProgress(r, handled, r.blockCount - kFirstBlock);
  }
}

}  // namespace

void EraseAllBlocks(uint8_t drive) {
  DriveRecord& r = g_driveTablePtr[drive];
  uint8_t* ones = static_cast<uint8_t*>(AllocateAlignedBuffer(kBufferBytes, kBufferAlign));
  std::memset(ones, 0xFF, kBufferBytes);
  if (ClearsByWriting(r)) {
    OverwriteFirstHalf(r, ones, drive);
  } else {
    EraseBlockByBlock(r, drive);
  }
  FreeAlignedBuffer(ones);
  g_transport.FinishBlockScan(drive);
  g_jobProgress = uint16_t(g_jobProgress + kPassShare);
  r.progress = g_jobProgress;
}

void FillZero(uint32_t firstSector, uint32_t sectorCount, uint8_t drive) {
  DriveRecord& r = g_driveTablePtr[drive];
  if (firstSector == 0 && sectorCount == 0) {
    const uint32_t secure = r.secureStart, lun1 = r.lun1Start;
    // A boundary pair in the wrong order is no secure area.
    if (lun1 <= secure) return;
    const uint32_t n = std::min(lun1 - secure, kSecureZeroLimit);
    Trace("FillZero Secure");
    firstSector = secure;
    sectorCount = n - 1;
  }
  WorkBuffer zeros(kBufferBytes);
  uint32_t progress = r.progress;
  for (uint32_t written = 0; written < sectorCount;) {
    const uint32_t n = std::min(kMaxPieceSectors, sectorCount - written);
    // As in the erase pass, a write that does not go through ends the pass.
    if (g_transport.WriteSectors(firstSector + written, uint16_t(n), zeros.data(), drive) != 0) return;
    written += n;
    if (progress < kPassShare) {
      progress = uint32_t(uint64_t(written) * kPassShare / sectorCount);
      r.progress = uint16_t(progress);
    }
  }
}

}  // namespace mivra
