// The Windows backend of the Setup API and text calls of
// platform/win32_usb.h: each forwards to the call of the same name
// (setupapi, kernel32).  The hub driver's requests themselves go through
// win::CreateFileA and win::DeviceIoControl (platform/windows/win32.cpp).
#include "platform/win32_usb.h"
#include "platform/windows/sdk_check_macros.h"

#define MIVRA_USB_CONSTANTS(X)                                                  \
  X(IOCTL_GET_HCD_DRIVERKEY_NAME) X(IOCTL_USB_GET_ROOT_HUB_NAME)                \
  X(IOCTL_USB_GET_NODE_INFORMATION) X(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION) \
  X(IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION)                              \
  X(IOCTL_USB_GET_NODE_CONNECTION_NAME) X(DIGCF_PRESENT) X(DIGCF_DEVICEINTERFACE)

namespace ours {
MIVRA_USB_CONSTANTS(MIVRA_CAPTURE)
}  // namespace ours

#include <windows.h>
#include <setupapi.h>
#include <winioctl.h>
#include <usbioctl.h>

#include <cstddef>
#include <cstdint>

MIVRA_USB_CONSTANTS(MIVRA_SAME_VALUE)

// The layouts the hub driver and the Setup API read and write.
static_assert(sizeof(win::USB_NODE_INFORMATION) == sizeof(::USB_NODE_INFORMATION), "node information");
MIVRA_SAME_FIELD(USB_NODE_INFORMATION, NodeType)
static_assert(offsetof(win::USB_NODE_INFORMATION, HubDescriptor.bNumberOfPorts) ==
                  offsetof(::USB_NODE_INFORMATION, u.HubInformation.HubDescriptor.bNumberOfPorts),
              "bNumberOfPorts");
MIVRA_SAME_FIELD(USB_NODE_CONNECTION_INFORMATION, ConnectionIndex)
MIVRA_SAME_FIELD(USB_NODE_CONNECTION_INFORMATION, DeviceDescriptor)
MIVRA_SAME_FIELD(USB_NODE_CONNECTION_INFORMATION, DeviceIsHub)
MIVRA_SAME_FIELD(USB_NODE_CONNECTION_INFORMATION, DeviceAddress)
MIVRA_SAME_FIELD(USB_NODE_CONNECTION_INFORMATION, ConnectionStatus)
static_assert(offsetof(win::USB_NODE_CONNECTION_INFORMATION, PipeList) ==
                  offsetof(::USB_NODE_CONNECTION_INFORMATION, PipeList),
              "PipeList");
static_assert(sizeof(win::USB_PIPE_INFO) == sizeof(::USB_PIPE_INFO), "pipe information");
MIVRA_SAME_FIELD(USB_NODE_CONNECTION_NAME, ConnectionIndex)
MIVRA_SAME_FIELD(USB_NODE_CONNECTION_NAME, ActualLength)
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
