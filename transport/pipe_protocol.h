// The relay pipe protocol: the messages that the library and the relay
// service exchange over the named pipe, one request and one reply per
// transaction.  All three are byte layouts on the wire; multi-byte numbers
// are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra {

// The name the client always uses (the service may be started with another).
extern const char kRelayPipeName[];  // "\\.\pipe\QZ20"

constexpr uint32_t kPipeHeaderSize = 64;
constexpr uint32_t kPipeDataSize = 65536;
constexpr uint32_t kPipeMessageSize = kPipeHeaderSize + kPipeDataSize;  // 65,600
constexpr uint32_t kPipeControlSize = 64;

// PipeRequest::Method.
constexpr uint8_t kPipeMethodDirect = 0xFF;
constexpr uint8_t kPipeMethodBuffered = 0xFE;
constexpr uint8_t kPipeMethodInquiry = 0x12;

// The data limit of each method: the direct method moves a whole data area,
// the buffered method and the built-in INQUIRY go through the 512-byte data
// area of a buffered pass-through block.
constexpr uint32_t kPipeDirectLimit = kPipeDataSize;
constexpr uint32_t kPipeBufferedLimit = 512;

#pragma pack(push, 1)
struct PipeRequest {
  uint8_t DrvLetter;   // drive letter of the target unit
  uint8_t Lun;         // LUN for the pass-through (the client sends 0)
  uint8_t DataIn;      // 1: device to host (or no data); 0: host to device
  uint8_t Method;      // kPipeMethod*
  uint32_t DataLen;    // data bytes to move
  uint8_t reserved1[8];
  uint8_t Cdb[16];     // the command block, zero beyond its length
  uint8_t reserved2[32];
  uint8_t Data[kPipeDataSize];  // data to the device (DataIn 0)
};

struct PipeReply {
  uint8_t DrvLetter;       // the service's current drive letter
  uint8_t IoctlResult;     // 1 done, 0 failed (control messages: 1 done/opened)
  uint8_t ScsiStatus;      // SCSI status of the pass-through
  uint8_t Opcode;          // command byte 0 as sent
  uint32_t IoctlLength;    // buffer size given to the pass-through call
  uint32_t BytesReturned;  // byte count that the pass-through call reported
  uint8_t reserved1[4];
  uint8_t Cdb[16];         // echo of the command block; open text after 'R'
  uint8_t Sense[32];       // sense area of the pass-through
  uint8_t Data[kPipeDataSize];  // data from the device
};

struct PipeControlMessage {
  uint8_t DrvLetter;   // drive letter
  char Tag[5];         // "QZ_ST"
  uint8_t Op;          // 'R' open, 'P' close, 'V' version
  uint8_t unused[57];
};
#pragma pack(pop)

static_assert(sizeof(PipeRequest) == kPipeMessageSize, "PipeRequest size");
static_assert(offsetof(PipeRequest, DrvLetter) == 0, "PipeRequest::DrvLetter");
static_assert(offsetof(PipeRequest, Lun) == 1, "PipeRequest::Lun");
static_assert(offsetof(PipeRequest, DataIn) == 2, "PipeRequest::DataIn");
static_assert(offsetof(PipeRequest, Method) == 3, "PipeRequest::Method");
static_assert(offsetof(PipeRequest, DataLen) == 4, "PipeRequest::DataLen");
static_assert(offsetof(PipeRequest, Cdb) == 16, "PipeRequest::Cdb");
static_assert(offsetof(PipeRequest, Data) == 64, "PipeRequest::Data");

static_assert(sizeof(PipeReply) == kPipeMessageSize, "PipeReply size");
static_assert(offsetof(PipeReply, IoctlResult) == 1, "PipeReply::IoctlResult");
static_assert(offsetof(PipeReply, ScsiStatus) == 2, "PipeReply::ScsiStatus");
static_assert(offsetof(PipeReply, Opcode) == 3, "PipeReply::Opcode");
static_assert(offsetof(PipeReply, IoctlLength) == 4, "PipeReply::IoctlLength");
static_assert(offsetof(PipeReply, BytesReturned) == 8, "PipeReply::BytesReturned");
static_assert(offsetof(PipeReply, Cdb) == 16, "PipeReply::Cdb");
static_assert(offsetof(PipeReply, Sense) == 32, "PipeReply::Sense");
static_assert(offsetof(PipeReply, Data) == 64, "PipeReply::Data");

static_assert(sizeof(PipeControlMessage) == kPipeControlSize, "PipeControlMessage size");
static_assert(offsetof(PipeControlMessage, Tag) == 1, "PipeControlMessage::Tag");
static_assert(offsetof(PipeControlMessage, Op) == 6, "PipeControlMessage::Op");

// The control message marker in bytes 1-5, and the operations.
extern const char kPipeControlTag[];  // "QZ_ST"
constexpr uint8_t kPipeOpOpen = 'R';
constexpr uint8_t kPipeOpClose = 'P';
constexpr uint8_t kPipeOpVersion = 'V';

// The open message's answer texts, from reply byte 16 on.
extern const char kPipeOpenSucceeded[];  // "Disk Create Success!!"
extern const char kPipeOpenFailed[];     // "Disk Create Fail!!"

// The version that 'V' reports in reply bytes 2 and 3.
constexpr uint8_t kRelayVersionMajor = 1;
constexpr uint8_t kRelayVersionMinor = 2;

// Whether a version pair is this relay's version or a later one: a set-up
// asked with it has no update to make.
constexpr bool IsRelayVersionCurrent(uint32_t major, uint32_t minor) {
  return major > kRelayVersionMajor || (major == kRelayVersionMajor && minor >= kRelayVersionMinor);
}

// Whether two drive letters name the same drive (either case).
bool SameDriveLetter(uint8_t a, uint8_t b);

}  // namespace mivra
