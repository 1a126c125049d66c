// Format and partition methods: Format runs the format job on the current
// drive, USBDiskPartition rewrites only the area layout in the controller,
// ReFormatPart formats existing areas again, GetFormatProgress reports the
// job's progress (also to a second thread while a format runs).
#include <cstddef>
#include <cstring>
#include <mutex>

#include "Mivra.h"
#include "api/cusb_device.h"
#include "api/password_fields.h"
#include "controller/cis_writers.h"
#include "controller/codemark_writers.h"
#include "core/detection.h"
#include "core/diag.h"
#include "core/drive_table.h"
#include "platform/win32.h"
#include "transport/transport_ops.h"
#include "volume/area_writes.h"
#include "volume/fat_format.h"
#include "volume/format_job.h"

static_assert(sizeof(FormatParams) == 155, "FormatParams is the host's packed record");
static_assert(offsetof(FormatParams, lun0SizeMB) == 4 && offsetof(FormatParams, secureSizeMB) == 8 &&
                  offsetof(FormatParams, password) == 12 && offsetof(FormatParams, hint) == 27,
              "FormatParams field offsets");
static_assert(sizeof FormatParams::password == sizeof mivra::DriveRecord::password &&
                  sizeof FormatParams::hint == sizeof mivra::DriveRecord::passwordHint,
              "the request's password and hint fields are the record's widths");

namespace mivra {

namespace {

using namespace format_request;

constexpr uint64_t kSectorsPerMB = 2048;
constexpr uint16_t kRefusedProgress = 100;

// Held while Format or USBDiskPartition rebuilds the drive table and finds
// its drive again; GetFormatProgress then answers 0 without reading records
// that the scan is clearing and filling.
SpinLock g_tableRebuild;

// Who the current drive is: its serial number and LUN, and its letter.
struct Identity {
  bool known = false;
  char serial[sizeof DriveRecord::serialNumber] = {};
  uint8_t lun = 0;
  char name[sizeof DriveRecord::driveName] = {};

  static Identity Of(const DriveRecord& r) {
    Identity id;
    id.known = IsUsable(r);
    std::memcpy(id.serial, r.serialNumber, sizeof id.serial);
    id.lun = r.lun;
    std::memcpy(id.name, r.driveName, sizeof id.name);
    return id;
  }
  bool HasSerial() const { return serial[0] != 0; }
  bool SameSerial(const DriveRecord& r) const {
    return HasSerial() && std::memcmp(serial, r.serialNumber, sizeof serial) == 0 && r.lun == lun;
  }
  bool SameName(const DriveRecord& r) const {
    return name[0] != 0 && NamesEqualIgnoringCase(name, r.driveName, sizeof name);
  }
};

// The record of the unit after a detection: the one with the same serial
// number and LUN (the one of these with the same letter, when devices share
// a serial number), else the one with the same letter.  kDriveCount: gone.
uint32_t FindAgain(const Identity& id) {
  uint32_t bySerial = kDriveCount, byName = kDriveCount;
  for (uint32_t i = 0; i < uint32_t(kDriveCount); ++i) {
    const DriveRecord& r = g_driveTable[i];
    if (!IsUsable(r)) continue;
    if (id.SameSerial(r) && (bySerial == kDriveCount || id.SameName(r))) bySerial = i;
    if (id.SameName(r) && byName == kDriveCount) byName = i;
  }
  return bySerial != kDriveCount ? bySerial : byName;
}

// The bulk scan reads every controller but the 3A6 as a 3B9 and loads the
// CodeMark block: an older controller then has no copy, and the CodeMark
// path of the job would run on a device that holds none.  Such a record is
// not formatted (neither is a 3B9 without a copy, whose layout could not
// be stored): formatting in bulk mode needs a CodeMark controller with its
// block.
bool ReadAsCodeMarkWithoutCopy(const DriveRecord& r) {
  return g_transportMode == kModeBulk && r.kind != kKind3A6 && !HasCodeMarkCopy(r);
}

// The medium's write protection as the unit reports it now (MODE SENSE).
// The scans look at it on the older kinds only; a temporary or stored
// protection of a CodeMark unit shows here as well.
bool ReportsWriteProtection(uint8_t drive) {
  const bool opened = g_transport.OpenDevice(drive) != 0;
  const bool on = opened && (g_transport.GetWriteProtect(drive) & 0xFF) == 0x80;
  g_transport.CloseDevice(drive);
  return on;
}

void Refuse(DriveRecord& r, uint16_t error) {
  r.lastError = error;
  r.progressLimit = kRefusedProgress;
  r.progress = kRefusedProgress;
}

// What the request building left: the drive to work on, or the method's
// answer when the request was refused.
struct Request {
  uint8_t drive = 0;
  uint32_t refusal = 0;     // 0: go on
  Secrets previous{};
};

// Runs the detection of Format and USBDiskPartition and finds the current
// drive again.  False (with error 8) when the drive is gone.
bool DetectAndFindAgain(uint32_t* drive) {
  std::lock_guard<SpinLock> rebuild(g_tableRebuild);
  ResolveCurrentDrive();
  DriveRecord& before = CurrentRecord();
  const Identity id = Identity::Of(before);
  before.progressLimit = kRefusedProgress;
  before.formatRequest = kDetectionMarker;
  before.lastError = kErrNone;
  DetectDevices(g_driveTable);
  ResolveCurrentDrive();
  const uint32_t found = id.known ? FindAgain(id) : g_currentDrive;
  if (found >= uint32_t(kDriveCount) || !IsUsable(g_driveTable[found])) {
    Refuse(CurrentRecord(), kErrDeviceNotOpened);
    return false;
  }
  g_currentDrive = found;
  *drive = found;
  return true;
}

// The request building shared by Format and USBDiskPartition.  `gone` is
// the method's answer when the drive did not come back from the detection.
Request BuildRequest(const ::FormatParams& p, uint32_t gone) {
  Request q;
  uint32_t index = 0;
  if (!DetectAndFindAgain(&index)) {
    q.drive = uint8_t(g_currentDrive);
    q.refusal = gone;
    return q;
  }
  q.drive = uint8_t(index);
  DriveRecord& r = g_driveTable[index];
  q.previous = Secrets::Of(r);
  if (ReadAsCodeMarkWithoutCopy(r)) {
    Refuse(r, kErrDeviceNotOpened);
    q.refusal = gone;
    return q;
  }
  if (r.lastError == kErrWriteProtected || ReportsWriteProtection(q.drive)) {
    Refuse(r, kErrWriteProtected);
    q.refusal = 5;
    return q;
  }
  if (r.currentMedium == 1) {
    Refuse(r, kErrSecureMediumSelected);
    q.refusal = 1;
    return q;
  }
  uint16_t word = 0;
  r.mediaMarker = kMarkerRemovable;
  r.lastError = kErrNone;

  uint16_t media = kFixedDisk;
  if (p.mediaKind & 2) media = kFixedDisk;
  else if (p.mediaKind & 1) media = kRemovableDisk;
  else if (p.mediaKind == 0) media = kNoMediaChoice;
  if ((p.mediaKind & 3) != 0) r.mediaType = media;
  word = uint16_t(word | media << kMediaTypeShift);
  if (p.action & 1) word |= kFatFormat;
  else if (p.action & 2) word |= kEraseThenFormat;

  // Sizes in sectors without 32-bit wrap; every area lies inside the disk
  // and the secure area inside the LUN-0 part (after the reserved sectors).
  bool bad = false;
  uint64_t lun1Start = r.totalSectors;
  r.lun1Unformatted = 0;
  if (p.flags & 1) {
    lun1Start = uint64_t(p.lun0SizeMB) * kSectorsPerMB + r.reservedSectors;
    bad = lun1Start > r.totalSectors;
    r.lun1Unformatted = (p.flags >> 2) & 1;
  }
  uint64_t secureStart = lun1Start;
  if (p.flags & 2) {
    const uint64_t secure = uint64_t(p.secureSizeMB) * kSectorsPerMB;
    // The public area keeps at least one sector: a secure area as large
    // as the whole LUN-0 part leaves none to hold its volume.
    bad = bad || secure > lun1Start || lun1Start - secure <= r.reservedSectors;
    secureStart = bad ? 0 : lun1Start - secure;
    const size_t password = FieldLength(p.password, sizeof p.password);
    const size_t hint = FieldLength(p.hint, HintWidth(r));
    // A password longer than the block keeps (8 characters on the older
    // controllers) would be stored cut short and refused at the next
    // detection.
    if (password > PasswordWidth(r)) bad = true;
    if (!bad) {
      StoreField(r.password, sizeof r.password, p.password, password);
      StoreField(r.passwordHint, sizeof r.passwordHint, p.hint, hint);
    }
  }
  if (bad) {
    Refuse(r, kErrBadAreaSize);
    q.refusal = 2;
    return q;
  }
  r.requestedLun1Start = uint32_t(lun1Start);
  r.requestedSecureStart = uint32_t(secureStart);
  r.formatRequest = word;
  if (r.requestedLun1Start == 0 && r.requestedSecureStart == 0) {
    r.progressLimit = kRefusedProgress;
    q.refusal = 2;
    return q;
  }
  r.progressLimit = ProgressLimitFor(word);
  r.lastError = kErrNone;
  r.progress = 0;
  return q;
}

}  // namespace

uint32_t CUSBDevice::Format(void* params) {
  if (!params) return 0;
  ResolveCurrentDrive();
  const FollowedJob job(CurrentRecord());
  const Request q = BuildRequest(*static_cast<const ::FormatParams*>(params), 1);
  if (q.refusal) return q.refusal;
  if (RunFormatJob(q.drive) != BlockUpdate::Written) q.previous.PutBack(g_driveTable[q.drive]);
  return 1;
}

uint32_t CUSBDevice::USBDiskPartition(void* params) {
  if (!params) return 0;
  ResolveCurrentDrive();
  const FollowedJob job(CurrentRecord());
  const Request q = BuildRequest(*static_cast<const ::FormatParams*>(params), 7);
  DriveRecord& r = g_driveTable[q.drive];
  if (q.refusal) return q.refusal;
  r.mediaType = MediaType(r.formatRequest);
  if (!g_transport.OpenDevice(q.drive)) {
    g_transport.CloseDevice(q.drive);
    r.progress = uint16_t(r.progressLimit);
    r.lastError = kErrPartitionFailed;
    q.previous.PutBack(r);
    SettleRequestedLayout(q.drive, LayoutOutcome::Unchanged);
    return 7;
  }
  if (Action(r.formatRequest) == kEraseThenFormat) EraseMedium(q.drive);
  const uint32_t result = WriteLayoutBlock(q.drive);
  if (result == 0) {
    // Nothing stored, or not all of it: the record keeps the device's
    // password, and the requested boundaries name no area.
    q.previous.PutBack(r);
    r.lastError = kErrPartitionFailed;
    SettleRequestedLayout(q.drive, LayoutOutcomeOf(q.drive, BlockUpdate::Failed));
  }
  r.progress = uint16_t(r.progressLimit);
  g_transport.CloseDevice(q.drive);
  return result;
}

uint32_t CUSBDevice::ReFormatPart(uint8_t areaMask, char* password) {
  ResolveCurrentDrive();
  DriveRecord& r = CurrentRecord();
  const bool secureExists = AreaPresent(r, kSecureArea);
  const size_t length = FieldLength(password, sizeof r.password);
  const bool newPassword = (areaMask & kSecureArea) && secureExists && length != 0;
  // Refused before anything is written: the older controllers' block
  // would keep only the first 8 characters.
  if (newPassword && length > PasswordWidth(r)) {
    r.lastError = kErrBadAreaSize;
    return 0;
  }
  if (!OpenDrive()) {
    r.lastError = kErrDeviceNotOpened;
    return 0;
  }
  const uint8_t drive = g_targetDrive;
  bool written = true, refused = false;
  // Formats one area; false when nothing was written because no write
  // reaches it while the unit shows the medium it shows.
  auto format = [&](const char* title, uint8_t bit) {
    Trace("%s", title);
    uint8_t result = kFormatWritten;
    const bool commandsOk = FormatCommandsSucceeded(drive, [&] {
      result = FormatDriveArea(bit, DriveArea(r, bit), kJobFatType, kJobClusterBytes,
                               kJobVolumeLabel, drive);
    });
    if (result == kFormatMediumNotShown) {
      refused = true;
      return false;
    }
    written = written && commandsOk && result == kFormatWritten;
    return true;
  };
  if (areaMask & kPublicArea) format("Format public partition ", kPublicArea);
  if ((areaMask & kSecureArea) && secureExists &&
      format("Format security partition ", kSecureArea) && newPassword) {
    const Secrets previous = Secrets::Of(r);
    StoreField(r.password, sizeof r.password, password, length);
    Trace("Format security partition and update password");
    // A password the block did not take: the record keeps the old one,
    // and the call leaves error 7.
    if (!WriteConfigurationItem(CISItem::Password)) {
      previous.PutBack(r);
      written = false;
    }
  }
  if ((areaMask & kLun1Area) && AreaPresent(r, kLun1Area))
    format("Format LUN1 partition ", kLun1Area);
  CloseDrive();
  if (refused) {
    r.lastError = kErrSecureMediumSelected;
    return 0;
  }
  if (!written) r.lastError = kErrPartitionFailed;
  return 1;
}

uint32_t CUSBDevice::GetFormatProgress() {
  uint32_t progress = 0, limit = 0;
  if (g_tableRebuild.try_lock()) {
    if (g_currentDrive < uint32_t(kDriveCount)) {
      const DriveRecord& r = CurrentRecord();
      progress = r.progress;
      limit = r.progressLimit;
    }
    g_tableRebuild.unlock();
  }
  uint32_t percent = limit ? progress * 100 / limit : 0;
  if (percent > 100) percent = 100;
  percent = ShownProgress(percent);
  Trace("Progress= %d , Limit= %d", int(percent), int(limit));
  return percent;
}

}  // namespace mivra
