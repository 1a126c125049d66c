// Medium switching, hiding the CD-ROM unit, the re-mount sequences and their
// waits for the drive letters, the flush of both units, the Explorer
// refresh and the USB device restart, on simulated disks.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "api/cusb_device.h"
#include "core/remount.h"
#include "packed.h"
#include "platform/win32_const.h"
#include "platform/win32_shell.h"
#include "sim_fixture.h"

namespace mivra {
namespace {

constexpr uint8_t kAspiExecute = 2;  // SC_EXEC_SCSI_CMD

std::string Ini(uint32_t osBuild, int admin, const std::string& kind, bool partner = true) {
  std::string ini = "[host]\nos_build = " + std::to_string(osBuild) +
                    "\nadmin = " + std::to_string(admin) + "\nrelay = running\n" +
                    "[disk]\nletter = E\nkind = " + kind + "\ncapacity_mib = 64\n";
  ini += partner ? "lun1 = cdrom\nlun1_letter = F\n" : "lun1 = none\n";
  return ini;
}

bool IsPassThrough(uint32_t code) {
  return code == win::IOCTL_SCSI_PASS_THROUGH || code == win::IOCTL_SCSI_PASS_THROUGH_DIRECT;
}

class Media : public SimHostTest {
 protected:
  void Start(const std::string& ini) {
    SimHostTest::Start(ini);
    Clear();
  }
  void Clear() {
    Disk().ClearLog();
    simhost::ClearIoctlLog();
    simhost::TakeAspiRequests();
    simhost::TakeDebugOutput();
    simhost::TakeVolumeFlushes();
  }
  DriveRecord& Cur() { return g_driveTable[g_currentDrive]; }

  // Opcodes the library sent: pass-through requests, or ASPI execute
  // requests on the Windows 9x family.
  static std::vector<uint8_t> SentOpcodes() {
    std::vector<uint8_t> ops;
    for (const simhost::IoctlRecord& r : simhost::IoctlLog())
      if (IsPassThrough(r.code)) ops.push_back(r.opcode);
    for (const simhost::AspiRequest& r : simhost::TakeAspiRequests())
      if (r.command == kAspiExecute) ops.push_back(r.opcode);
    return ops;
  }
  // The volume control codes (everything but pass-through requests).
  static std::vector<uint32_t> VolumeControls() {
    std::vector<uint32_t> codes;
    for (const simhost::IoctlRecord& r : simhost::IoctlLog())
      if (!IsPassThrough(r.code)) codes.push_back(r.code);
    return codes;
  }
  // The command blocks the controller received, 10 bytes each.
  std::vector<std::vector<uint8_t>> ControllerCommands() {
    std::vector<std::vector<uint8_t>> cdbs;
    for (const simctl::LoggedCommand& c : Disk().Log()) {
      std::vector<uint8_t> cdb = c.cdb;
      cdb.resize(10);
      cdbs.push_back(cdb);
    }
    return cdbs;
  }
};

const std::vector<uint8_t> kSelect(uint8_t flag, uint8_t medium) {
  return {0xFC, 0, 0, 0, 0, 0, 0, flag, medium, 0};
}

// ---- The re-mount sequences ----------------------------------------------------------

struct RemountCase {
  const char* name;
  uint32_t osBuild;
  int admin;            // the user's rights at detection
  bool dropAdmin;       // then taken away (a user without rights on XP)
  const char* kind;
  std::vector<uint8_t> opcodes;
  std::vector<uint32_t> volumeControls;
  uint64_t elapsed;
};

TEST_F(Media, RemountRunsTheSequenceOfTheOsClassAndControllerKind) {
  const std::vector<uint32_t> kEject = {win::FSCTL_DISMOUNT_VOLUME, win::IOCTL_STORAGE_EJECT_MEDIA,
                                        win::IOCTL_STORAGE_CHECK_VERIFY};
  const RemountCase cases[] = {
      {"XP admin, newer: N", 2600, 1, false, "3A6", {0xF4}, {}, 600},
      {"XP admin, older: S", 2600, 1, false, "3A4", {0x12, 0xF4}, kEject, 0},
      {"Vista without rights, older: S", 6000, 0, false, "3AB", {0x12, 0xF4}, kEject, 0},
      {"XP user, newer: N", 2600, 1, true, "3B9", {0xF4}, {}, 600},
      {"XP user, older: R twice", 2600, 1, true, "3A5", {0xF4, 0xF4}, {}, 600},
      {"2000, newer: R twice", 2195, 1, false, "3A6", {0xF4, 0xF4}, {}, 600},
      {"2000, older: R twice", 2195, 1, false, "3AC", {0xF4, 0xF4}, {}, 600},
      {"98, newer: N between waits", 0, 1, false, "3A6", {0xF4}, {}, 2600},
      {"98, older", 0, 1, false, "3A4", {0xF4}, {}, 2000},
  };
  for (const RemountCase& c : cases) {
    SCOPED_TRACE(c.name);
    Start(Ini(c.osBuild, c.admin, c.kind));
    if (c.dropAdmin) g_isAdmin = 0;
    const uint64_t start = simhost::Now();
    RemountDrive(uint8_t(g_currentDrive));
    EXPECT_EQ(simhost::Now() - start, c.elapsed);
    EXPECT_EQ(VolumeControls(), c.volumeControls);
    EXPECT_EQ(SentOpcodes(), c.opcodes);
    EXPECT_EQ(simhost::OpenHandleCount(), 0);
  }
}

// ---- Waiting for the drive letters ----------------------------------------------------------

struct WaitCase {
  const char* name;
  std::string ini;
  uint64_t eAbsentFor;   // after the re-mount, kForever: never back
  uint64_t fAbsentFor;
  uint16_t formatRequest;
  bool noLun1Requested;  // requestedLun1Start == totalSectors
  uint32_t result;
  uint64_t elapsed;
  int eQueries, fQueries;
};

// A letter that does not come back ends the wait after kDriveLetterWaitMs
// (600 ms of re-mount before it) and leaves error 8.
TEST_F(Media, SetDeviceNotReadyWaitsABoundedTimeForBothLetters) {
  const uint64_t kNever = simhost::kForever;
  const uint64_t kBound = 600 + kDriveLetterWaitMs;
  const int kPolls = int(kDriveLetterWaitMs / kDriveLetterPollMs);
  const std::string newer = Ini(2600, 1, "3A6");
  const WaitCase cases[] = {
      {"both letters there", newer, 0, 0, 0, false, 1, 600, 1, 1},
      {"the letter comes back after 1 s", newer, 1000, 0, 0, false, 1, 1600, 11, 1},
      {"the letter never comes back", newer, kNever, 0, 0, false, 0, kBound, kPolls, 0},
      {"the partner never comes back", newer, 0, kNever, 0, false, 0, kBound, 1, kPolls},
      {"a password action does not wait", newer, kNever, kNever, 0x10, false, 1, 600, 0, 0},
      {"no LUN1 area requested: no partner wait", newer, 0, kNever, 0, true, 1, 600, 1, 0},
      {"no partner unit", Ini(2600, 1, "3A6", false), 0, 0, 0, false, 1, 600, 1, 0},
      // The older kinds' sequence ejects the medium; Windows keeps the
      // drive letters of a removable drive whose medium is out, and the
      // not-ready cycle has the device present its media again.
      {"older kind: eject, then not ready", Ini(2600, 1, "3A4"), 0, 0, 0, false, 1, 600, 7, 1},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.ini);
    Cur().formatRequest = c.formatRequest;
    if (c.noLun1Requested) Cur().requestedLun1Start = V(Cur().totalSectors);
    const uint64_t start = simhost::Now();
    auto absentUntil = [&](uint64_t forMs) {
      return forMs == kNever ? kNever : start + 600 + forMs;
    };
    simhost::SetDriveLetterAbsentUntil('E', absentUntil(c.eAbsentFor));
    simhost::SetDriveLetterAbsentUntil('F', absentUntil(c.fAbsentFor));
    Cur().lastError = 0;
    EXPECT_EQ(Mivra_SetDeviceNotReady(handle_), c.result);
    EXPECT_EQ(Mivra_GetLastError(handle_), c.result ? 0u : 8u);
    EXPECT_EQ(simhost::Now() - start, c.elapsed);
    EXPECT_EQ(simhost::DosDeviceQueries('E'), c.eQueries);
    EXPECT_EQ(simhost::DosDeviceQueries('F'), c.fQueries);
  }
}

// The re-mount of an older kind on XP as administrator ejects the medium on
// the way; afterwards the drive answers again and its sectors read back.
TEST_F(Media, TheDriveIsUsableAfterTheEjectingRemount) {
  Start(Ini(2600, 1, "3A4"));
  std::vector<uint8_t> sector(512, 0x5C), back(512);
  ASSERT_EQ(Mivra_OpenLogicalDrive(handle_, 0), 1u);
  ASSERT_EQ(Mivra_WriteLogicalSectors(handle_, 0, 9, 1, sector.data()), 1u);
  Mivra_CloseLogicalDrive(handle_, 0);
  ASSERT_EQ(Mivra_SetDeviceNotReady(handle_), 1u);
  ASSERT_EQ(Mivra_OpenLogicalDrive(handle_, 0), 1u);
  EXPECT_EQ(Mivra_ReadLogicalSectors(handle_, 0, 9, 1, back.data()), 1u);
  Mivra_CloseLogicalDrive(handle_, 0);
  EXPECT_EQ(back, sector);
  EXPECT_FALSE(simhost::Unit('E').ejected);
}

// ---- Medium switch --------------------------------------------------------------------

struct SwitchCase {
  const char* kind;
  int subKind;           // -1: as identified
  uint8_t lun1Mode;
  uint8_t medium;
  uint8_t flag;
  bool remount;
};

TEST_F(Media, MediaChangeSwitchesTheMediumAndRemountsOnlyTheOlderKinds) {
  const SwitchCase cases[] = {
      {"3A6", -1, 3, 1, 1, false}, {"3B9", -1, 1, 1, 0, false}, {"3AC", 1, 3, 1, 1, false},
      {"3AC", 0, 3, 1, 0, true},   {"3A4", -1, 3, 1, 0, true},  {"3A4", -1, 0, 0, 0, true},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " sub " + std::to_string(c.subKind) + " mode " +
                 std::to_string(c.lun1Mode) + " medium " + std::to_string(c.medium));
    Start(Ini(2600, 1, c.kind));
    if (c.subKind >= 0) Cur().subKind = uint16_t(c.subKind);
    Cur().lun1Mode = c.lun1Mode;
    Disk().SetCurrentMedium(c.medium ^ 1);
    Cur().lastError = 0;

    EXPECT_EQ(Mivra_MediaChange(handle_, c.medium), 1u);
    EXPECT_EQ(Disk().CurrentMedium(), c.medium);
    ASSERT_FALSE(ControllerCommands().empty());
    EXPECT_EQ(ControllerCommands().front(), kSelect(c.flag, c.medium));
    const std::vector<uint32_t> controls = VolumeControls();
    const bool ejected =
        std::find(controls.begin(), controls.end(), win::IOCTL_STORAGE_EJECT_MEDIA) != controls.end();
    EXPECT_EQ(ejected, c.remount);
    EXPECT_EQ(V(Cur().lastError), 0);

    // The host sees the medium in the device state (once the re-mounted
    // medium is back in).
    simhost::SetUnitEjected('E', false);
    EXPECT_EQ(Mivra_GetDeviceState(handle_) & 1u, c.medium);
    EXPECT_EQ(V(Cur().currentMedium), c.medium);
  }
}

TEST_F(Media, PublicAndSecureBackAndForth) {
  Start(Ini(2600, 1, "3A6"));
  for (uint8_t medium : {1, 0, 1, 0}) {
    EXPECT_EQ(Mivra_MediaChange(handle_, medium), 1u);
    EXPECT_EQ(Disk().CurrentMedium(), medium);
    EXPECT_EQ(Mivra_GetDeviceState(handle_) & 1u, medium);
  }
}

// ---- Commands that do not reach the device ---------------------------------------------

struct UnreachedCase {
  const char* name;
  const char* kind;
  uint8_t refused;          // the opcode whose request fails
  uint32_t (*call)(MivraHandle);
  uint8_t mediumBefore;
  uint32_t result;          // what the export answers
  uint8_t mediumAfter;
  bool remounted;           // the unit was ejected (older kinds' re-mount)
  bool counted;             // the retry counter is on, at 2 before
};

// A medium switch whose select command (FC) fails leaves the medium as it
// was, and no re-mount follows; a re-mount whose not-ready command (F4)
// fails after the eject loads the medium again.  Both leave 8; the methods
// built on the switch answer 0, MediaChange's export 1 as always.  A right
// password starts the retry count again whatever the switch did.
TEST_F(Media, SwitchesAndRemountsWhoseCommandsDoNotReachTheDeviceAreReported) {
  auto mediaChange1 = [](MivraHandle h) { return Mivra_MediaChange(h, 1); };
  auto logout = [](MivraHandle h) { return Mivra_Logout(h); };
  auto unlock = [](MivraHandle h) { return Mivra_TestPassword(h, const_cast<char*>("secret"), 1); };
  auto notReady = [](MivraHandle h) { return Mivra_SetDeviceNotReady(h); };
  const UnreachedCase cases[] = {
      {"MediaChange, 3A6, FC fails", "3A6", 0xFC, mediaChange1, 0, 1, 0, false, false},
      {"MediaChange, 3A4, FC fails", "3A4", 0xFC, mediaChange1, 0, 1, 0, false, false},
      {"Logout, 3A6, FC fails", "3A6", 0xFC, logout, 1, 0, 1, false, false},
      {"Logout, 3A4, FC fails", "3A4", 0xFC, logout, 1, 0, 1, false, false},
      {"TestPassword, 3A6, FC fails", "3A6", 0xFC, unlock, 0, 0, 0, false, true},
      {"TestPassword, 3A4, FC fails", "3A4", 0xFC, unlock, 0, 0, 0, false, false},
      {"SetDeviceNotReady, 3A4, F4 fails", "3A4", 0xF4, notReady, 0, 0, 0, true, false},
      {"MediaChange, 3A4, F4 fails", "3A4", 0xF4, mediaChange1, 0, 1, 1, true, false},
      {"Logout, 3A4, F4 fails", "3A4", 0xF4, logout, 1, 0, 0, true, false},
  };
  for (const UnreachedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Start(Ini(2600, 1, c.kind) + "secure_mib = 8\npassword = secret\n");
    struct CounterOff {
      MivraHandle h;
      ~CounterOff() { Mivra_InitialPWDErrorCounter(h, 0); }
    } counterOff{handle_};
    if (c.counted) {
      Mivra_InitialPWDErrorCounter(handle_, 5);
      Disk().SetMemoryByte(0x416F, 2);
    }
    Disk().SetCurrentMedium(c.mediumBefore);
    std::vector<uint8_t> written(512, 0x3C);
    ASSERT_EQ(Mivra_OpenLogicalDrive(handle_, 0), 1u);
    ASSERT_EQ(Mivra_WriteLogicalSectors(handle_, 0, 40, 1, written.data()), 1u);
    Mivra_CloseLogicalDrive(handle_, 0);
    Clear();
    Cur().lastError = 0;
    simctl::Fault f;
    f.opcode = c.refused;
    f.kind = simctl::Fault::RequestFailed;
    Disk().InjectFault(f);

    EXPECT_EQ(c.call(handle_), c.result);
    EXPECT_EQ(Mivra_GetLastError(handle_), 8u);
    EXPECT_EQ(Disk().CurrentMedium(), c.mediumAfter);
    const std::vector<uint32_t> controls = VolumeControls();
    const bool ejected =
        std::find(controls.begin(), controls.end(), win::IOCTL_STORAGE_EJECT_MEDIA) != controls.end();
    EXPECT_EQ(ejected, c.remounted);
    if (c.refused == 0xFC) {
      EXPECT_TRUE(Sent(0xF4).empty());  // no re-mount after a failed switch
    }
    if (c.remounted) {
      EXPECT_EQ(controls.back(), win::IOCTL_STORAGE_LOAD_MEDIA);
    }
    if (c.counted) {
      EXPECT_EQ(Disk().MemoryByte(0x416F), 0);
    }
    EXPECT_EQ(simhost::OpenHandleCount(), 0);

    // The medium is in: the drive reads as before (the secure medium shows
    // other sectors than the public one).
    EXPECT_FALSE(simhost::Unit('E').ejected);
    std::vector<uint8_t> back(512);
    ASSERT_EQ(Mivra_OpenLogicalDrive(handle_, 0), 1u);
    EXPECT_EQ(Mivra_ReadLogicalSectors(handle_, 0, 40, 1, back.data()), 1u);
    Mivra_CloseLogicalDrive(handle_, 0);
    EXPECT_EQ(back == written, c.mediumAfter == c.mediumBefore);
  }
}

// ---- Hide the CD-ROM unit ---------------------------------------------------------------

struct HideCase {
  const char* kind;
  int subKind;
  uint8_t hide;
  bool select;   // followed by SelectMedium(0, 1)
};

TEST_F(Media, HideCDROMSendsFD0BAndOnTheNewerKindsSelectsThePublicMedium) {
  const HideCase cases[] = {
      {"3A5", -1, 1, false}, {"3A4", -1, 0, false}, {"3AC", 0, 1, false},
      {"3AC", 1, 0, true},   {"3A6", -1, 1, true},  {"3B9", -1, 0, true},
  };
  for (const HideCase& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " sub " + std::to_string(c.subKind) + " hide " +
                 std::to_string(c.hide));
    Start(Ini(2600, 1, c.kind));
    if (c.subKind >= 0) Cur().subKind = uint16_t(c.subKind);
    EXPECT_EQ(Mivra_HideCDROM(handle_, c.hide), 1u);
    std::vector<std::vector<uint8_t>> expected = {{0xFD, 0x0B, c.hide, 0, 0, 0, 0, 0, 0, 0}};
    if (c.select) expected.push_back(kSelect(1, 0));
    EXPECT_EQ(ControllerCommands(), expected);
    EXPECT_EQ(Disk().Log().front().dataLength, 0u);
    EXPECT_EQ(simhost::OpenHandleCount(), 0);
  }
}

// ---- A drive that cannot be opened ---------------------------------------------------------

TEST_F(Media, ADriveThatCannotBeOpenedGetsDeviceNotOpenedAndNothingIsSent) {
  struct Call {
    const char* name;
    uint32_t (*call)(MivraHandle);
  };
  const Call calls[] = {
      {"MediaChange", [](MivraHandle h) { return Mivra_MediaChange(h, 1); }},
      {"HideCDROM", [](MivraHandle h) { return Mivra_HideCDROM(h, 1); }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    Start(Ini(2600, 1, "3A4"));
    std::strcpy(Cur().driveName, "Q:");
    Cur().lastError = 0;
    EXPECT_EQ(c.call(handle_), 1u);  // the export answers 1 all the same
    EXPECT_EQ(Mivra_GetLastError(handle_), 8u);
    EXPECT_TRUE(Disk().Log().empty());
    EXPECT_TRUE(simhost::IoctlLog().empty());
    EXPECT_EQ(Disk().CurrentMedium(), 0);
  }
  // The methods themselves report the failure.
  CUSBDevice device;
  EXPECT_EQ(device.MediaChange(1), 8u);
  EXPECT_EQ(device.HideCDROM(1), 8u);
}

// ---- Flush of both units --------------------------------------------------------------------

struct FlushCase {
  const char* name;
  std::string ini;
  const char* partner;  // replaces the partner name when not null
  std::string flushed;
};

TEST_F(Media, FlushFileBufferFlushesBothUnitsOnHandlesOfItsOwn) {
  const FlushCase cases[] = {
      {"both units", Ini(2600, 1, "3A6"), nullptr, "EF"},
      {"no partner unit", Ini(2600, 1, "3A6", false), nullptr, "E"},
      {"a partner that names no volume", Ini(2600, 1, "3A6"), "Q:", "E"},
      {"Windows 98: nothing", Ini(0, 1, "3A6"), nullptr, ""},
  };
  for (const FlushCase& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.ini);
    if (c.partner) std::strcpy(Cur().partnerDriveName, c.partner);
    EXPECT_EQ(Mivra_FlushFileBuffer(handle_), 1u);
    EXPECT_EQ(simhost::TakeVolumeFlushes(), c.flushed);
    EXPECT_EQ(simhost::OpenHandleCount(), 0);
  }
}

TEST_F(Media, FlushLeavesAnOpenedDriveItsHandle) {
  Start(Ini(2600, 1, "3A6"));
  ASSERT_EQ(Mivra_OpenDrive(handle_), 1u);
  const uint32_t opened = V(Cur().handle);
  ASSERT_NE(opened, 0u);
  EXPECT_EQ(Mivra_FlushFileBuffer(handle_), 1u);
  EXPECT_EQ(simhost::TakeVolumeFlushes(), "EF");
  EXPECT_EQ(V(Cur().handle), opened);
  uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
  uint8_t data[36] = {};
  EXPECT_EQ(Mivra_ReadSCSICMD(handle_, inquiry, 6, sizeof data, data), 1u);
  EXPECT_EQ(Mivra_CloseDrive(handle_), 1u);
  EXPECT_EQ(simhost::OpenHandleCount(), 0);
}

// ---- Explorer refresh ------------------------------------------------------------------------

TEST_F(Media, RefreshFileSystemRefreshesExplorerWindowsButNotNetworkConnections) {
  simhost::SetWindows({
      {"CabinetWClass", "Network Connections"},
      {"CabinetWClass", "\xBA\xF4\xB8\xF4\xB3\x73\xBD\x75"},
      {"CabinetWClass", "My Documents"},
      {"Notepad", "Network Connections"},
      {"ExploreWClass", "Network Connections"},
      {"CabinetWClass", "Network Connections 2"},
      {"IEFrame", ""},
  });
  for (uint32_t osCode : {2600u, 0u}) {
    SCOPED_TRACE(osCode);
    g_osCode = osCode;
    const uint64_t start = simhost::Now();
    Mivra_RefreshFileSystem(handle_);
    EXPECT_EQ(simhost::Now() - start, osCode == 0 ? 200u : 0u);
    std::vector<size_t> refreshed;
    for (const simhost::WindowMessage& m : simhost::TakeWindowMessages()) {
      EXPECT_EQ(m.message, win::WM_COMMAND);
      EXPECT_EQ(m.wParam, 0x1A220u);
      EXPECT_EQ(m.lParam, 0);
      refreshed.push_back(m.window);
    }
    EXPECT_EQ(refreshed, (std::vector<size_t>{2, 4, 5, 6}));
  }
}

TEST_F(Media, RefreshExplorerWindowProcGoesOnForUnknownWindows) {
  EXPECT_EQ(RefreshExplorerWindowProc(0x1234, 0), 1);
  EXPECT_TRUE(simhost::TakeWindowMessages().empty());
}

// ---- Volume refresh through the storage control codes ------------------------------------------

TEST_F(Media, RefreshFileSystemSPTIEjectsAndLoadsTheTargetsVolume) {
  Start(Ini(2600, 1, "3A4"));
  const uint64_t start = simhost::Now();
  RefreshFileSystemSPTI();
  EXPECT_EQ(simhost::Now() - start, 1000u);
  EXPECT_EQ(VolumeControls(), (std::vector<uint32_t>{win::FSCTL_DISMOUNT_VOLUME,
                                                     win::IOCTL_STORAGE_EJECT_MEDIA,
                                                     win::IOCTL_STORAGE_LOAD_MEDIA}));
  EXPECT_FALSE(simhost::Unit('E').ejected);
  EXPECT_EQ(simhost::OpenHandleCount(), 0);
}

// ---- USB device restart ----------------------------------------------------------------------

class Restart : public Media {
 protected:
  void SetUp() override {
    Media::SetUp();
    g_osCode = 2600;
  }
  static std::vector<std::pair<size_t, uint32_t>> Changes() {
    std::vector<std::pair<size_t, uint32_t>> out;
    for (const simhost::DeviceStateChange& c : simhost::TakeDeviceStateChanges()) {
      EXPECT_EQ(c.scope, win::DICS_FLAG_GLOBAL);
      EXPECT_EQ(c.profile, 0u);
      out.push_back({c.device, c.stateChange});
    }
    return out;
  }
};

TEST_F(Restart, RestartsTheFirstMatchAndTheDirectlyFollowingOnes) {
  simhost::SetSetupDevices({
      {{}, 0},
      {{"PCI\\VEN_8086&DEV_24CD"}, 0},
      {{"USB\\VID_1234&PID_5678&REV_0100", "USB\\VID_1234&PID_5678"}, 'E'},
      {{"usb\\vid_1234&pid_5678&rev_0200"}, 0},
      {{"USB\\VID_1234&PID_9999"}, 0},
      {{"USB\\VID_1234&PID_5678&REV_0300"}, 0},
  });
  char id[64] = "USB\\VID_1234&PID_5678";
  EXPECT_EQ(RestartUSBDevice(id, sizeof id), 1u);
  EXPECT_STREQ(id, "usb\\vid_1234&pid_5678&rev_0200");
  const std::vector<std::pair<size_t, uint32_t>> expected = {
      {2, win::DICS_DISABLE}, {2, win::DICS_ENABLE}, {3, win::DICS_DISABLE}, {3, win::DICS_ENABLE}};
  EXPECT_EQ(Changes(), expected);
  EXPECT_EQ(simhost::OpenDeviceListCount(), 0);
  EXPECT_TRUE(simhost::TakeDebugOutput().empty());
}

struct RestartCase {
  const char* name;
  std::vector<simhost::SetupDevice> devices;
  const char* argument;
  size_t size;
  uint32_t osCode;
  bool admin;
  bool listFails;
  uint32_t result;
  const char* argumentAfter;
  std::vector<std::pair<size_t, uint32_t>> changes;
  std::vector<std::string> traces;
};

TEST_F(Restart, Outcomes) {
  const std::string longId = "USB\\VID_ABCD&PID_0001&REV_0100";
  std::vector<std::string> many(200, "ACPI\\PNP0C0A&SOMETHING_LONG");
  many.push_back(longId);
  const std::vector<simhost::SetupDevice> one = {{{longId}, 0}};
  const std::vector<std::pair<size_t, uint32_t>> restarted = {{0, win::DICS_DISABLE},
                                                              {0, win::DICS_ENABLE}};
  const RestartCase cases[] = {
      {"no device agrees", one, "USB\\VID_ABCD&PID_0002", 64, 2600, true, false, 0,
       "USB\\VID_ABCD&PID_0002", {}, {}},
      {"the list cannot be built", one, "USB\\VID_ABCD&PID_0001", 64, 2600, true, true, 0,
       "USB\\VID_ABCD&PID_0001", {}, {}},
      {"IDs longer than the first buffer", {{many, 0}}, "usb\\vid_abcd&pid_0001", 64, 2600, true,
       false, 1, longId.c_str(), restarted, {}},
      {"a small caller buffer keeps its end", one, "USB\\VID_ABCD&PID_0001", 22, 2600, true,
       false, 1, "USB\\VID_ABCD&PID_0001", restarted, {}},
      {"Windows 98 restarts by property changes", one, "USB\\VID_ABCD&PID_0001", 64, 0, true,
       false, 1, longId.c_str(), {{0, win::DICS_PROPCHANGE}, {0, win::DICS_PROPCHANGE}}, {}},
      {"refused state changes are traced", one, "USB\\VID_ABCD&PID_0001", 64, 2600, false, false,
       1, longId.c_str(), restarted,
       {"SetupDiChangeState DISABLE FAIL !!!\n", "SetupDiChangeState ENABLE FAIL !!!\n"}},
  };
  for (const RestartCase& c : cases) {
    SCOPED_TRACE(c.name);
    simhost::SetSetupDevices(c.devices);
    simhost::Settings().admin = c.admin;
    simhost::FailDeviceLists(c.listFails ? 1 : 0);
    g_osCode = c.osCode;
    std::vector<char> id(c.size + 1, '#');  // one guard byte after the buffer
    std::strcpy(id.data(), c.argument);
    EXPECT_EQ(RestartUSBDevice(id.data(), c.size), c.result);
    EXPECT_STREQ(id.data(), c.argumentAfter);
    EXPECT_EQ(id[c.size], '#');
    EXPECT_EQ(Changes(), c.changes);
    EXPECT_EQ(simhost::TakeDebugOutput(), c.traces);
    EXPECT_EQ(simhost::OpenDeviceListCount(), 0);
  }
}

}  // namespace
}  // namespace mivra
