// The controller's pins and ports: the general-purpose I/O pins of the 3A6
// and 3B9 (mode registers, enable bit, data byte), the LED (the LED mode
// setting of the configuration block and the LED vendor command), the
// external port of the controller's built-in hub, and the hub page of the
// older controllers' configuration block.  Everything works on the current
// drive.
#include "api/cusb_device.h"
#include "controller/cis_writers.h"
#include "controller/codemark_writers.h"
#include "core/detection.h"
#include "core/diag.h"
#include "core/drive_table.h"
#include "platform/win32.h"
#include "transport/transport_ops.h"
#include "transport/usb_walk.h"

namespace mivra {

namespace {

// A controller-memory read always answers 512 bytes; only byte 0 is used.
constexpr uint16_t kMemoryReplyBytes = 512;

// Controller memory: spaces 0 (read) and 1 (write) hold the GPIO and port
// state registers, spaces 2 and 3 the port registers of the hub.
constexpr uint8_t kSpaceRead = 0;
constexpr uint8_t kSpaceWrite = 1;
constexpr uint8_t kSpacePortRead = 2;
constexpr uint8_t kSpacePortWrite = 3;

constexpr uint16_t kGpioModeRegisters[] = {0x1043, 0x1044};
constexpr uint16_t kGpioEnableRead = 0x1074;
constexpr uint16_t kGpioEnableWrite = 0x1070;
constexpr uint8_t kGpioEnableBit = 0x04;

constexpr uint16_t kPortState = 0x1073;
constexpr uint8_t kPortDetached = 0x24;
constexpr uint8_t kPortAttaching = 0x2C;
constexpr uint8_t kPortAttached = 0x6C;
constexpr uint32_t kPortSettleMs = 5;

constexpr uint8_t kVendorOpcode = 0xFD;
constexpr uint8_t kPortModeSubCode = 0x0D;
constexpr uint8_t kPortRefreshSubCode = 0x20;
constexpr uint8_t kCommandBlockBytes = 10;
constexpr uint32_t kWindows2000 = 2195;
constexpr uint32_t kDescriptorRoundsAfterDetach = 3;

// The bit of a pin in the 8-bit registers and the data byte.  A pin number
// above 7 selects no bit: the byte goes back as it was read.
uint8_t PinMask(uint8_t pin) { return pin < 8 ? uint8_t(1u << pin) : 0; }

uint8_t SetOrClear(uint8_t byte, uint8_t mask, bool set) {
  return set ? uint8_t(byte | mask) : uint8_t(byte & ~mask);
}

// Byte 0 of a controller-memory read, or false when the read failed.
bool ReadRegister(uint16_t address, uint8_t space, uint16_t length, uint8_t* byte) {
  uint8_t reply[kMemoryReplyBytes] = {};
  if (!g_transport.ReadControllerMemory(address, space, length, reply, g_targetDrive)) return false;
  *byte = reply[0];
  return true;
}

bool WriteRegister(uint16_t address, uint8_t value, uint8_t space) {
  return g_transport.WriteControllerMemory(address, value, space, 0, 0, nullptr, g_targetDrive) != 0;
}

// Opens the current drive; a drive that cannot be opened gets lastError 8.
bool Open(CUSBDevice* device) {
  if (device->OpenDrive()) return true;
  CurrentRecord().lastError = kErrDeviceNotOpened;
  return false;
}

// The common frame of the pin methods: open the current drive (lastError
// 8 and 0 when it cannot be opened); an older controller has no such pins
// and gets nothing (1); otherwise `work` runs and its result is answered.
// The drive is closed in every case.
template <class Work>
uint32_t OnNewerController(CUSBDevice* device, Work work) {
  if (!Open(device)) return 0;
  const uint32_t result = IsCodeMarkKind(CurrentRecord().kind) ? (work() ? 1 : 0) : 1;
  device->CloseDrive();
  return result;
}

// Sets the port bit of the hub's port register of the sub-kinds that have
// one.  The outcome is not looked at, but a register whose read failed is
// not written: its other bits are unknown and would be lost.
void SetPortBit() {
  uint16_t address = 0;
  uint8_t bit = 0;
  switch (CurrentRecord().subKind) {
    case 5: address = 0x24; bit = 0x01; break;
    case 3: address = 0x23; bit = 0x20; break;
    default: return;
  }
  uint8_t byte = 0;
  if (ReadRegister(address, kSpacePortRead, 1, &byte))
    WriteRegister(address, uint8_t(byte | bit), kSpacePortWrite);
}

// A port command without data; the reply buffer is passed all the same,
// as the pass-through call takes one.
void SendPortCommand(CUSBDevice* device, uint8_t subCode, uint8_t mode) {
  uint8_t cdb[kCommandBlockBytes] = {kVendorOpcode, subCode, mode};
  uint8_t reply[kMemoryReplyBytes] = {};
  device->ReadSCSICMD(cdb, kCommandBlockBytes, 0, reply);
}

// The hub page lives in the older controllers' configuration blocks 0 and
// 1.  On a 3A6 or 3B9 those flash blocks hold no such page (block 1 holds
// CodeMark copy 0), so rewriting them would destroy that copy: such a unit
// is left alone.
bool HasHubPage() { return !IsCodeMarkKind(CurrentRecord().kind); }

}  // namespace

uint32_t CUSBDevice::SetGPIOMode(uint8_t pin, uint8_t mode) {
  return OnNewerController(this, [&] {
    for (uint16_t address : kGpioModeRegisters) {
      uint8_t b = 0;
      if (!ReadRegister(address, kSpaceRead, kMemoryReplyBytes, &b)) return false;
      if (!WriteRegister(address, SetOrClear(b, PinMask(pin), mode == 0), kSpaceWrite)) return false;
    }
    return true;
  });
}

uint32_t CUSBDevice::EnableGPIO() {
  return OnNewerController(this, [] {
    uint8_t b = 0;
    return ReadRegister(kGpioEnableRead, kSpaceRead, kMemoryReplyBytes, &b) &&
           WriteRegister(kGpioEnableWrite, uint8_t(b | kGpioEnableBit), kSpaceWrite);
  });
}

// An older controller has no pins to read: 0, so that the host does not
// take the value it passed in for one read.
uint32_t CUSBDevice::ReadGPIOData(uint8_t pin, uint8_t* value) {
  if (!IsCodeMarkKind(CurrentRecord().kind)) {
    if (!Open(this)) return 0;
    CloseDrive();
    return 0;
  }
  return OnNewerController(this, [&] {
    uint8_t b = 0;
    if (!g_transport.ReadGPIOData(&b, g_targetDrive)) return false;
    *value = (b & PinMask(pin)) ? 1 : 0;
    return true;
  });
}

uint32_t CUSBDevice::WriteGPIOData(uint8_t pin, uint8_t value) {
  return OnNewerController(this, [&] {
    uint8_t b = 0;
    if (!g_transport.ReadGPIOData(&b, g_targetDrive)) return false;
    return g_transport.WriteGPIOData(SetOrClear(b, PinMask(pin), value != 0), g_targetDrive) != 0;
  });
}

// The rewrite's outcome is the answer: a host that is told 1 takes the LED
// setting as stored.
uint32_t CUSBDevice::ChangeLEDOnOFF() {
  if (!Open(this)) return 0;
  const uint32_t result = WriteConfigurationItem(CISItem::LedToggle);
  CloseDrive();
  return result;
}

uint32_t CUSBDevice::OPLEDMode(uint8_t operation, uint8_t parameter) {
  if (!Open(this)) return 0;
  const uint32_t result = g_transport.OPLEDMode(operation, parameter, g_targetDrive);
  CloseDrive();
  return result;
}

uint32_t CUSBDevice::EnableExternalPort(uint8_t mode) {
  if (!Open(this)) return kErrDeviceNotOpened;
  uint8_t state = 0;
  switch (mode) {
    case 0:
    case 1:
      SetPortBit();
      SendPortCommand(this, kPortModeSubCode, mode);
      break;
    case 2:
      if (ReadRegister(kPortState, kSpaceRead, 1, &state) && state == kPortDetached) {
        SetPortBit();
        WriteRegister(kPortState, kPortAttaching, kSpaceWrite);
        win::Sleep(kPortSettleMs);
        WriteRegister(kPortState, kPortAttached, kSpaceWrite);
      }
      if (CurrentRecord().subKind == 5) SendPortCommand(this, kPortRefreshSubCode, 0);
      break;
    case 3:
      if (ReadRegister(kPortState, kSpaceRead, 1, &state) && state == kPortAttached) {
        SetPortBit();
        if (g_osCode == kWindows2000) {
          WalkHostControllers();
          win::Sleep(kPortSettleMs);
        }
        WriteRegister(kPortState, kPortDetached, kSpaceWrite);
        if (g_osCode == kWindows2000) SendGetDescriptor(kDescriptorRoundsAfterDetach);
      }
      break;
    default:
      break;
  }
  CloseDrive();
  return 1;
}

uint32_t CUSBDevice::SimGetDescriptor(uint8_t rounds) {
  int count = 0;
  while (count < kUsbDeviceEntries && g_usbDeviceTable.entries[count].HubPath[0]) ++count;
  if (rounds == 0) return 0;
  Trace("Device num = %d \r\n", count);
  Trace("Enter SendGetDescriptor !! \r\n");
  SendGetDescriptor(rounds);
  return 1;
}

// Both answer the rewrite's outcome, as every configuration write does;
// nothing written (no hub page on the unit, no page from the host) is 0.
uint32_t CUSBDevice::ChangePortType() {
  return HasHubPage() ? ChangePortTypeCIS(uint8_t(g_currentDrive)) : 0;
}

uint32_t CUSBDevice::UpdateHubPage(uint8_t* page) {
  return page && HasHubPage() ? WriteHubPageCIS(page, uint8_t(g_currentDrive)) : 0;
}

}  // namespace mivra
