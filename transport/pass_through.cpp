#include "transport/pass_through.h"

#include <cstring>

#include "platform/win32_const.h"

namespace mivra {

namespace {

template <typename Header>
void FillHeader(Header& h, const PassThroughRequest& r) {
  h.Length = sizeof h;
  h.PathId = r.pathId;
  h.TargetId = r.targetId;
  h.Lun = r.lun;
  h.CdbLength = r.cdbLength;
  h.SenseInfoLength = r.senseLength;
  h.DataIn = r.dataIn;
  h.DataTransferLength = r.dataLength;
  h.TimeOutValue = r.timeout;
  h.SenseInfoOffset = kSenseOffset;
  std::memcpy(h.Cdb, r.cdb, sizeof h.Cdb);
}

// A unit without an open volume sends nothing.
win::BOOL NoVolume() {
  win::SetLastError(win::ERROR_INVALID_HANDLE);
  return 0;
}

}  // namespace

win::BOOL SendPassThroughDirect(win::HANDLE volume, const PassThroughRequest& request,
                                void* data, PassThroughDirectBlock* block,
                                win::DWORD* returned) {
  std::memset(block, 0, sizeof *block);
  FillHeader(block->header, request);
  block->header.DataBuffer = data;
  *returned = 0;
  if (volume == 0) return NoVolume();
  return win::DeviceIoControl(volume, win::IOCTL_SCSI_PASS_THROUGH_DIRECT, block, sizeof *block,
                              block, sizeof *block, returned, nullptr);
}

win::BOOL SendPassThroughBuffered(win::HANDLE volume, const PassThroughRequest& request,
                                  const void* dataOut, PassThroughBlock* block,
                                  win::DWORD* returned) {
  std::memset(block, 0, sizeof *block);
  if (request.dataLength > sizeof block->data) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return 0;
  }
  FillHeader(block->header, request);
  block->header.DataBufferOffset = kDataOffset;
  if (dataOut) std::memcpy(block->data, dataOut, request.dataLength);
  *returned = 0;
  if (volume == 0) return NoVolume();
  return win::DeviceIoControl(volume, win::IOCTL_SCSI_PASS_THROUGH, block,
                              sizeof block->header, block, kDataOffset + request.dataLength,
                              returned, nullptr);
}

}  // namespace mivra
