#include "core/hidden_area.h"

#include "controller/codemark_block.h"
#include "core/diag.h"

namespace mivra {

namespace {

// Pages of block 1 ahead of hidden area 1 on the older controllers: the
// configuration copy and the page after it.
constexpr uint32_t kConfigurationPages = 2;
// Pages of a CodeMark copy's block that its rewrites own: the block page
// (0), the production page (3) and the page cleared by every rewrite (4);
// the extension page is page 2 with flash flag 0x08, page 8 with 0x04 only.
constexpr uint32_t kCodeMarkPages = 5;
constexpr uint32_t kCodeMarkLateExtensionPage = 8;
constexpr uint8_t kFlagExtensionAt2 = 0x08;
constexpr uint8_t kFlagExtensionAt8 = 0x04;

bool InBlock1(uint32_t pageAddress, uint32_t span) {
  return pageAddress != kNoCodeMarkPage && pageAddress >= span && uint64_t(pageAddress) < 2ull * span;
}

uint32_t FirstAreaPage(const DriveRecord& r) {
  const uint32_t span = r.blockSpan;
  // A copy the writers dropped keeps its place: the next rewrite puts it back.
  const uint32_t page0 = CodeMarkCopyPlaceOf(r, 0), page1 = CodeMarkCopyPlaceOf(r, 1);
  if (!IsCodeMarkKind(r.kind) || !(InBlock1(page0, span) || InBlock1(page1, span)))
    return kConfigurationPages;
  const uint8_t flags = r.flashFlags;
  if (!(flags & kFlagExtensionAt2) && (flags & kFlagExtensionAt8)) return kCodeMarkLateExtensionPage + 1;
  return kCodeMarkPages;
}

}  // namespace

HiddenArea1Layout HiddenArea1Of(const DriveRecord& r) {
  HiddenArea1Layout a = {};
  a.pageSize = r.pageSize & 0xFFFF;
  const uint32_t pages = r.pagesPerBlock, span = r.blockSpan;
  if (a.pageSize == 0 || a.pageSize % kHiddenSectorSize != 0 || span < pages) return a;
  a.sectorsPerPage = a.pageSize / kHiddenSectorSize;
  a.blockSectors = a.sectorsPerPage * pages;
  a.info.firstSector = FirstAreaPage(r) * a.sectorsPerPage;
  // The block span counts the block's sectors; a span with gaps beyond the
  // real pages must not promise sectors that do not exist.
  const uint32_t end = span < a.blockSectors ? span : a.blockSectors;
  a.info.sectorCount = end > a.info.firstSector ? end - a.info.firstSector : 0;
  return a;
}

HiddenArea2Info ParseHiddenArea2Info(const uint8_t reply[8]) {
  return {GetLE32(reply), GetLE32(reply + 4)};
}

}  // namespace mivra
