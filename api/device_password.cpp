// Password and write protection: the device methods that check and change
// the drive's password and hint, keep the controller's retry counter,
// switch back to the public medium, and set the configuration block's or
// the temporary write protection.
//
// The password is checked against the copy that the scan read from the
// configuration block into the drive record; the record takes a new
// password only once the block holds it, so that record and device never
// disagree about the text that unlocks the secure medium.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "api/cusb_device.h"
#include "api/password_fields.h"
#include "controller/cis_writers.h"
#include "core/diag.h"
#include "core/drive_table.h"
#include "platform/win32.h"
#include "transport/transport_ops.h"
#include "volume/format_job.h"

namespace mivra {

uint8_t g_pwdRetryLimit = 0;
uint32_t g_pwdRetryEnabled = 0;

namespace {

// The retry counter: one byte of controller memory on the CodeMark
// controllers, read in space 0 and written in space 1.
constexpr uint32_t kRetryCounterAddress = 0x416F;
constexpr uint8_t kRetryCounterReadSpace = 0;
constexpr uint8_t kRetryCounterWriteSpace = 1;
constexpr uint32_t kControllerMemoryReply = 512;  // the controller always answers 512 bytes

// The request word of a password change on the older kinds (password
// action 1), carried out by the format job.
constexpr uint16_t kPasswordChangeRequest = 0x0010;

// The write-protect request words of SetWriteProtect's modes 0..3.
constexpr uint16_t kWriteProtectRequests[] = {0x0100, 0x0180, 0x0200, 0x0240};

// GetTestString: the password's bytes stand at fixed, evenly spaced places
// among filler bytes.
constexpr size_t kTestStringSize = 512;
constexpr size_t kTestStringFirst = 17;
constexpr size_t kTestStringStride = 34;

constexpr win::DWORD kTempProtectSettle = 100;

bool UsesRetryCounter(const DriveRecord& r) { return g_pwdRetryEnabled && IsCodeMarkKind(r.kind); }

// The stored password as text: it ends at its first zero byte or after the
// field's 15 bytes.
size_t StoredLength(const DriveRecord& r) { return strnlen(r.password, sizeof r.password); }

// The given text equals the stored password.  The host's text is read no
// further than one character past the stored length.
bool MatchesStored(const DriveRecord& r, const char* given) {
  if (!given) return false;
  const size_t n = StoredLength(r);
  return strnlen(given, n + 1) == n && std::memcmp(given, r.password, n) == 0;
}

// The old password of a change: a host text that fills the field's 15
// bytes is judged by those bytes against the whole field, so that a full
// password in a 15-byte field without a terminator is never read beyond;
// a shorter text by the password comparison.
bool OldPasswordAccepted(const DriveRecord& r, const char* old) {
  if (!old) return false;
  if (strnlen(old, sizeof r.password) == sizeof r.password)
    return std::memcmp(old, r.password, sizeof r.password) == 0;
  return MatchesStored(r, old);
}

// The retry counter byte of the opened target; false when it cannot be
// read.  An erased byte (0xFF) counts as 0.
bool ReadRetryCounter(uint8_t* count) {
  uint8_t reply[kControllerMemoryReply] = {};
  if (!g_transport.ReadControllerMemory(kRetryCounterAddress, kRetryCounterReadSpace, 1, reply,
                                        g_targetDrive))
    return false;
  *count = reply[0] == 0xFF ? 0 : reply[0];
  return true;
}

void WriteRetryCounter(uint8_t count) {
  g_transport.WriteControllerMemory(kRetryCounterAddress, count, kRetryCounterWriteSpace, 0, 0,
                                    nullptr, g_targetDrive);
}

}  // namespace

uint32_t CUSBDevice::ChangePassword(char* oldPassword, char* newPassword, char* hint) {
  DriveRecord& r = CurrentRecord();
  if (!OldPasswordAccepted(r, oldPassword)) return 0;
  // The new password and the hint are fixed-width host fields, read up to
  // a terminator or the field's end.  Where the block keeps fewer password
  // characters than the field (the older controllers), a longer password
  // would be stored cut short, and the text its owner typed would no longer
  // unlock the drive: it is refused.
  const size_t width = PasswordWidth(r);
  if (width < sizeof r.password && FieldLength(newPassword, width + 1) > width) return 0;
  const FollowedJob job(r, true);

  const Secrets saved = Secrets::Of(r);
  auto storeNew = [&] {
    StoreField(r.password, sizeof r.password, newPassword, FieldLength(newPassword, width));
    StoreField(r.passwordHint, sizeof r.passwordHint, hint, FieldLength(hint, HintWidth(r)));
    r.lastError = kErrNone;
  };
  if (IsCodeMarkKind(r.kind)) {
    if (!OpenCurrentDrive(*this)) return 0;
    storeNew();
    win::OutputDebugStringA("Update password");
    const bool written = WriteConfigurationItem(CISItem::Password) != 0;
    g_transport.SetDeviceNotReady(g_targetDrive);
    CloseDrive();
    if (written) return 1;
    saved.PutBack(r);
    r.lastError = kErrPartitionFailed;
    return 0;
  }

  const uint8_t drive = uint8_t(g_currentDrive);
  r.formatRequest = kPasswordChangeRequest;
  storeNew();
  if (RunFormatJob(drive) == BlockUpdate::Written) return 1;
  saved.PutBack(r);
  // A job that could not open the drive says so; any other failure is the
  // password rewrite's.
  if (r.lastError == kErrNone) r.lastError = kErrPartitionFailed;
  return 0;
}

uint32_t CUSBDevice::TestPassword(char* password, uint32_t unlock) {
  DriveRecord& r = CurrentRecord();
  r.lastError = kErrNone;
  const bool counted = UsesRetryCounter(r);
  uint8_t count = 0;
  if (counted) {
    if (!OpenCurrentDrive(*this)) return kErrDeviceNotOpened;
    const bool read = ReadRetryCounter(&count);
    if (read && count >= g_pwdRetryLimit) r.lastError = kErrRetryLimitReached;
    CloseDrive();
    if (!read || r.lastError == kErrRetryLimitReached) return 0;
  }

  if (MatchesStored(r, password)) {
    if (unlock == 0) return 1;
    // The count starts again after a right password even when the secure
    // medium could not be shown; the answer then is 0 with 8.
    const bool shown = MediaChange(1) == 1;
    if (counted) {
      if (!OpenCurrentDrive(*this)) return shown ? 1 : 0;
      WriteRetryCounter(0);
      CloseDrive();
    }
    return shown ? 1 : 0;
  }

  r.lastError = kErrWrongPassword;
  if (counted) {
    if (!OpenCurrentDrive(*this)) return kErrDeviceNotOpened;
    WriteRetryCounter(uint8_t(count + 1));
    CloseDrive();
  }
  return 0;
}

uint32_t CUSBDevice::GetPasswordHint(char* out) {
  const DriveRecord& r = CurrentRecord();
  std::memcpy(out, r.passwordHint, sizeof r.passwordHint);
  return 1;
}

// 0 with 8 when the public medium could not be shown.
uint32_t CUSBDevice::Logout() { return MediaChange(0) == 1 ? 1 : 0; }

uint32_t CUSBDevice::IsPasswordRegistered() {
  const uint8_t first = uint8_t(CurrentRecord().password[0]);
  return first == 0 || first == 0xFF ? 0 : 1;
}

uint32_t CUSBDevice::InitialPWDErrorCounter(uint8_t limit) {
  if (limit == 0) {
    g_pwdRetryEnabled = 0;
    return 0;
  }
  g_pwdRetryLimit = limit;
  g_pwdRetryEnabled = 1;
  return 1;
}

uint32_t CUSBDevice::SetWriteProtect(uint32_t mode) {
  if (!OpenDrive()) return 0;
  DriveRecord& r = CurrentRecord();
  if (mode < sizeof kWriteProtectRequests / sizeof kWriteProtectRequests[0])
    r.formatRequest = kWriteProtectRequests[mode];
  const bool written = IsCodeMarkKind(r.kind) ? WriteConfigurationItem(CISItem::WriteProtect) != 0
                                              : UpdateCISWriteProtect(uint8_t(g_currentDrive)) != 0;
  CloseDrive();
  return written ? 1 : 0;
}

uint32_t CUSBDevice::TempSetWriteProtect(uint32_t on) {
  const uint8_t drive = uint8_t(g_currentDrive);
  if (!g_transport.OpenDevice(drive)) {
    g_transport.CloseDevice(drive);
    return 0;
  }
  const bool set = g_transport.TempSetWriteProtect(on ? 1 : 0, drive) != 0;
  g_transport.SetDeviceNotReady(drive);
  win::Sleep(kTempProtectSettle);
  g_transport.CloseDevice(drive);
  return set ? 1 : 0;
}

uint32_t CUSBDevice::GetTestString(uint8_t* out) {
  win::SYSTEMTIME now;
  win::GetLocalTime(&now);
  std::srand(unsigned(std::time(nullptr)));
  uint8_t text[kTestStringSize];
  for (uint8_t& b : text) b = uint8_t(std::rand() + now.wMilliseconds);
  const DriveRecord& r = CurrentRecord();
  for (size_t i = 0; i < sizeof r.password; ++i)
    text[kTestStringFirst + i * kTestStringStride] = uint8_t(r.password[i]);
  std::memcpy(out, text, sizeof text);
  return 1;
}

}  // namespace mivra
