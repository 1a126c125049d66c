// The relay pipe: the client family against the relay's pipe server, the
// request handling's checks, and the relay program as a process of its own
// serving a plain user.
#include <fcntl.h>
#include <strings.h>

#include <functional>
#include <random>

#include "relay/service/request_handler.h"
#include "relay/service/service_main.h"
#include "relay_fixture.h"
#include "transport/pipe.h"
#include "transport/spti.h"

namespace mivra {
namespace {

// A plain user on XP with the relay running; D: is a disk of another maker,
// E: (and its second unit F:) one of this maker's controllers.
const char kDisks[] =
    "[disk]\nletter = D\nkind = 3A5\nfirmware = XY13\ncapacity_mib = 8\nlun1 = none\n"
    "[disk]\nletter = E\nkind = 3A5\nfirmware = QZ13\ncapacity_mib = 32\n"
    "lun1 = disk\nlun1_letter = F\nlun1_mib = 4\n";
// The relay that serves these tests is started by the tests themselves (a
// thread or a process), so the service manager runs no program of its own.
const char kPlainUser[] =
    "[host]\nos_build = 2600\nadmin = 0\nrelay = running\nrelay_program = none\n";

std::string PlainUserHost() { return std::string(kPlainUser) + kDisks; }

// Writes the data to logical sectors of LUN 0 from lba on and reads them
// back between an open and a close, as a host does; what came back.
Bytes WriteAndReadBack(MivraHandle h, uint32_t lba, const Bytes& data) {
  const uint16_t count = uint16_t(data.size() / 512);
  Bytes back(data.size());
  EXPECT_EQ(Mivra_OpenLogicalDrive(h, 0), 1u);
  EXPECT_EQ(Mivra_WriteLogicalSectors(h, 0, lba, count, const_cast<uint8_t*>(data.data())), 1u);
  EXPECT_EQ(Mivra_ReadLogicalSectors(h, 0, lba, count, back.data()), 1u);
  Mivra_CloseLogicalDrive(h, 0);
  return back;
}

std::vector<uint8_t> UnitSector(char letter, uint32_t lba) {
  simhost::UnitStatus unit = simhost::Unit(letter);
  std::vector<uint8_t> sector(512);
  unit.controller->ReadUnitSector(unit.lun, lba, sector.data());
  return sector;
}

// ---- The client family against the pipe server on a thread ---------------------

class RelayInProcess : public RelayHostTest {
 protected:
  void SetUp() override {
    RelayHostTest::SetUp();
    Host(PlainUserHost());
    simhost::SetConsoleCapture(true);
    StartThread();
    ASSERT_EQ(Detect(), 1u);
  }

  int DriveOf(const char* name) {
    for (int i = 0; i < kDriveCount; ++i)
      if (strcasecmp(g_driveTable[i].driveName, name) == 0 && IsUsable(g_driveTable[i])) return i;
    return -1;
  }
};

TEST_F(RelayInProcess, DetectionFindsOnlyTheMakersUnitsThroughThePipe) {
  EXPECT_EQ(g_transportMode, kModePipe);
  EXPECT_EQ(g_transport.ScanDevices, &ScanDevicesSPTI);
  EXPECT_EQ(g_transport.OpenDevice, &OpenDevicePipe);
  EXPECT_EQ(DriveOf("d:"), -1);
  EXPECT_GE(DriveOf("e:"), 0);
  EXPECT_GE(DriveOf("f:"), 0);
  // The other maker's disk got its identifying INQUIRY and nothing else.
  ASSERT_FALSE(Disk('D').Log().empty());
  for (const simctl::LoggedCommand& c : Disk('D').Log()) EXPECT_EQ(c.cdb[0], 0x12);
  // Every command reached the units through the relay's own handles.
  EXPECT_EQ(simhost::OpenHandleCount(simhost::HandleKind::Volume), 0);
}

// An erase through the relay answers the device's status byte only when
// the command was carried out: a request the relay refused, a pass-through
// call that failed and a CHECK CONDITION all answer 0xFF (not erased), so
// that the erase pass marks the block instead of writing onto it.
TEST_F(RelayInProcess, EraseAnswersItsStatusOnlyWhenCarriedOut) {
  const uint8_t e = uint8_t(DriveOf("e:"));
  const DriveRecord& r = g_driveTable[e];
  const uint32_t block10 = 10 * r.blockSpan;
  struct Case {
    const char* name;
    bool open;        // the unit held open through the relay (else opened
                      // and closed again: the relay refuses the request)
    int fault;        // simctl::Fault kind for the erase, -1 none
    uint32_t page;
    uint32_t status;  // what EraseBlock answers
  };
  const Case cases[] = {
      {"erased", true, -1, block10, 0},
      {"refused: the volume closed", false, -1, block10, 0xFF},
      {"pass-through call failed", true, simctl::Fault::RequestFailed, block10, 0xFF},
      {"CHECK CONDITION", true, simctl::Fault::CheckCondition, block10, 0xFF},
      {"CHECK CONDITION: past the flash", true, -1, 0xFFFFFFF0u, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fault >= 0) {
      simctl::Fault f;
      f.opcode = 0xFE;
      f.kind = simctl::Fault::Kind(c.fault);
      Disk('E').InjectFault(f);
    }
    ASSERT_EQ(g_transport.OpenDevice(e), 1u);
    if (!c.open) g_transport.CloseDevice(e);
    EXPECT_EQ(g_transport.EraseBlock(c.page, e), c.status);
    if (c.open) g_transport.CloseDevice(e);
  }
  // A block the device knows as bad answers its status byte 1.
  ASSERT_EQ(g_transport.OpenDevice(e), 1u);
  ASSERT_EQ(g_transport.MarkBadBlock(block10, 1, e), 1u);
  EXPECT_EQ(g_transport.EraseBlock(block10, e), 1u);
  g_transport.CloseDevice(e);
}

struct PipeBlockCase {
  const char* name;
  std::function<uint32_t(uint8_t drive, uint8_t* buffer)> call;
  uint32_t expectedResult;
  // What the controller received, one entry per command.
  std::vector<std::vector<uint8_t>> cdbs;
  std::vector<uint32_t> dataLengths;
  simctl::Direction direction;
  uint32_t ioctl;
};

TEST_F(RelayInProcess, MembersSendTheSharedBlocksInThePipeForm) {
  const uint8_t e = uint8_t(DriveOf("e:"));
  ASSERT_EQ(g_driveTable[e].blockLength, 512u);
  const PipeBlockCase cases[] = {
      {"128 logical sectors: count in bytes 7-8, one request",
       [](uint8_t d, uint8_t* b) { return g_transport.ReadLogicalSectors(0x10, 128, b, 0, d); }, 1,
       {{0x28, 0, 0, 0, 0, 0x10, 0, 0x00, 0x80, 0}}, {65536}, simctl::Direction::In,
       win::IOCTL_SCSI_PASS_THROUGH_DIRECT},
      {"300 logical sectors: pieces that fit the data area",
       [](uint8_t d, uint8_t* b) { return g_transport.ReadLogicalSectors(0x10, 300, b, 0, d); }, 1,
       {{0x28, 0, 0, 0, 0, 0x10, 0, 0x00, 0x80, 0},
        {0x28, 0, 0, 0, 0, 0x90, 0, 0x00, 0x80, 0},
        {0x28, 0, 0, 0, 1, 0x10, 0, 0x00, 0x2C, 0}},
       {65536, 65536, 44 * 512}, simctl::Direction::In, win::IOCTL_SCSI_PASS_THROUGH_DIRECT},
      {"write-protect query with page code 0",
       [](uint8_t d, uint8_t*) { return g_transport.GetWriteProtect(d); }, 0,
       {{0x1A, 0, 0x00, 0, 0, 0, 0, 0, 0, 0}}, {36}, simctl::Direction::In,
       win::IOCTL_SCSI_PASS_THROUGH_DIRECT},
      {"one-byte read through the buffered method",
       [](uint8_t d, uint8_t*) { return g_transport.GetLunNumber(d); }, 0,
       {{0xF3, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {1}, simctl::Direction::In,
       win::IOCTL_SCSI_PASS_THROUGH},
      {"host command reading one byte: buffered",
       [](uint8_t d, uint8_t* b) {
         uint8_t cdb[6] = {0xF3};
         return g_transport.ReadSCSICMD(cdb, 6, 1, b, d);
       },
       1, {{0xF3, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {1}, simctl::Direction::In,
       win::IOCTL_SCSI_PASS_THROUGH},
      {"host command reading two bytes: direct",
       [](uint8_t d, uint8_t* b) {
         uint8_t cdb[6] = {0xF3};
         return g_transport.ReadSCSICMD(cdb, 6, 2, b, d);
       },
       1, {{0xF3, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {2}, simctl::Direction::In,
       win::IOCTL_SCSI_PASS_THROUGH_DIRECT},
      {"ready unit answers 1",
       [](uint8_t d, uint8_t*) { return g_transport.TestUnitReady(d); }, 1,
       {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {0}, simctl::Direction::None,
       win::IOCTL_SCSI_PASS_THROUGH_DIRECT},
      {"two logical sectors out",
       [](uint8_t d, uint8_t* b) { return g_transport.WriteLogicalSectors(0x20, 2, b, d); }, 1,
       {{0x2A, 0, 0, 0, 0, 0x20, 0, 0x00, 0x02, 0}}, {1024}, simctl::Direction::Out,
       win::IOCTL_SCSI_PASS_THROUGH_DIRECT},
  };
  std::vector<uint8_t> buffer(300 * 512);
  for (const PipeBlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    Disk('E').ClearLog();
    uint32_t result = Opened([&] {
      simhost::ClearIoctlLog();
      Disk('E').ClearLog();
      uint32_t r = c.call(e, buffer.data());
      EXPECT_EQ(simhost::IoctlLog().size(), c.cdbs.size());
      for (const simhost::IoctlRecord& io : simhost::IoctlLog()) EXPECT_EQ(io.code, c.ioctl);
      return r;
    });
    EXPECT_EQ(result, c.expectedResult);
    const auto& log = Disk('E').Log();
    ASSERT_GE(log.size(), c.cdbs.size());
    for (size_t i = 0; i < c.cdbs.size(); ++i) {
      EXPECT_EQ(std::vector<uint8_t>(log[i].cdb.begin(), log[i].cdb.begin() + 10), c.cdbs[i]);
      EXPECT_EQ(std::vector<uint8_t>(log[i].cdb.begin() + 10, log[i].cdb.end()),
                std::vector<uint8_t>(log[i].cdb.size() - 10, 0));
      EXPECT_EQ(log[i].dataLength, c.dataLengths[i]);
      EXPECT_EQ(log[i].direction, c.direction);
    }
  }
}

TEST_F(RelayInProcess, SectorsWrittenThroughThePipeReadBack) {
  const Bytes data = Pattern(200 * 512, 7);
  EXPECT_EQ(WriteAndReadBack(handle_, 1000, data), data);
  EXPECT_EQ(UnitSector('E', 1199), Bytes(data.end() - 512, data.end()));
}

// The host opens the second unit and sends its own command block: it goes
// to the unit the host opened.  A transfer for the other unit while one
// unit is open is refused, never carried out on the wrong unit.
TEST_F(RelayInProcess, HostCommandsGoToTheUnitTheHostOpened) {
  ASSERT_EQ(Mivra_SetCurrentDriveNumber(handle_, uint8_t(DriveOf("e:"))), 1u);
  ASSERT_EQ(Mivra_OpenLogicalDrive(handle_, 1), 1u);
  uint8_t readCapacity[10] = {0x25};
  uint8_t capacity[8] = {};
  EXPECT_EQ(Mivra_ReadSCSICMD(handle_, readCapacity, 10, 8, capacity), 1u);
  Mivra_CloseLogicalDrive(handle_, 1);
  const uint32_t last = uint32_t(capacity[0]) << 24 | capacity[1] << 16 | capacity[2] << 8 | capacity[3];
  EXPECT_EQ(last + 1, Disk('E').UnitSectors(1));

  ASSERT_EQ(Mivra_OpenLogicalDrive(handle_, 0), 1u);
  simhost::ClearIoctlLog();
  Bytes sector(512);
  EXPECT_EQ(Mivra_ReadLogicalSectors(handle_, 1, 0, 1, sector.data()), 0u);
  EXPECT_TRUE(simhost::IoctlLog().empty());
  Mivra_CloseLogicalDrive(handle_, 0);
}

// ---- The request handling's checks -----------------------------------------------------

class RelayRequests : public RelayHostTest {
 protected:
  void SetUp() override {
    RelayHostTest::SetUp();
    Host(PlainUserHost());
    simhost::SetConsoleCapture(true);
    request_.reset(new PipeRequest());
    reply_.reset(new PipeReply());
    context_.request = request_.get();
    context_.reply = reply_.get();
  }
  void TearDown() override {
    relay::CloseCurrentVolume(context_);
    RelayHostTest::TearDown();
  }

  // Handles a message as the server reads it: the request area zeroed, then
  // the message's bytes.
  const PipeReply& Handle(const void* message, size_t size) {
    std::memset(request_.get(), 0, sizeof *request_);
    std::memcpy(request_.get(), message, size);
    context_.requestBytes = uint32_t(size);
    relay::HandleRequest(context_);
    return *reply_;
  }
  const PipeReply& Handle(const std::vector<uint8_t>& m) { return Handle(m.data(), m.size()); }

  std::unique_ptr<PipeRequest> request_;
  std::unique_ptr<PipeReply> reply_;
  relay::ServerContext context_;
};

TEST_F(RelayRequests, OpenAndCloseKeepOneVolumeOfTheMakersUnits) {
  // A close always answers with the current letter and done; it closes the
  // volume only for the letter held open.
  struct Case {
    uint8_t letter, op;
    uint8_t done;     // reply byte 1
    uint8_t current;  // reply byte 0
    const char* text;
    int volumes;  // volumes the relay holds afterwards
  };
  const Case cases[] = {
      {'e', 'R', 1, 'e', "Disk Create Success!!", 1}, {'e', 'R', 1, 'e', "Disk Create Success!!", 1},
      {'f', 'R', 1, 'f', "Disk Create Success!!", 1}, {'d', 'R', 0, 'd', "Disk Create Fail!!", 0},
      {'e', 'P', 1, 'd', "", 0},                      {'e', 'R', 1, 'e', "Disk Create Success!!", 1},
      {'q', 'R', 0, 'q', "Disk Create Fail!!", 0},    {'\\', 'R', 0, '\\', "Disk Create Fail!!", 0},
      {'e', 'R', 1, 'e', "Disk Create Success!!", 1}, {'f', 'P', 1, 'e', "", 1},
      {'E', 'P', 1, 'e', "", 0},                      {'e', 'P', 1, 'e', "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, char(c.letter)) + char(c.op));
    const PipeReply& r = Handle(PipeMessages::Control(c.letter, c.op));
    EXPECT_EQ(r.IoctlResult, c.done);
    EXPECT_EQ(r.DrvLetter, c.current);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.Cdb), c.text);
    EXPECT_EQ(simhost::OpenHandleCount(simhost::HandleKind::Volume), c.volumes);
  }
  const PipeReply& v = Handle(PipeMessages::Control('e', 'V'));
  EXPECT_EQ(std::vector<uint8_t>(&v.DrvLetter, &v.DrvLetter + 4),
            (std::vector<uint8_t>{'e', 1, 1, 2}));
}

TEST_F(RelayRequests, RefusedRequestsReachNoDevice) {
  Handle(PipeMessages::Control('e', 'R'));
  ASSERT_EQ(reply_->IoctlResult, 1);
  auto write = PipeMessages::Request('e', 0, kPipeMethodDirect, 512, PipeMessages::Rw10(0x2A, 5, 1));
  std::memset(write->Data, 0xAB, 512);
  struct Case {
    const char* name;
    std::function<void(PipeRequest&)> change;
    size_t size;
  };
  const Case cases[] = {
      {"another unit's letter", [](PipeRequest& q) { q.DrvLetter = 'f'; }, sizeof(PipeRequest)},
      {"message shorter than a request", [](PipeRequest&) {}, 64 + 512},
      {"header only", [](PipeRequest&) {}, 64},
      {"data length past the data area", [](PipeRequest& q) { q.DataLen = kPipeDataSize + 1; },
       sizeof(PipeRequest)},
      {"buffered data length past 512",
       [](PipeRequest& q) { q.Method = kPipeMethodBuffered; q.DataIn = 1; q.DataLen = 513; },
       sizeof(PipeRequest)},
      {"buffered method carrying data out",
       [](PipeRequest& q) { q.Method = kPipeMethodBuffered; }, sizeof(PipeRequest)},
      {"built-in INQUIRY past 512", [](PipeRequest& q) { q.Method = kPipeMethodInquiry; q.DataLen = 600; },
       sizeof(PipeRequest)},
      {"unknown direction", [](PipeRequest& q) { q.DataIn = 2; }, sizeof(PipeRequest)},
      {"marker off by one character", [](PipeRequest& q) { std::memcpy(&q.Lun, "QZ_SX", 5); },
       sizeof(PipeRequest)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeRequest q = *write;
    c.change(q);
    simhost::ClearIoctlLog();
    const PipeReply& r = Handle(&q, c.size);
    EXPECT_EQ(r.IoctlResult, 0);
    EXPECT_TRUE(simhost::IoctlLog().empty());
  }
  EXPECT_NE(UnitSector('E', 5), Bytes(512, 0xAB));
  // The same request whole and for the open unit is carried out.
  EXPECT_EQ(Handle(write.get(), sizeof(PipeRequest)).IoctlResult, 1);
  EXPECT_EQ(UnitSector('E', 5), Bytes(512, 0xAB));
}

TEST_F(RelayRequests, MethodsAnswerInTheirReplyForm) {
  Handle(PipeMessages::Control('e', 'R'));
  auto direct = PipeMessages::Request('e', 1, kPipeMethodDirect, 65536, PipeMessages::Rw10(0x28, 0, 128));
  const PipeReply& d = Handle(direct.get(), sizeof(PipeRequest));
  EXPECT_EQ(d.IoctlResult, 1);
  EXPECT_EQ(d.Opcode, 0x28);
  EXPECT_EQ(d.IoctlLength, 80u);
  EXPECT_EQ(Bytes(d.Data + 127 * 512, d.Data + 128 * 512), UnitSector('E', 127));

  auto buffered = PipeMessages::Request('e', 1, kPipeMethodBuffered, 1, {0xF3});
  const PipeReply& b = Handle(buffered.get(), sizeof(PipeRequest));
  EXPECT_EQ(b.IoctlResult, 1);
  EXPECT_EQ(b.IoctlLength, 81u);
  EXPECT_EQ(b.Data[0], 0);  // LUN 0

  auto inquiry = PipeMessages::Request('e', 1, kPipeMethodInquiry, 36, {});
  const PipeReply& i = Handle(inquiry.get(), sizeof(PipeRequest));
  EXPECT_EQ(i.IoctlResult, 1);
  EXPECT_EQ(i.Opcode, 0x12);
  EXPECT_EQ(i.IoctlLength, 36u + 80);
  EXPECT_EQ(Bytes(i.Cdb, i.Cdb + 16), Bytes(16, 0));
}

// Random and truncated messages: none reaches a device, and the handler
// goes on serving the open unit afterwards.
TEST_F(RelayRequests, FuzzedRequestsLeaveTheDeviceUntouched) {
  Handle(PipeMessages::Control('e', 'R'));
  ASSERT_EQ(reply_->IoctlResult, 1);
  Disk('E').ClearLog();
  simhost::ClearIoctlLog();
  std::mt19937 random(20270101);
  std::vector<uint8_t> message(kPipeMessageSize);
  for (int round = 0; round < 3000; ++round) {
    const uint32_t kind = random() % 4;
    uint32_t size = random() % (kPipeMessageSize + 1);
    for (uint32_t i = 0; i < 128 && i < size; ++i) message[i] = uint8_t(random());
    if (kind == 0) {
      // Random bytes for a letter the relay does not hold.
      if (message[0] == 'e' || message[0] == 'E') message[0] = 'x';
    } else if (kind == 1) {
      // A request for the open unit, cut short.
      message[0] = 'e';
      size = random() % kPipeMessageSize;
    } else if (kind == 2) {
      // A whole request for the open unit whose data length exceeds its
      // method's limit.
      message[0] = 'e';
      size = kPipeMessageSize;
      uint32_t length = message[3] == kPipeMethodBuffered || message[3] == kPipeMethodInquiry
                            ? kPipeBufferedLimit + 1 + random() % 100000
                            : kPipeDirectLimit + 1 + random() % 100000;
      std::memcpy(&message[4], &length, 4);
    } else {
      // A control message with an operation the relay does not know.
      std::memcpy(&message[1], "QZ_ST", 5);
      while (message[6] == 'R' || message[6] == 'P' || message[6] == 'V') message[6] = uint8_t(random());
      size = 7 + random() % 100;
    }
    const PipeReply& r = Handle(message.data(), size);
    ASSERT_EQ(r.IoctlResult, 0) << "round " << round;
  }
  EXPECT_TRUE(simhost::IoctlLog().empty());
  EXPECT_TRUE(Disk('E').Log().empty());
  auto read = PipeMessages::Request('e', 1, kPipeMethodDirect, 512, PipeMessages::Rw10(0x28, 3, 1));
  const PipeReply& r = Handle(read.get(), sizeof(PipeRequest));
  EXPECT_EQ(r.IoctlResult, 1);
  EXPECT_EQ(Bytes(r.Data, r.Data + 512), UnitSector('E', 3));
}

// ---- The relay program as a process of its own -------------------------------------

class RelayProgram : public RelayHostTest {
 protected:
  void SetUp() override {
    RelayHostTest::SetUp();
    hostFile_ = files_.File("host.ini");
    std::ofstream(hostFile_) << PlainUserHost() << "image = " << files_.File("e.img") << "\n";
    // This process describes the same host without the disks: it reaches
    // them only through the relay.
    Host(kPlainUser);
    ASSERT_TRUE(relay_.Start(hostFile_, runtime_.path(), files_.File("relay.log")));
  }

  // The sector as the disk's image holds it once the relay has ended.
  Bytes ImageSector(char letter, uint32_t lba) {
    std::ifstream in(hostFile_);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    EXPECT_TRUE(simhost::Configure(text.str(), &error)) << error;
    return UnitSector(letter, lba);
  }

  TempFolder files_;
  std::string hostFile_;
  RelayProcess relay_;
};

TEST_F(RelayProgram, ServesTheProtocolInBothDirections) {
  // Version before any open: no current letter.
  Transaction v = Call(PipeMessages::Control('e', 'V'));
  ASSERT_TRUE(v.called) << v.error;
  EXPECT_EQ(v.read, kPipeMessageSize);
  EXPECT_EQ(Bytes(&v.reply->DrvLetter, &v.reply->DrvLetter + 4), (Bytes{0, 1, 1, 2}));

  // A foreign volume is refused.
  Transaction d = Call(PipeMessages::Control('d', 'R'));
  EXPECT_EQ(d.reply->IoctlResult, 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(d.reply->Cdb), "Disk Create Fail!!");
  auto readD = PipeMessages::Request('d', 1, kPipeMethodDirect, 512, PipeMessages::Rw10(0x28, 0, 1));
  EXPECT_EQ(Call(*readD).reply->IoctlResult, 0);

  // Open E:, write a sector and read it back.
  Transaction e = Call(PipeMessages::Control('e', 'R'));
  EXPECT_EQ(e.reply->DrvLetter, 'e');
  EXPECT_EQ(e.reply->IoctlResult, 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(e.reply->Cdb), "Disk Create Success!!");
  const Bytes data = Pattern(512, 41);
  auto write = PipeMessages::Request('e', 0, kPipeMethodDirect, 512, PipeMessages::Rw10(0x2A, 300, 1));
  std::memcpy(write->Data, data.data(), 512);
  Transaction w = Call(*write);
  EXPECT_EQ(w.reply->IoctlResult, 1);
  EXPECT_EQ(w.reply->ScsiStatus, 0);
  auto read = PipeMessages::Request('e', 1, kPipeMethodDirect, 512, PipeMessages::Rw10(0x28, 300, 1));
  Transaction r = Call(*read);
  EXPECT_EQ(r.reply->IoctlResult, 1);
  EXPECT_EQ(Bytes(r.reply->Data, r.reply->Data + 512), data);

  // Refused: another letter, a short request (never completed from the
  // previous one), a data length past the data area.
  auto other = PipeMessages::Request('f', 0, kPipeMethodDirect, 512, PipeMessages::Rw10(0x2A, 301, 1));
  std::memcpy(other->Data, data.data(), 512);
  EXPECT_EQ(Call(*other).reply->IoctlResult, 0);
  auto shortWrite = PipeMessages::Request('e', 0, kPipeMethodDirect, 512, PipeMessages::Rw10(0x2A, 301, 1));
  Transaction s = Call(*shortWrite, 64);
  EXPECT_TRUE(s.called);
  EXPECT_EQ(s.reply->IoctlResult, 0);
  auto oversized = PipeMessages::Request('e', 1, kPipeMethodDirect, kPipeDataSize + 1, PipeMessages::Rw10(0x28, 0, 129));
  EXPECT_EQ(Call(*oversized).reply->IoctlResult, 0);
  // A message longer than a request gets no answer.
  std::vector<uint8_t> tooLong(kPipeMessageSize + 100, 0);
  EXPECT_FALSE(Call(tooLong).called);

  // Still serving: sector 301 was never written.
  auto read301 = PipeMessages::Request('e', 1, kPipeMethodDirect, 512, PipeMessages::Rw10(0x28, 301, 1));
  Transaction r301 = Call(*read301);
  EXPECT_EQ(r301.reply->IoctlResult, 1);
  EXPECT_NE(Bytes(r301.reply->Data, r301.reply->Data + 512), data);

  // Close: the relay holds no volume afterwards.
  Transaction p = Call(PipeMessages::Control('e', 'P'));
  EXPECT_EQ(p.reply->IoctlResult, 1);
  EXPECT_EQ(Call(*read).reply->IoctlResult, 0);

  EXPECT_EQ(relay_.Stop(), 0);
  EXPECT_EQ(relay_.State(), win::SERVICE_STOPPED);
  EXPECT_EQ(relay_.ExitCode(), 0u);
  EXPECT_EQ(ImageSector('E', 300), data);
}

TEST_F(RelayProgram, PlainUserDetectsAndWritesSectorsThroughIt) {
  ASSERT_EQ(Detect(), 1u);
  EXPECT_EQ(g_transportMode, kModePipe);
  const Bytes data = Pattern(130 * 512, 9);
  EXPECT_EQ(WriteAndReadBack(handle_, 2000, data), data);
  EXPECT_EQ(relay_.Stop(), 0);
  EXPECT_EQ(ImageSector('E', 2129), Bytes(data.end() - 512, data.end()));
}

// The same with the relay as a process of its own: what it refuses or the
// device fails is no erase.
TEST_F(RelayProgram, FailedEraseAnswers0xFF) {
  ASSERT_EQ(Detect(), 1u);
  int e = -1;
  for (int i = 0; i < kDriveCount; ++i)
    if (strcasecmp(g_driveTable[i].driveName, "e:") == 0 && IsUsable(g_driveTable[i])) e = i;
  ASSERT_GE(e, 0);
  const DriveRecord& r = g_driveTable[e];
  const uint8_t drive = uint8_t(e);
  ASSERT_EQ(g_transport.OpenDevice(drive), 1u);
  g_transport.CloseDevice(drive);
  EXPECT_EQ(g_transport.EraseBlock(10 * r.blockSpan, drive), 0xFFu);  // refused: closed
  ASSERT_EQ(g_transport.OpenDevice(drive), 1u);
  EXPECT_EQ(g_transport.EraseBlock(0xFFFFFFF0u, drive), 0xFFu);  // past the flash
  EXPECT_EQ(g_transport.EraseBlock(10 * r.blockSpan, drive), 0u);
  g_transport.CloseDevice(drive);
  EXPECT_EQ(relay_.Stop(), 0);
}

// The pipe admits local users: guests, anonymous and network logons are
// turned away before any message reaches the relay.
TEST_F(RelayProgram, PipeAdmitsOnlyLocalUsers) {
  struct Case {
    const char* host;
    bool admitted;
  };
  const Case cases[] = {
      {"[host]\nadmin = 0\n", true},
      {"[host]\nadmin = 1\n", true},
      {"[host]\nadmin = 0\nlogon = network\n", false},
      {"[host]\nadmin = 1\nlogon = network\n", false},
      {"[host]\nadmin = 0\nlogon = anonymous\n", false},
      {"[host]\nadmin = 0\nguest = 1\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Host(c.host);
    Transaction t = Call(PipeMessages::Control('e', 'V'));
    EXPECT_EQ(t.called, c.admitted);
    if (!c.admitted) {
      EXPECT_EQ(t.error, win::ERROR_ACCESS_DENIED);
    }
  }
}

// With the relay gone, the client's calls fail cleanly.
TEST_F(RelayProgram, MembersFailWhenTheRelayIsGone) {
  ASSERT_EQ(Detect(), 1u);
  ASSERT_EQ(relay_.Stop(), 0);
  EXPECT_EQ(g_transport.OpenDevice(0), 0u);
  EXPECT_EQ(g_transport.GetLunNumber(0), 0xFFu);
  EXPECT_NE(g_transport.EraseBlock(0, 0), 0u);
  uint8_t buffer[512] = {};
  EXPECT_EQ(g_transport.WriteSectors(0, 1, buffer, 0), 2u);
}

// A process that took the pipe name first keeps it: the relay cannot
// create its pipe, logs why and stops with the error.
TEST_F(RelayHostTest, RelayStopsWithTheErrorWhenThePipeNameIsTaken) {
  win::HANDLE squatter = win::CreateNamedPipeA(
      kRelayPipeName, win::PIPE_ACCESS_DUPLEX | win::FILE_FLAG_OVERLAPPED,
      win::PIPE_TYPE_MESSAGE | win::PIPE_READMODE_MESSAGE, 1, 0, 0, 1000, nullptr);
  ASSERT_NE(squatter, win::INVALID_HANDLE_VALUE);
  TempFolder files;
  const std::string hostFile = files.File("host.ini");
  std::ofstream(hostFile) << PlainUserHost();
  RelayProcess relay;
  EXPECT_FALSE(relay.Start(hostFile, runtime_.path(), files.File("relay.log")));
  EXPECT_EQ(relay.Stop(), 0);
  EXPECT_EQ(relay.State(), win::SERVICE_STOPPED);
  EXPECT_EQ(relay.ExitCode(), win::ERROR_ACCESS_DENIED);
  std::ifstream events(runtime_.path() + "/events.log");
  std::string line;
  std::getline(events, line);
  EXPECT_EQ(line, "QZSCSI 1 QZSCSI error: 5 | Unable to create named pipe");
  win::CloseHandle(squatter);
}

// The relay stops cleanly whatever it is waiting for: a client (its connect
// is pending), or the request of a client that connected (its read is
// pending).  The operation is ended before the server releases the record
// and the area it may write.
TEST_F(RelayHostTest, RelayStopsWithAConnectOrAReadPending) {
  TempFolder files;
  const std::string hostFile = files.File("host.ini");
  std::ofstream(hostFile) << PlainUserHost();
  Host(kPlainUser);
  for (bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "read pending" : "connect pending");
    RelayProcess relay;
    ASSERT_TRUE(relay.Start(hostFile, runtime_.path(), files.File("relay.log")));
    win::HANDLE client = win::INVALID_HANDLE_VALUE;
    if (connected) {
      client = win::CreateFileA(kRelayPipeName, win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                                win::OPEN_EXISTING, 0, 0);
      ASSERT_NE(client, win::INVALID_HANDLE_VALUE);
    }
    // Well inside the first read's bound: the server waits on.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(relay.Stop(), 0);
    EXPECT_EQ(relay.State(), win::SERVICE_STOPPED);
    EXPECT_EQ(relay.ExitCode(), 0u);
    if (connected) win::CloseHandle(client);
  }
}

// Clients that connect and send nothing hold the single pipe instance for
// the first read's bound each, not for the reply's: three of them in a row
// keep the next real client waiting about three seconds, not thirty.
TEST_F(RelayHostTest, SilentClientsAreLetGoAfterTheFirstReadBound) {
  Host(PlainUserHost());
  StartThread();
  const auto start = std::chrono::steady_clock::now();
  std::vector<win::HANDLE> silent;
  while (silent.size() < 3) {
    win::HANDLE h = win::CreateFileA(kRelayPipeName, win::GENERIC_READ | win::GENERIC_WRITE, 0,
                                     nullptr, win::OPEN_EXISTING, 0, 0);
    if (h != win::INVALID_HANDLE_VALUE) {
      silent.push_back(h);
      continue;
    }
    // The instance is another silent client's until the server lets it go.
    ASSERT_EQ(win::GetLastError(), win::ERROR_PIPE_BUSY);
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
  Transaction v = Call(PipeMessages::Control('e', 'V'));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(v.called) << v.error;
  EXPECT_EQ(Bytes(&v.reply->DrvLetter, &v.reply->DrvLetter + 4), (Bytes{0, 1, 1, 2}));
  EXPECT_GE(waited, std::chrono::milliseconds(3 * relay::kRequestReadBound - 100));
  EXPECT_LT(waited, std::chrono::milliseconds(relay::kReplyWriteBound));
  for (win::HANDLE h : silent) win::CloseHandle(h);
}

// The library waits at most 30 seconds for the pipe's instance: a server
// that never takes a client (here one that created the pipe and serves no
// one) fails the call with ERROR_SEM_TIMEOUT, and the member fails.
TEST_F(RelayHostTest, LibraryWaitsThirtySecondsForTheInstance) {
  Host(PlainUserHost());
  win::HANDLE pipe = win::CreateNamedPipeA(
      kRelayPipeName, win::PIPE_ACCESS_DUPLEX | win::FILE_FLAG_OVERLAPPED,
      win::PIPE_TYPE_MESSAGE | win::PIPE_READMODE_MESSAGE, 1, 0, 0, 1000, nullptr);
  ASSERT_NE(pipe, win::INVALID_HANDLE_VALUE);
  std::strcpy(g_driveTable[0].driveName, "e:");
  g_driveTablePtr = g_driveTable;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kPipeTransport.GetLunNumber(0), 0xFFu);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(win::GetLastError(), win::ERROR_SEM_TIMEOUT);
  EXPECT_GE(waited, std::chrono::milliseconds(30000));
  EXPECT_LT(waited, std::chrono::milliseconds(36000));
  win::CloseHandle(pipe);
}

// ---- The client against replies it must not trust ---------------------------------

// A server that answers every message with the same reply bytes.
class FakeRelay : public RelayHostTest {
 protected:
  void Serve(std::vector<uint8_t> reply) {
    simhost::LockHost();
    ready_ = false;
    fake_ = std::thread([this, reply] {
      simhost::LockHost();
      win::HANDLE pipe = win::CreateNamedPipeA(kRelayPipeName, win::PIPE_ACCESS_DUPLEX,
                                               win::PIPE_TYPE_MESSAGE | win::PIPE_READMODE_MESSAGE,
                                               1, 0, 0, 1000, nullptr);
      ready_ = true;
      std::vector<uint8_t> request(kPipeMessageSize);
      while (!stop_) {
        if (!win::ConnectNamedPipe(pipe, nullptr) && win::GetLastError() != win::ERROR_PIPE_CONNECTED)
          break;
        win::DWORD n = 0;
        if (win::ReadFile(pipe, request.data(), win::DWORD(request.size()), &n, nullptr) && !stop_)
          win::WriteFile(pipe, reply.data(), win::DWORD(reply.size()), &n, nullptr);
        win::DisconnectNamedPipe(pipe);
      }
      win::CloseHandle(pipe);
      simhost::UnlockHost();
    });
    while (!ready_) {
      simhost::HostLockRelease released;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void TearDown() override {
    if (fake_.joinable()) {
      stop_ = true;
      Call(PipeMessages::Control('e', 'V'));  // lets the server see the stop
      simhost::UnlockHost();
      fake_.join();
    }
    RelayHostTest::TearDown();
  }

  std::thread fake_;
  std::atomic<bool> ready_{false}, stop_{false};
};

TEST_F(FakeRelay, RepliesThatTheCallDidNotFillOrForAnotherDriveAreNotRead) {
  struct Case {
    const char* name;
    size_t size;
    uint8_t letter;
    bool opens;    // the open reads a 64-byte answer
    bool trusted;  // commands read a whole reply
  };
  const Case cases[] = {
      {"whole reply for the drive", kPipeMessageSize, 'e', true, true},
      {"whole reply for another drive", kPipeMessageSize, 'f', false, false},
      {"reply cut short", 100, 'e', true, false},
      {"header only", 64, 'e', true, false},
      {"two bytes", 2, 'e', false, false},
  };
  Host(std::string(kPlainUser) + kDisks);
  DriveRecord& r = g_driveTable[0];
  std::strcpy(r.driveName, "e:");
  r.blockLength = 512;
  g_driveTablePtr = g_driveTable;
  g_transport = kPipeTransport;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> reply(c.size, 0);
    reply[0] = c.letter;
    reply[1] = 1;  // done, good status
    for (size_t i = 64; i < reply.size(); ++i) reply[i] = 0x5A;
    stop_ = false;
    Serve(reply);
    uint8_t inquiry[80];
    std::memset(inquiry, 0xEE, sizeof inquiry);
    EXPECT_EQ(g_transport.OpenDevice(0), c.opens ? 1u : 0u);
    EXPECT_EQ(g_transport.Inquiry(inquiry, 0), c.trusted ? 1u : 0u);
    EXPECT_EQ(inquiry[0], c.trusted ? 0x5A : 0xEE);
    EXPECT_EQ(g_transport.GetLunNumber(0), c.trusted ? 0x5Au : 0xFFu);
    EXPECT_EQ(g_transport.EraseBlock(0, 0), c.trusted ? 0x5Au : 0xFFu);
    stop_ = true;
    Call(PipeMessages::Control('e', 'V'));
    simhost::UnlockHost();
    fake_.join();
  }
}

}  // namespace
}  // namespace mivra
