/*
 * Builds an ISO 9660 image with a second, Joliet tree from a host folder and writes it through a
 * temporary file. BuildISOImage drives it in two phases: the whole layout is computed in memory
 * first, then the sectors are written strictly in layout order, since nothing here seeks. Each
 * tree is walked while its volume descriptor is built, and the end of the ISO tree's tables is the
 * start of the Joliet tree's directories. Both trees give their files the same extents, so the
 * file data is stored once. Write errors are gathered in the ISOImageFile and judged at the end,
 * before the temporary file may take the image's name.
 */
#include "volume/iso_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/diag.h"
#include "core/drive_table.h"
#include "core/file_replace.h"
#include "platform/win32_const.h"

namespace mivra {

namespace {

// Stored blank-padded at offset 574 of both descriptors: 128 single bytes in the primary one, at
// most 64 UCS-2 characters in the Joliet one.
constexpr char kApplicationId[] = "Tavrin Tech. Inc";
constexpr uint32_t kMaxDirectories = 65535;  // 16-bit path-table numbers

// ISO 9660 both-endian number, little-endian copy first: 2048 becomes 00 08 08 00. Takes 4 bytes.
void PutBoth16(uint8_t* p, uint16_t value) {
  PutLE16(p, value);
  PutBE16(p + 2, value);
}

// The 8-byte form of PutBoth16: little-endian copy in bytes 0 to 3, big-endian copy in bytes 4 to
// 7.
void PutBoth32(uint8_t* p, uint32_t value) {
  PutLE32(p, value);
  PutBE32(p + 4, value);
}

// Rounds up by division and remainder, because adding 2047 first would wrap for sizes near 4 GiB.
// 0 gives 0, 2048 gives 1 and 2049 gives 2.
uint32_t SectorsFor(uint32_t bytes) {
  return bytes / kIsoSectorSize + (bytes % kIsoSectorSize != 0);
}

// Text of the ANSI code page as UTF-16 (without the terminator).
std::vector<win::WCHAR> Wide(const char* text) {
  // With length -1 the count includes the terminator, which is popped below. A failed conversion
  // leaves a single zero, so the pop stays valid and the result is empty.
  int n = win::MultiByteToWideChar(win::CP_ACP, 0, text, -1, nullptr, 0);
  std::vector<win::WCHAR> wide(n > 0 ? size_t(n) : 1, 0);
  if (n > 0) win::MultiByteToWideChar(win::CP_ACP, 0, text, -1, wide.data(), n);
  wide.pop_back();
  return wide;
}

// UTF-16 text as big-endian bytes into a field, at most maxChars characters.
void PutUcs2Be(uint8_t* destination, const char* text, size_t maxChars) {
  // The characters are laid out little-endian first because CopyField swaps each pair. Only the
  // text itself is written, so the caller must have blanked the field beforehand.
  std::vector<win::WCHAR> wide = Wide(text);
  size_t n = std::min(wide.size(), maxChars);
  std::vector<uint8_t> little(2 * n);
  for (size_t i = 0; i < n; ++i) PutLE16(&little[2 * i], wide[i]);
  CopyField(destination, little.data(), uint32_t(little.size()), kFieldUcs2Be);
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The time one second later, carried through minutes, hours, days, months
// and years.
win::SYSTEMTIME OneSecondLater(win::SYSTEMTIME t) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Each step returns as soon as a unit does not overflow; 31 December 23:59:59 runs through all
  // of them and ends at 1 January 00:00:00 of the next year.
  if (++t.wSecond < 60) return t;
  t.wSecond = 0;
  if (++t.wMinute < 60) return t;
  t.wMinute = 0;
  if (++t.wHour < 24) return t;
  t.wHour = 0;
  // The remainder keeps the table index below 12. For February of a leap year this gives 29, so
  // the second after 28 February 23:59:59 falls on the 29th.
  int days = kDays[(t.wMonth - 1) % 12] + (t.wMonth == 2 && IsLeapYear(t.wYear));
  if (++t.wDay <= days) return t;
  t.wDay = 1;
  if (++t.wMonth <= 12) return t;
  t.wMonth = 1;
  ++t.wYear;
  return t;
}

// A 17-byte descriptor date: sixteen digits and the offset byte (blank).
void PutDescriptorDate(uint8_t* field, const win::SYSTEMTIME& t) {
  char text[32];
  // The remainders hold each number to its width, so the text is exactly 4 + 5 * 2 + 2 + 1 = 17
  // characters, the "00" being hundredths of a second.
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d00 ", t.wYear % 10000,
                t.wMonth % 100, t.wDay % 100, t.wHour % 100, t.wMinute % 100,
                t.wSecond % 100);
  std::memcpy(field, text, 17);
}

// Fills one descriptor and, on the way, walks the source folder into list and places the tree's
// directories and path tables. nextSector receives the first sector after them. Returns the walk's
// result, 0 when an entry could not be taken. Two fields stay provisional until BuildISOImage
// completes them: the volume size and the root record's data length.
uint32_t BuildVolumeDescriptor(uint8_t* d, ISOBuildParams* params, CLinkList& list,
                               uint32_t firstDirSector, uint32_t& nextSector,
                               bool joliet, WalkShared* shared) {
  const uint8_t mode = joliet ? kFieldUcs2Be : kFieldSingleByte;
  ZeroField(d, kIsoSectorSize);
  d[0] = joliet ? 2 : 1;
  std::memcpy(d + 1, "CD001", 5);
  d[6] = 1;
  BlankField(d + 8, 32, mode);

  // Rewrites the caller's label in place, and only in the primary pass; the Joliet pass comes
  // second and so picks up the same converted label.
  if (!joliet) MakeISOLabel(params->volumeLabel);
  if (joliet) {
    PutUcs2Be(d + 40, params->volumeLabel, 16);
  } else {
    CopyField(d + 40, params->volumeLabel, 32, kFieldSingleByte);
  }
  // Volume set size 1, volume sequence number 1, then the logical block size, which makes every
  // extent in the image a 2048-byte sector number.
  PutBoth16(d + 120, 1);
  PutBoth16(d + 124, 1);
  PutBoth16(d + 128, uint16_t(kIsoSectorSize));

  win::SYSTEMTIME now;
  win::GetLocalTime(&now);
  PutDescriptorDate(d + 813, now);
  PutDescriptorDate(d + 830, OneSecondLater(now));
  // The expiration and effective dates: character zeros, not zero bytes, are how ISO 9660 marks a
  // date as not given.
  std::memcpy(d + 847, "0000000000000000 ", 17);
  std::memcpy(d + 864, "0000000000000000 ", 17);
  d[881] = 1;

  // Identifier fields must hold blanks when unused, not the zeros set above. The one at 574 is
  // blanked too, as PutUcs2Be does not pad.
  for (uint32_t offset : {190u, 318u, 446u, 574u}) BlankField(d + offset, 128, mode);
  for (uint32_t offset : {702u, 739u, 776u}) BlankField(d + offset, 37, mode);
  if (joliet) {
    PutUcs2Be(d + 574, kApplicationId, 64);
  } else {
    CopyField(d + 574, kApplicationId, 128, kFieldSingleByte);
  }

  // The root's directory record, embedded in the descriptor. One sector is a placeholder length;
  // the real one is known only after SetDirectorySizes.
  FillRecordHead(d + 156, firstDirSector, kIsoSectorSize, kFieldDirectory);
  // The root is identified by a single zero byte, which completes the 34-byte record.
  d[156 + 33] = 0;

  // The root is its own parent, so firstDirSector serves both as the first extent to hand out and
  // as the parent extent.
  uint32_t nextExtent = firstDirSector, fileSectors = 0, lastDirSectors = 0;
  uint32_t complete = WalkISOFolder(list, params->sourceFolder, nextExtent, firstDirSector,
                                    true, fileSectors, mode, 0, lastDirSectors, shared);
  FixParentRecords(list);

  // Layout of one tree: directories, L table, M table. With firstDirSector 19, three directory
  // sectors and a one-sector table, L lies at 22, M at 23 and nextSector is 24.
  uint32_t tableSize = ComputePathTableSize(list);
  uint32_t tableSectors = SectorsFor(tableSize);
  PutLE32(d + 132, tableSize);
  PutBE32(d + 136, tableSize);
  uint32_t lTable = firstDirSector + CountDirectorySectors(list);
  uint32_t mTable = lTable + tableSectors;
  // Unlike most numbers here these are stored in one byte order each, that of the table they point
  // to. The optional second tables at 144 and 152 stay zero.
  PutLE32(d + 140, lTable);
  PutBE32(d + 148, mTable);
  nextSector = mTable + tableSectors;

  PutBoth32(d + 80, fileSectors);  // completed by BuildISOImage
  // The escape sequence by which readers recognise a Joliet descriptor (UCS-2 level 3).
  if (joliet) std::memcpy(d + 88, "%/E", 3);
  return complete;
}

// The records of each directory (same parentExtent, in list order) laid
// into sectors, keyed by the directory's extent.
std::map<uint32_t, SectorFill> DirectoryFills(const CLinkList& list) {
  // Gives the sector count that WriteISODirectoryRecords will really use, since both follow the
  // same packing rule. With records of 100 bytes, twenty fill 2000 bytes and the twenty-first
  // opens a second sector. The result holds before and after SortByParentExtent, because a stable
  // sort keeps each directory's own order.
  std::map<uint32_t, SectorFill> fills;
  ForEachElement<ISODirNode>(list, [&](ISODirNode* node) {
    fills[node->parentExtent].Add(RecordLength(node));
  });
  return fills;
}

void UpdateProgress(uint64_t counter, uint32_t totalSectors) {
  // Computed in 64 bits, as an image may exceed 4 GiB. A total of zero reports 0 instead of
  // dividing by it.
  uint64_t whole = uint64_t(totalSectors) * kIsoSectorSize;
  uint16_t progress = uint16_t(whole ? counter * 100 / whole : 0);
  if (g_currentDrive < uint32_t(kDriveCount)) g_driveTable[g_currentDrive].progress = progress;
  Trace("CurrentProgress = %04X\n", progress);
}

// Returns size whether or not the write succeeds; a failure shows only in file.writeFailed, which
// BuildISOImage checks at the end.
uint32_t WriteBytes(ISOImageFile& file, const void* data, uint32_t size) {
  file.Write(data, size);
  return size;
}

uint32_t FilePosition(const ISOImageFile& file) { return uint32_t(file.Position()); }

// A short write counts as a failure. The flag is only ever set here, so one failure condemns the
// image even if later writes succeed, and flushed advances regardless.
void WriteAll(ISOImageFile& file, const void* data, size_t size) {
  win::DWORD written = 0;
  if (!win::WriteFile(file.handle, data, win::DWORD(size), &written, nullptr) || written != size)
    file.writeFailed = true;
  file.flushed += size;
}

// Fills size bytes from a source file: what it holds, then zeros (a file
// that shrank since the walk keeps its sectors).  False on a read error.
bool ReadPiece(win::HANDLE source, uint8_t* buffer, uint32_t size, uint64_t& dataLeft) {
  // Zeroing first supplies the padding after the file's last byte: a 5000-byte file takes 6144
  // bytes, the last 1144 of them zeros.
  std::memset(buffer, 0, size);
  uint32_t want = uint32_t(std::min<uint64_t>(size, dataLeft));
  win::DWORD got = 0;
  if (want && !win::ReadFile(source, buffer, want, &got, nullptr)) return false;
  dataLeft -= std::min<uint64_t>(got, dataLeft);
  // A short read means the file ended early, so the following pieces skip reading and are all
  // zeros.
  if (got < want) dataLeft = 0;
  return true;
}

// The lists do not own their ISODirNodes, so each return after the walks has to come through here.
void Release(CLinkList& iso, CLinkList& joliet) {
  FreeISONodeList(iso);
  FreeISONodeList(joliet);
}

// Both trees must describe the same files in the same order (the folder
// may have changed between the two walks), and their directories must be
// numbered in 16 bits.
bool TreesAgree(const CLinkList& iso, const CLinkList& joliet) {
  std::vector<const ISODirNode*> isoFiles, jolietFiles;
  // Starts at 1 for the root, which appears in the list only as "." and ".." nodes, and these are
  // not counted.
  uint32_t directories = 1;
  ForEachElement<ISODirNode>(iso, [&](ISODirNode* n) {
    if (n->kind == kNodeFile) isoFiles.push_back(n);
    if (n->kind == kNodeDirectory && !IsDotNode(n)) ++directories;
  });
  ForEachElement<ISODirNode>(joliet, [&](ISODirNode* n) {
    if (n->kind == kNodeFile) jolietFiles.push_back(n);
  });
  // AssignFileExtents numbers each tree separately, but only the ISO tree's files are written. A
  // differing count, path or size would leave Joliet records pointing at the wrong sectors.
  if (directories > kMaxDirectories || isoFiles.size() != jolietFiles.size()) return false;
  for (size_t i = 0; i < isoFiles.size(); ++i)
    if (std::strcmp(isoFiles[i]->sourcePath, jolietFiles[i]->sourcePath) != 0 ||
        GetLE32(isoFiles[i]->record + 10) != GetLE32(jolietFiles[i]->record + 10))
      return false;
  return true;
}

}  // namespace

// Small records and sectors are gathered into large writes; a piece as
// large as the buffer goes straight to the file.
void ISOImageFile::Write(const void* data, uint32_t size) {
  // Flushing before the append keeps the bytes in order and the buffer within its limit. A piece
  // that bypasses the buffer therefore also finds it already empty.
  if (buffered.size() + size > kIsoOutputBuffer) Flush();
  if (size >= kIsoOutputBuffer) {
    WriteAll(*this, data, size);
    return;
  }
  // Reserved once: clearing the buffer in Flush keeps its capacity.
  if (buffered.capacity() < kIsoOutputBuffer) buffered.reserve(kIsoOutputBuffer);
  const auto* bytes = static_cast<const uint8_t*>(data);
  buffered.insert(buffered.end(), bytes, bytes + size);
}

// Has to run before the handle is closed, or the last gathered bytes never reach the file.
void ISOImageFile::Flush() {
  if (buffered.empty()) return;
  const size_t size = buffered.size();
  WriteAll(*this, buffered.data(), size);
  buffered.clear();
}

// ---- Field helpers -----------------------------------------------------------

void ZeroField(uint8_t* destination, uint32_t count) { std::memset(destination, 0, count); }

// count is in bytes, also for UCS-2. The pairs start at destination, so it must be a character
// boundary; an odd count such as 37 ends in half a character.
void BlankField(uint8_t* destination, uint32_t count, uint8_t mode) {
  uint8_t pair[2] = {0x20, 0x20};
  if (mode == kFieldUcs2Le) pair[1] = 0x00;
  if (mode == kFieldUcs2Be) pair[0] = 0x00;
  for (uint32_t i = 0; i < count; ++i)
    destination[i] = mode == kFieldSingleByte ? 0x20 : pair[i & 1];
}

// Single-byte text stops at a NUL or at width and is blank-padded. The UCS-2 modes read width
// bytes from source without looking for an end, so the source must hold that many; the big-endian
// mode swaps each pair. An unknown mode writes nothing.
void CopyField(uint8_t* destination, const void* source, uint32_t width, uint8_t mode) {
  const auto* bytes = static_cast<const uint8_t*>(source);
  if (mode == kFieldSingleByte) {
    uint32_t n = uint32_t(strnlen(static_cast<const char*>(source), width));
    std::memcpy(destination, bytes, n);
    BlankField(destination + n, width - n, kFieldSingleByte);
  } else if (mode == kFieldUcs2Le) {
    std::memcpy(destination, bytes, width);
  } else if (mode == kFieldUcs2Be) {
    for (uint32_t i = 0; i + 1 < width; i += 2) {
      destination[i] = bytes[i + 1];
      destination[i + 1] = bytes[i];
    }
  }
}

void MakeISOLabel(char* text) {
  // Works byte by byte and keeps the length: "My disc-1" becomes "MY_DISC_1".
  for (; *text; ++text) {
    char c = *text;
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    *text = alnum ? char(c >= 'a' ? c - 32 : c) : '_';
  }
}

// ---- Descriptors -------------------------------------------------------------

uint32_t BuildPrimaryVolumeDescriptor(uint8_t* descriptor, ISOBuildParams* params,
                                      CLinkList& isoList, uint32_t firstDirSector,
                                      uint32_t& nextSector, WalkShared* shared) {
  return BuildVolumeDescriptor(descriptor, params, isoList, firstDirSector, nextSector,
                               false, shared);
}

// Run after the primary descriptor: it relies on the converted label, takes the listings that the
// first walk left in shared, and starts at the sector the primary one returned.
uint32_t BuildJolietVolumeDescriptor(uint8_t* descriptor, ISOBuildParams* params,
                                     CLinkList& jolietList, uint32_t firstDirSector,
                                     uint32_t& nextSector, WalkShared* shared) {
  return BuildVolumeDescriptor(descriptor, params, jolietList, firstDirSector, nextSector,
                               true, shared);
}

uint32_t BuildTerminatorDescriptor(uint8_t* descriptor) {
  ZeroField(descriptor, kIsoSectorSize);
  descriptor[0] = 255;
  std::memcpy(descriptor + 1, "CD001", 5);
  descriptor[6] = 1;
  return 0;
}

// ---- Layout ------------------------------------------------------------------

uint32_t ComputePathTableSize(const CLinkList& list) {
  if (list.IsEmpty()) return 0;
  // The root's record: 8 fixed bytes, a one-byte identifier and a pad byte. WriteISOPathTable
  // starts its table with the same 10 bytes.
  uint32_t size = 10;
  ForEachElement<ISODirNode>(list, [&](ISODirNode* node) {
    if (node->kind != kNodeDirectory || IsDotNode(node)) return;
    uint32_t length = IdentifierLength(node);
    // Records are padded to even length: an identifier of 5 bytes takes 8 + 5 + 1 = 14. The sum
    // must match what SerializePathTableRecord produces, or the descriptor's table size is wrong.
    size += 8 + length + (length & 1);
  });
  return size;
}

uint32_t CountDirectorySectors(const CLinkList& list) {
  uint32_t sectors = 0;
  for (const auto& group : DirectoryFills(list)) sectors += group.second.sectors;
  return sectors;
}

void AssignFileExtents(CLinkList& list, uint32_t firstSector) {
  // Follows list order, as WriteISOFileData does, so the list must already be sorted. An empty
  // file takes no sector and shares its extent with the next file: from sector 30, sizes 3000, 0
  // and 10 get 30, 32 and 32.
  uint32_t next = firstSector;
  ForEachElement<ISODirNode>(list, [&](ISODirNode* node) {
    if (node->kind != kNodeFile) return;
    PutBoth32(node->record + 2, next);
    node->ownExtent = next;
    PutLE32(node->pathRecord + 2, next);
    next += SectorsFor(GetLE32(node->record + 10));
  });
}

void SetDirectorySizes(CLinkList& list) {
  // Fills are keyed by the directory that holds the records and looked up by the extent a record
  // points to. Testing the flag byte includes "." and ".." records, which need the lengths of the
  // directories they name. Lengths are whole sectors: two sectors give 4096.
  std::map<uint32_t, SectorFill> fills = DirectoryFills(list);
  ForEachElement<ISODirNode>(list, [&](ISODirNode* node) {
    if (!(node->record[25] & kFieldDirectory)) return;
    auto found = fills.find(RecordExtent(node));
    if (found != fills.end())
      PutBoth32(node->record + 10, found->second.sectors * kIsoSectorSize);
  });
}

// ---- Writers -----------------------------------------------------------------

uint32_t SerializeDirectoryRecord(const ISODirNode* node, uint8_t* destination) {
  uint32_t length = RecordLength(node);
  uint32_t idLength = IdentifierLength(node);
  // Clears the whole record length, so the pad byte after the identifier is zero.
  std::memset(destination, 0, length);
  std::memcpy(destination, node->record, 33);
  if (IsDotNode(node)) {
    // On disc "." and ".." are the single bytes 0 and 1, not the text kept in the node.
    destination[33] = IsParentLink(node) ? 0x01 : 0x00;
  } else {
    std::memcpy(destination + 33, node->identifier, idLength);
  }
  return length;
}

// Numbers stay little-endian here; WriteISOPathTable converts them for the M table. destination
// needs room for the padded length, which is returned.
uint32_t SerializePathTableRecord(const ISODirNode* node, uint8_t* destination) {
  uint32_t idLength = node->pathRecord[0];
  uint32_t length = 8 + idLength + (idLength & 1);
  std::memset(destination, 0, length);
  std::memcpy(destination, node->pathRecord, 8);
  if (!IsDotNode(node)) std::memcpy(destination + 8, node->pathIdentifier, idLength);
  return length;
}

// The list must be sorted by parentExtent, so that each directory's records lie together and the
// directories come in extent order. No extent is checked while writing: a record lands where the
// layout said only because both use the same order and packing.
void WriteISODirectoryRecords(ISOImageFile& file, const CLinkList& list,
                              uint64_t& counter, uint32_t totalSectors) {
  auto* sector = static_cast<uint8_t*>(AllocateAlignedBuffer(kIsoSectorSize, 1));
  std::memset(sector, 0, kIsoSectorSize);
  uint32_t used = 0;
  auto flush = [&] {
    counter += WriteBytes(file, sector, kIsoSectorSize);
    std::memset(sector, 0, kIsoSectorSize);
    used = 0;
  };
  const ISODirNode* previous = nullptr;
  ForEachElement<ISODirNode>(list, [&](ISODirNode* node) {
    bool newDirectory = previous && previous->parentExtent != node->parentExtent;
    // A record never crosses a sector boundary, and each directory starts a new sector. Testing
    // used keeps an empty sector from being written.
    if (used && (newDirectory || used + RecordLength(node) > kIsoSectorSize)) flush();
    used += SerializeDirectoryRecord(node, sector + used);
    previous = node;
    UpdateProgress(counter, totalSectors);
  });
  if (used) flush();
  UpdateProgress(counter, totalSectors);
  FreeAlignedBuffer(sector);
}

void WriteISOPathTable(ISOImageFile& file, const CLinkList& list, uint8_t type,
                       uint64_t& counter, uint32_t totalSectors) {
  if (list.IsEmpty()) return;
  // Numbers: the root 1, then level by level, each level in list order;
  // looked up by the directory's extent.
  std::unordered_map<uint32_t, uint64_t> numbers;
  std::vector<ISODirNode*> order;
  auto* root = static_cast<ISODirNode*>(list.GetFirst()->data);
  numbers[root->ownExtent] = 1;
  // Directories are numbered before any parent is looked up below. The loop ends at the first
  // level without directories, as a deeper one would need a parent there.
  for (int16_t level = 1;; ++level) {
    size_t before = order.size();
    ForEachElement<ISODirNode>(list, [&](ISODirNode* node) {
      if (node->kind != kNodeDirectory || IsDotNode(node) || node->depth != level) return;
      order.push_back(node);
      // The size after the push plus 1, so the first directory below the root gets number 2.
      numbers[node->ownExtent] = order.size() + 1;
    });
    if (order.size() == before) break;
  }

  std::vector<uint8_t> table(10, 0);
  // Root record: identifier length 1, its extent, and itself as parent; the zero identifier and
  // the pad are already in place.
  table[0] = 1;
  PutLE32(&table[2], RecordExtent(root));
  PutLE16(&table[6], 1);
  for (ISODirNode* node : order) {
    auto parent = numbers.find(node->parentExtent);
    PutLE16(node->pathRecord + 6, uint16_t(parent != numbers.end() ? parent->second : 1));
    size_t at = table.size();
    // Grows by room for the longest record, then trims to the length actually serialized.
    table.resize(at + 8 + kIsoPathSize);
    table.resize(at + SerializePathTableRecord(node, &table[at]));
  }
  // The M table carries the same records with big-endian numbers.
  if (type == kPathTableM) {
    // Steps from record to record by their padded lengths, converting extent and parent number in
    // place; the identifiers stay as they are.
    for (size_t at = 0; at < table.size();) {
      PutBE32(&table[at + 2], GetLE32(&table[at + 2]));
      PutBE16(&table[at + 6], GetLE16(&table[at + 6]));
      at += 8 + table[at] + (table[at] & 1);
    }
  }
  // Zero-fills to the whole sectors reserved as tableSectors, so that whatever follows starts on
  // its planned extent.
  table.resize(size_t(SectorsFor(uint32_t(table.size()))) * kIsoSectorSize, 0);
  counter += WriteBytes(file, table.data(), uint32_t(table.size()));
  UpdateProgress(counter, totalSectors);
}

uint32_t WriteISOFileData(ISOImageFile& file, const CLinkList& list, uint64_t& counter,
                          uint32_t totalSectors) {
  if (list.IsEmpty()) {
    Trace("link list is empty");
    return 0;
  }
  auto* piece = static_cast<uint8_t*>(AllocateAlignedBuffer(kIsoDataPiece, 1));
  uint32_t result = 1;
  uint32_t lastWritten = 0;
  for (CLinkNode* n = list.GetFirst(); n != list.tail && result; n = n->next) {
    auto* node = static_cast<ISODirNode*>(n->data);
    if (node->kind != kNodeFile) continue;
    // Sharing only reads makes the open fail while another program has the file open for writing,
    // which ends the build.
    win::HANDLE source =
        win::CreateFileA(node->sourcePath, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                         win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, 0);
    if (source == win::INVALID_HANDLE_VALUE) {
      Trace("fwrite fail, numwritten : %x, position : %x\n", lastWritten, FilePosition(file));
      result = 0;
      break;
    }
    // Exactly the sectors that the layout gave the file.
    uint64_t dataLeft = GetLE32(node->record + 10);
    // Based on the size recorded by the walk, so a file that has grown since is cut at that size
    // and one that shrank is zero-filled. An empty file is opened but writes nothing.
    uint64_t allocated = uint64_t(SectorsFor(uint32_t(dataLeft))) * kIsoSectorSize;
    lastWritten = 0;
    for (uint64_t done = 0; done < allocated; done += lastWritten) {
      uint32_t size = uint32_t(std::min<uint64_t>(kIsoDataPiece, allocated - done));
      if (!ReadPiece(source, piece, size, dataLeft)) {
        Trace("fwrite fail, numwritten : %x, position : %x\n", lastWritten,
              FilePosition(file));
        result = 0;
        // Leaves only the inner loop, so the source is still closed; the zero result then ends the
        // outer one.
        break;
      }
      lastWritten = WriteBytes(file, piece, size);
      counter += lastWritten;
      UpdateProgress(counter, totalSectors);
      if (lastWritten != size) break;
    }
    if (result)
      Trace("fwrite succ, numwritten : %x, position : %x\n", lastWritten, FilePosition(file));
    win::CloseHandle(source);
  }
  FreeAlignedBuffer(piece);
  return result;
}

void WriteISOPadding(ISOImageFile& file, uint32_t count, uint64_t& counter,
                     uint32_t totalSectors) {
  auto* sector = static_cast<uint8_t*>(AllocateAlignedBuffer(kIsoSectorSize, 1));
  std::memset(sector, 0, kIsoSectorSize);
  for (uint32_t i = 0; i < count; ++i) {
    counter += WriteBytes(file, sector, kIsoSectorSize);
    UpdateProgress(counter, totalSectors);
  }
  FreeAlignedBuffer(sector);
}

// ---- The build -----------------------------------------------------------------

uint32_t BuildISOImage(const char* reserved, const char* imagePath, const char* label,
                       ISOBuildParams* params) {
  Trace("PREPARE_DATA\n");
  CLinkList isoList, jolietList;
  // The folder must end within its 260 bytes, because later code reads it as a terminated string.
  if (!imagePath || !params || strnlen(params->sourceFolder, sizeof params->sourceFolder) ==
                                   sizeof params->sourceFolder)
    return 0;

  char* target = params->volumeLabel;
  const char* text = label ? label : "";
  // strspn skips the blanks, so an empty or all-blank label ends at the terminator here and is
  // replaced by the local date as eight digits.
  if (text[std::strspn(text, " ")] == 0) {
    win::SYSTEMTIME today;
    win::GetLocalTime(&today);
    std::snprintf(target, 9, "%04d%02d%02d", today.wYear % 10000, today.wMonth % 100,
                  today.wDay % 100);
  } else if (text != target) {
    // memmove, because the caller's label may overlap the parameter block.
    std::memmove(target, text, std::strlen(text) + 1);
  }

  uint8_t primary[kIsoSectorSize], joliet[kIsoSectorSize], terminator[kIsoSectorSize];
  uint32_t s1 = 0, s2 = 0;
  WalkShared shared;
  // Keeps an earlier image that lies in the source folder from being packed into the new one.
  shared.excluded = FullHostPath(imagePath);
  uint32_t taken =
      BuildPrimaryVolumeDescriptor(primary, params, isoList, kIsoFirstDirSector, s1, &shared);
  taken &= BuildJolietVolumeDescriptor(joliet, params, jolietList, s1, s2, &shared);
  shared.listings.clear();
  BuildTerminatorDescriptor(terminator);

  // The primary descriptor's size field still holds the file sectors counted by the walk. s2, the
  // end of the Joliet tables, is also the first sector of file data.
  uint32_t totalSectors = GetLE32(primary + 80) + s2 + kIsoTrailingSectors;
  PutBoth32(primary + 80, totalSectors);
  PutBoth32(joliet + 80, totalSectors);

  for (auto [list, descriptor] : {std::pair<CLinkList*, uint8_t*>{&isoList, primary},
                                  std::pair<CLinkList*, uint8_t*>{&jolietList, joliet}}) {
    // The order matters: sorting fixes the file order that the extents follow. Starting both lists
    // at s2 makes them point at the same data.
    SortByParentExtent(*list);
    AssignFileExtents(*list, s2);
    SetDirectorySizes(*list);
    auto* root = static_cast<ISODirNode*>(list->GetFirst()->data);
    // Replaces the placeholder length in the descriptor's root record, both byte orders at once.
    std::memcpy(descriptor + 156 + 10, root->record + 10, 8);
  }
  // Checked before any file is created, so a refused build leaves the disc untouched.
  if (!taken || !TreesAgree(isoList, jolietList)) {
    Release(isoList, jolietList);
    return 0;
  }

  Trace("WRITE_ISO\n");
  char temp[kReplaceTempChars + 1];
  ISOImageFile file(CreateFileBeside(imagePath, temp));
  if (file.handle == win::INVALID_HANDLE_VALUE) {
    Trace("Problem opening the file\n");
    Release(isoList, jolietList);
    return 0;
  }

  // The 16 system sectors and three descriptors come to 19 sectors, and the ISO tree's directories
  // follow directly.
  std::vector<uint8_t> systemArea(16 * kIsoSectorSize, 0);
  WriteBytes(file, systemArea.data(), uint32_t(systemArea.size()));
  for (const uint8_t* descriptor : {primary, joliet, terminator})
    WriteBytes(file, descriptor, kIsoSectorSize);
  uint64_t counter = 0;
  // Must repeat the layout order of BuildVolumeDescriptor for each tree: directories, L table, M
  // table.
  for (const CLinkList* list : {&isoList, &jolietList}) {
    WriteISODirectoryRecords(file, *list, counter, totalSectors);
    WriteISOPathTable(file, *list, kPathTableL, counter, totalSectors);
    WriteISOPathTable(file, *list, kPathTableM, counter, totalSectors);
  }
  uint32_t result = WriteISOFileData(file, isoList, counter, totalSectors);
  WriteISOPadding(file, kIsoTrailingSectors, counter, totalSectors);

  // The last buffered bytes may fail too, so this comes before writeFailed is examined.
  file.Flush();
  win::CloseHandle(file.handle);
  Release(isoList, jolietList);
  // The counter leaves out the system area and the descriptors, so the computed percentage can
  // stop short of 100.
  if (g_currentDrive < uint32_t(kDriveCount)) g_driveTable[g_currentDrive].progress = 100;
  Trace("CurrentProgress = 100\n");
  // Only a whole image takes the name; an older one stays otherwise.
  if (!result || file.writeFailed) {
    win::DeleteFileA(temp);
    return 0;
  }
  return PutInPlace(temp, imagePath) ? 1 : 0;
}

}  // namespace mivra
