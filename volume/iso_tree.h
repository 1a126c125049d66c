// The two in-memory trees of an ISO 9660 image: the ISO tree (upper-case
// d-character identifiers with ";1") and the Joliet tree (UCS-2 big-endian
// identifiers), both made by one recursive walk of a host folder.  Each
// entry becomes an ISODirNode holding the head of its directory record and
// of its path-table record; the nodes of one tree lie, in walk order, in a
// CLinkList.  The walk also places every directory (its first sector) and
// counts the sectors of the file data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/diag.h"

namespace mivra {

constexpr uint32_t kIsoSectorSize = 2048;
constexpr uint32_t kIsoPathSize = 260;          // node and entry text buffers
constexpr uint32_t kIsoMaxIdentifier = 221;     // 33 + 221 + pad = 254: a one-byte record length
// Joliet identifiers of at most 103 UCS-2 characters, ";1" included: the
// most that readers of Joliet names take.
constexpr uint32_t kJolietMaxIdentifier = 206;
constexpr uint32_t kIsoDotRecordLength = 34;

// The host's parameter block of an image build (single-byte ANSI text).
#pragma pack(push, 1)
struct ISOBuildParams {
  char sourceFolder[260];
  char isoFileName[260];
  // NUL-terminated label of the host's length, rewritten by the build.
  char volumeLabel[1];
};
#pragma pack(pop)
static_assert(offsetof(ISOBuildParams, isoFileName) == 260, "ISOBuildParams");
static_assert(offsetof(ISOBuildParams, volumeLabel) == 520, "ISOBuildParams");

// FieldMode: the mode byte of MakeISOName and of the field helpers.
constexpr uint8_t kFieldSingleByte = 0x10;   // ISO identifiers, blank-padded text
constexpr uint8_t kFieldUcs2Le = 0x20;
constexpr uint8_t kFieldUcs2Be = 0x40;       // Joliet
constexpr uint8_t kFieldDirectory = 0x02;    // MakeISOName: a directory

constexpr uint8_t kNodeFile = 1;
constexpr uint8_t kNodeDirectory = 2;
constexpr uint8_t kPathTableL = 0x12;
constexpr uint8_t kPathTableM = 0x13;

struct ISODirNode {
  uint8_t record[33];       // directory record bytes 0..32 as in the image
  char* identifier;         // 260 bytes: the identifier bytes, or "." / ".."
  uint8_t pathRecord[8];    // path-table record bytes 0..7, little-endian
  char* pathIdentifier;     // the same buffer as identifier
  uint32_t ownExtent;
  uint32_t parentExtent;    // extent of the directory holding this record
  int16_t depth;            // 1 for the root's entries; 0 for the root's . and ..
  char* sourcePath;         // 260 bytes: folder, "\", listing name
  uint8_t kind;             // kNodeFile or kNodeDirectory
};

struct FolderEntry {
  char name[260];
  char path[260];
  uint32_t attributes;      // only FILE_ATTRIBUTE_DIRECTORY is kept
  uint32_t sizeHigh;
  uint32_t sizeLow;
};

// ---- The linked list -----------------------------------------------------

struct CLinkNode {
  explicit CLinkNode(void* element = nullptr) : data(element) {}
  bool IsLinked() const { return prev && next; }
  void Unlink();

  CLinkNode* prev = nullptr;
  CLinkNode* next = nullptr;
  void* data = nullptr;     // not owned
};

void ZeroLinkNode(CLinkNode* node);
void LinkNodeBefore(CLinkNode* position, CLinkNode* node);

// A doubly linked list between two sentinels held in the list itself.  It
// owns its CLinkNodes, not their data.
class CLinkList {
 public:
  CLinkList();
  ~CLinkList();
  CLinkList(const CLinkList&) = delete;
  CLinkList& operator=(const CLinkList&) = delete;

  CLinkNode* GetFirst() const { return head->next; }
  CLinkNode* GetLast() const { return tail->prev; }
  CLinkNode* GetAt(uint32_t index) const;
  bool IsEmpty() const { return head->next == tail; }
  uint32_t GetCount() const;
  void PushBack(CLinkNode* node) { LinkNodeBefore(tail, node); }
  void Clear();

  CLinkNode headNode;
  CLinkNode tailNode;
  CLinkNode* head;
  CLinkNode* tail;
};

// Calls f(element) for every element of a list, first to last.
template <typename T, typename F>
void ForEachElement(const CLinkList& list, F f) {
  for (CLinkNode* n = list.GetFirst(); n != list.tail; n = n->next)
    f(static_cast<T*>(n->data));
}

void SwapNodeData(CLinkList& list, uint32_t i, uint32_t j);
// Stable sort of ISODirNode elements by parentExtent, ascending.
void SortByParentExtent(CLinkList& list);
void FreeISONodeList(CLinkList& list);
// Deletes every element (of type T); the nodes stay.
template <typename T>
void FreeListData(CLinkList& list) {
  for (CLinkNode* n = list.GetFirst(); n != list.tail; n = n->next) {
    delete static_cast<T*>(n->data);
    n->data = nullptr;
  }
}
inline void FreeFolderEntries(CLinkList& list) { FreeListData<FolderEntry>(list); }

ISODirNode* NewISODirNode();
FolderEntry* NewFolderEntry();

// ---- Records ---------------------------------------------------------------

// Bytes 0..32 of a directory record: extent and data length both-endian,
// the local time with the offset byte 0x20, the flags, volume sequence 1,
// identifier length 1 and record length 34.
void FillRecordHead(uint8_t* record, uint32_t extent, uint32_t dataLength,
                    uint8_t flags);
// The record head of a "." or ".." node; a directory's node gets its
// identifier buffer holding name.
void BuildDirectoryRecord(ISODirNode* node, uint32_t extent,
                          uint32_t dataLength, const char* name, uint8_t flags);
uint32_t BuildPathTableRecord(ISODirNode* node, uint32_t extent,
                              uint8_t identifierLength, uint8_t type,
                              char* identifier);
// Writes an entry's identifier into dest (at least 2 * length + 4 bytes)
// and returns its length in bytes; 0 for an unknown mode.
uint32_t MakeISOName(uint8_t* dest, const void* source, uint32_t length,
                     uint8_t mode);

// The "." and ".." nodes; IsParentLink: "..".
bool IsDotNode(const ISODirNode* node);
bool IsParentLink(const ISODirNode* node);
// Identifier length (byte 32) and record length of a node.
inline uint8_t IdentifierLength(const ISODirNode* node) { return node->record[32]; }
inline uint32_t RecordLength(const ISODirNode* node) { return node->record[0]; }
// The little-endian copy of a record's extent.
inline uint32_t RecordExtent(const ISODirNode* node) { return GetLE32(node->record + 2); }

// Packs records into 2048-byte sectors one after another: a record that
// does not fit into the rest of a sector starts the next one.
struct SectorFill {
  uint32_t sectors = 0;
  uint32_t used = 0;
  // Adds a record; true when it opens a new sector.
  bool Add(uint32_t length) {
    bool opens = sectors == 0 || used + length > kIsoSectorSize;
    if (opens) {
      ++sectors;
      used = 0;
    }
    used += length;
    return opens;
  }
};

// ---- The walk ----------------------------------------------------------------

// One entry of a folder's listing, as the host listed it.
struct ListedEntry {
  std::string name;
  uint32_t attributes = 0;
  uint32_t sizeHigh = 0;
  uint32_t sizeLow = 0;
};

// A folder's listing: whether it could be opened (the host's error when
// not) and its entries other than "." and "..", in listing order.
struct FolderListing {
  bool opened = false;
  uint32_t error = 0;
  std::vector<ListedEntry> entries;
};

// What the two walks of one image build share: the image's own path in
// its full form (FullHostPath), left out of both trees, and every folder's
// listing, taken by the first walk and read again by the second, so that
// the host lists each folder once and both trees hold the same entries.
struct WalkShared {
  std::string excluded;
  std::unordered_map<std::string, FolderListing> listings;   // by folder path
};

// Walks folder into list (see the calling order in iso_writer.cpp).  Returns
// 1 when every entry was taken, 0 when one could not be: a path longer than
// 259 characters, a file of 4 GiB or more, a folder whose listing could
// not be opened (a subfolder is then an empty directory), or a top folder
// that does not exist.  With `shared`, an entry whose full path is its
// excluded one (compared by SameHostPath) is left out and the folders'
// listings are kept there.
uint32_t WalkISOFolder(CLinkList& list, const char* folder, uint32_t& nextExtent,
                       uint32_t parentExtent, bool isTop, uint32_t& fileSectors,
                       uint8_t mode, int16_t depth, uint32_t& lastDirSectors,
                       WalkShared* shared = nullptr);
// Whether two host paths name the same entry: compared without regard to
// ASCII case, with '/' taken as '\' and repeated separators as one.
bool SameHostPath(const char* a, const char* b);
// A host path in the full form the host gives it (GetFullPathNameA): taken
// from the current directory when relative, with ".", ".." and trailing
// dots and blanks resolved; the text as it stands when the host cannot
// form it.
std::string FullHostPath(const char* path);
void FixParentRecords(CLinkList& list);

}  // namespace mivra
