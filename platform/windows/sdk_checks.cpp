// Compile-time checks that our Win32 declarations (platform/win32.h and
// platform/win32_const.h) match the Windows SDK headers of the toolchain:
// the structures the Windows backend passes to the API by pointer have the
// SDK's size and field offsets, and our constants have the SDK's values.
// This file produces no code.
//
// The SDK defines the constants as macros with the same names as ours, so
// our values are captured first, before <windows.h> is seen, and compared
// with the macros afterwards.
#include <cstddef>
#include <cstdint>

#include "platform/win32_const.h"
#include "platform/windows/sdk_check_macros.h"

// Every constant of win32_const.h that the SDK defines too.
// INVALID_HANDLE_VALUE is a pointer in the SDK and is checked apart.
#define MIVRA_SDK_CONSTANTS(X)                                             \
  X(ERROR_SUCCESS) X(ERROR_INVALID_FUNCTION) X(ERROR_FILE_NOT_FOUND)       \
  X(ERROR_PATH_NOT_FOUND) X(ERROR_ACCESS_DENIED) X(ERROR_INVALID_HANDLE)   \
  X(ERROR_NOT_ENOUGH_MEMORY) X(ERROR_NO_MORE_FILES) X(ERROR_WRITE_PROTECT) \
  X(ERROR_NOT_READY) X(ERROR_CRC) X(ERROR_GEN_FAILURE) X(ERROR_SHARING_VIOLATION) \
  X(ERROR_FILE_EXISTS)                                                     \
  X(ERROR_INVALID_PARAMETER) X(ERROR_DISK_FULL)                            \
  X(ERROR_INSUFFICIENT_BUFFER) X(ERROR_INVALID_NAME) X(ERROR_MOD_NOT_FOUND) \
  X(ERROR_PROC_NOT_FOUND) X(ERROR_ALREADY_EXISTS)                          \
  X(ERROR_MR_MID_NOT_FOUND) X(ERROR_IO_DEVICE) X(ERROR_UNRECOGNIZED_MEDIA) \
  X(ERROR_UNRECOGNIZED_VOLUME) X(ERROR_FILE_CORRUPT)                        \
  X(ERROR_INVALID_FLAGS) X(CP_ACP)                                         \
  X(ERROR_INVALID_SERVICE_CONTROL) X(ERROR_SERVICE_ALREADY_RUNNING)        \
  X(ERROR_SERVICE_CANNOT_ACCEPT_CTRL) X(ERROR_SERVICE_NOT_ACTIVE)          \
  X(ERROR_SERVICE_DOES_NOT_EXIST) X(ERROR_SERVICE_MARKED_FOR_DELETE)       \
  X(ERROR_SERVICE_EXISTS)                                                  \
  X(GENERIC_READ) X(GENERIC_WRITE) X(FILE_SHARE_READ) X(FILE_SHARE_WRITE)  \
  X(CREATE_NEW) X(CREATE_ALWAYS) X(OPEN_EXISTING) X(OPEN_ALWAYS)           \
  X(FILE_BEGIN) X(FILE_CURRENT) X(FILE_END) X(INVALID_SET_FILE_POINTER)    \
  X(FILE_ATTRIBUTE_READONLY) X(FILE_ATTRIBUTE_HIDDEN)                      \
  X(FILE_ATTRIBUTE_SYSTEM) X(FILE_ATTRIBUTE_DIRECTORY)                     \
  X(FILE_ATTRIBUTE_ARCHIVE) X(FILE_ATTRIBUTE_NORMAL)                       \
  X(INVALID_FILE_ATTRIBUTES)                                               \
  X(VER_PLATFORM_WIN32s) X(VER_PLATFORM_WIN32_WINDOWS)                     \
  X(VER_PLATFORM_WIN32_NT)                                                 \
  X(FORMAT_MESSAGE_FROM_SYSTEM) X(FORMAT_MESSAGE_IGNORE_INSERTS)           \
  X(IOCTL_SCSI_PASS_THROUGH) X(IOCTL_SCSI_PASS_THROUGH_DIRECT)             \
  X(FSCTL_DISMOUNT_VOLUME) X(FSCTL_LOCK_VOLUME) X(FSCTL_UNLOCK_VOLUME)     \
  X(IOCTL_STORAGE_CHECK_VERIFY) X(IOCTL_STORAGE_MEDIA_REMOVAL)             \
  X(IOCTL_STORAGE_EJECT_MEDIA) X(IOCTL_STORAGE_LOAD_MEDIA)                 \
  X(SCSI_IOCTL_DATA_OUT) X(SCSI_IOCTL_DATA_IN) X(SCSI_IOCTL_DATA_UNSPECIFIED) \
  X(SC_MANAGER_CONNECT) X(SC_MANAGER_CREATE_SERVICE)                       \
  X(SC_MANAGER_ENUMERATE_SERVICE) X(SC_MANAGER_ALL_ACCESS)                 \
  X(SERVICE_QUERY_STATUS) X(SERVICE_START) X(SERVICE_STOP)                 \
  X(SERVICE_ALL_ACCESS) X(DELETE) X(SERVICE_WIN32_OWN_PROCESS)             \
  X(SERVICE_AUTO_START) X(SERVICE_ERROR_NORMAL) X(SERVICE_CONTROL_STOP)    \
  X(SERVICE_ACCEPT_STOP) X(SERVICE_STOPPED) X(SERVICE_START_PENDING)       \
  X(SERVICE_STOP_PENDING) X(SERVICE_RUNNING) X(SERVICE_PAUSED)             \
  X(ERROR_DIRECTORY) X(ERROR_SERVICE_REQUEST_TIMEOUT)                      \
  X(ERROR_RESOURCE_DATA_NOT_FOUND)                                         \
  X(ERROR_RESOURCE_TYPE_NOT_FOUND) X(ERROR_RESOURCE_NAME_NOT_FOUND)        \
  X(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)                          \
  X(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) X(MOVEFILE_REPLACE_EXISTING)

namespace ours {
MIVRA_SDK_CONSTANTS(MIVRA_CAPTURE)
constexpr win::HANDLE kInvalidHandle = win::INVALID_HANDLE_VALUE;
}  // namespace ours

#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>

MIVRA_SDK_CONSTANTS(MIVRA_SAME_VALUE)

// (HANDLE)(LONG_PTR)-1 in the SDK.
static_assert(ours::kInvalidHandle == static_cast<win::HANDLE>(-1),
              "INVALID_HANDLE_VALUE");

// ---- Structures ---------------------------------------------------------------

#define MIVRA_PASS_THROUGH_FIELDS(X, type)                                \
  X(type, Length) X(type, ScsiStatus) X(type, PathId) X(type, TargetId)   \
  X(type, Lun) X(type, CdbLength) X(type, SenseInfoLength) X(type, DataIn) \
  X(type, DataTransferLength) X(type, TimeOutValue)                       \
  X(type, SenseInfoOffset) X(type, Cdb)

MIVRA_SAME_SIZE(SCSI_PASS_THROUGH)
MIVRA_PASS_THROUGH_FIELDS(MIVRA_SAME_FIELD, SCSI_PASS_THROUGH)
MIVRA_SAME_FIELD(SCSI_PASS_THROUGH, DataBufferOffset)

MIVRA_SAME_SIZE(SCSI_PASS_THROUGH_DIRECT)
MIVRA_PASS_THROUGH_FIELDS(MIVRA_SAME_FIELD, SCSI_PASS_THROUGH_DIRECT)
MIVRA_SAME_FIELD(SCSI_PASS_THROUGH_DIRECT, DataBuffer)

MIVRA_SAME_SIZE(OSVERSIONINFOEXA)
MIVRA_SAME_FIELD(OSVERSIONINFOEXA, dwOSVersionInfoSize)
MIVRA_SAME_FIELD(OSVERSIONINFOEXA, dwMajorVersion)
MIVRA_SAME_FIELD(OSVERSIONINFOEXA, dwMinorVersion)
MIVRA_SAME_FIELD(OSVERSIONINFOEXA, dwBuildNumber)
MIVRA_SAME_FIELD(OSVERSIONINFOEXA, dwPlatformId)
MIVRA_SAME_FIELD(OSVERSIONINFOEXA, szCSDVersion)
MIVRA_SAME_FIELD(OSVERSIONINFOEXA, wServicePackMajor)
MIVRA_SAME_FIELD(OSVERSIONINFOEXA, wServicePackMinor)
MIVRA_SAME_FIELD(OSVERSIONINFOEXA, wSuiteMask)
MIVRA_SAME_FIELD(OSVERSIONINFOEXA, wProductType)
MIVRA_SAME_FIELD(OSVERSIONINFOEXA, wReserved)
// GetVersionExA also takes the basic structure, which ends where the
// service-pack fields begin.
static_assert(offsetof(win::OSVERSIONINFOEXA, wServicePackMajor) ==
                  sizeof(::OSVERSIONINFOA),
              "OSVERSIONINFOA prefix");

MIVRA_SAME_SIZE(FILETIME)
MIVRA_SAME_FIELD(FILETIME, dwLowDateTime)
MIVRA_SAME_FIELD(FILETIME, dwHighDateTime)

MIVRA_SAME_SIZE(WIN32_FIND_DATAA)
MIVRA_SAME_FIELD(WIN32_FIND_DATAA, dwFileAttributes)
MIVRA_SAME_FIELD(WIN32_FIND_DATAA, ftCreationTime)
MIVRA_SAME_FIELD(WIN32_FIND_DATAA, ftLastAccessTime)
MIVRA_SAME_FIELD(WIN32_FIND_DATAA, ftLastWriteTime)
MIVRA_SAME_FIELD(WIN32_FIND_DATAA, nFileSizeHigh)
MIVRA_SAME_FIELD(WIN32_FIND_DATAA, nFileSizeLow)
MIVRA_SAME_FIELD(WIN32_FIND_DATAA, dwReserved0)
MIVRA_SAME_FIELD(WIN32_FIND_DATAA, dwReserved1)
MIVRA_SAME_FIELD(WIN32_FIND_DATAA, cFileName)
MIVRA_SAME_FIELD(WIN32_FIND_DATAA, cAlternateFileName)

MIVRA_SAME_SIZE(SERVICE_STATUS)
MIVRA_SAME_FIELD(SERVICE_STATUS, dwServiceType)
MIVRA_SAME_FIELD(SERVICE_STATUS, dwCurrentState)
MIVRA_SAME_FIELD(SERVICE_STATUS, dwControlsAccepted)
MIVRA_SAME_FIELD(SERVICE_STATUS, dwWin32ExitCode)
MIVRA_SAME_FIELD(SERVICE_STATUS, dwServiceSpecificExitCode)
MIVRA_SAME_FIELD(SERVICE_STATUS, dwCheckPoint)
MIVRA_SAME_FIELD(SERVICE_STATUS, dwWaitHint)

MIVRA_SAME_SIZE(SID_IDENTIFIER_AUTHORITY)
MIVRA_SAME_FIELD(SID_IDENTIFIER_AUTHORITY, Value)
