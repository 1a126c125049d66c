// Content for the areas of the current drive: a host folder copied into the
// FAT volumes of chosen areas, an ISO 9660 image built from a host folder,
// such an image written into the CD-ROM area, an AutoRun.inf written into a
// host folder, and the volume label of one area's FAT volume.
#include <algorithm>
#include <cstring>
#include <string>

#include "api/cusb_device.h"
#include "core/diag.h"
#include "core/drive_letters.h"
#include "core/drive_table.h"
#include "core/file_replace.h"
#include "platform/win32.h"
#include "platform/win32_const.h"
#include "transport/command_blocks.h"
#include "transport/transport_ops.h"
#include "volume/area_writes.h"
#include "volume/fat_copy.h"
#include "volume/fat_layout.h"
#include "volume/format_job.h"
#include "volume/iso_tree.h"
#include "volume/iso_writer.h"

namespace mivra {

namespace {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kPieceBytes = 65536;        // one image read, one label buffer
constexpr uint32_t kHostPathChars = 259;       // longest host path, without terminator
constexpr uint32_t kEntryBytes = 32;

// Image writer statuses (also left in DriveRecord::lastError).
constexpr uint8_t kImageWritten = 0;
constexpr uint8_t kImageNotOpened = 4;       // not opened, or not read to its end
constexpr uint8_t kImageTooLarge = 5;
constexpr uint8_t kImageNoMemory = 6;
constexpr uint8_t kImageDriveFailed = 8;     // drive not opened, or a write failed

// The areas of a drive by their area-mask bit, in the order they are served.
struct AreaName {
  uint8_t bit;
  const char* copyTrace;
  const char* labelTrace;
};
constexpr AreaName kAreas[] = {
    {kPublicArea, "Format public partition ", "Change public partition VolID"},
    {kSecureArea, "Format security partition ", "Change security partition VolID"},
    {kLun1Area, "Format LUN1 partition ", "Change LUN1 partition VolID"},
};

// folder (when given) followed directly by name into out; false when the
// path would exceed a host path.
bool JoinHostPath(const char* folder, const char* name, char (&out)[kHostPathChars + 1]) {
  const size_t folderLength = folder ? strnlen(folder, kHostPathChars + 1) : 0;
  const size_t nameLength = strnlen(name, kHostPathChars + 1);
  if (folderLength + nameLength > kHostPathChars) return false;
  if (folderLength) std::memcpy(out, folder, folderLength);
  std::memcpy(out + folderLength, name, nameLength);
  out[folderLength + nameLength] = '\0';
  return true;
}

// Size of an open file, or false when it cannot be told.
bool FileSize(win::HANDLE file, uint64_t* size) {
  int32_t high = 0;
  win::SetLastError(win::ERROR_SUCCESS);
  const win::DWORD low = win::SetFilePointer(file, 0, &high, win::FILE_END);
  if (low == win::INVALID_SET_FILE_POINTER && win::GetLastError() != win::ERROR_SUCCESS)
    return false;
  *size = uint64_t(uint32_t(high)) << 32 | low;
  return win::SetFilePointer(file, 0, nullptr, win::FILE_BEGIN) == 0;
}

// A requested boundary where one is left (a format or partition request
// leaves them only once the device stored its layout), else the detected
// one.
uint32_t LayoutStart(uint32_t requested, uint32_t detected) {
  return requested ? requested : detected;
}

// The sectors an image write may use: from where it starts to the end of
// the CD-ROM area, both in the sector numbers the write sends.
struct ImageSpan {
  uint32_t start = 0;
  uint32_t sectors = 0;
};

// The CD-ROM area runs from the requested LUN1 start (the detected one when
// no request stands) to the end of the disk.  No area is known when a
// request left the layout unknown, or when the start is 0 or lies inside
// the public or secure area of the same layout: the span is then empty.
// Every image write addresses whole-disk sectors (see WriteImageToCdrom),
// so the start is the area's first drive sector whatever medium the unit
// shows; WriteISOFileToCDROM moves it by the record's special case, and
// the room left for the image is counted from that start.
ImageSpan CdromImageSpan(const DriveRecord& r, bool physical) {
  const uint32_t requested = r.requestedLun1Start, lun1 = r.lun1Start, total = r.totalSectors;
  const uint32_t requestedSecure = r.requestedSecureStart, secure = r.secureStart;
  ImageSpan span;
  if (requested == kLayoutUnknown) return span;
  const uint32_t lun1OfLayout = LayoutStart(requested, lun1);
  const uint32_t secureOfLayout = requested ? requestedSecure : secure;
  if (lun1OfLayout == 0 || lun1OfLayout < secureOfLayout) return span;
  int64_t first = lun1OfLayout, end = total;
  if (!physical) {
    const uint8_t special = r.specialCase;
    if (special != 0 && special != 0xFF) first += 4 - int64_t(special);
  }
  if (first < 0 || first >= end || first > 0xFFFFFFFF) return span;
  span.start = uint32_t(first);
  span.sectors = uint32_t(end - first);
  return span;
}

// Writes the image file at path into the CD-ROM area of the current drive,
// through WritePhysicalSectors or WriteSectors.  The image is read only up
// to the size checked against the area, so nothing lands beyond it.
uint8_t WriteImageToCdrom(CUSBDevice& device, const char* path, bool physical) {
  if (!device.OpenDrive()) {
    g_driveTable[g_targetDrive].lastError = kImageDriveFailed;
    return kImageDriveFailed;
  }
  const uint8_t drive = g_targetDrive;
  DriveRecord& r = g_driveTable[drive];
  auto finish = [&](uint8_t status, win::HANDLE file, void* buffer) {
    device.CloseDrive();
    if (buffer) FreeAlignedBuffer(buffer);
    if (file != win::INVALID_HANDLE_VALUE) win::CloseHandle(file);
    r.lastError = status;
    return status;
  };

  win::HANDLE file = path ? win::CreateFileA(path, win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                             win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, 0)
                          : win::INVALID_HANDLE_VALUE;
  if (file == win::INVALID_HANDLE_VALUE) return finish(kImageNotOpened, file, nullptr);
  uint64_t size;
  if (!FileSize(file, &size)) return finish(kImageNotOpened, file, nullptr);
  const ImageSpan span = CdromImageSpan(r, physical);
  if (size > uint64_t(span.sectors) * kSectorBytes) return finish(kImageTooLarge, file, nullptr);
  auto* buffer = static_cast<uint8_t*>(AllocateAlignedBuffer(kPieceBytes, 1));
  if (!buffer) return finish(kImageNoMemory, file, nullptr);
  std::memset(buffer, 0, kPieceBytes);

  // Where the sector write is WRITE(10) it addresses only the medium the
  // LUN-0 unit shows, never the CD-ROM area: the vendor whole-disk write
  // carries the image there.  The other kinds' sector write is that write.
  const bool wholeDisk = physical || !UsesWholeDiskWrite(r);
  uint32_t s = span.start;
  const uint16_t kind = r.kind;
  if (!physical && IsCodeMarkKind(kind)) {
    uint8_t scratch[kSectorBytes];
    g_transport.ReadPhysicalSectors(0, 1, scratch, 0, drive);
  }
  uint8_t status = kImageWritten;
  for (uint64_t left = size; left && status == kImageWritten;) {
    const win::DWORD want = win::DWORD(left < kPieceBytes ? left : kPieceBytes);
    win::DWORD got = 0;
    if (!win::ReadFile(file, buffer, want, &got, nullptr) || got != want) {
      status = kImageNotOpened;  // the image cannot be read to its end
      if (!got) break;
    }
    const uint16_t count = uint16_t((got + kSectorBytes - 1) / kSectorBytes);
    // Both writes answer a status byte, 0 when the sectors were taken.
    const uint32_t written = wholeDisk ? g_transport.WritePhysicalSectors(s, count, buffer, drive)
                                       : g_transport.WriteSectors(s, count, buffer, drive);
    if (written & 0xFF) status = kImageDriveFailed;
    s += got / kSectorBytes;
    left -= got;
  }
  return finish(status, file, buffer);
}

// Bytes that FAT does not take in a volume label, as Windows refuses them
// when it sets one (besides control bytes, 0x7F and a leading blank).
constexpr char kLabelForbidden[] = "\"*+,./:;<=>?[\\]|";

// The label as its entry stores it: the first 11 bytes, a-z upper-cased;
// bytes from 0x80 are kept as given, and an empty label stays empty (the
// entry then holds 11 blanks).  Blanks at the end are the field's padding,
// so a label of blanks only is the empty one.  False for a label Windows
// would refuse.
bool LabelText(const char* label, char (&text)[bpb::kLabelLength + 1]) {
  size_t length = strnlen(label, bpb::kLabelLength);
  while (length && label[length - 1] == ' ') --length;
  std::memset(text, 0, sizeof text);
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = uint8_t(label[i]);
    if (c < 0x20 || c == 0x7F || std::strchr(kLabelForbidden, c) || (i == 0 && c == ' '))
      return false;
    text[i] = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return true;
}

// Where the volume label goes in the root folder: the label entry already
// there, else the first free entry.
struct LabelPlace {
  bool found = false;
  bool isLabel = false;          // the entry is the label entry (else free)
  uint32_t sector = 0;
  uint32_t index = 0;
};

// Looks through the first `entries` entries of one root sector; true once
// nothing beyond them needs looking at (the label entry, or the end marker,
// was found).
bool ScanForLabel(const uint8_t* sector, uint32_t entries, uint32_t lba, LabelPlace* place) {
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t* e = sector + i * kEntryBytes;
    const bool unused = e[0] == 0x00 || e[0] == 0xE5;
    if (!unused && e[11] != 0x0F && (e[11] & bpb::kLabelAttribute)) {
      place->found = place->isLabel = true;
      place->sector = lba;
      place->index = i;
      return true;
    }
    if (unused && !place->found) {
      place->found = true;
      place->sector = lba;
      place->index = i;
    }
    if (e[0] == 0x00) return true;  // nothing in use beyond the end marker
  }
  return false;
}

// Reads one sector; false when the read failed.
bool ReadVolumeSector(DriveRecord& r, uint32_t lba, uint8_t* buffer, uint8_t drive) {
  std::memset(buffer, 0, kSectorBytes);
  return CommandsLeftFlagClear(
      r, [&] { g_transport.ReadPhysicalSectors(lba, 1, buffer, 0, drive); });
}

// FAT's largest folder: 65,536 entries.
constexpr uint32_t kMaxRootSectors = 65536 * kEntryBytes / kSectorBytes;

// Finds the label's place in the whole root folder: the fixed root of
// FAT12/16, or FAT32's root cluster chain (followed in the first FAT, up to
// where it leaves the volume's clusters or reaches FAT's largest folder).
// `buffer` holds two sectors.  False when a read failed.
bool FindLabelPlace(DriveRecord& r, const FatVolume& v, uint8_t* buffer, uint8_t drive,
                    LabelPlace* place) {
  uint8_t* fat = buffer + kSectorBytes;
  uint32_t fatSectorHeld = 0;
  bool fatHeld = false;
  const bool chained = v.type == kFat32;
  uint32_t cluster = v.rootCluster;
  uint32_t lba = v.RootStart();
  uint32_t left = chained ? v.sectorsPerCluster : v.rootSectors;
  uint32_t fixedEntriesLeft = v.rootEntries;  // a fixed root may end inside a sector
  for (uint32_t read = 0; read < kMaxRootSectors; ++read) {
    if (left == 0) {
      if (!chained) return true;
      const uint32_t fatSector = v.FatStart(0) + cluster / (kSectorBytes / 4);
      if (!fatHeld || fatSector != fatSectorHeld) {
        if (!ReadVolumeSector(r, fatSector, fat, drive)) return false;
        fatHeld = true;
        fatSectorHeld = fatSector;
      }
      cluster = GetLE32(fat + cluster % (kSectorBytes / 4) * 4) & 0x0FFFFFFF;
      if (cluster < 2 || cluster >= v.clusterLimit) return true;  // the end of the chain
      lba = v.ClusterSector(cluster);
      left = v.sectorsPerCluster;
    }
    if (!ReadVolumeSector(r, lba, buffer, drive)) return false;
    uint32_t entries = kSectorBytes / kEntryBytes;
    if (!chained) {
      entries = std::min(entries, fixedEntriesLeft);
      fixedEntriesLeft -= entries;
    }
    if (ScanForLabel(buffer, entries, lba, place)) return true;
    ++lba;
    --left;
  }
  return true;
}

// Writes one sector of a volume through the area's route; false when the
// device did not take it.
bool WriteVolumeSector(const AreaWriteRoute& route, uint32_t lba, uint8_t* buffer, uint8_t drive) {
  return WriteAreaSectors(route, lba, 1, buffer, drive) == 0;
}

// The label's copy in the boot sector (and in FAT32's backup boot sector),
// so that it names the volume as its root entry does.  A boot sector
// without the extended record (signature 0x29) has no such field and is
// left alone, as is a backup that is no boot sector.  False when a read or
// a write failed.
bool PutBootLabels(DriveRecord& r, const FatVolume& v, const AreaWriteRoute& route,
                   const char* text, uint8_t* buffer, uint8_t drive) {
  const uint32_t extended = v.type == kFat32 ? fat32::kExtended : fat16::kExtended;
  uint32_t sectors[2] = {v.bootSector, 0};
  uint32_t count = 1;
  for (uint32_t i = 0; i < count; ++i) {
    if (!ReadVolumeSector(r, sectors[i], buffer, drive)) return false;
    if (GetLE16(buffer + bpb::kSignature) != 0xAA55) continue;
    if (i == 0 && v.type == kFat32) {
      const uint16_t backup = GetLE16(buffer + fat32::kBackupBootSector);
      if (backup != 0 && backup < v.reserved) sectors[count++] = v.bootSector + backup;
    }
    if (buffer[extended + ext::kSignature] != bpb::kExtendedSignature) continue;
    PutLabelField(buffer + extended + ext::kLabel, text);
    if (!WriteVolumeSector(route, sectors[i], buffer, drive)) return false;
  }
  return true;
}

// Reads one sector; false when the read failed or lacks the 55 AA mark.
bool ReadMarkedSector(DriveRecord& r, uint32_t lba, uint8_t* buffer, uint8_t drive) {
  return ReadVolumeSector(r, lba, buffer, drive) && buffer[510] == 0x55 && buffer[511] == 0xAA;
}

// The FAT volume in an area; false when no FAT volume lies wholly inside
// the area.
bool FindFatVolume(DriveRecord& r, const SectorArea& area, uint8_t* buffer, uint8_t drive,
                   FatVolume* volume) {
  if (!area.Holds(area.first, 1) || !ReadMarkedSector(r, area.first, buffer, drive)) return false;
  uint32_t boot = area.first;
  if ((buffer[0x1BE] == 0x80 || buffer[0x1BE] == 0x00) && buffer[0x1BF] == 1) {
    if (!PartitionInArea(area, GetLE32(buffer + 0x1C6), &boot) ||
        !ReadMarkedSector(r, boot, buffer, drive))
      return false;
  }
  return ReadFatVolume(buffer, boot, area, volume);
}

}  // namespace

uint32_t CUSBDevice::CopyFile(uint8_t areaMask, char* folder) {
  if (!OpenDrive()) {
    g_driveTable[g_targetDrive].lastError = kErrDeviceNotOpened;
    return 0;
  }
  const uint8_t drive = g_targetDrive;
  DriveRecord& r = g_driveTable[drive];
  bool copied = true, refused = false;
  for (const AreaName& area : kAreas) {
    if (!(areaMask & area.bit) || !AreaPresent(r, area.bit)) continue;
    win::OutputDebugStringA(area.copyTrace);
    const SectorArea sectors = DriveArea(r, area.bit);
    const AreaWriteRoute route = RouteAreaWrites(drive, area.bit, sectors);
    if (route.RefusesSectors()) refused = true;
    if (!CopyFilesToFatArea(kCopyWholeFolder, route, folder ? folder : "", "", drive))
      copied = false;
  }
  CloseDrive();
  // An area whose medium the unit does not show took nothing.
  if (refused) r.lastError = kErrSecureMediumSelected;
  return copied ? 1 : 0;
}

uint32_t CUSBDevice::BuildISO(char* outputFolder, void* block) {
  DriveRecord& r = CurrentRecord();
  r.progress = 0;
  r.progressLimit = 100;
  auto* params = static_cast<ISOBuildParams*>(block);
  if (!params) return 0;
  const size_t name = strnlen(params->isoFileName, sizeof params->isoFileName);
  const size_t source = strnlen(params->sourceFolder, sizeof params->sourceFolder);
  // Empty, or without a terminator inside its field.
  if (!name || !source || name == sizeof params->isoFileName ||
      source == sizeof params->sourceFolder)
    return 0;
  char path[kHostPathChars + 1];
  if (!JoinHostPath(outputFolder, params->isoFileName, path)) return 0;
  return BuildISOImage("", path, params->volumeLabel, params) ? 1 : 0;
}

uint32_t CUSBDevice::UpdateISOFileOfCDROMDriver(char* imagePath) {
  const DriveRecord& r = CurrentRecord();
  const uint16_t kind = r.kind, subKind = r.subKind;
  return WriteImageToCdrom(*this, imagePath, kind == kKind3AC && subKind != 0);
}

uint32_t CUSBDevice::CreateInf(char* folder, char* command) {
  if (!command || !*command) return 0;
  char path[kHostPathChars + 1];
  if (!JoinHostPath(folder, "AutoRun.inf", path)) return 0;
  // The new text goes into a file of its own first: an older AutoRun.inf
  // is replaced only once the new one is written.
  char temp[kReplaceTempChars + 1];
  win::HANDLE file = CreateFileBeside(path, temp);
  if (file == win::INVALID_HANDLE_VALUE) return 0;
  const std::string content = std::string("[autorun]\r\nshellexecute=") + command;
  win::DWORD written = 0;
  const bool ok = win::WriteFile(file, content.data(), win::DWORD(content.size()), &written,
                                 nullptr) &&
                  written == content.size();
  win::CloseHandle(file);
  if (!ok) {
    win::DeleteFileA(temp);
    return 0;
  }
  return PutInPlace(temp, path) ? 1 : 0;
}

uint32_t CUSBDevice::ChangeVolumeID(uint8_t areaMask, char* label) {
  const AreaName* area = nullptr;
  for (const AreaName& a : kAreas)
    if (!area && (areaMask & a.bit)) area = &a;
  if (!area) return 0;
  win::OutputDebugStringA(area->labelTrace);
  auto* buffer = static_cast<uint8_t*>(AllocateAlignedBuffer(kPieceBytes, 1));
  if (!OpenDrive()) {
    g_driveTable[g_targetDrive].lastError = kErrDeviceNotOpened;
    FreeAlignedBuffer(buffer);
    return 0;
  }
  const uint8_t drive = g_targetDrive;
  DriveRecord& r = g_driveTable[drive];
  auto finish = [&](uint32_t result) {
    FreeAlignedBuffer(buffer);
    CloseDrive();
    return result;
  };
  if (!label) return finish(1);

  // A label that Windows would refuse is refused before anything is read.
  char text[bpb::kLabelLength + 1];
  if (!LabelText(label, text)) return finish(0);

  // An area the drive does not have holds no volume (its start is the
  // next area's).
  FatVolume volume;
  const SectorArea sectors = DriveArea(r, area->bit);
  if (!AreaPresent(r, area->bit) || !FindFatVolume(r, sectors, buffer, drive, &volume)) {
    win::OutputDebugStringA("Can't find FAT system");
    return finish(0);
  }
  const AreaWriteRoute route = RouteAreaWrites(drive, area->bit, sectors);
  if (!route.Allowed()) {
    r.lastError = kErrSecureMediumSelected;
    return finish(0);
  }
  LabelPlace place;
  if (!FindLabelPlace(r, volume, buffer, drive, &place) || !place.found)
    return finish(0);  // no entry for the label without losing one
  if (!ReadVolumeSector(r, place.sector, buffer, drive)) return finish(0);
  uint8_t* entry = buffer + place.index * kEntryBytes;
  if (!place.isLabel) std::memset(entry, 0, kEntryBytes);
  PutVolumeLabelEntry(entry, text);
  if (!WriteVolumeSector(route, place.sector, buffer, drive)) return finish(0);
  return finish(PutBootLabels(r, volume, route, text, buffer, drive) ? 1 : 0);
}

}  // namespace mivra
