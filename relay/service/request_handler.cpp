#include "relay/service/request_handler.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/controller_kind.h"
#include "core/diag.h"
#include "platform/win32_const.h"
#include "transport/command_blocks.h"
#include "transport/pass_through.h"

namespace mivra {
namespace relay {

namespace {

constexpr uint32_t kPassThroughTimeout = 100000;  // seconds
constexpr uint32_t kInquiryTimeout = 1000;
constexpr uint8_t kInquiryLength = 80;

// The smallest message that carries a control message's marker and
// operation.
constexpr uint32_t kControlMinimum = offsetof(PipeControlMessage, Op) + 1;

PassThroughRequest RequestFor(uint8_t lun, const uint8_t* cdb, uint8_t dataIn,
                              uint32_t dataLength, uint32_t timeout) {
  PassThroughRequest r;
  r.pathId = 0;
  r.targetId = 1;
  r.lun = lun;
  r.cdbLength = 16;
  r.senseLength = 32;
  r.dataIn = dataIn;
  r.dataLength = dataLength;
  r.timeout = timeout;
  r.cdb = cdb;
  return r;
}

// The reply fields every pass-through answer carries.
template <typename Block>
void FillPassThroughReply(ServerContext& c, win::BOOL result, const Block& block,
                          win::DWORD returned) {
  PipeReply& a = *c.reply;
  a.DrvLetter = c.currentLetter;
  a.IoctlResult = uint8_t(result);
  a.ScsiStatus = block.header.ScsiStatus;
  a.BytesReturned = returned;
  std::memcpy(a.Sense, block.sense, sizeof a.Sense);
}

// A buffered INQUIRY moving `length` bytes (at most 512; the command's
// allocation byte is its low byte) on a volume, into the block.
win::BOOL Inquire(win::HANDLE volume, uint8_t lun, uint32_t length, PassThroughBlock* block,
                  win::DWORD* returned) {
  CommandBlock inquiry = cmd::Inquiry();
  inquiry.cdb[4] = uint8_t(length);
  return SendPassThroughBuffered(
      volume, RequestFor(lun, inquiry.cdb, win::SCSI_IOCTL_DATA_IN, length, kInquiryTimeout),
      nullptr, block, returned);
}

// Whether the volume answers INQUIRY as one of this maker's controllers.
// The service sends command blocks for any local user: it must not become
// a way to reach other disks.
bool IsMakersVolume(win::HANDLE volume) {
  PassThroughBlock block;
  win::DWORD returned = 0;
  if (!Inquire(volume, 0, kInquiryLength, &block, &returned)) return false;
  if (block.header.ScsiStatus != 0) return false;
  uint32_t got = block.header.DataTransferLength;
  if (got > kInquiryLength) got = kInquiryLength;
  return ControllerKindFromInquiry(block.data, got) != 0;
}

void SetText(PipeReply& a, const char* text) { std::strcpy(reinterpret_cast<char*>(a.Cdb), text); }

void Open(ServerContext& c) {
  PipeReply& a = *c.reply;
  const uint8_t letter = c.request->DrvLetter;
  // The previous volume is closed first: an open replaces the current drive.
  CloseCurrentVolume(c);
  c.currentLetter = letter;
  a.DrvLetter = letter;
  bool opened = false;
  // Only a drive letter makes a volume path.
  if (std::isalpha(letter)) {
    char path[] = "\\\\.\\z:";
    path[4] = char(letter);
    win::HANDLE h = win::CreateFileA(path, win::GENERIC_READ | win::GENERIC_WRITE,
                                     win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                     win::OPEN_EXISTING, 0, 0);
    if (h != win::INVALID_HANDLE_VALUE) {
      if (IsMakersVolume(h)) {
        c.volume = h;
        opened = true;
      } else {
        win::CloseHandle(h);
      }
    }
  }
  a.IoctlResult = opened ? 1 : 0;
  SetText(a, opened ? kPipeOpenSucceeded : kPipeOpenFailed);
}

// Always answers with the current letter and done; the volume is closed
// only when the message names the drive held open, so that no client can
// close another client's volume.
void Close(ServerContext& c) {
  PipeReply& a = *c.reply;
  a.DrvLetter = c.currentLetter;
  a.IoctlResult = 1;
  if (SameDriveLetter(c.request->DrvLetter, c.currentLetter)) CloseCurrentVolume(c);
}

// Whether the request may go to the open volume; a refused request keeps
// the all-zero reply with the current letter.
bool Admissible(const ServerContext& c) {
  const PipeRequest& q = *c.request;
  if (c.requestBytes != kPipeMessageSize) return false;
  if (c.volume == 0 || !SameDriveLetter(q.DrvLetter, c.currentLetter)) return false;
  if (q.DataIn > 1) return false;
  switch (q.Method) {
    case kPipeMethodInquiry:
      return q.DataLen <= kPipeBufferedLimit;
    case kPipeMethodBuffered:
      // A read method: no data travels to the device through it.
      return q.DataLen <= kPipeBufferedLimit && (q.DataIn == 1 || q.DataLen == 0);
    default:
      return q.DataLen <= kPipeDirectLimit;
  }
}

}  // namespace

void CloseCurrentVolume(ServerContext& c) {
  if (c.volume != 0) win::CloseHandle(c.volume);
  c.volume = 0;
}

int HandleControlMessage(ServerContext& c) {
  PipeControlMessage message;
  std::memcpy(&message, c.request, sizeof message);
  if (c.requestBytes < kControlMinimum ||
      std::memcmp(message.Tag, kPipeControlTag, sizeof message.Tag) != 0)
    return 0;
  PipeReply& a = *c.reply;
  switch (message.Op) {
    case kPipeOpOpen:
      Open(c);
      break;
    case kPipeOpClose:
      Close(c);
      break;
    case kPipeOpVersion:
      a.DrvLetter = c.currentLetter;
      a.IoctlResult = 1;
      a.ScsiStatus = kRelayVersionMajor;
      a.Opcode = kRelayVersionMinor;
      break;
    default:
      break;  // an unknown operation: the reply stays all zero
  }
  return 1;
}

void PassThroughDirect(ServerContext& c) {
  const PipeRequest& q = *c.request;
  PipeReply& a = *c.reply;
  std::memcpy(a.Cdb, q.Cdb, sizeof a.Cdb);
  a.Opcode = q.Cdb[0];
  a.IoctlLength = sizeof(PassThroughDirectBlock);
  void* data = nullptr;
  if (q.DataLen) data = q.DataIn ? static_cast<void*>(a.Data) : const_cast<uint8_t*>(q.Data);
  PassThroughDirectBlock block;
  win::DWORD returned = 0;
  win::BOOL result = SendPassThroughDirect(
      c.volume, RequestFor(q.Lun, q.Cdb, q.DataIn, q.DataLen, kPassThroughTimeout), data, &block,
      &returned);
  FillPassThroughReply(c, result, block, returned);
}

void PassThroughBuffered(ServerContext& c) {
  const PipeRequest& q = *c.request;
  PipeReply& a = *c.reply;
  std::memcpy(a.Cdb, q.Cdb, sizeof a.Cdb);
  a.Opcode = q.Cdb[0];
  a.IoctlLength = q.DataLen + kDataOffset;
  PassThroughBlock block;
  win::DWORD returned = 0;
  win::BOOL result = SendPassThroughBuffered(
      c.volume, RequestFor(q.Lun, q.Cdb, q.DataIn, q.DataLen, kPassThroughTimeout), nullptr,
      &block, &returned);
  FillPassThroughReply(c, result, block, returned);
  std::memcpy(a.Data, block.data, q.DataLen);
}

void BuiltInInquiry(ServerContext& c) {
  const PipeRequest& q = *c.request;
  PipeReply& a = *c.reply;
  a.Opcode = 0x12;
  a.IoctlLength = q.DataLen + kDataOffset;
  PassThroughBlock block;
  win::DWORD returned = 0;
  win::BOOL result = Inquire(c.volume, q.Lun, q.DataLen, &block, &returned);
  FillPassThroughReply(c, result, block, returned);
  std::memcpy(a.Data, block.data, q.DataLen);
}

void HandleRequest(ServerContext& c) {
  std::memset(c.reply, 0, sizeof *c.reply);
  if (HandleControlMessage(c)) return;
  const PipeRequest& q = *c.request;
  ConsolePrintf("DrvLetter: %c, Lun: %u\n", q.DrvLetter, unsigned(q.Lun));
  ConsolePrintf("DataLen: %u\n", unsigned(q.DataLen));
  if (!Admissible(c)) {
    c.reply->DrvLetter = c.currentLetter;
    return;
  }
  switch (q.Method) {
    case kPipeMethodInquiry:
      BuiltInInquiry(c);
      break;
    case kPipeMethodBuffered:
      PassThroughBuffered(c);
      break;
    default:
      PassThroughDirect(c);
      break;
  }
}

}  // namespace relay
}  // namespace mivra
