// The Windows backend of the Setup API and text calls of
// platform/win32_usb.h: each forwards to the call of the same name
// (setupapi, kernel32).  The hub driver's requests themselves go through
// win::CreateFileA and win::DeviceIoControl (platform/windows/win32.cpp).
#include "platform/win32_usb.h"

// Our control codes, captured before the SDK headers turn the names into
// macros, and compared with the SDK's below.
namespace {
constexpr win::DWORD kHcdDriverKeyName = win::IOCTL_GET_HCD_DRIVERKEY_NAME;
constexpr win::DWORD kRootHubName = win::IOCTL_USB_GET_ROOT_HUB_NAME;
constexpr win::DWORD kNodeInformation = win::IOCTL_USB_GET_NODE_INFORMATION;
constexpr win::DWORD kConnectionInformation = win::IOCTL_USB_GET_NODE_CONNECTION_INFORMATION;
constexpr win::DWORD kDescriptorFromConnection = win::IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION;
constexpr win::DWORD kConnectionName = win::IOCTL_USB_GET_NODE_CONNECTION_NAME;
constexpr win::DWORD kPresent = win::DIGCF_PRESENT;
constexpr win::DWORD kDeviceInterface = win::DIGCF_DEVICEINTERFACE;
}  // namespace

#include <windows.h>
#include <setupapi.h>
#include <winioctl.h>
#include <usbioctl.h>

#include <cstddef>
#include <cstdint>

static_assert(kHcdDriverKeyName == IOCTL_GET_HCD_DRIVERKEY_NAME, "IOCTL_GET_HCD_DRIVERKEY_NAME");
static_assert(kRootHubName == IOCTL_USB_GET_ROOT_HUB_NAME, "IOCTL_USB_GET_ROOT_HUB_NAME");
static_assert(kNodeInformation == IOCTL_USB_GET_NODE_INFORMATION, "IOCTL_USB_GET_NODE_INFORMATION");
static_assert(kConnectionInformation == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION,
              "IOCTL_USB_GET_NODE_CONNECTION_INFORMATION");
static_assert(kDescriptorFromConnection == IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION,
              "IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION");
static_assert(kConnectionName == IOCTL_USB_GET_NODE_CONNECTION_NAME,
              "IOCTL_USB_GET_NODE_CONNECTION_NAME");
static_assert(kPresent == DIGCF_PRESENT, "DIGCF_PRESENT");
static_assert(kDeviceInterface == DIGCF_DEVICEINTERFACE, "DIGCF_DEVICEINTERFACE");

// The layouts the hub driver and the Setup API read and write.
#define MIVRA_SAME_LAYOUT(ours, sdk, field)                                    \
  static_assert(offsetof(win::ours, field) == offsetof(::sdk, field) &&        \
                    sizeof(win::ours::field) == sizeof(::sdk::field),          \
                #ours "::" #field);
static_assert(sizeof(win::USB_NODE_INFORMATION) == sizeof(::USB_NODE_INFORMATION), "node information");
MIVRA_SAME_LAYOUT(USB_NODE_INFORMATION, USB_NODE_INFORMATION, NodeType)
static_assert(offsetof(win::USB_NODE_INFORMATION, HubDescriptor.bNumberOfPorts) ==
                  offsetof(::USB_NODE_INFORMATION, u.HubInformation.HubDescriptor.bNumberOfPorts),
              "bNumberOfPorts");
MIVRA_SAME_LAYOUT(USB_NODE_CONNECTION_INFORMATION, USB_NODE_CONNECTION_INFORMATION, ConnectionIndex)
MIVRA_SAME_LAYOUT(USB_NODE_CONNECTION_INFORMATION, USB_NODE_CONNECTION_INFORMATION, DeviceDescriptor)
MIVRA_SAME_LAYOUT(USB_NODE_CONNECTION_INFORMATION, USB_NODE_CONNECTION_INFORMATION, DeviceIsHub)
MIVRA_SAME_LAYOUT(USB_NODE_CONNECTION_INFORMATION, USB_NODE_CONNECTION_INFORMATION, DeviceAddress)
MIVRA_SAME_LAYOUT(USB_NODE_CONNECTION_INFORMATION, USB_NODE_CONNECTION_INFORMATION, ConnectionStatus)
static_assert(offsetof(win::USB_NODE_CONNECTION_INFORMATION, PipeList) ==
                  offsetof(::USB_NODE_CONNECTION_INFORMATION, PipeList),
              "PipeList");
static_assert(sizeof(win::USB_PIPE_INFO) == sizeof(::USB_PIPE_INFO), "pipe information");
MIVRA_SAME_LAYOUT(USB_NODE_CONNECTION_NAME, USB_NODE_CONNECTION_NAME, ConnectionIndex)
MIVRA_SAME_LAYOUT(USB_NODE_CONNECTION_NAME, USB_NODE_CONNECTION_NAME, ActualLength)
static_assert(offsetof(win::USB_NODE_CONNECTION_NAME, NodeName) ==
                  offsetof(::USB_NODE_CONNECTION_NAME, NodeName),
              "NodeName");
static_assert(offsetof(win::USB_NAME_BUFFER, Name) == offsetof(::USB_ROOT_HUB_NAME, RootHubName),
              "RootHubName");
static_assert(offsetof(win::USB_NAME_BUFFER, Name) ==
                  offsetof(::USB_HCD_DRIVERKEY_NAME, DriverKeyName),
              "DriverKeyName");
static_assert(offsetof(win::USB_DESCRIPTOR_REQUEST, SetupPacket) ==
                  offsetof(::USB_DESCRIPTOR_REQUEST, SetupPacket),
              "SetupPacket");
static_assert(offsetof(::USB_DESCRIPTOR_REQUEST, Data) == sizeof(win::USB_DESCRIPTOR_REQUEST),
              "descriptor request data");
static_assert(sizeof(win::SP_DEVICE_INTERFACE_DATA) == sizeof(::SP_DEVICE_INTERFACE_DATA),
              "SP_DEVICE_INTERFACE_DATA");
static_assert(sizeof(win::SP_DEVICE_INTERFACE_DETAIL_DATA_A) ==
                  sizeof(::SP_DEVICE_INTERFACE_DETAIL_DATA_A),
              "SP_DEVICE_INTERFACE_DETAIL_DATA_A");
static_assert(sizeof(win::GUID) == sizeof(::GUID), "GUID");

namespace {

::HANDLE Real(win::HANDLE value) { return reinterpret_cast<::HANDLE>(static_cast<uintptr_t>(value)); }
win::HANDLE Ours(::HANDLE handle) { return static_cast<win::HANDLE>(reinterpret_cast<uintptr_t>(handle)); }

}  // namespace

namespace win {

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator, HANDLE parentWindow,
                              DWORD flags) {
  return Ours(::SetupDiGetClassDevsA(reinterpret_cast<const ::GUID*>(classGuid), enumerator,
                                     reinterpret_cast<HWND>(Real(parentWindow)), flags));
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, void* deviceInfo, const GUID* interfaceClass,
                                 DWORD index, SP_DEVICE_INTERFACE_DATA* data) {
  return ::SetupDiEnumDeviceInterfaces(Real(set), static_cast<PSP_DEVINFO_DATA>(deviceInfo),
                                       reinterpret_cast<const ::GUID*>(interfaceClass), index,
                                       reinterpret_cast<PSP_DEVICE_INTERFACE_DATA>(data));
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail,
                                      DWORD detailSize, DWORD* requiredSize, void* deviceInfo) {
  return ::SetupDiGetDeviceInterfaceDetailA(
      Real(set), reinterpret_cast<PSP_DEVICE_INTERFACE_DATA>(data),
      reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(detail), detailSize,
      reinterpret_cast<PDWORD>(requiredSize), static_cast<PSP_DEVINFO_DATA>(deviceInfo));
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) { return ::SetupDiDestroyDeviceInfoList(Real(set)); }

int WideCharToMultiByte(DWORD codePage, DWORD flags, const WCHAR* wide, int wideChars, char* text,
                        int bytes, const char* defaultChar, BOOL* usedDefaultChar) {
  return ::WideCharToMultiByte(codePage, flags, reinterpret_cast<const wchar_t*>(wide), wideChars,
                               text, bytes, defaultChar, reinterpret_cast<::BOOL*>(usedDefaultChar));
}

}  // namespace win
