// Device control of the simulated volumes and their volume information.
//
// A volume handle reaches one unit of a simulated controller.  SCSI
// pass-through requests go to the controller as command blocks; both request
// codes are buffered requests as on Windows: the I/O manager copies inSize
// bytes of the input into a system buffer of max(inSize, outSize) bytes, the
// driver works in that buffer, and outSize bytes are copied back to the
// output.  The caller normally passes one block as both.
//
// Volume information is read from the unit's own sectors: a FAT boot sector
// (behind an MBR or at sector 0) or an ISO 9660 primary volume descriptor.
// A CD-ROM volume's serial number is the 32-bit FNV-1a hash of the whole
// 2048-byte primary volume descriptor, so it changes with the image.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/sim/host_state.h"
#include "platform/win32_const.h"

namespace simhost {

namespace {

using namespace win;

constexpr DWORD kHeaderSize = sizeof(SCSI_PASS_THROUGH);
constexpr size_t kSenseSize = sizeof(simctl::CommandResult::sense);
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == kHeaderSize,
              "both pass-through headers have one size");

bool Fits(uint64_t offset, uint64_t length, uint64_t size) {
  return offset >= kHeaderSize && offset + length <= size;
}

// Carries out a SCSI pass-through request, buffered (data at an offset in
// the block) or direct (data at the header's pointer).
BOOL PassThrough(DriveUnit& unit, bool direct, void* in, DWORD inSize,
                 void* out, DWORD outSize, DWORD* returned,
                 IoctlRecord& record) {
  if (!in || !out || inSize < kHeaderSize || outSize < kHeaderSize)
    return Fail(ERROR_INVALID_PARAMETER, kFalse);
  std::vector<uint8_t> system(std::max(inSize, outSize), 0);
  std::memcpy(system.data(), in, inSize);
  // The two headers differ only in the field at offset 20: an offset or a
  // pointer, both 32 bits wide here.
  SCSI_PASS_THROUGH h;
  std::memcpy(&h, system.data(), kHeaderSize);
  void* directBuffer = nullptr;
  if (direct) {
    SCSI_PASS_THROUGH_DIRECT d;
    std::memcpy(&d, system.data(), kHeaderSize);
    directBuffer = d.DataBuffer;
  }
  record.opcode = h.Cdb[0];
  if (h.Length != kHeaderSize || h.CdbLength < 1 || h.CdbLength > 16 ||
      h.DataIn > SCSI_IOCTL_DATA_UNSPECIFIED)
    return Fail(ERROR_INVALID_PARAMETER, kFalse);
  if (h.SenseInfoLength && !Fits(h.SenseInfoOffset, h.SenseInfoLength,
                                 system.size()))
    return Fail(ERROR_INVALID_PARAMETER, kFalse);
  uint8_t* data = nullptr;
  if (h.DataTransferLength) {
    if (direct ? !directBuffer
               : !Fits(h.DataBufferOffset, h.DataTransferLength, system.size()))
      return Fail(ERROR_INVALID_PARAMETER, kFalse);
    data = direct ? static_cast<uint8_t*>(directBuffer)
                  : system.data() + h.DataBufferOffset;
  }
  // No data phase without a length, whatever the direction says.
  simctl::Direction dir = simctl::Direction::None;
  if (h.DataTransferLength && h.DataIn == SCSI_IOCTL_DATA_IN)
    dir = simctl::Direction::In;
  if (h.DataTransferLength && h.DataIn == SCSI_IOCTL_DATA_OUT)
    dir = simctl::Direction::Out;
  uint32_t length = dir == simctl::Direction::None ? 0 : h.DataTransferLength;

  simctl::Controller& c = *unit.controller;
  if (c.TakeRequestFault(h.Cdb)) return Fail(ERROR_IO_DEVICE, kFalse);
  // The request reaches the device whatever the medium's state: the
  // device itself answers NOT READY to what needs a medium.
  simctl::CommandResult result =
      c.Execute(unit.lun, h.Cdb, h.CdbLength, dir, length ? data : nullptr, length);
  NoteUnitCommand(c, h.Cdb, result);

  uint32_t transferred = std::min(result.transferred, length);
  h.ScsiStatus = result.status;
  h.DataTransferLength = transferred;
  BYTE senseCopied = 0;
  if (result.status != 0 && h.SenseInfoLength) {
    senseCopied = BYTE(std::min<size_t>(h.SenseInfoLength, kSenseSize));
    std::memcpy(system.data() + h.SenseInfoOffset, result.sense, senseCopied);
  }
  h.SenseInfoLength = senseCopied;
  // Write back the fields the driver changes, leaving the data pointer as
  // it was.
  SCSI_PASS_THROUGH* back = reinterpret_cast<SCSI_PASS_THROUGH*>(system.data());
  back->ScsiStatus = h.ScsiStatus;
  back->SenseInfoLength = h.SenseInfoLength;
  back->DataTransferLength = h.DataTransferLength;
  std::memcpy(out, system.data(), outSize);

  uint64_t count =
      direct ? std::max<uint64_t>(kHeaderSize, uint64_t(h.SenseInfoOffset) +
                                                   senseCopied)
             : std::max<uint64_t>(kHeaderSize, h.DataBufferOffset) +
                   (dir == simctl::Direction::In ? transferred : 0);
  *returned = DWORD(std::min<uint64_t>(count, outSize));
  return kTrue;
}

BOOL VolumeControl(DriveUnit& unit, DWORD code, void* in, DWORD inSize,
                   DWORD* returned) {
  *returned = 0;
  switch (code) {
    case FSCTL_DISMOUNT_VOLUME: ++unit.dismounts; return kTrue;
    case FSCTL_LOCK_VOLUME: unit.locked = true; return kTrue;
    case FSCTL_UNLOCK_VOLUME: unit.locked = false; return kTrue;
    case IOCTL_STORAGE_EJECT_MEDIA: unit.controller->SetUnitEjected(unit.lun, true); return kTrue;
    case IOCTL_STORAGE_LOAD_MEDIA: unit.controller->SetUnitEjected(unit.lun, false); return kTrue;
    case IOCTL_STORAGE_CHECK_VERIFY:
      return Ejected(unit) ? Fail(ERROR_NOT_READY, kFalse) : kTrue;
    case IOCTL_STORAGE_MEDIA_REMOVAL:
      if (!in || inSize < 1) return Fail(ERROR_INVALID_PARAMETER, kFalse);
      unit.removalPrevented = static_cast<const uint8_t*>(in)[0] != 0;
      return kTrue;
    default: return Fail(ERROR_INVALID_FUNCTION, kFalse);
  }
}

// ---- Volume information ------------------------------------------------------

struct VolumeInfo {
  DWORD serial = 0;
  std::string label;
  const char* fsName = "";
  DWORD maxComponent = 255;
  DWORD fsFlags = 0;
};

std::string TrimmedText(const uint8_t* p, size_t length) {
  std::string text(reinterpret_cast<const char*>(p), length);
  size_t end = text.find_last_not_of(std::string(" \0", 2));
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// A sector of the unit, or an empty vector past its end.
std::vector<uint8_t> UnitSector(const DriveUnit& unit, uint32_t lba) {
  const simctl::Controller& c = *unit.controller;
  if (lba >= c.UnitSectors(unit.lun)) return {};
  std::vector<uint8_t> sector(std::max<uint32_t>(c.UnitSectorSize(unit.lun), 512));
  c.ReadUnitSector(unit.lun, lba, sector.data());
  return sector;
}

bool HasBootSignature(const std::vector<uint8_t>& s) {
  return !s.empty() && Le16(&s[510]) == 0xAA55;
}

bool ReadFat(const DriveUnit& unit, VolumeInfo* info) {
  std::vector<uint8_t> s = UnitSector(unit, 0);
  if (!HasBootSignature(s)) return false;
  // An MBR: not itself a boot sector (no jump) and a first partition.
  if (s[0] != 0xEB && s[0] != 0xE9 && s[450] != 0) s = UnitSector(unit, Le32(&s[454]));
  if (!HasBootSignature(s)) return false;
  uint16_t bytesPerSector = Le16(&s[11]);
  if (bytesPerSector != 512 && bytesPerSector != 1024 &&
      bytesPerSector != 2048 && bytesPerSector != 4096)
    return false;
  bool fat32 = Le16(&s[22]) == 0;
  size_t at = fat32 ? 67 : 39;  // serial, followed by the 11-byte label
  info->serial = Le32(&s[at]);
  info->label = TrimmedText(&s[at + 4], 11);
  info->fsName = fat32 ? "FAT32" : "FAT";
  info->fsFlags = 0x6;  // case-preserved names, Unicode on disk
  return true;
}

bool ReadIso(const DriveUnit& unit, VolumeInfo* info) {
  std::vector<uint8_t> s = UnitSector(unit, 16);
  if (s.size() < 2048 || s[0] != 1 || std::memcmp(&s[1], "CD001", 5) != 0)
    return false;
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < 2048; ++i) hash = (hash ^ s[i]) * 16777619u;
  info->serial = hash;
  info->label = TrimmedText(&s[40], 32);
  info->fsName = "CDFS";
  info->maxComponent = 110;
  info->fsFlags = 0x80000;  // read-only volume
  return true;
}

}  // namespace

std::vector<IoctlRecord> IoctlLog() { return H().ioctls; }

void ClearIoctlLog() { H().ioctls.clear(); }

}  // namespace simhost

namespace win {

using simhost::Fail;
using simhost::H;
using simhost::kFalse;
using simhost::kTrue;

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize,
                     void* out, DWORD outSize, DWORD* returned,
                     void* overlapped) {
  simhost::Host& host = H();
  // Host-controller and hub handles belong to the USB tree (host_usb.cpp).
  if (simhost::IsUsbHandle(device))
    return simhost::UsbDeviceControl(device, code, in, inSize, out, outSize,
                                     returned, overlapped);
  host.ioctls.push_back(simhost::IoctlRecord());
  size_t index = host.ioctls.size() - 1;
  auto it = host.handles.find(device);
  BOOL ok;
  if (it == host.handles.end()) {
    ok = Fail(ERROR_INVALID_HANDLE, kFalse);
  } else if (it->second.kind != simhost::HandleKind::Volume) {
    ok = Fail(it->second.kind == simhost::HandleKind::File
                  ? ERROR_INVALID_FUNCTION
                  : ERROR_INVALID_HANDLE,
              kFalse);
  } else {
    simhost::DriveUnit& unit = host.units[size_t(it->second.unit)];
    host.ioctls[index].letter = unit.letter;
    host.ioctls[index].lun = unit.lun;
    // Synchronous requests only; Windows requires the count pointer then.
    if (overlapped || !returned)
      ok = Fail(ERROR_INVALID_PARAMETER, kFalse);
    else if (code == IOCTL_SCSI_PASS_THROUGH ||
             code == IOCTL_SCSI_PASS_THROUGH_DIRECT)
      ok = simhost::PassThrough(unit, code == IOCTL_SCSI_PASS_THROUGH_DIRECT,
                                in, inSize, out, outSize, returned,
                                host.ioctls[index]);
    else
      ok = simhost::VolumeControl(unit, code, in, inSize, returned);
  }
  host.ioctls[index].code = code;
  host.ioctls[index].succeeded = ok != 0;
  return ok;
}

BOOL GetVolumeInformationA(const char* root, char* label, DWORD labelSize,
                           DWORD* serial, DWORD* maxComponent, DWORD* fsFlags,
                           char* fsName, DWORD fsNameSize) {
  H();
  if (!root) return Fail(ERROR_INVALID_PARAMETER, kFalse);
  if (!std::isalpha(uint8_t(root[0])) || root[1] != ':' ||
      (root[2] != '\\' && root[2] != '/') || root[3])
    return Fail(ERROR_INVALID_NAME, kFalse);
  char letter = char(std::toupper(uint8_t(root[0])));
  simhost::VolumeInfo info;
  if (letter == 'C') {
    info.serial = 0x1234ABCD;
    info.label = "HOST";
    info.fsName = "NTFS";
    info.fsFlags = 0x700FF;
  } else {
    simhost::DriveUnit* unit = simhost::UnitAt(letter);
    if (!unit) return Fail(ERROR_PATH_NOT_FOUND, kFalse);
    if (Ejected(*unit) || unit->controller->UnitSectors(unit->lun) == 0)
      return Fail(ERROR_NOT_READY, kFalse);
    bool known = unit->controller->UnitIsCdrom(unit->lun)
                     ? simhost::ReadIso(*unit, &info)
                     : simhost::ReadFat(*unit, &info);
    if (!known) return Fail(ERROR_UNRECOGNIZED_MEDIA, kFalse);
  }
  simhost::CopyOut(info.label, label, labelSize);
  simhost::CopyOut(info.fsName, fsName, fsNameSize);
  if (serial) *serial = info.serial;
  if (maxComponent) *maxComponent = info.maxComponent;
  if (fsFlags) *fsFlags = info.fsFlags;
  return kTrue;
}

}  // namespace win
