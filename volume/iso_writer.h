// The ISO 9660 image writer: an image file with a primary volume and a
// Joliet supplementary volume made from a host folder.
//
// Layout (2048-byte sectors): 16 zero sectors, the primary descriptor (16),
// the Joliet descriptor (17), the terminator (18), then from 19 the ISO
// directories, the ISO L and M path tables, the Joliet directories, the
// Joliet L and M path tables, the file data (shared by both trees) and 154
// zero sectors.  Progress goes into the current drive's record.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win32.h"
#include "volume/iso_tree.h"

namespace mivra {

constexpr uint32_t kIsoFirstDirSector = 19;
constexpr uint32_t kIsoTrailingSectors = 154;
constexpr uint32_t kIsoDataPiece = 65536;

// The image file being written, through a buffer of kIsoOutputBuffer
// bytes; a failed or short write is remembered.
constexpr uint32_t kIsoOutputBuffer = 1u << 20;
struct ISOImageFile {
  explicit ISOImageFile(win::HANDLE file) : handle(file) {}
  // Bytes given to the file so far (its position once flushed).
  uint64_t Position() const { return flushed + buffered.size(); }
  void Write(const void* data, uint32_t size);
  void Flush();

  win::HANDLE handle;
  bool writeFailed = false;
  uint64_t flushed = 0;
  std::vector<uint8_t> buffered;
};

// Builds the image at imagePath from params->sourceFolder.  label is the
// label text (the host passes params->volumeLabel itself), which ends up,
// rewritten, in params->volumeLabel.  The image is written under a
// temporary name beside imagePath and takes its name (replacing an older
// file) only when whole.  1 when the image was written; 0 when the source
// folder does not exist, the image could not be opened, a source entry
// could not be taken or read, or a write failed (an older image then
// stays as it was).
uint32_t BuildISOImage(const char* reserved, const char* imagePath,
                       const char* label, ISOBuildParams* params);

// The descriptor builders walk the source folder; `shared` (see
// WalkISOFolder) is what the two walks of one build share.
uint32_t BuildPrimaryVolumeDescriptor(uint8_t* descriptor, ISOBuildParams* params,
                                      CLinkList& isoList, uint32_t firstDirSector,
                                      uint32_t& nextSector, WalkShared* shared = nullptr);
uint32_t BuildJolietVolumeDescriptor(uint8_t* descriptor, ISOBuildParams* params,
                                     CLinkList& jolietList, uint32_t firstDirSector,
                                     uint32_t& nextSector, WalkShared* shared = nullptr);
uint32_t BuildTerminatorDescriptor(uint8_t* descriptor);

void MakeISOLabel(char* text);
uint32_t ComputePathTableSize(const CLinkList& list);
uint32_t CountDirectorySectors(const CLinkList& list);
void AssignFileExtents(CLinkList& list, uint32_t firstSector);
void SetDirectorySizes(CLinkList& list);

void WriteISODirectoryRecords(ISOImageFile& file, const CLinkList& list,
                              uint64_t& counter, uint32_t totalSectors);
void WriteISOPathTable(ISOImageFile& file, const CLinkList& list, uint8_t type,
                       uint64_t& counter, uint32_t totalSectors);
uint32_t WriteISOFileData(ISOImageFile& file, const CLinkList& list,
                          uint64_t& counter, uint32_t totalSectors);
void WriteISOPadding(ISOImageFile& file, uint32_t count, uint64_t& counter,
                     uint32_t totalSectors);

uint32_t SerializeDirectoryRecord(const ISODirNode* node, uint8_t* destination);
// The little-endian form (the M table's writer turns the numbers around).
uint32_t SerializePathTableRecord(const ISODirNode* node, uint8_t* destination);

void ZeroField(uint8_t* destination, uint32_t count);
void BlankField(uint8_t* destination, uint32_t count, uint8_t mode);
void CopyField(uint8_t* destination, const void* source, uint32_t width, uint8_t mode);

}  // namespace mivra
