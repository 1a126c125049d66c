// The USB hub walk: every host controller, its root hub and the hubs below
// it, with the ports whose device has a mass-storage interface of the SCSI
// transparent command set (class 8, subclass 6) kept in USBDeviceTable;
// and the bulk family's scan, which turns that table into drive records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32.h"
#include "transport/transport_ops.h"

namespace mivra {

constexpr int kUsbDeviceEntries = 26;
constexpr uint32_t kHubPathSize = 512;
constexpr uint32_t kSerialTextLength = 14;
// The hub-name stack holds the root hub and four hubs below it; a hub
// deeper than that is not walked.
constexpr uint32_t kHubStackDepth = 5;
// The most characters of a symbolic name after "\\.\".  A longer name
// (or one the hub driver had to cut) names no hub that can be opened: that
// hub is not walked.
constexpr uint32_t kHubNameCharacters = 252;

#pragma pack(push, 1)
struct USBDeviceEntry {
  uint8_t Depth;               // tier of the device's hub: 0 for a root hub
  uint8_t ParentPort;          // that hub's port on its parent; 1 for a root hub
  uint8_t PortCount;           // the ports of that hub
  char HubPath[kHubPathSize];  // "\\.\" + the hub's symbolic name, terminated
  uint8_t PortIndex;           // the device's port on that hub
  char Serial[kSerialTextLength];  // the first 14 serial characters, not terminated
};

struct USBDeviceTable {
  USBDeviceEntry entries[kUsbDeviceEntries];
  uint32_t count;
};
#pragma pack(pop)

extern USBDeviceTable g_usbDeviceTable;

// Opens a hub by its "\\.\" path (at most pathSize characters, ending at a
// terminator) for descriptor requests; INVALID_HANDLE_VALUE when it cannot
// be opened.
win::HANDLE OpenHub(const char* path, size_t pathSize);

// Clears USBDeviceTable and walks all host controllers; returns 1.
uint32_t WalkHostControllers();
// Walks the root hub of one host controller: 0 when it was walked, else
// the Win32 error code.
uint32_t WalkRootHub(win::HANDLE hostController);
// Walks ports 1..portCount of one hub.
void WalkHubPorts(win::HANDLE hub, uint32_t portCount, uint32_t depth, uint32_t parentPort);
// Reads one string descriptor of the device on a port; returns the
// language ID used.
uint16_t ReadStringDescriptor(win::HANDLE hub, uint32_t port, uint16_t languageId, uint8_t index);
// Reads the manufacturer, product and serial-number strings that the
// 18-byte device descriptor names; returns the language ID.
uint16_t DisplayDeviceDescriptor(win::HANDLE hub, uint32_t port, uint16_t languageId,
                                 const uint8_t* deviceDescriptor);
// Reads, prints and inspects the configuration descriptor; returns the
// language ID.
uint16_t DisplayConfigurationDescriptor(win::HANDLE hub, uint32_t port, uint16_t languageId);
// Plain configuration-descriptor requests to every table port, `rounds`
// times; returns 1.
uint32_t SendGetDescriptor(uint32_t rounds);

u32 ScanDevicesBulk();

}  // namespace mivra
