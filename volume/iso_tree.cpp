#include "volume/iso_tree.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "platform/win32_const.h"

namespace mivra {

// ---- The linked list -----------------------------------------------------

void CLinkNode::Unlink() {
  if (!IsLinked()) return;
  prev->next = next;
  next->prev = prev;
}

void ZeroLinkNode(CLinkNode* node) {
  node->prev = nullptr;
  node->next = nullptr;
  node->data = nullptr;
}

void LinkNodeBefore(CLinkNode* position, CLinkNode* node) {
  node->prev = position->prev;
  node->next = position;
  position->prev->next = node;
  position->prev = node;
}

CLinkList::CLinkList() : head(&headNode), tail(&tailNode) {
  ZeroLinkNode(head);
  ZeroLinkNode(tail);
  head->next = tail;
  tail->prev = head;
}

CLinkList::~CLinkList() {
  CLinkNode* node = IsEmpty() ? nullptr : GetFirst();
  Clear();
  while (node) {
    CLinkNode* next = node->next;
    delete node;
    node = next;
  }
}

CLinkNode* CLinkList::GetAt(uint32_t index) const {
  CLinkNode* node = GetFirst();
  for (; node != tail && index > 0; --index) node = node->next;
  return node == tail ? nullptr : node;
}

uint32_t CLinkList::GetCount() const {
  uint32_t count = 0;
  for (CLinkNode* node = GetFirst(); node != tail; node = node->next) ++count;
  return count;
}

void CLinkList::Clear() {
  if (!IsEmpty()) {
    GetFirst()->prev = nullptr;
    GetLast()->next = nullptr;
  }
  head->next = tail;
  tail->prev = head;
}

void SwapNodeData(CLinkList& list, uint32_t i, uint32_t j) {
  CLinkNode* a = list.GetAt(i);
  CLinkNode* b = list.GetAt(j);
  if (a && b) std::swap(a->data, b->data);
}

// A stable sort gives the same order as exchanging neighbours whose left key
// is strictly greater, without the quadratic number of exchanges.
void SortByParentExtent(CLinkList& list) {
  std::vector<ISODirNode*> nodes;
  ForEachElement<ISODirNode>(list, [&](ISODirNode* n) { nodes.push_back(n); });
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const ISODirNode* a, const ISODirNode* b) {
                     return a->parentExtent < b->parentExtent;
                   });
  size_t i = 0;
  for (CLinkNode* n = list.GetFirst(); n != list.tail; n = n->next) n->data = nodes[i++];
}

void FreeISONodeList(CLinkList& list) {
  for (CLinkNode* n = list.GetLast(); n != list.head; n = n->prev) {
    auto* node = static_cast<ISODirNode*>(n->data);
    if (!node) continue;
    if (node->identifier) FreeAlignedBuffer(node->identifier);
    if (node->sourcePath) FreeAlignedBuffer(node->sourcePath);
    delete node;
    n->data = nullptr;
  }
}

ISODirNode* NewISODirNode() { return new ISODirNode{}; }
FolderEntry* NewFolderEntry() { return new FolderEntry{}; }

// ---- Records ---------------------------------------------------------------

namespace {

void PutBoth32(uint8_t* p, uint32_t value) {
  PutLE32(p, value);
  PutBE32(p + 4, value);
}

bool IsDotName(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Copies text into a 260-byte buffer, cut to 259 characters and terminated.
void CopyText(char* buffer, const char* text) {
  size_t n = strnlen(text, kIsoPathSize - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = 0;
}

char* NewTextBuffer() {
  auto* buffer = static_cast<char*>(AllocateAlignedBuffer(kIsoPathSize, 1));
  std::memset(buffer, 0, kIsoPathSize);
  return buffer;
}

void SetIdentifierLength(ISODirNode* node, uint32_t length) {
  uint32_t record = 33 + length;
  node->record[0] = uint8_t(record + (record & 1));
  node->record[32] = uint8_t(length);
}

}  // namespace

void FillRecordHead(uint8_t* record, uint32_t extent, uint32_t dataLength,
                    uint8_t flags) {
  std::memset(record, 0, 33);
  record[0] = kIsoDotRecordLength;
  PutBoth32(record + 2, extent);
  PutBoth32(record + 10, dataLength);
  win::SYSTEMTIME now;
  win::GetLocalTime(&now);
  record[18] = uint8_t(now.wYear - 1900);
  record[19] = uint8_t(now.wMonth);
  record[20] = uint8_t(now.wDay);
  record[21] = uint8_t(now.wHour);
  record[22] = uint8_t(now.wMinute);
  record[23] = uint8_t(now.wSecond);
  record[24] = 0x20;
  record[25] = flags;
  PutLE16(record + 28, 1);
  PutBE16(record + 30, 1);
  record[32] = 1;
}

void BuildDirectoryRecord(ISODirNode* node, uint32_t extent,
                          uint32_t dataLength, const char* name, uint8_t flags) {
  FillRecordHead(node->record, extent, dataLength, flags);
  if (flags & kFieldDirectory) {
    node->identifier = NewTextBuffer();
    CopyText(node->identifier, name);
  }
}

uint32_t BuildPathTableRecord(ISODirNode* node, uint32_t extent,
                              uint8_t identifierLength, uint8_t type,
                              char* identifier) {
  if (!identifier) return 0;
  std::memset(node->pathRecord, 0, sizeof node->pathRecord);
  node->pathIdentifier = nullptr;
  node->pathRecord[0] = identifierLength;  // 1 for "." and ".." 
  if (type == kPathTableM) {
    PutBE32(node->pathRecord + 2, extent);
  } else {
    PutLE32(node->pathRecord + 2, extent);
  }
  node->pathIdentifier = identifier;
  return 1;
}

uint32_t MakeISOName(uint8_t* dest, const void* source, uint32_t length,
                     uint8_t mode) {
  bool directory = mode & kFieldDirectory;
  switch (mode & ~kFieldDirectory) {
    case kFieldSingleByte: {
      const auto* text = static_cast<const uint8_t*>(source);
      for (uint32_t i = 0; i < length; ++i) {
        uint8_t c = text[i];
        bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                     (c >= 'a' && c <= 'z');
        dest[i] = alnum ? uint8_t(c >= 'a' ? c - 32 : c) : '_';
      }
      if (directory) return length;
      uint32_t n = length;
      uint32_t separator = 0;
      for (uint32_t i = n; i-- > 1;)
        if (dest[i] == '_') {
          separator = i;
          break;
        }
      if (separator) {
        dest[separator] = '.';
      } else {
        dest[n++] = '.';
      }
      dest[n++] = ';';
      dest[n++] = '1';
      return n;
    }
    case kFieldUcs2Le:
    case kFieldUcs2Be: {
      bool bigEndian = (mode & ~kFieldDirectory) == kFieldUcs2Be;
      const auto* text = static_cast<const win::WCHAR*>(source);
      uint32_t n = 0;
      auto put = [&](win::WCHAR c) {
        dest[n++] = uint8_t(bigEndian ? c >> 8 : c);
        dest[n++] = uint8_t(bigEndian ? c : c >> 8);
      };
      for (uint32_t i = 0; i < length; ++i) put(text[i]);
      if (!directory) {
        put(';');
        put('1');
      }
      return n;
    }
    default:
      return 0;
  }
}

// A Joliet identifier is never one byte long, an ISO one never begins
// with '.': only the "." and ".." nodes match.
bool IsDotNode(const ISODirNode* node) {
  return node->kind == kNodeDirectory && IdentifierLength(node) == 1 &&
         node->identifier && IsDotName(node->identifier);
}

bool IsParentLink(const ISODirNode* node) {
  return IsDotNode(node) && node->identifier[1] == '.';
}

// ---- The walk ----------------------------------------------------------------

namespace {

// _stricmp: ASCII letters folded to lower case, then byte values.
int CompareNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    int x = uint8_t(*a), y = uint8_t(*b);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y || !x) return x - y;
  }
}

// folder, "\", name into a 260-byte buffer (no second separator after a
// folder that ends in one); false when it does not fit.
bool JoinPath(char* out, const char* folder, const char* name) {
  size_t length = std::strlen(folder);
  bool separator = length > 0 && (folder[length - 1] == '\\' || folder[length - 1] == '/');
  if (length + (separator ? 0 : 1) + std::strlen(name) >= kIsoPathSize) return false;
  std::strcpy(out, folder);
  if (!separator) std::strcat(out, "\\");
  std::strcat(out, name);
  return true;
}

// The identifier rules of one tree's mode, on whole characters ("units" of
// one byte in the ISO tree, two in the Joliet tree).
class IdentifierForm {
 public:
  explicit IdentifierForm(uint8_t mode) : mode_(mode) {}
  size_t unit() const { return mode_ == kFieldSingleByte ? 1 : 2; }

  // The full identifier of a listed name.
  std::string Make(const char* name, bool directory) const {
    uint8_t buffer[2 * kIsoPathSize + 8];
    uint8_t mode = uint8_t(mode_ | (directory ? kFieldDirectory : 0));
    uint32_t length;
    if (mode_ == kFieldSingleByte) {
      length = MakeISOName(buffer, name, uint32_t(std::strlen(name)), mode);
    } else {
      std::vector<win::WCHAR> wide(kIsoPathSize, 0);
      int n = win::MultiByteToWideChar(win::CP_ACP, 0, name, -1, wide.data(),
                                       int(wide.size()));
      if (n <= 0) {  // not convertible: each byte as the character of that value
        n = 1;
        for (const char* c = name; *c && n < int(wide.size()); ++c) wide[n++ - 1] = uint8_t(*c);
      }
      length = MakeISOName(buffer, wide.data(), uint32_t(n - 1), mode);
    }
    return std::string(reinterpret_cast<char*>(buffer), length);
  }

  // ASCII text in this form.
  std::string Text(const std::string& ascii) const {
    std::string out;
    for (char c : ascii) {
      if (mode_ == kFieldUcs2Be) out += '\0';
      out += c;
      if (mode_ == kFieldUcs2Le) out += '\0';
    }
    return out;
  }

  // An identifier of at most maxBytes() bytes that is not in taken:
  // the name is kept when it fits and is free; otherwise the part before
  // the extension is cut and, while the result is taken, "_1", "_2", ...
  // is put before the extension.
  size_t maxBytes() const {
    return mode_ == kFieldSingleByte ? kIsoMaxIdentifier : kJolietMaxIdentifier;
  }

  std::string Fit(const std::string& full, bool directory,
                  std::set<std::string>& taken) const {
    if (full.size() <= maxBytes() && taken.insert(full).second) return full;
    size_t suffixLength = directory ? 0 : 2 * unit();  // ";1"
    std::string body = full.substr(0, full.size() - suffixLength);
    std::string suffix = full.substr(body.size());
    size_t dot = directory ? std::string::npos : body.rfind(Text("."));
    while (dot != std::string::npos && dot % unit() != 0)
      dot = dot == 0 ? std::string::npos : body.rfind(Text("."), dot - 1);
    std::string stem = dot == std::string::npos ? body : body.substr(0, dot);
    std::string extension = dot == std::string::npos ? "" : body.substr(dot);
    for (uint32_t n = 0;; ++n) {
      std::string tag = n ? Text("_" + std::to_string(n)) : "";
      size_t room = (maxBytes() - suffix.size() - tag.size()) / unit() * unit();
      std::string ext = extension.substr(0, std::min(extension.size(), room));
      std::string candidate =
          stem.substr(0, std::min(stem.size(), room - ext.size())) + tag + ext + suffix;
      if (taken.insert(candidate).second) return candidate;
    }
  }

 private:
  uint8_t mode_;
};

// A FolderEntry for a listed name (none for a subfolder's own "." and
// ".."), or none when the image cannot hold it (complete is then cleared).
FolderEntry* MakeEntry(const char* folder, const char* name, const ListedEntry* listed,
                       bool* complete) {
  FolderEntry* entry = NewFolderEntry();
  if (!JoinPath(entry->path, folder, name)) {
    if (!IsDotName(name)) {
      delete entry;
      *complete = false;
      return nullptr;
    }
    CopyText(entry->path, folder);  // never read
  }
  CopyText(entry->name, name);
  if (listed) {
    entry->attributes = listed->attributes & win::FILE_ATTRIBUTE_DIRECTORY;
    entry->sizeHigh = entry->attributes ? 0 : listed->sizeHigh;
    entry->sizeLow = entry->attributes ? 0 : listed->sizeLow;
  } else {
    entry->attributes = win::FILE_ATTRIBUTE_DIRECTORY;
  }
  if (entry->sizeHigh != 0) {  // beyond a 32-bit data length
    delete entry;
    *complete = false;
    return nullptr;
  }
  return entry;
}

FolderListing ReadListing(const char* folder) {
  FolderListing listing;
  char pattern[kIsoPathSize];
  win::WIN32_FIND_DATAA data;
  win::HANDLE search = win::INVALID_HANDLE_VALUE;
  win::SetLastError(win::ERROR_PATH_NOT_FOUND);
  if (JoinPath(pattern, folder, "*.*")) search = win::FindFirstFileA(pattern, &data);
  if (search == win::INVALID_HANDLE_VALUE) {
    listing.error = win::GetLastError();
    return listing;
  }
  listing.opened = true;
  do {
    data.cFileName[sizeof data.cFileName - 1] = 0;
    if (IsDotName(data.cFileName)) continue;
    listing.entries.push_back(
        ListedEntry{data.cFileName, data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow});
  } while (win::FindNextFileA(search, &data));
  win::FindClose(search);
  return listing;
}

// Lists folder into entries: a subfolder's own "." and ".." first (made
// here, so that every directory holds them even when its listing fails),
// then the other entries in ascending case-insensitive order, equal names
// in listing order (a stable sort: each name goes before the first one
// that compares greater).  False when the listing could not be opened.
bool ListFolderEntries(CLinkList& entries, const char* folder, bool isTop, WalkShared* shared,
                       bool* complete) {
  if (!isTop) {
    for (const char* dot : {".", ".."})
      if (FolderEntry* entry = MakeEntry(folder, dot, nullptr, complete))
        entries.PushBack(new CLinkNode(entry));
  }
  FolderListing own;
  const FolderListing* listing = &own;
  if (shared) {
    auto found = shared->listings.find(folder);
    if (found == shared->listings.end())
      found = shared->listings.emplace(folder, ReadListing(folder)).first;
    listing = &found->second;
  } else {
    own = ReadListing(folder);
  }
  if (!listing->opened) {
    // A folder without entries (a drive's empty root) lists nothing; any
    // other failure means the folder cannot be read or is not there.
    if (!isTop || listing->error != win::ERROR_FILE_NOT_FOUND) *complete = false;
    return false;
  }
  const std::string* excluded = shared && !shared->excluded.empty() ? &shared->excluded : nullptr;
  std::vector<FolderEntry*> listed;
  char path[kIsoPathSize];
  for (const ListedEntry& e : listing->entries) {
    // Compared in their full forms: the image's path may name its folder
    // with ".", ".." or trailing dots, or relative to the current directory.
    if (excluded && JoinPath(path, folder, e.name.c_str()) &&
        SameHostPath(FullHostPath(path).c_str(), excluded->c_str()))
      continue;
    if (FolderEntry* entry = MakeEntry(folder, e.name.c_str(), &e, complete))
      listed.push_back(entry);
  }
  std::stable_sort(listed.begin(), listed.end(), [](const FolderEntry* a, const FolderEntry* b) {
    return CompareNoCase(a->name, b->name) < 0;
  });
  for (FolderEntry* entry : listed) entries.PushBack(new CLinkNode(entry));
  return true;
}

ISODirNode* NewNode(const char* sourcePath) {
  ISODirNode* node = NewISODirNode();
  node->identifier = NewTextBuffer();
  node->sourcePath = NewTextBuffer();
  CopyText(node->sourcePath, sourcePath);
  return node;
}

}  // namespace

bool SameHostPath(const char* a, const char* b) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  for (;;) {
    if (separator(*a) && separator(*b)) {
      while (separator(*a)) ++a;
      while (separator(*b)) ++b;
      continue;
    }
    int x = uint8_t(*a), y = uint8_t(*b);
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
    if (!x) return true;
    ++a;
    ++b;
  }
}

std::string FullHostPath(const char* path) {
  std::vector<char> full(kIsoPathSize);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const win::DWORD length =
        win::GetFullPathNameA(path, win::DWORD(full.size()), full.data(), nullptr);
    if (length == 0) break;
    if (length < full.size()) return std::string(full.data(), length);
    full.resize(length);  // the size it needs, with the terminator
  }
  return path;
}

uint32_t WalkISOFolder(CLinkList& list, const char* folder, uint32_t& nextExtent,
                       uint32_t parentExtent, bool isTop, uint32_t& fileSectors,
                       uint8_t mode, int16_t depth, uint32_t& lastDirSectors,
                       WalkShared* shared) {
  const int16_t level = int16_t(depth + 1);
  bool complete = true;
  SectorFill fill;
  if (isTop) {
    for (const char* name : {".", ".."}) {
      ISODirNode* node = NewISODirNode();
      node->kind = kNodeDirectory;
      BuildDirectoryRecord(node, nextExtent, kIsoSectorSize, name, kFieldDirectory);
      node->sourcePath = NewTextBuffer();
      JoinPath(node->sourcePath, folder, name);
      node->parentExtent = parentExtent;
      node->ownExtent = nextExtent;
      BuildPathTableRecord(node, nextExtent, 1, kPathTableL, node->identifier);
      node->depth = 0;
      list.PushBack(new CLinkNode(node));
      fill.Add(kIsoDotRecordLength);
    }
  }

  CLinkList entries;
  ListFolderEntries(entries, folder, isTop, shared, &complete);

  // Identifiers first: the directory's size follows from them.
  IdentifierForm form(mode);
  std::set<std::string> taken;
  std::vector<std::string> identifiers;
  ForEachElement<FolderEntry>(entries, [&](FolderEntry* e) {
    bool directory = e->attributes & win::FILE_ATTRIBUTE_DIRECTORY;
    std::string id = IsDotName(e->name)
                         ? std::string(e->name)
                         : form.Fit(form.Make(e->name, directory), directory, taken);
    identifiers.push_back(id);
    uint32_t length = IsDotName(e->name) ? 1 : uint32_t(id.size());
    fill.Add((33 + length + 1) & ~1u);
  });
  lastDirSectors = fill.sectors;

  size_t index = 0;
  ForEachElement<FolderEntry>(entries, [&](FolderEntry* e) {
    const std::string& id = identifiers[index++];
    bool dot = IsDotName(e->name);
    bool directory = e->attributes & win::FILE_ATTRIBUTE_DIRECTORY;
    ISODirNode* node = NewNode(e->path);
    std::memcpy(node->identifier, id.data(), id.size());
    uint32_t idLength = dot ? 1 : uint32_t(id.size());
    node->parentExtent = parentExtent;
    node->depth = level;
    if (directory) {
      uint32_t extent = parentExtent;
      if (!dot) {
        nextExtent += lastDirSectors;
        extent = nextExtent;
      }
      bool parentLink = std::strcmp(e->name, "..") == 0;
      FillRecordHead(node->record, parentLink ? 0 : extent, kIsoSectorSize, kFieldDirectory);
      node->ownExtent = extent;
      node->kind = kNodeDirectory;
      SetIdentifierLength(node, idLength);
      BuildPathTableRecord(node, extent, uint8_t(idLength), kPathTableL, node->identifier);
      list.PushBack(new CLinkNode(node));
      if (!dot &&
          !WalkISOFolder(list, e->path, nextExtent, extent, false, fileSectors, mode,
                         level, lastDirSectors, shared))
        complete = false;
    } else {
      FillRecordHead(node->record, 0, e->sizeLow, 0);
      node->kind = kNodeFile;
      SetIdentifierLength(node, idLength);
      BuildPathTableRecord(node, 0, uint8_t(idLength), kPathTableL, node->identifier);
      list.PushBack(new CLinkNode(node));
      fileSectors += e->sizeLow / kIsoSectorSize + (e->sizeLow % kIsoSectorSize != 0);
    }
  });
  FreeFolderEntries(entries);
  return complete ? 1 : 0;
}

void FixParentRecords(CLinkList& list) {
  uint32_t rootExtent = 0;
  uint32_t remembered = 0;
  uint32_t index = 0;
  ForEachElement<ISODirNode>(list, [&](ISODirNode* node) {
    if (index == 0) rootExtent = node->ownExtent;
    if (IsParentLink(node)) {
      PutBoth32(node->record + 2, index == 1 ? rootExtent : remembered);
    } else if (node->kind == kNodeDirectory && !IsDotNode(node)) {
      remembered = node->parentExtent;
    }
    ++index;
  });
}

}  // namespace mivra
