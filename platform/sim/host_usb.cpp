// The simulated host's USB tree: host controllers, root hubs, hubs and the
// devices on their ports, the hub driver's control codes, the Setup API's
// host-controller interfaces, and the controller firmware's descriptor
// tunnel through which a disk takes bulk-only command wrappers.
//
// The tunnel, as the firmware implements it: GET_DESCRIPTOR requests of the
// vendor types F5h (first 4 bytes of a transfer), F4h (4 more) and F3h..F0h
// (the last 4..1 bytes) carry the host's bytes in wValue low, wIndex and
// wLength low (wLength high is 01h); a completed transfer is a command
// wrapper, or the data of the command that waits for it.  Type F8h reads
// the device's answer: the data of an input command, then the 13-byte
// status wrapper.  A new command wrapper drops whatever the last command
// left unread.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/sim/host_state.h"
#include "platform/win32_const.h"
#include "platform/win32_usb.h"

namespace simhost {

namespace {

using namespace win;

constexpr char kHubClassSuffix[] = "#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
constexpr char kInterfacePathPrefix[] = "\\\\?\\sim#usbhc#";
constexpr char kInterfaceClassSuffix[] = "#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
constexpr uint32_t kWrapperSize = 31;
constexpr uint32_t kStatusSize = 13;
constexpr uint32_t kCommandSignature = 0x43425355;  // "USBC"
constexpr uint32_t kStatusSignature = 0x53425355;   // "USBS"
constexpr uint16_t kLanguageEnglish = 0x0409;
constexpr win::HANDLE kFirstUsbHandle = 0x60000000;
constexpr DWORD kErrorDeviceNotConnected = 1167;

struct UsbHandle {
  enum class Kind { HostController, Hub, DeviceInfo } kind = Kind::Hub;
  int controller = -1;            // HostController
  std::string hub;                // Hub: its name, as opened
  std::vector<int> listed;        // DeviceInfo: the listed controllers
};

// One disk's side of the tunnel.
struct Tunnel {
  std::vector<uint8_t> received;  // the host bytes of the open transfer
  bool open = false;              // a first piece came, the last did not
  bool awaitingData = false;      // an output command waits for its data
  UsbWrapper wrapper;
  std::vector<uint8_t> outData;
  std::vector<uint8_t> reply;     // data, then the status wrapper
  size_t replyAt = 0;
  size_t statusAt = 0;            // where the status wrapper starts
};

struct PendingFault {
  StatusFault kind;
  uint32_t bytes;
  int count;
};

struct UsbState {
  bool custom = false;
  std::vector<UsbHostController> tree;
  std::map<win::HANDLE, UsbHandle> handles;
  win::HANDLE next = kFirstUsbHandle;
  std::map<int, Tunnel> tunnels;
  std::map<int, std::vector<PendingFault>> faults;
  // The logs of wrappers and descriptor requests, kept only while a test
  // listens: from its first Take call until StopUsbListening or the next
  // host.  A long run that never asks keeps nothing.
  bool listening = false;
  std::vector<UsbWrapper> wrappers;
  std::vector<UsbDescriptorRequest> requests;
};

UsbState& U() {
  static UsbState state;
  return state;
}

std::vector<UsbHostController> DefaultTree() {
  std::vector<UsbNode> ports;
  for (size_t i = 0; i < H().controllers.size(); ++i) ports.push_back(UsbDiskNode(int(i)));
  ports.push_back(UsbNode());
  UsbHostController hc;
  hc.rootHub = UsbHubNode(std::move(ports));
  return {hc};
}

const std::vector<UsbHostController>& Tree() {
  UsbState& u = U();
  if (!u.custom) u.tree = DefaultTree();
  return u.tree;
}

bool SameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(uint8_t(a[i])) != std::tolower(uint8_t(b[i]))) return false;
  return true;
}

// The symbolic name of a hub: its own, or one made from its place.
std::string HubName(const UsbNode& hub, const std::string& place, bool root) {
  if (!hub.name.empty()) return hub.name;
  return (root ? "USB#ROOT_HUB#4&" : "USB#Vid_05e3&Pid_0608#5&") + place + kHubClassSuffix;
}

struct HubPlace {
  const UsbNode* hub = nullptr;
  std::string place;              // "c" for a root hub, "c.p.p" below it
};

bool FindHubBelow(const UsbNode& hub, const std::string& place, bool root,
                  const std::string& name, HubPlace* out) {
  if (SameNoCase(HubName(hub, place, root), name)) {
    *out = {&hub, place};
    return true;
  }
  for (size_t p = 0; p < hub.ports.size(); ++p)
    if (hub.ports[p].kind == UsbNode::Kind::Hub &&
        FindHubBelow(hub.ports[p], place + "." + std::to_string(p + 1), false, name, out))
      return true;
  return false;
}

// The hub of that symbolic name, or none.
HubPlace FindHub(const std::string& name) {
  const auto& tree = Tree();
  HubPlace found;
  for (size_t c = 0; c < tree.size(); ++c)
    if (FindHubBelow(tree[c].rootHub, std::to_string(c), true, name, &found)) break;
  return found;
}

std::string InterfacePath(int controller) {
  return kInterfacePathPrefix + std::to_string(controller) + kInterfaceClassSuffix;
}

// "\\.\HCDn" with n a number.
bool HostControllerNumber(const char* name, int* n) {
  if (std::strncmp(name, "\\\\.\\HCD", 7) != 0 || !std::isdigit(uint8_t(name[7]))) return false;
  *n = 0;
  for (const char* p = name + 7; *p; ++p) {
    if (!std::isdigit(uint8_t(*p)) || *n > 1000) return false;
    *n = *n * 10 + (*p - '0');
  }
  return true;
}

win::HANDLE NewUsbHandle(UsbHandle handle) {
  UsbState& u = U();
  win::HANDLE value = u.next;
  u.next += 4;
  u.handles[value] = std::move(handle);
  return value;
}

UsbHandle* FindUsbHandle(win::HANDLE handle) {
  auto it = U().handles.find(handle);
  return it == U().handles.end() ? nullptr : &it->second;
}

// ---- Names --------------------------------------------------------------------------

// Writes a name structure: a 32-bit length of the whole structure the name
// needs, then as many UTF-16 units as fit (terminated when there is room).
BOOL PutName(const std::string& name, uint32_t headerSize, void* out, DWORD outSize,
             DWORD* returned) {
  if (!out || outSize < headerSize + 2) return Fail(ERROR_INVALID_PARAMETER, kFalse);
  uint8_t* o = static_cast<uint8_t*>(out);
  const uint32_t needed = headerSize + 2 * uint32_t(name.size() + 1);
  std::memcpy(o + headerSize - 4, &needed, 4);
  const size_t room = (outSize - headerSize) / 2;
  for (size_t i = 0; i < room && i <= name.size(); ++i) {
    WCHAR unit = i < name.size() ? WCHAR(uint8_t(name[i])) : 0;
    std::memcpy(o + headerSize + 2 * i, &unit, 2);
  }
  *returned = std::min<DWORD>(needed, outSize);
  return kTrue;
}

// ---- Descriptors ------------------------------------------------------------------------

std::vector<uint8_t> DeviceDescriptor(const UsbNode& node) {
  const bool hub = node.kind == UsbNode::Kind::Hub;
  const bool disk = node.kind == UsbNode::Kind::Disk;
  return {18, 1, 0x00, 0x02, uint8_t(hub ? 9 : 0), 0, 0, 64,
          uint8_t(disk ? 0x5E : 0xB0), 0x0A, uint8_t(disk ? 0x01 : 0x02), 0x00, 0x00, 0x01,
          uint8_t(hub ? 0 : 1), uint8_t(hub ? 0 : 2), uint8_t(hub ? 0 : node.serialIndex), 1};
}

std::vector<uint8_t> Configuration(const UsbNode& node) {
  if (node.kind == UsbNode::Kind::Device) return node.configuration;
  // A configuration with one bulk-only mass-storage interface (SCSI
  // transparent command set) and its two bulk endpoints.
  return {9, 2, 32, 0, 1, 1, 0, 0x80, 50,
          9, 4, 0, 0, 2, 8, 6, 0x50, 0,
          7, 5, 0x81, 2, 0x00, 0x02, 0,
          7, 5, 0x02, 2, 0x00, 0x02, 0};
}

std::string StringText(const UsbNode& node, uint8_t index, const std::string& place) {
  if (index == 1) return "Simulated Maker";
  if (index == 2) return node.kind == UsbNode::Kind::Disk ? "Simulated Flash Disk" : "Simulated Device";
  if (index == node.serialIndex) {
    return node.serial.empty() ? "SIMSERIAL" + place : node.serial;
  }
  return "CONFIGURATION-" + std::to_string(index);
}

std::vector<uint8_t> StringDescriptor(const std::string& text) {
  std::vector<uint8_t> d(2 + 2 * std::min<size_t>(text.size(), 126));
  d[0] = uint8_t(d.size());
  d[1] = USB_STRING_DESCRIPTOR_TYPE;
  for (size_t i = 2; i < d.size(); i += 2) d[i] = uint8_t(text[(i - 2) / 2]);
  return d;
}

// ---- The tunnel -----------------------------------------------------------------------------

UsbStatusFault g_statusFault = UsbStatusFault::None;

// Runs the command of the wrapper (with its output data) and queues the
// answer: input data, then the status wrapper.
void RunCommand(int disk, Tunnel& t) {
  simctl::Controller& c = *H().controllers[size_t(disk)];
  const UsbWrapper& w = t.wrapper;
  simctl::Direction dir = simctl::Direction::None;
  if (w.dataLength) dir = (w.flags & 0x80) ? simctl::Direction::In : simctl::Direction::Out;
  std::vector<uint8_t> data(w.dataLength, 0);
  if (dir == simctl::Direction::Out) std::copy_n(t.outData.begin(), w.dataLength, data.begin());
  t.reply.clear();
  t.replyAt = 0;
  t.statusAt = 0;
  // A request fault: the command never reaches the firmware and no status
  // comes back.
  if (c.TakeRequestFault(w.cb)) return;
  simctl::CommandResult result;
  if (w.lun >= c.UnitCount()) {
    result.status = 2;
  } else {
    result = c.Execute(w.lun, w.cb, w.cbLength, dir, data.empty() ? nullptr : data.data(),
                       w.dataLength);
    NoteUnitCommand(c, w.cb, result);
  }
  if (dir == simctl::Direction::In) t.reply = data;
  t.statusAt = t.reply.size();
  uint8_t status[kStatusSize] = {};
  Put32(status, kStatusSignature);
  Put32(status + 4, w.tag);
  if (g_statusFault == UsbStatusFault::Signature) status[3] ^= 0x01;
  if (g_statusFault == UsbStatusFault::Tag) Put32(status + 4, w.tag + 1);
  g_statusFault = UsbStatusFault::None;
  Put32(status + 8, w.dataLength - std::min(result.transferred, w.dataLength));
  status[12] = result.status == 0 ? 0 : 1;
  t.reply.insert(t.reply.end(), status, status + kStatusSize);
}

void TransferCompleted(int disk, Tunnel& t) {
  if (t.awaitingData) {
    t.outData.insert(t.outData.end(), t.received.begin(), t.received.end());
    if (t.outData.size() >= t.wrapper.dataLength) {
      t.awaitingData = false;
      RunCommand(disk, t);
    }
    return;
  }
  t.reply.clear();
  t.replyAt = t.statusAt = 0;
  const uint8_t* b = t.received.data();
  // Anything but a well-formed wrapper is ignored: no status follows.
  if (t.received.size() != kWrapperSize || Le32(b) != kCommandSignature) return;
  UsbWrapper w;
  w.disk = disk;
  w.signature = Le32(b);
  w.tag = Le32(b + 4);
  w.dataLength = Le32(b + 8);
  w.flags = b[12];
  w.lun = b[13];
  w.cbLength = b[14];
  std::memcpy(w.cb, b + 15, 16);
  if (U().listening) U().wrappers.push_back(w);
  t.wrapper = w;
  t.outData.clear();
  if (w.dataLength && !(w.flags & 0x80)) {
    t.awaitingData = true;
    return;
  }
  RunCommand(disk, t);
}

// A piece of the host's bytes; false for a piece the firmware refuses.
bool TunnelPiece(int disk, const USB_SETUP_PACKET& s) {
  Tunnel& t = U().tunnels[disk];
  const uint8_t type = uint8_t(s.wValue >> 8);
  if ((s.wLength >> 8) != 1) return false;
  const uint8_t bytes[4] = {uint8_t(s.wValue), uint8_t(s.wIndex), uint8_t(s.wIndex >> 8),
                            uint8_t(s.wLength)};
  if (type == 0xF5) {
    t.received.assign(bytes, bytes + 4);
    t.open = true;
    return true;
  }
  if (!t.open) return false;
  if (type == 0xF4) {
    t.received.insert(t.received.end(), bytes, bytes + 4);
    return true;
  }
  const int count = type - 0xEF;  // F3h: 4 .. F0h: 1
  t.received.insert(t.received.end(), bytes, bytes + count);
  t.open = false;
  TransferCompleted(disk, t);
  return true;
}

// Answers a read of up to `length` bytes; false for a stall.
bool TunnelRead(int disk, uint32_t length, std::vector<uint8_t>* out) {
  Tunnel& t = U().tunnels[disk];
  size_t available = t.reply.size() - t.replyAt;
  if (available == 0) return false;
  size_t n = std::min<size_t>(length, available);
  std::vector<PendingFault>& faults = U().faults[disk];
  if (t.replyAt + n > t.statusAt && !faults.empty()) {
    PendingFault& f = faults.front();
    const StatusFault kind = f.kind;
    const size_t cut = t.statusAt + std::min<size_t>(f.bytes, kStatusSize);
    if (--f.count <= 0) faults.erase(faults.begin());
    if (kind == StatusFault::Stall) {
      t.reply.resize(t.statusAt);
      if (t.replyAt >= t.statusAt) return false;
      n = t.statusAt - t.replyAt;
    } else {
      t.reply.resize(cut);
      n = std::min<size_t>(n, t.reply.size() - t.replyAt);
      if (n == 0) return false;
    }
  }
  out->assign(t.reply.begin() + long(t.replyAt), t.reply.begin() + long(t.replyAt + n));
  t.replyAt += n;
  return true;
}

// A descriptor request to the device on a port; the reply bytes or false
// for a stall.
bool DeviceRequest(const UsbNode& node, const std::string& place, const USB_SETUP_PACKET& s,
                   std::vector<uint8_t>* reply) {
  if (s.bmRequest != 0x80 || s.bRequest != USB_REQUEST_GET_DESCRIPTOR) return false;
  const uint8_t type = uint8_t(s.wValue >> 8), index = uint8_t(s.wValue);
  const bool disk = node.kind == UsbNode::Kind::Disk && node.disk >= 0 &&
                    size_t(node.disk) < H().controllers.size();
  switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
      *reply = DeviceDescriptor(node);
      return true;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
      if (node.kind == UsbNode::Kind::Hub || node.configurationFails) return false;
      *reply = Configuration(node);
      return true;
    case USB_STRING_DESCRIPTOR_TYPE:
      if (node.kind == UsbNode::Kind::Hub) return false;
      if (index == 0) {
        *reply = {4, 3, uint8_t(kLanguageEnglish), uint8_t(kLanguageEnglish >> 8)};
        return true;
      }
      if (index > 15) return false;
      *reply = StringDescriptor(StringText(node, index, place));
      return true;
    case 0xF0: case 0xF1: case 0xF2: case 0xF3: case 0xF4: case 0xF5:
      return disk && TunnelPiece(node.disk, s);
    case 0xF8:
      return disk && TunnelRead(node.disk, s.wLength, reply);
    default:
      return false;
  }
}

BOOL HubControl(const HubPlace& hub, DWORD code, void* in, DWORD inSize, void* out,
                DWORD outSize, DWORD* returned) {
  const UsbNode& node = *hub.hub;
  if (code == IOCTL_USB_GET_NODE_INFORMATION) {
    if (!out || outSize < sizeof(USB_NODE_INFORMATION)) return Fail(ERROR_INVALID_PARAMETER, kFalse);
    USB_NODE_INFORMATION info;
    std::memset(&info, 0, sizeof info);
    info.NodeType = UsbHub;
    info.HubDescriptor.bDescriptorLength = 9;
    info.HubDescriptor.bDescriptorType = 0x29;
    info.HubDescriptor.bNumberOfPorts = uint8_t(node.ports.size());
    std::memcpy(out, &info, sizeof info);
    *returned = sizeof info;
    return kTrue;
  }
  if (!in || inSize < 4 || !out) return Fail(ERROR_INVALID_PARAMETER, kFalse);
  DWORD port;
  std::memcpy(&port, in, 4);
  if (port < 1 || port > node.ports.size()) return Fail(ERROR_INVALID_PARAMETER, kFalse);
  const UsbNode& device = node.ports[port - 1];
  const std::string place = hub.place + "." + std::to_string(port);
  const bool connected = device.kind != UsbNode::Kind::Empty;
  switch (code) {
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION: {
      if (outSize < offsetof(USB_NODE_CONNECTION_INFORMATION, PipeList))
        return Fail(ERROR_INVALID_PARAMETER, kFalse);
      if (device.connectionInfoFails) return Fail(kErrorDeviceNotConnected, kFalse);
      USB_NODE_CONNECTION_INFORMATION info;
      std::memset(&info, 0, sizeof info);
      info.ConnectionIndex = port;
      if (connected) {
        std::vector<uint8_t> d = DeviceDescriptor(device);
        std::memcpy(&info.DeviceDescriptor, d.data(), sizeof info.DeviceDescriptor);
        info.CurrentConfigurationValue = 1;
        info.DeviceIsHub = device.kind == UsbNode::Kind::Hub;
        info.DeviceAddress = WORD(port + 1);
        info.ConnectionStatus = DeviceConnected;
      }
      const DWORD n = std::min<DWORD>(outSize, sizeof info);
      std::memcpy(out, &info, n);
      *returned = n;
      return kTrue;
    }
    case IOCTL_USB_GET_NODE_CONNECTION_NAME:
      if (device.kind != UsbNode::Kind::Hub) return Fail(ERROR_INVALID_PARAMETER, kFalse);
      std::memcpy(out, &port, std::min<DWORD>(outSize, 4));
      return PutName(HubName(device, place, false), 8, out, outSize, returned);
    case IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION: {
      constexpr DWORD kHeader = sizeof(USB_DESCRIPTOR_REQUEST);
      if (inSize < kHeader || outSize < kHeader) return Fail(ERROR_INVALID_PARAMETER, kFalse);
      USB_DESCRIPTOR_REQUEST request;
      std::memcpy(&request, in, kHeader);
      UsbDescriptorRequest logged;
      logged.port = port;
      logged.wValue = request.SetupPacket.wValue;
      logged.wIndex = request.SetupPacket.wIndex;
      logged.wLength = request.SetupPacket.wLength;
      std::vector<uint8_t> reply;
      const bool ok = connected && DeviceRequest(device, place, request.SetupPacket, &reply);
      const size_t n = std::min<size_t>({reply.size(), request.SetupPacket.wLength, outSize - kHeader});
      if (ok) {
        std::memmove(out, in, kHeader);
        if (n) std::memcpy(static_cast<uint8_t*>(out) + kHeader, reply.data(), n);
        *returned = DWORD(kHeader + n);
      }
      logged.succeeded = ok;
      logged.replied = ok ? uint32_t(n) : 0;
      if (U().listening) U().requests.push_back(logged);
      return ok ? kTrue : Fail(ERROR_GEN_FAILURE, kFalse);
    }
    default:
      return Fail(ERROR_INVALID_FUNCTION, kFalse);
  }
}

BOOL HostControllerControl(int controller, DWORD code, void* out, DWORD outSize,
                           DWORD* returned) {
  char key[64];
  std::snprintf(key, sizeof key, "{36FC9E60-C465-11CF-8056-444553540000}\\%04d", controller);
  if (code == IOCTL_GET_HCD_DRIVERKEY_NAME) return PutName(key, 4, out, outSize, returned);
  if (code == IOCTL_USB_GET_ROOT_HUB_NAME)
    return PutName(HubName(Tree()[size_t(controller)].rootHub, std::to_string(controller), true),
                   4, out, outSize, returned);
  return Fail(ERROR_INVALID_FUNCTION, kFalse);
}

}  // namespace

// ---- Tree and inspection ----------------------------------------------------------------

UsbNode UsbDiskNode(int disk) {
  UsbNode n;
  n.kind = UsbNode::Kind::Disk;
  n.disk = disk;
  return n;
}

UsbNode UsbHubNode(std::vector<UsbNode> ports, std::string name) {
  UsbNode n;
  n.kind = UsbNode::Kind::Hub;
  n.ports = std::move(ports);
  n.name = std::move(name);
  return n;
}

UsbNode UsbDeviceNode(std::vector<uint8_t> configuration) {
  UsbNode n;
  n.kind = UsbNode::Kind::Device;
  n.configuration = std::move(configuration);
  return n;
}

void SetUsbTree(std::vector<UsbHostController> controllers) {
  U().custom = true;
  U().tree = std::move(controllers);
}

void ResetUsbTree() {
  UsbState& u = U();
  u.custom = false;
  u.tree.clear();
  u.tunnels.clear();
  u.faults.clear();
  StopUsbListening();
}

void StopUsbListening() {
  UsbState& u = U();
  u.listening = false;
  u.wrappers = {};
  u.requests = {};
}

void SetUsbStatusFault(UsbStatusFault fault) { g_statusFault = fault; }

std::vector<UsbWrapper> TakeUsbWrappers() {
  std::vector<UsbWrapper> w;
  w.swap(U().wrappers);
  U().listening = true;
  return w;
}

std::vector<UsbDescriptorRequest> TakeUsbRequests() {
  std::vector<UsbDescriptorRequest> r;
  r.swap(U().requests);
  U().listening = true;
  return r;
}

void InjectStatusFault(int disk, StatusFault kind, uint32_t bytes, int count) {
  if (count > 0) U().faults[disk].push_back({kind, bytes, count});
}

int OpenUsbHandleCount() { return int(U().handles.size()); }

// ---- Dispatch from CreateFileA, CloseHandle and DeviceIoControl ------------------------------

bool IsUsbDeviceName(const char* name) {
  int n;
  if (HostControllerNumber(name, &n)) return true;
  if (std::strncmp(name, kInterfacePathPrefix, std::strlen(kInterfacePathPrefix)) == 0) return true;
  if (std::strncmp(name, "\\\\.\\", 4) != 0) return false;
  return std::strncmp(name + 4, "USB#", 4) == 0 || FindHub(name + 4).hub;
}

win::HANDLE OpenUsbDevice(const char* name) {
  H();
  const auto& tree = Tree();
  int n;
  if (HostControllerNumber(name, &n)) {
    if (size_t(n) >= tree.size() || !tree[size_t(n)].byName)
      return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    UsbHandle h;
    h.kind = UsbHandle::Kind::HostController;
    h.controller = n;
    return NewUsbHandle(h);
  }
  for (size_t c = 0; c < tree.size(); ++c) {
    if (!tree[c].listed || !SameNoCase(name, InterfacePath(int(c)))) continue;
    UsbHandle h;
    h.kind = UsbHandle::Kind::HostController;
    h.controller = int(c);
    return NewUsbHandle(h);
  }
  if (std::strncmp(name, "\\\\.\\", 4) == 0 && FindHub(name + 4).hub) {
    UsbHandle h;
    h.kind = UsbHandle::Kind::Hub;
    h.hub = name + 4;
    return NewUsbHandle(h);
  }
  return Fail(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
}

bool IsUsbHandle(win::HANDLE handle) { return FindUsbHandle(handle) != nullptr; }

win::BOOL CloseUsbHandle(win::HANDLE handle) {
  UsbHandle* h = FindUsbHandle(handle);
  if (!h || h->kind == UsbHandle::Kind::DeviceInfo) return Fail(ERROR_INVALID_HANDLE, kFalse);
  U().handles.erase(handle);
  return kTrue;
}

win::BOOL UsbDeviceControl(win::HANDLE device, DWORD code, void* in, DWORD inSize, void* out,
                           DWORD outSize, DWORD* returned, void* overlapped) {
  H();
  UsbHandle* h = FindUsbHandle(device);
  if (!h || h->kind == UsbHandle::Kind::DeviceInfo) return Fail(ERROR_INVALID_HANDLE, kFalse);
  if (overlapped || !returned) return Fail(ERROR_INVALID_PARAMETER, kFalse);
  *returned = 0;
  if (h->kind == UsbHandle::Kind::HostController) {
    if (size_t(h->controller) >= Tree().size()) return Fail(kErrorDeviceNotConnected, kFalse);
    return HostControllerControl(h->controller, code, out, outSize, returned);
  }
  HubPlace hub = FindHub(h->hub);
  if (!hub.hub) return Fail(kErrorDeviceNotConnected, kFalse);
  return HubControl(hub, code, in, inSize, out, outSize, returned);
}

}  // namespace simhost

// ---- Setup API and text --------------------------------------------------------------------------

namespace win {

using simhost::Fail;
using simhost::kFalse;
using simhost::kTrue;

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator,
                              HANDLE parentWindow, DWORD flags) {
  simhost::H();
  // Device lists of every class belong to the simulated shell.
  if (!(flags & DIGCF_DEVICEINTERFACE)) return simhost::OpenAllClassDeviceList(flags);
  if (!classGuid) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  simhost::UsbHandle h;
  h.kind = simhost::UsbHandle::Kind::DeviceInfo;
  if (std::memcmp(classGuid, &GUID_DEVINTERFACE_USB_HOST_CONTROLLER, sizeof(GUID)) == 0) {
    const auto& tree = simhost::Tree();
    for (size_t c = 0; c < tree.size(); ++c)
      if (tree[c].listed) h.listed.push_back(int(c));
  }
  return simhost::NewUsbHandle(h);
}

namespace {
simhost::UsbHandle* DeviceInfoSet(HDEVINFO set) {
  simhost::UsbHandle* h = simhost::FindUsbHandle(set);
  return h && h->kind == simhost::UsbHandle::Kind::DeviceInfo ? h : nullptr;
}
}  // namespace

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, void* deviceInfo, const GUID* interfaceClass,
                                 DWORD index, SP_DEVICE_INTERFACE_DATA* data) {
  simhost::UsbHandle* h = DeviceInfoSet(set);
  if (!h) return Fail(ERROR_INVALID_HANDLE, kFalse);
  if (!data || data->cbSize != sizeof *data) return Fail(ERROR_INVALID_USER_BUFFER, kFalse);
  if (index >= h->listed.size()) return Fail(ERROR_NO_MORE_ITEMS, kFalse);
  data->InterfaceClassGuid = GUID_DEVINTERFACE_USB_HOST_CONTROLLER;
  data->Flags = 1;  // active
  data->Reserved = index + 1;
  return kTrue;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail,
                                      DWORD detailSize, DWORD* requiredSize, void* deviceInfo) {
  simhost::UsbHandle* h = DeviceInfoSet(set);
  if (!h) return Fail(ERROR_INVALID_HANDLE, kFalse);
  if (!data || data->Reserved == 0 || data->Reserved > h->listed.size())
    return Fail(ERROR_INVALID_PARAMETER, kFalse);
  const std::string path = simhost::InterfacePath(h->listed[data->Reserved - 1]);
  const DWORD needed = DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
  if (requiredSize) *requiredSize = needed;
  if (!detail) return Fail(detailSize ? ERROR_INVALID_USER_BUFFER : ERROR_INSUFFICIENT_BUFFER, kFalse);
  if (detail->cbSize != sizeof *detail) return Fail(ERROR_INVALID_USER_BUFFER, kFalse);
  if (detailSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER, kFalse);
  std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
  return kTrue;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  if (simhost::IsAllClassDeviceList(set)) return simhost::DestroyAllClassDeviceList(set);
  if (!DeviceInfoSet(set)) return Fail(ERROR_INVALID_HANDLE, kFalse);
  simhost::U().handles.erase(set);
  return kTrue;
}

// The simulated ANSI code page keeps the units below 0x80 and from 0xA0 to
// 0xFF; every other unit (Windows-1252's 0x80..0x9F letters included)
// becomes the default character.
int WideCharToMultiByte(DWORD codePage, DWORD flags, const WCHAR* wide, int wideChars,
                        char* text, int bytes, const char* defaultChar, BOOL* usedDefaultChar) {
  simhost::H();
  if (codePage != CP_ACP) return Fail(ERROR_INVALID_PARAMETER, 0);
  if (!wide || wideChars == 0 || wideChars < -1 || bytes < 0 || (bytes > 0 && !text))
    return Fail(ERROR_INVALID_PARAMETER, 0);
  int count = wideChars;
  if (wideChars == -1) {
    count = 1;
    while (wide[count - 1]) ++count;
  }
  if (bytes == 0) return count;
  if (bytes < count) return Fail(ERROR_INSUFFICIENT_BUFFER, 0);
  bool usedDefault = false;
  for (int i = 0; i < count; ++i) {
    const WCHAR unit = wide[i];
    if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
      text[i] = char(unit);
    } else {
      text[i] = defaultChar ? *defaultChar : '?';
      usedDefault = true;
    }
  }
  if (usedDefaultChar) *usedDefaultChar = usedDefault;
  simhost::RawHost().lastError = ERROR_SUCCESS;
  return count;
}

}  // namespace win
