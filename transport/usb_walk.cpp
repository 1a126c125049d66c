#include "transport/usb_walk.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "controller/block_common.h"
#include "controller/codemark_block.h"
#include "core/detection.h"
#include "core/diag.h"
#include "core/drive_table.h"
#include "core/identify.h"
#include "platform/win32_const.h"
#include "platform/win32_usb.h"
#include "transport/bulk.h"

namespace mivra {

USBDeviceTable g_usbDeviceTable;

namespace {

// The walk's state: the hub-name stack (the path on top is the hub whose
// ports are being walked), the serial text of the device being read, and
// whether its configuration has a mass-storage interface.
char g_hubNames[kHubStackDepth][kHubPathSize];
uint32_t g_hubDepth;
char g_serialText[kSerialTextLength];
bool g_massStorage;

// The security attributes that hubs and host controllers are opened with:
// no security descriptor, handle not inheritable.
struct HandleSecurity {
  win::DWORD nLength;
  void* lpSecurityDescriptor;
  win::BOOL bInheritHandle;
};
static_assert(sizeof(void*) != 4 || sizeof(HandleSecurity) == 12, "security attributes layout");
HandleSecurity g_handleSecurity = {sizeof(HandleSecurity), nullptr, 0};

constexpr int kHostControllerNames = 10;  // \\.\HCD0 .. \\.\HCD9
// The most host-controller interfaces the enumeration visits, and the
// largest interface detail block it accepts (both come from the system).
constexpr win::DWORD kMostInterfaces = 64;
constexpr win::DWORD kLargestInterfaceDetail = 4096;
constexpr uint32_t kNameUnits = 256;
constexpr uint16_t kStringDescriptor = uint16_t(win::USB_STRING_DESCRIPTOR_TYPE << 8);
constexpr uint16_t kConfigurationDescriptor = uint16_t(win::USB_CONFIGURATION_DESCRIPTOR_TYPE << 8);
constexpr uint16_t kConfigurationRequestLength = 0x0100;
constexpr uint16_t kStringRequestLength = 255;
constexpr uint32_t kRequestHeader = sizeof(win::USB_DESCRIPTOR_REQUEST);
constexpr uint8_t kSerialStringIndex = 3;
constexpr uint8_t kMassStorageClass = 8;
constexpr uint8_t kScsiTransparentSubclass = 6;

DriveRecord& Record(u8 drive) { return g_driveTablePtr[drive]; }

win::HANDLE OpenForWalk(const char* path, void* security) {
  return win::CreateFileA(path, win::GENERIC_WRITE, win::FILE_SHARE_WRITE, security,
                          win::OPEN_EXISTING, 0, 0);
}

bool PushHub(const char* path) {
  if (g_hubDepth >= kHubStackDepth) return false;
  std::snprintf(g_hubNames[g_hubDepth], kHubPathSize, "%s", path);
  ++g_hubDepth;
  return true;
}

void PopHub() {
  if (g_hubDepth) --g_hubDepth;
}

// UTF-16 units as ANSI text (at most outSize - 1 characters), terminated.
void ToText(const win::WCHAR* units, size_t count, char* out, size_t outSize) {
  out[0] = '\0';
  if (count == 0) return;
  if (count > outSize - 1) count = outSize - 1;
  const int n = win::WideCharToMultiByte(win::CP_ACP, 0, units, int(count), out, int(outSize - 1),
                                         nullptr, nullptr);
  out[n > 0 ? n : 0] = '\0';
}

// The units of a name that the hub driver returned, up to its terminator
// within the 256 units of the buffer; `complete` is false when no
// terminator came (the name was cut to fit).
size_t NameUnits(const uint8_t* raw, win::WCHAR (&units)[kNameUnits], bool* complete) {
  std::memcpy(units, raw, sizeof units);
  size_t n = 0;
  while (n < kNameUnits && units[n] != 0) ++n;
  *complete = n < kNameUnits;
  return n;
}

// "\\.\" + the name of a name buffer; false for a name that does not fit
// (cut by the hub driver, or longer than kHubNameCharacters).
bool HubPathFromName(const uint8_t* raw, char (&path)[kHubPathSize]) {
  win::WCHAR units[kNameUnits];
  bool complete;
  size_t n = NameUnits(raw, units, &complete);
  std::memcpy(path, "\\\\.\\", 5);
  const bool fits = complete && n <= kHubNameCharacters;
  if (n > kHubNameCharacters) n = kHubNameCharacters;
  ToText(units, n, path + 4, kHubNameCharacters + 1);
  return fits;
}

bool NodeInformation(win::HANDLE hub, win::USB_NODE_INFORMATION* info) {
  std::memset(info, 0, sizeof *info);
  win::DWORD returned = 0;
  return win::DeviceIoControl(hub, win::IOCTL_USB_GET_NODE_INFORMATION, info, sizeof *info, info,
                              sizeof *info, &returned, nullptr) != 0;
}

void AddEntry(uint32_t depth, uint32_t parentPort, uint32_t portCount, uint32_t port) {
  // The table holds 26 devices: further ones are not entered.
  if (g_usbDeviceTable.count >= kUsbDeviceEntries || g_hubDepth == 0) return;
  USBDeviceEntry& e = g_usbDeviceTable.entries[g_usbDeviceTable.count];
  std::memcpy(e.HubPath, g_hubNames[g_hubDepth - 1], kHubPathSize);
  e.PortIndex = uint8_t(port);
  std::memcpy(e.Serial, g_serialText, kSerialTextLength);
  e.Depth = uint8_t(depth);
  e.ParentPort = uint8_t(parentPort);
  e.PortCount = uint8_t(portCount);
  ++g_usbDeviceTable.count;
}

// The hub on a port: its name, then its own ports one tier deeper.
void WalkChildHub(win::HANDLE hub, uint32_t port, uint32_t depth, const std::string& indent) {
  Trace("Hub connected\n");
  win::USB_NODE_CONNECTION_NAME name;
  std::memset(&name, 0, sizeof name);
  name.ConnectionIndex = port;
  win::DWORD returned = 0;
  if (!win::DeviceIoControl(hub, win::IOCTL_USB_GET_NODE_CONNECTION_NAME, &name, sizeof name,
                            &name, sizeof name, &returned, nullptr))
    return;
  char path[kHubPathSize];
  const bool usable = HubPathFromName(reinterpret_cast<const uint8_t*>(&name) + 8, path);
  Trace("%s++[HUB]", indent.c_str());
  // A hub whose name was cut, or one deeper than the hub-name stack, is not
  // walked.
  if (!usable || !PushHub(path)) return;
  const win::HANDLE child = OpenForWalk(path, &g_handleSecurity);
  if (child != win::INVALID_HANDLE_VALUE) {
    win::USB_NODE_INFORMATION info;
    if (NodeInformation(child, &info))
      WalkHubPorts(child, info.HubDescriptor.bNumberOfPorts, depth + 1, port);
    win::CloseHandle(child);
  }
  PopHub();
}

}  // namespace

win::HANDLE OpenHub(const char* path, size_t pathSize) {
  char terminated[kHubPathSize + 1];
  const size_t n = pathSize < kHubPathSize ? pathSize : kHubPathSize;
  std::memcpy(terminated, path, n);
  terminated[n] = '\0';
  if (!terminated[0]) return win::INVALID_HANDLE_VALUE;
  return OpenForWalk(terminated, &g_handleSecurity);
}

// ---- The walk ---------------------------------------------------------------------------

uint32_t WalkHostControllers() {
  std::memset(&g_usbDeviceTable, 0, sizeof g_usbDeviceTable);
  for (int n = 0; n < kHostControllerNames; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "\\\\.\\HCD%d", n);
    const win::HANDLE hc = OpenForWalk(name, &g_handleSecurity);
    if (hc == win::INVALID_HANDLE_VALUE) continue;
    WalkRootHub(hc);
    win::CloseHandle(hc);
  }
  if (!g_isWin2000) return 1;
  const win::GUID& hcClass = win::GUID_DEVINTERFACE_USB_HOST_CONTROLLER;
  const win::HDEVINFO set = win::SetupDiGetClassDevsA(
      &hcClass, nullptr, 0, win::DIGCF_PRESENT | win::DIGCF_DEVICEINTERFACE);
  if (set == win::INVALID_HANDLE_VALUE) return 1;
  for (win::DWORD index = 0; index < kMostInterfaces; ++index) {
    win::SP_DEVICE_INTERFACE_DATA data;
    std::memset(&data, 0, sizeof data);
    data.cbSize = sizeof data;
    if (!win::SetupDiEnumDeviceInterfaces(set, nullptr, &hcClass, index, &data)) break;
    win::DWORD required = 0;
    win::SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
    if (required <= sizeof(win::SP_DEVICE_INTERFACE_DETAIL_DATA_A) ||
        required > kLargestInterfaceDetail)
      continue;
    WorkBuffer block(required + 1);  // a terminator after whatever comes back
    auto* detail = reinterpret_cast<win::SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(block.data());
    detail->cbSize = sizeof(win::SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (win::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr)) {
      const win::HANDLE hc = OpenForWalk(detail->DevicePath, nullptr);
      if (hc != win::INVALID_HANDLE_VALUE) {
        WalkRootHub(hc);
        win::CloseHandle(hc);
      }
    }
  }
  win::SetupDiDestroyDeviceInfoList(set);
  return 1;
}

uint32_t WalkRootHub(win::HANDLE hostController) {
  uint8_t names[sizeof(win::USB_NAME_BUFFER)] = {};
  win::DWORD returned = 0;
  if (!win::DeviceIoControl(hostController, win::IOCTL_GET_HCD_DRIVERKEY_NAME, names, sizeof names,
                            names, sizeof names, &returned, nullptr))
    return win::GetLastError();
  win::WCHAR units[kNameUnits];
  bool complete;
  char text[kHubPathSize];
  ToText(units, NameUnits(names + 4, units, &complete), text, sizeof text);
  Trace("\r\n**[HCD]");
  Trace("  HostControllerName: %s \r\n", text);

  std::memset(names, 0, sizeof names);
  if (!win::DeviceIoControl(hostController, win::IOCTL_USB_GET_ROOT_HUB_NAME, names, sizeof names,
                            names, sizeof names, &returned, nullptr))
    return win::GetLastError();
  char path[kHubPathSize];
  const bool usable = HubPathFromName(names + 4, path);
  Trace("**++[RootHUB]");
  Trace("  RootHubName %s \r\n", path + 4);
  if (!usable) return win::ERROR_INVALID_NAME;

  const win::HANDLE rootHub = OpenForWalk(path, &g_handleSecurity);
  if (rootHub == win::INVALID_HANDLE_VALUE) return win::GetLastError();
  if (!PushHub(path)) {
    win::CloseHandle(rootHub);
    return win::ERROR_INVALID_FUNCTION;
  }
  Trace("Root hub handle %x created\r\n", unsigned(rootHub));
  win::USB_NODE_INFORMATION info;
  const bool walked = NodeInformation(rootHub, &info);
  const win::DWORD error = walked ? 0 : win::GetLastError();
  if (walked) WalkHubPorts(rootHub, info.HubDescriptor.bNumberOfPorts, 0, 1);
  PopHub();
  win::CloseHandle(rootHub);
  return error;
}

void WalkHubPorts(win::HANDLE hub, uint32_t portCount, uint32_t depth, uint32_t parentPort) {
  std::string indent = "**++";
  for (uint32_t i = 0; i <= depth; ++i) indent += "++";
  for (uint32_t port = 1; port <= portCount; ++port) {
    Trace("%s[Port%d]", indent.c_str(), int(port));
    // Zeroed for each port: a failed request shows no device.
    win::USB_NODE_CONNECTION_INFORMATION info;
    std::memset(&info, 0, sizeof info);
    info.ConnectionIndex = port;
    win::DWORD returned = 0;
    if (!win::DeviceIoControl(hub, win::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, &info,
                              sizeof info, &info, sizeof info, &returned, nullptr))
      ConsolePrintf(" *** ERROR *** Node connection information not returned\n");
    const bool connected = (info.ConnectionStatus & 0xFF) == win::DeviceConnected;
    Trace(" Port[%d] = (%d)", int(port), connected ? int(info.DeviceAddress) : 0);
    if (!connected) continue;
    if (info.DeviceIsHub) {
      WalkChildHub(hub, port, depth, indent);
      continue;
    }
    g_massStorage = false;
    uint8_t deviceDescriptor[sizeof(win::USB_DEVICE_DESCRIPTOR)];
    std::memcpy(deviceDescriptor, &info.DeviceDescriptor, sizeof deviceDescriptor);
    const uint16_t languageId = DisplayDeviceDescriptor(hub, port, 0, deviceDescriptor);
    DisplayConfigurationDescriptor(hub, port, languageId);
    if (g_massStorage) {
      Trace("PortIndex=%d", int(port));
      AddEntry(depth, parentPort, portCount, port);
    } else {
      Trace("**++[Other Device]");
    }
  }
}

// ---- Descriptors ------------------------------------------------------------------------

uint16_t ReadStringDescriptor(win::HANDLE hub, uint32_t port, uint16_t languageId, uint8_t index) {
  if (languageId == 0) {
    WorkBuffer request(kTunnelRequestSize);
    if (SendDescriptorRequest(hub, uint8_t(port), kStringDescriptor, 0, 4, request.data()) < 0)
      ConsolePrintf(" *** ERROR *** String Descriptor 0 not returned, ErrorCode = %d\n",
                    int(win::GetLastError()));
    else
      languageId = GetLE16(request.data() + kRequestHeader + 2);
  }
  WorkBuffer request(kTunnelRequestSize);
  const int64_t got = SendDescriptorRequest(hub, uint8_t(port), uint16_t(kStringDescriptor | index),
                                            languageId, kStringRequestLength, request.data());
  if (got < 0)
    ConsolePrintf(" *** ERROR *** String Descriptor %d not returned. ErrorCode = %d\n", int(index),
                  int(win::GetLastError()));
  // The string: UTF-16 units from byte 2, within the descriptor's own
  // length and the bytes that came back.
  const uint8_t* d = request.data() + kRequestHeader;
  size_t bytes = got > 0 ? size_t(got) : 0;
  if (bytes > d[0]) bytes = d[0];
  win::WCHAR units[kStringRequestLength / 2];
  size_t count = 0;
  for (; 2 + 2 * count + 1 < bytes; ++count) {
    units[count] = GetLE16(d + 2 + 2 * count);
    if (units[count] == 0) break;
  }
  char text[kStringRequestLength / 2 + 1];
  ToText(units, count, text, sizeof text);
  Trace(" = %s", text);
  if (index == kSerialStringIndex) {
    std::memset(g_serialText, 0, sizeof g_serialText);
    std::memcpy(g_serialText, text, std::strlen(text) < kSerialTextLength ? std::strlen(text)
                                                                          : kSerialTextLength);
  }
  return languageId;
}

uint16_t DisplayDeviceDescriptor(win::HANDLE hub, uint32_t port, uint16_t languageId,
                                 const uint8_t* deviceDescriptor) {
  const uint8_t manufacturer = deviceDescriptor[14], product = deviceDescriptor[15],
                serial = deviceDescriptor[16];
  if (manufacturer) languageId = ReadStringDescriptor(hub, port, languageId, manufacturer);
  if (product) languageId = ReadStringDescriptor(hub, port, languageId, product);
  std::memset(g_serialText, 0, sizeof g_serialText);
  if (serial) languageId = ReadStringDescriptor(hub, port, languageId, serial);
  return languageId;
}

uint16_t DisplayConfigurationDescriptor(win::HANDLE hub, uint32_t port, uint16_t languageId) {
  ConsolePrintf("In DisplayConfigurationDescriptor with HubHandle = %x, PortIndex = %x, "
                "LanguageID = \t\t\t\t%x\n",
                unsigned(hub), unsigned(port), unsigned(languageId));
  ConsolePrintf("\nConfiguration Descriptor");
  WorkBuffer request(kTunnelRequestSize);
  const int64_t got = SendDescriptorRequest(hub, uint8_t(port), kConfigurationDescriptor, 0,
                                            kConfigurationRequestLength, request.data());
  if (got < 0)
    ConsolePrintf(" *** ERROR *** Configuration Descriptor not returned. ErrorCode = %d\n",
                  int(win::GetLastError()));
  // The descriptors as they came back; one that does not fit in them ends
  // the walk.
  const uint8_t* d = request.data() + kRequestHeader;
  const size_t end = got > 0 ? size_t(got) : 0;
  size_t at = 0;
  while (at + 1 < end && d[at] != 0) {
    const uint8_t* p = d + at;
    const size_t left = end - at;
    switch (p[1]) {
      case win::USB_CONFIGURATION_DESCRIPTOR_TYPE:
        if (left < 9) return languageId;
        ConsolePrintf("\n bLength %2.2x", p[0]);
        ConsolePrintf("\n bDescriptorType %2.2x = Configuration Header", p[1]);
        ConsolePrintf("\n wTotalLength %4.4x", GetLE16(p + 2));
        ConsolePrintf("\n bNumInterfaces %2.2x", p[4]);
        ConsolePrintf("\n bConfigValue %2.2x", p[5]);
        ConsolePrintf("\n iConfiguration %2.2x", p[6]);
        ConsolePrintf("\n bmAttributes %2.2x", p[7]);
        ConsolePrintf("\n bMaxPower %2.2x = %d mA", p[8], p[8] * 2);
        if (p[6]) languageId = ReadStringDescriptor(hub, port, languageId, p[6]);
        at += 9;
        break;
      case win::USB_INTERFACE_DESCRIPTOR_TYPE:
        if (left < 9) return languageId;
        ConsolePrintf("\n bLength %2.2x", p[0]);
        ConsolePrintf("\n bDescriptorType %2.2x = Interface Descriptor", p[1]);
        ConsolePrintf("\n bInterfaceNum %2.2x", p[2]);
        ConsolePrintf("\n bAlternateSetting %2.2x", p[3]);
        ConsolePrintf("\n bNumEndpoints %2.2x", p[4]);
        ConsolePrintf("\n bSubClass %2.2x", p[6]);
        ConsolePrintf("\n bProtocol %2.2x", p[7]);
        ConsolePrintf("\n iInterface %2.2x", p[8]);
        if (p[5] == kMassStorageClass && p[6] == kScsiTransparentSubclass) g_massStorage = true;
        at += 9;
        break;
      case win::USB_ENDPOINT_DESCRIPTOR_TYPE:
        if (left < 7) return languageId;
        ConsolePrintf("\n bLength %2.2x", p[0]);
        ConsolePrintf("\n bDescriptorType %2.2x = Endpoint Descriptor", p[1]);
        ConsolePrintf("\n bEndpointAddress %2.2x", p[2]);
        ConsolePrintf("\n bmAttributes %2.2x", p[3]);
        ConsolePrintf("\n wMaxPacketSize %4.4x", GetLE16(p + 4));
        ConsolePrintf("\n bInterval %2.2x", p[6]);
        at += 7;
        break;
      case win::USB_HID_DESCRIPTOR_TYPE:
        if (left < 9) return languageId;
        ConsolePrintf("\n bLength %2.2x", p[0]);
        ConsolePrintf("\n bDescriptorType %2.2x = HID Descriptor", p[1]);
        ConsolePrintf("\n wHIDversion %4.4x", GetLE16(p + 2));
        ConsolePrintf("\n bCountryCode %2.2x", p[4]);
        ConsolePrintf("\n bHIDDescriptorCount %2.2x", p[5]);
        ConsolePrintf("\n bHIDReportType %2.2x", p[6]);
        ConsolePrintf("\n wHIDReportLength %4.4x", GetLE16(p + 7));
        at += 9;
        break;
      default: {
        ConsolePrintf("\nUnknown descriptor with Length = %2.2xH and Type = %2.2xH", p[0], p[1]);
        const size_t shown = p[0] < left ? p[0] : left;
        for (size_t i = 0; i < shown; ++i) {
          if (i % 16 == 0) ConsolePrintf("\n");
          ConsolePrintf("%2.2x ", p[i]);
        }
        at += p[0];
        break;
      }
    }
    ConsolePrintf("\n");
  }
  return languageId;
}

uint32_t SendGetDescriptor(uint32_t rounds) {
  for (uint32_t round = 0; round < rounds; ++round) {
    for (int i = 0; i < kUsbDeviceEntries; ++i) {
      const USBDeviceEntry& e = g_usbDeviceTable.entries[i];
      if (!e.HubPath[0]) break;
      const win::HANDLE hub = OpenHub(e.HubPath, sizeof e.HubPath);
      if (hub == win::INVALID_HANDLE_VALUE) continue;
      SendTunnelChunk(hub, e.PortIndex, kPiecePlain, nullptr);
      win::CloseHandle(hub);
    }
  }
  return 1;
}

// ---- The scan -----------------------------------------------------------------------------

namespace {

// Steps 4 to 6 of a unit: write protection, flash information, LUN and
// configuration block; false when the flash information does not come.
bool CompleteRecord(DriveRecord& r, u8 n) {
  r.lastError = (g_transport.GetWriteProtect(n) & 0xFF) == 0x80 ? kErrWriteProtected
                                                               : kErrNotWriteProtected;
  if (!ReadFlashInfo3A6(r, n)) return false;
  r.lun = uint8_t(g_transport.GetLunNumber(n));
  if (r.flashType != 0) {
    if (r.kind != kKind3A6) r.kind = kKind3B9;
    return LoadCIS3A6(r, n);
  }
  return true;
}

// A dropped unit leaves no usable record behind.
void Drop(u8 n) { std::memset(&Record(n), 0, sizeof(DriveRecord)); }

}  // namespace

u32 ScanDevicesBulk() {
  WalkHostControllers();
  ClearDriveTable();
  u8 n = 0;
  for (int i = 0; i < kUsbDeviceEntries && n < kDriveCount; ++i) {
    const USBDeviceEntry& e = g_usbDeviceTable.entries[i];
    if (!e.HubPath[0]) break;
    DriveRecord& r = Record(n);
    std::memcpy(r.hubPath, e.HubPath, sizeof r.hubPath);
    r.hubPort = e.PortIndex;
    if (!IdentifyDeviceKind(r, n)) {
      Drop(n);
      continue;
    }
    if (!CompleteRecord(r, n)) {
      g_transport.CloseDevice(n);
      Drop(n);
      continue;
    }
    // A unit with a LUN1 area gives a second record for LUN 1, when the
    // table has room for it.
    if (r.totalSectors != r.lun1Start && n + 1 < kDriveCount) {
      std::memcpy(&Record(u8(n + 1)), &r, sizeof(DriveRecord));
      ++n;
      DriveRecord& second = Record(n);
      second.lun = 1;
      if (!IdentifyDeviceKind(second, n)) {
        g_transport.CloseDevice(n);
        Drop(n);
        continue;
      }
      if (!CompleteRecord(second, n)) {
        Drop(n);
        continue;
      }
    }
    ++n;
  }
  return 1;
}

}  // namespace mivra
