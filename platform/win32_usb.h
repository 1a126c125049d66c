// The USB hub driver's control interface and the Setup API's device
// interface enumeration, as the bulk transport uses them.
//
// Host controllers ("\\.\HCD0" .., or the device paths that the Setup API
// lists for the host-controller interface class) answer with their driver
// key and the name of their root hub; hubs answer with their node
// information, the connection information and name of each port, and
// forward descriptor requests to the device on a port.  All requests go
// through win::CreateFileA / win::DeviceIoControl (platform/win32.h) with
// one buffer as input and output.  The structures have the hub driver's
// byte layouts (packed, 32-bit).
//
// The Setup API and WideCharToMultiByte are served by
// platform/windows/usb.cpp and platform/sim/host_usb.cpp.  A file that also
// includes the SDK's USB or Setup API headers includes this one first: the
// SDK defines the control codes below as macros.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace win {

// ---- Hub driver control codes --------------------------------------------------

// On a host controller.
constexpr DWORD IOCTL_GET_HCD_DRIVERKEY_NAME = 0x220424;
constexpr DWORD IOCTL_USB_GET_ROOT_HUB_NAME = 0x220408;
// On a hub (the node information request has the root-hub-name code: the
// two go to different drivers).
constexpr DWORD IOCTL_USB_GET_NODE_INFORMATION = 0x220408;
constexpr DWORD IOCTL_USB_GET_NODE_CONNECTION_INFORMATION = 0x22040C;
constexpr DWORD IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION = 0x220410;
constexpr DWORD IOCTL_USB_GET_NODE_CONNECTION_NAME = 0x220414;

// Standard request and descriptor codes.
constexpr BYTE USB_REQUEST_GET_DESCRIPTOR = 6;
constexpr BYTE USB_DEVICE_DESCRIPTOR_TYPE = 1;
constexpr BYTE USB_CONFIGURATION_DESCRIPTOR_TYPE = 2;
constexpr BYTE USB_STRING_DESCRIPTOR_TYPE = 3;
constexpr BYTE USB_INTERFACE_DESCRIPTOR_TYPE = 4;
constexpr BYTE USB_ENDPOINT_DESCRIPTOR_TYPE = 5;
constexpr BYTE USB_HID_DESCRIPTOR_TYPE = 0x21;

// USB_CONNECTION_STATUS values (low byte of ConnectionStatus).
constexpr DWORD NoDeviceConnected = 0;
constexpr DWORD DeviceConnected = 1;

// USB_HUB_NODE values.
constexpr DWORD UsbHub = 0;
constexpr DWORD UsbMIParent = 1;

#pragma pack(push, 1)

// A name answered by a host controller: the driver key or the root hub's
// symbolic name.  ActualLength is the size in bytes of the whole structure
// the name needs (terminator included); a name that does not fit the
// caller's buffer is cut.
struct USB_NAME_BUFFER {
  DWORD ActualLength;
  WCHAR Name[256];
};
static_assert(sizeof(USB_NAME_BUFFER) == 516, "name buffer layout");

// The symbolic name of the hub on a port of a hub.
struct USB_NODE_CONNECTION_NAME {
  DWORD ConnectionIndex;
  DWORD ActualLength;
  WCHAR NodeName[256];
};
static_assert(sizeof(USB_NODE_CONNECTION_NAME) == 520, "connection name layout");

struct USB_HUB_DESCRIPTOR {
  BYTE bDescriptorLength;
  BYTE bDescriptorType;
  BYTE bNumberOfPorts;
  WORD wHubCharacteristics;
  BYTE bPowerOnToPowerGood;
  BYTE bHubControlCurrent;
  BYTE bRemoveAndPowerMask[64];
};
static_assert(sizeof(USB_HUB_DESCRIPTOR) == 71, "hub descriptor layout");

struct USB_NODE_INFORMATION {
  DWORD NodeType;  // UsbHub or UsbMIParent
  USB_HUB_DESCRIPTOR HubDescriptor;
  BYTE HubIsBusPowered;
};
static_assert(sizeof(USB_NODE_INFORMATION) == 76, "node information layout");

struct USB_DEVICE_DESCRIPTOR {
  BYTE bLength;
  BYTE bDescriptorType;
  WORD bcdUSB;
  BYTE bDeviceClass;
  BYTE bDeviceSubClass;
  BYTE bDeviceProtocol;
  BYTE bMaxPacketSize0;
  WORD idVendor;
  WORD idProduct;
  WORD bcdDevice;
  BYTE iManufacturer;
  BYTE iProduct;
  BYTE iSerialNumber;
  BYTE bNumConfigurations;
};
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "device descriptor layout");

struct USB_ENDPOINT_DESCRIPTOR {
  BYTE bLength;
  BYTE bDescriptorType;
  BYTE bEndpointAddress;
  BYTE bmAttributes;
  WORD wMaxPacketSize;
  BYTE bInterval;
};
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7, "endpoint descriptor layout");

struct USB_PIPE_INFO {
  USB_ENDPOINT_DESCRIPTOR EndpointDescriptor;
  DWORD ScheduleOffset;
};

// The connection information of one port, with room for 32 pipes.
constexpr uint32_t kUsbConnectionPipes = 32;
struct USB_NODE_CONNECTION_INFORMATION {
  DWORD ConnectionIndex;
  USB_DEVICE_DESCRIPTOR DeviceDescriptor;
  BYTE CurrentConfigurationValue;
  BYTE LowSpeed;
  BYTE DeviceIsHub;
  WORD DeviceAddress;
  DWORD NumberOfOpenPipes;
  DWORD ConnectionStatus;
  USB_PIPE_INFO PipeList[kUsbConnectionPipes];
};
static_assert(sizeof(USB_NODE_CONNECTION_INFORMATION) == 387,
              "connection information layout");

struct USB_SETUP_PACKET {
  BYTE bmRequest;
  BYTE bRequest;
  WORD wValue;
  WORD wIndex;
  WORD wLength;
};

// A descriptor request to the device on a port: this header, followed in
// the same buffer by the reply bytes (up to wLength).
struct USB_DESCRIPTOR_REQUEST {
  DWORD ConnectionIndex;
  USB_SETUP_PACKET SetupPacket;
};
static_assert(sizeof(USB_DESCRIPTOR_REQUEST) == 12, "descriptor request layout");

// ---- Setup API ----------------------------------------------------------------------

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID layout");

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;  // sizeof(SP_DEVICE_INTERFACE_DATA)
  GUID InterfaceClassGuid;
  DWORD Flags;
  DWORD Reserved;  // ULONG_PTR on 32-bit Windows
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28, "interface data layout");

// The detail block: cbSize holds the size of this header (5 on 32-bit
// Windows), the device path follows as a terminated text.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;
  char DevicePath[1];
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5, "interface detail layout");

#pragma pack(pop)

using HDEVINFO = HANDLE;  // INVALID_HANDLE_VALUE on failure

constexpr DWORD DIGCF_PRESENT = 0x02;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

// The device interface class of USB host controllers.
constexpr GUID GUID_DEVINTERFACE_USB_HOST_CONTROLLER = {
    0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator,
                              HANDLE parentWindow, DWORD flags);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, void* deviceInfo,
                                 const GUID* interfaceClass, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* data);
// With a null detail block (size 0) only the required size is answered
// (FALSE, ERROR_INSUFFICIENT_BUFFER).
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail,
                                      DWORD detailSize, DWORD* requiredSize,
                                      void* deviceInfo);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

// ---- Text -------------------------------------------------------------------------------

// Converts UTF-16 text to a code page (CP_ACP: the ANSI code page).
// wideChars -1: up to and with the terminator; bytes 0: only the count.
// Characters the code page lacks become defaultChar ("?" when null).
int WideCharToMultiByte(DWORD codePage, DWORD flags, const WCHAR* wide,
                        int wideChars, char* text, int bytes,
                        const char* defaultChar, BOOL* usedDefaultChar);

}  // namespace win
