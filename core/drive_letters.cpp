#include "core/drive_letters.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/detection.h"
#include "core/diag.h"
#include "core/drive_table.h"
#include "platform/win32.h"
#include "platform/win32_const.h"
#include "transport/transport_ops.h"

namespace mivra {

uint8_t g_pairLun0Drive;
uint8_t g_pairOtherDrive;

namespace {

constexpr int kIsoLabelLength = 12;

struct VolumeEntry {
  char name[8];
  uint32_t serial;
  char label[22];
};

size_t TrimmedLength(const char* text, size_t length) {
  size_t n = strnlen(text, length);
  while (n > 0 && text[n - 1] == ' ') --n;
  return n;
}

// Polls TEST UNIT READY every 100 ms until the family's ready answer, at
// most kReadyPollLimit times.
bool WaitUntilReady(uint8_t drive) {
  for (int poll = 0; poll < kReadyPollLimit; ++poll) {
    bool ready = IsReadyAnswer(g_transport.TestUnitReady(drive));
    win::Sleep(100);
    if (ready) return true;
  }
  return false;
}

// A zero-filled buffer of at least one logical sector of the unit, or an
// empty one when the unit's sector size is unknown.
std::vector<uint8_t> SectorBuffer(const DriveRecord& r, uint32_t minimum) {
  if (r.blockLength == 0) return {};
  return std::vector<uint8_t>(r.blockLength > minimum ? r.blockLength : minimum, 0);
}

// Runs work with the unit opened through the transport and closes it
// after; a unit that cannot be opened is closed again and skipped.
template <typename Work>
void WithUnitOpen(uint8_t drive, Work work) {
  if (g_transport.OpenDevice(drive)) work();
  g_transport.CloseDevice(drive);
}

}  // namespace

uint32_t ReadVolumeSerial(uint8_t drive) {
  const DriveRecord& r = g_driveTablePtr[drive];
  std::vector<uint8_t> sector = SectorBuffer(r, 512);
  if (sector.empty() || !WaitUntilReady(drive)) return 0;
  g_transport.ReadSectors(0, 1, sector.data(), 0, drive);
  uint32_t bootLba = 0;
  if (GetLE16(&sector[510]) == 0xAA55 && sector[447] == 1 && sector[448] == 1 &&
      sector[0] != 0xEB && sector[0] != 0xE9) {
    bootLba = GetLE32(&sector[454]);
  }
  std::fill(sector.begin(), sector.end(), 0);
  g_transport.ReadSectors(bootLba, 1, sector.data(), 0, drive);
  if (GetLE16(&sector[22]) != 0) return GetLE32(&sector[39]);
  return GetLE32(&sector[67]);
}

uint32_t ReadISOVolumeLabel(char* out, uint8_t drive) {
  const DriveRecord& r = g_driveTablePtr[drive];
  std::vector<uint8_t> sector = SectorBuffer(r, 2048);
  if (sector.empty() || !WaitUntilReady(drive)) return 1;
  g_transport.ReadSectors(16, 1, sector.data(), 0, drive);
  // Only a primary volume descriptor carries a label; a sector that was not
  // read stays zero and names nothing.
  if (sector[0] == 1 && std::memcmp(&sector[1], "CD001", 5) == 0) {
    std::memcpy(out, &sector[40], kIsoLabelLength);
  }
  return 1;
}

uint32_t MapDriveLetters() {
  uint32_t mask = win::GetLogicalDrives();
  if (mask == 0) return 0;
  mask &= ~3u;  // A: and B:
  std::vector<VolumeEntry> volumes;
  for (int letter = 2; letter < 26; ++letter) {
    if (!(mask & (1u << letter))) continue;
    char root[4] = {char('A' + letter), ':', '\\', 0};
    VolumeEntry v;
    std::memset(&v, 0, sizeof v);
    char fsName[16];
    win::DWORD maxComponent = 0, flags = 0, serial = 0;
    if (!win::GetVolumeInformationA(root, v.label, sizeof v.label, &serial,
                                    &maxComponent, &flags, fsName, sizeof fsName))
      continue;
    v.label[sizeof v.label - 1] = 0;
    v.serial = serial;
    std::snprintf(v.name, sizeof v.name, "%c:", char('a' + letter));
    volumes.push_back(v);
  }
  for (int i = 0; i < kDriveCount; ++i) {
    DriveRecord& r = g_driveTablePtr[i];
    if (!IsUsable(r) || r.flashType == 0) continue;
    const uint8_t drive = uint8_t(i);
    WithUnitOpen(drive, [&] {
      uint32_t serial = ReadVolumeSerial(drive);
      if (serial != 0) {
        for (const VolumeEntry& v : volumes)
          if (v.serial == serial) std::memcpy(r.driveName, v.name, sizeof r.driveName);
        return;
      }
      char label[33];
      std::memset(label, 0, sizeof label);
      ReadISOVolumeLabel(label, drive);
      size_t length = TrimmedLength(label, kIsoLabelLength);
      if (length == 0) return;  // an empty label names no volume
      for (const VolumeEntry& v : volumes) {
        if (TrimmedLength(v.label, sizeof v.label) == length &&
            std::memcmp(v.label, label, length) == 0)
          std::memcpy(r.driveName, v.name, sizeof r.driveName);
      }
    });
  }
  return 1;
}

void PairLUNDrives() {
  // Each LUN-0 unit takes the first LUN-1 unit of the same serial and media
  // marker that no other unit took yet: blank devices share one default
  // serial, so the serial alone would pair units of different devices.
  bool paired[kDriveCount] = {};
  for (int i = 0; i < kDriveCount; ++i) {
    DriveRecord& a = g_driveTablePtr[i];
    if (!IsUsable(a) || a.lun != 0 || paired[i]) continue;
    for (int j = 0; j < kDriveCount; ++j) {
      DriveRecord& b = g_driveTablePtr[j];
      if (j == i || paired[j] || !IsUsable(b) || b.lun != 1) continue;
      if (a.mediaMarker != b.mediaMarker) continue;
      if (!NamesEqualIgnoringCase(a.serialNumber, b.serialNumber, 14)) continue;
      std::memcpy(a.partnerDriveName, b.driveName, sizeof a.partnerDriveName);
      std::memcpy(b.partnerDriveName, a.driveName, sizeof b.partnerDriveName);
      paired[i] = paired[j] = true;
      break;
    }
  }
}

uint32_t QueryCurrentMedium(uint8_t drive) {
  DriveRecord& r = g_driveTablePtr[drive];
  uint32_t medium = g_transport.GetCurrentMedium(drive) & 0xFF;
  if (medium == 0 || medium == 1) {
    r.currentMedium = uint8_t(medium);
    return 1;
  }
  if (medium == 0xFF) {
    r.currentMedium = 0xFF;
    return 0;
  }
  return 1;
}

void QueryCurrentMediumAll() {
  for (int i = 0; i < kDriveCount; ++i) {
    if (!IsUsable(g_driveTablePtr[i])) continue;
    const uint8_t drive = uint8_t(i);
    if (g_transport.OpenDevice(drive)) {
      QueryCurrentMedium(drive);
    } else {
      g_driveTablePtr[i].currentMedium = 0xFF;
    }
    g_transport.CloseDevice(drive);
  }
}

void BuildDriveDisplayNames() {
  for (int i = 0; i < kDriveCount; ++i) {
    DriveRecord& r = g_driveTablePtr[i];
    if (r.lun != 0) continue;
    if (!std::isalpha(static_cast<unsigned char>(r.driveName[0]))) continue;
    r.driveName[0] = char(std::toupper(static_cast<unsigned char>(r.driveName[0])));
    char suffix[64];
    int n = std::snprintf(suffix, sizeof suffix, " ( %c ) ", r.driveName[0]);
    if (std::isalpha(static_cast<unsigned char>(r.partnerDriveName[0]))) {
      r.partnerDriveName[0] =
          char(std::toupper(static_cast<unsigned char>(r.partnerDriveName[0])));
      n += std::snprintf(suffix + n, sizeof suffix - n, "( %c )   ", r.partnerDriveName[0]);
    } else {
      n += std::snprintf(suffix + n, sizeof suffix - n, "        ");
    }
    std::snprintf(suffix + n, sizeof suffix - n, "%uMB",
                  unsigned(uint16_t(r.totalSectors >> 11)));
    // The line keeps its terminator inside the 48-byte field: a long line
    // loses its last characters rather than running into the password.
    size_t used = strnlen(r.deviceString, sizeof r.deviceString - 1);
    std::snprintf(r.deviceString + used, sizeof r.deviceString - used, "%s", suffix);
  }
}

uint8_t FindDriveByLetter(const char* name) {
  for (int i = 0; i < kDriveCount; ++i) {
    const DriveRecord& r = g_driveTablePtr[i];
    if (!IsUsable(r)) return kNoDrive;
    if (std::strncmp(r.driveName, name, sizeof r.driveName) == 0) return uint8_t(i);
  }
  return kNoDrive;
}

void SelectDrivePair(const char* name) {
  int named = -1;
  for (int i = 0; i < kDriveCount && named < 0; ++i)
    if (NamesEqualIgnoringCase(g_driveTablePtr[i].driveName, name, 2)) named = i;
  if (named < 0) return;  // no such drive: nothing is stored
  const DriveRecord& r = g_driveTablePtr[named];
  if (!(r.partnerDriveName[0] >= 'a' && r.partnerDriveName[0] <= 'z')) {
    g_pairLun0Drive = uint8_t(named);
    g_pairOtherDrive = kNoDrive;
    return;
  }
  for (int j = 0; j < kDriveCount; ++j) {
    if (!NamesEqualIgnoringCase(g_driveTablePtr[j].driveName, r.partnerDriveName, 2)) continue;
    if (r.lun == 0) {
      g_pairLun0Drive = uint8_t(named);
      g_pairOtherDrive = uint8_t(j);
    } else {
      g_pairLun0Drive = uint8_t(j);
      g_pairOtherDrive = uint8_t(named);
    }
    return;
  }
}

void FindKoLDrive(char* out) {
  // The probe borrows the first free record as its scratch unit, so the
  // transport reaches each volume through an ordinary drive index.
  int scratch = -1;
  for (int i = 0; i < kDriveCount && scratch < 0; ++i)
    if (!IsUsable(g_driveTablePtr[i]) && g_driveTablePtr[i].driveName[0] == 0) scratch = i;
  if (scratch < 0) return;
  DriveRecord& r = g_driveTablePtr[scratch];
  const uint8_t drive = uint8_t(scratch);
  for (char letter = 'c'; letter <= 'z'; ++letter) {
    std::memset(&r, 0, sizeof r);
    std::snprintf(r.driveName, sizeof r.driveName, "%c:", letter);
    bool found = false;
    WithUnitOpen(drive, [&] {
      uint8_t inquiry[116];
      std::memset(inquiry, 0, sizeof inquiry);
      if (!(g_transport.Inquiry(inquiry, drive) & 0xFF)) return;
      uint32_t lun = g_transport.GetLunNumber(drive) & 0xFF;
      found = NamesEqualIgnoringCase(reinterpret_cast<char*>(&inquiry[36]), "KoL", 3) && lun == 0;
    });
    if (found) {
      std::memcpy(out, r.driveName, 3);
      break;
    }
  }
  std::memset(&r, 0, sizeof r);
}

}  // namespace mivra
