// The command set of the simulated controller: standard SCSI commands of the
// two units and the vendor commands of flash, memory and media.
//
// Data phases: a reply longer than the host's data phase is cut to it; a
// command whose data phase is shorter than its count asks for moves what
// fits (whole sectors or pages for writes) and reports it in `transferred`.
// Counts stand in CDB bytes 7 (high) and 8 (low).
#include <algorithm>
#include <cstring>

#include "sim/controller_state.h"

namespace simctl {

namespace {

// Sense keys and additional sense codes used here.
enum : uint8_t { kNotReady = 2, kMediumError = 3, kIllegalRequest = 5, kDataProtect = 7 };
struct Sense {
  uint8_t key, asc, ascq;
};
constexpr Sense kBecomingReady{kNotReady, 0x04, 0x01};
constexpr Sense kNoMedium{kNotReady, 0x3A, 0x00};
constexpr Sense kReadError{kMediumError, 0x11, 0x00};
constexpr Sense kWriteError{kMediumError, 0x0C, 0x00};
constexpr Sense kBadOpcode{kIllegalRequest, 0x20, 0x00};
constexpr Sense kBadAddress{kIllegalRequest, 0x21, 0x00};
constexpr Sense kBadField{kIllegalRequest, 0x24, 0x00};
constexpr Sense kBadLun{kIllegalRequest, 0x25, 0x00};
constexpr Sense kWriteProtected{kDataProtect, 0x27, 0x00};

constexpr uint32_t kMemoryReply = 512;
constexpr uint32_t kRead29Reply = 4096;

class Command {
 public:
  Command(Controller::State& s, uint8_t lun, const uint8_t* cdb, Direction dir, uint8_t* data,
          uint32_t len)
      : s_(s), lun_(lun), cdb_(cdb), dir_(dir), data_(data), len_(len), outLimit_(len) {}

  void CutAfter(uint32_t bytes) {
    cut_ = true;
    outLimit_ = std::min(outLimit_, bytes);
  }

  CommandResult& Fail(Sense e) {
    r_.status = 2;
    std::memset(r_.sense, 0, sizeof r_.sense);
    r_.sense[0] = 0x70;
    r_.sense[2] = e.key;
    r_.sense[7] = 10;
    r_.sense[12] = e.asc;
    r_.sense[13] = e.ascq;
    return r_;
  }

  CommandResult& Dispatch(bool notReadyReported);

 private:
  uint32_t Lba() const { return Get32be(cdb_ + 2); }
  uint32_t Count() const { return Get16be(cdb_ + 7); }

  // Sends a reply, cut to `limit` (0: no limit) and to the data phase.
  CommandResult& Reply(const std::vector<uint8_t>& reply, uint32_t limit = 0) {
    uint32_t n = uint32_t(reply.size());
    if (limit) n = std::min(n, limit);
    n = dir_ == Direction::In ? std::min(n, len_) : 0;
    std::copy(reply.begin(), reply.begin() + n, data_);
    r_.transferred = n;
    return r_;
  }

  // Sends `count` units of `unit` bytes, each filled by read(i, buffer).
  template <class Read>
  CommandResult& SendUnits(uint32_t count, uint32_t unit, Read read) {
    uint64_t bytes = dir_ == Direction::In ? std::min<uint64_t>(uint64_t(count) * unit, len_) : 0;
    std::vector<uint8_t> buf(unit);
    for (uint64_t off = 0; off < bytes; off += unit) {
      read(uint32_t(off / unit), buf.data());
      std::copy(buf.begin(), buf.begin() + std::min<uint64_t>(unit, bytes - off), data_ + off);
    }
    r_.transferred = uint32_t(bytes);
    return r_;
  }

  // Takes up to `count` units of `unit` bytes from the data phase; write(i,
  // bytes, n) stores one (n < unit only for the last unit of a cut write)
  // and answers false, after Fail, to stop.  A cut write then fails.
  template <class Write>
  CommandResult& TakeUnits(uint32_t count, uint32_t unit, Write write) {
    uint64_t bytes = dir_ == Direction::Out ? std::min<uint64_t>(uint64_t(count) * unit, outLimit_) : 0;
    if (!cut_) bytes -= bytes % unit;
    for (uint64_t off = 0; off < bytes; off += unit) {
      uint32_t n = uint32_t(std::min<uint64_t>(unit, bytes - off));
      if (!write(uint32_t(off / unit), data_ + off, n)) return r_;
      r_.transferred = uint32_t(off + n);
    }
    return cut_ ? Fail(kWriteError) : r_;
  }

  // Whole-disk sectors; a partial sector (cut write) keeps its old tail.
  void PutSector(uint32_t lba, const uint8_t* in, uint32_t n) {
    uint8_t sector[512];
    s_.ReadSector(lba, sector);
    std::memcpy(sector, in, n);
    s_.WriteSector(lba, sector);
  }

  bool UnitMissing() const {
    return s_.ejected[lun_] || s_.View(lun_).sectors == 0;
  }
  bool WriteRefused() const {
    return s_.Protected() || (lun_ == 1 && s_.Lun1() == Lun1Kind::Cdrom);
  }
  // A CodeMark controller whose disk has a secure area programs the blocks
  // of its configuration copies only while the secure medium is selected.
  bool ConfigurationLocked(uint32_t block) const {
    return s_.codeMark && s_.boot.secureStart != s_.boot.lun1Start && s_.medium != 1 &&
           (block == s_.codeMarkBlocks[0] || block == s_.codeMarkBlocks[1]);
  }

  CommandResult& UnitSectors(bool write);
  CommandResult& WholeDiskSectors(bool write);
  CommandResult& ModeSense();
  CommandResult& FlashInfo();
  CommandResult& ReadPages();
  CommandResult& WritePages();
  CommandResult& Vendor();
  CommandResult& Memory();

  Controller::State& s_;
  uint8_t lun_;
  const uint8_t* cdb_;
  Direction dir_;
  uint8_t* data_;
  uint32_t len_;
  uint32_t outLimit_;
  bool cut_ = false;
  CommandResult r_;
};

CommandResult& Command::Dispatch(bool notReadyReported) {
  switch (cdb_[0]) {
    case 0x00:   // TEST UNIT READY
      if (notReadyReported) return Fail(kBecomingReady);
      return UnitMissing() ? Fail(kNoMedium) : r_;
    case 0x03: {  // REQUEST SENSE: the last sense, then none
      std::array<uint8_t, 18>& last = s_.lastSense[lun_];
      if (!last[0]) {
        last[0] = 0x70;
        last[7] = 10;
      }
      std::vector<uint8_t> reply(last.begin(), last.end());
      last = {};
      return Reply(reply, cdb_[4]);
    }
    case 0x12:   // INQUIRY
      return Reply(s_.InquiryImage(lun_), cdb_[4]);
    case 0x1A:
      return ModeSense();
    case 0x1B:   // START STOP UNIT: load/eject bit 1, start bit 0
      if (cdb_[4] & 0x02) s_.ejected[lun_] = !(cdb_[4] & 0x01);
      return r_;
    case 0x25: {  // READ CAPACITY
      if (UnitMissing()) return Fail(kNoMedium);
      std::vector<uint8_t> reply(8);
      Put32be(&reply[0], s_.View(lun_).sectors - 1);
      Put32be(&reply[4], 512 * s_.View(lun_).ratio);
      return Reply(reply);
    }
    case 0x28:
      return UnitSectors(false);
    case 0x2A:
      return UnitSectors(true);
    case 0x29: {  // vendor 4 KB read: controller memory from address 0
      std::vector<uint8_t> reply(kRead29Reply);
      for (uint32_t i = 0; i < kRead29Reply; ++i) reply[i] = s_.Mem(0, i);
      return Reply(reply);
    }
    case 0xF1:   // temporary write protection until power off
      s_.tempProtect = cdb_[8] ? 1 : 0;
      return r_;
    case 0xF2:
      return FlashInfo();
    case 0xF3:
      return Reply({lun_});
    case 0xF4:   // not ready: the block is read again before the next command
      s_.reloadPending = true;
      return r_;
    case 0xF5:   // end of a format
    case 0xF7:   // end of a block scan
      return r_;
    case 0xF6:
      return Reply({s_.medium});
    case 0xF8:
      return ReadPages();
    case 0xF9: {  // redundant area of one page
      uint32_t a = Lba();
      if (a >= s_.PageAddresses()) return Fail(kBadAddress);
      std::array<uint8_t, 16> spare = s_.PageSpare(a);
      return Reply(std::vector<uint8_t>(spare.begin(), spare.end()));
    }
    case 0xFA:
      return WritePages();
    case 0xFB: {  // mark count blocks bad from the block of a page address
      uint32_t block = Lba() / s_.geo.blockSpan;
      if (uint64_t(block) + cdb_[8] > s_.Blocks()) return Fail(kBadAddress);
      for (uint32_t i = 0; i < cdb_[8]; ++i) s_.MarkBad(block + i);
      return r_;
    }
    case 0xFC:   // select the medium of LUN 0 (byte 8; byte 7 is a flag)
      if (cdb_[8] > 1) return Fail(kBadField);
      s_.medium = cdb_[8];
      return r_;
    case 0xFD:
      return Vendor();
    case 0xFE: {  // erase the block of a page address; status byte 0 = erased
      uint32_t a = Lba();
      if (a >= s_.PageAddresses()) return Fail(kBadAddress);
      uint32_t block = a / s_.geo.blockSpan;
      if (ConfigurationLocked(block)) return Fail(kWriteProtected);
      bool bad = s_.bad.count(block) != 0;
      if (!bad) s_.EraseBlock(block);
      return Reply({uint8_t(bad ? 1 : 0)});
    }
  }
  return Fail(kBadOpcode);
}

// READ(10) / WRITE(10) of the addressed unit, in its own sector size.
CommandResult& Command::UnitSectors(bool write) {
  if (UnitMissing()) return Fail(kNoMedium);
  Controller::State::UnitView v = s_.View(lun_);
  uint32_t lba = Lba(), count = Count();
  if (uint64_t(lba) + count > v.sectors) return Fail(kBadAddress);
  uint32_t first = v.base + lba * v.ratio;
  if (!write)
    return SendUnits(count * v.ratio, 512, [&](uint32_t i, uint8_t* out) { s_.ReadSector(first + i, out); });
  if (WriteRefused()) return Fail(kWriteProtected);
  return TakeUnits(count * v.ratio, 512, [&](uint32_t i, const uint8_t* in, uint32_t n) {
    PutSector(first + i, in, n);
    return true;
  });
}

// FD 0E / FD 0F: 512-byte sectors from the start of the disk, whatever the
// medium, up to the end of hidden area 2.
CommandResult& Command::WholeDiskSectors(bool write) {
  uint32_t lba = Lba(), count = Count();
  if (uint64_t(lba) + count > uint64_t(s_.boot.totalSectors) + kHiddenArea2Sectors)
    return Fail(kBadAddress);
  if (!write)
    return SendUnits(count, 512, [&](uint32_t i, uint8_t* out) { s_.ReadSector(lba + i, out); });
  if (s_.Protected()) return Fail(kWriteProtected);
  return TakeUnits(count, 512, [&](uint32_t i, const uint8_t* in, uint32_t n) {
    PutSector(lba + i, in, n);
    return true;
  });
}

// MODE SENSE(6), also as a 10-byte block: the mode parameter header (byte 2
// bit 7: write-protected) and page 2 when asked for.  An allocation length
// of 0 still gets the 4-byte header.
CommandResult& Command::ModeSense() {
  uint8_t page = cdb_[2] & 0x3F;
  std::vector<uint8_t> reply(4, 0);
  if (page == 0x02 || page == 0x3F) {
    reply.resize(4 + 16, 0);
    reply[4] = 0x02;
    reply[5] = 0x0E;
  }
  reply[0] = uint8_t(reply.size() - 1);
  reply[2] = WriteRefused() ? 0x80 : 0x00;
  return Reply(reply, cdb_[4] ? cdb_[4] : 4);
}

// F2: the 12-byte flash information of the older kinds, the 33-byte
// extended flash information of the CodeMark kinds.
CommandResult& Command::FlashInfo() {
  const Geometry& g = s_.geo;
  std::vector<uint8_t> reply(s_.codeMark ? 33 : 12, 0);
  reply[0] = g.flashType;
  reply[1] = g.flashFlags;
  Put16be(&reply[3], uint16_t(g.blocksPerZone));
  reply[5] = uint8_t(g.zones);
  reply[6] = uint8_t(g.chips);
  Put16be(&reply[7], uint16_t(g.blockSpan));
  Put16be(&reply[9], uint16_t(g.logicalBlocksPerZone));
  if (s_.codeMark) {
    Put16be(&reply[12], uint16_t(g.pagesPerBlock));
    Put16be(&reply[22], uint16_t(g.pageSize));
  } else {
    reply[2] = uint8_t(g.pagesPerBlock);
  }
  return Reply(reply);
}

// F8: pages from a page address; addresses past a block's pages within its
// span are no pages and read as 0xFF.
CommandResult& Command::ReadPages() {
  uint32_t a = Lba(), count = Count();
  if (uint64_t(a) + count > s_.PageAddresses()) return Fail(kBadAddress);
  return SendUnits(count, s_.geo.pageSize, [&](uint32_t i, uint8_t* out) {
    std::vector<uint8_t> page = s_.PageData(a + i);
    std::copy(page.begin(), page.end(), out);
  });
}

// FA: programs erased pages only.  The guarded form carries both guard
// bytes; one guard alone, or a wrong one, is refused.  The configuration
// pages of the CIS kinds get the spare-area signature.
CommandResult& Command::WritePages() {
  bool guarded = cdb_[1] == kGuardByte1 && cdb_[9] == kGuardByte2;
  if (!guarded && (cdb_[1] || cdb_[9])) return Fail(kBadField);
  uint32_t a = Lba(), count = Count();
  if (uint64_t(a) + count > s_.PageAddresses()) return Fail(kBadAddress);
  return TakeUnits(count, s_.geo.pageSize, [&](uint32_t i, const uint8_t* in, uint32_t n) {
    uint32_t page = a + i;
    if (!s_.RealPage(page)) return Fail(kBadAddress), false;
    if (ConfigurationLocked(page / s_.geo.blockSpan)) return Fail(kWriteProtected), false;
    if (!s_.Erased(page) || s_.bad.count(page / s_.geo.blockSpan)) return Fail(kWriteError), false;
    uint8_t spare[16];
    std::memset(spare, 0xFF, sizeof spare);
    if (!s_.codeMark && (page == 0 || page == s_.geo.blockSpan))
      std::memcpy(spare, kCisSpareSignature, sizeof kCisSpareSignature);
    s_.StorePage(page, in, n, spare);
    return true;
  });
}

CommandResult& Command::Vendor() {
  switch (cdb_[1]) {
    case 0x00:
      return Memory();
    case 0x07:   // reset: the controller starts again
      s_.Boot(true);
      return r_;
    case 0x0B:   // hide (byte 2 not 0) or show the CD-ROM unit until power on
      s_.cdromHidden = cdb_[2] != 0;
      return r_;
    case 0x0C: {  // hidden area 2: first whole-disk sector and size, LE
      std::vector<uint8_t> reply(8);
      Put32le(&reply[0], s_.boot.totalSectors);
      Put32le(&reply[4], kHiddenArea2Sectors);
      return Reply(reply);
    }
    case 0x0E:
      return WholeDiskSectors(false);
    case 0x0F:
      return WholeDiskSectors(true);
    case 0x10:
      return Reply(std::vector<uint8_t>(s_.flashId.begin(), s_.flashId.end()));
    case 0x11:   // leave RAM-load mode
      s_.ramLoad = false;
      return r_;
    case 0x13:   // enter RAM-load mode
      s_.ramLoad = true;
      return r_;
    case 0x16:   // in-system programming: status byte 0 = done
      return Reply({0});
    case 0x17:   // GPIO data: byte 8 = 1 reads it, otherwise byte 3 is written
      if (cdb_[8] == 1) return Reply({s_.gpio});
      s_.gpio = cdb_[3];
      return r_;
    case 0x20:
      return r_;
  }
  return Fail(kBadOpcode);
}

// FD 00: controller memory.  In: 512 bytes from address (bytes 6, 3, 4)
// whatever the length.  Out: `length` bytes (bytes 7-8) to the 16-bit
// address (bytes 3, 4), or with length 0 the single value of byte 5.
// Spaces 0 to 3 (byte 2) exist.
CommandResult& Command::Memory() {
  uint8_t space = cdb_[2];
  if (space > 3) return Fail(kBadField);
  uint32_t address = uint32_t(cdb_[3]) << 8 | cdb_[4];
  if (dir_ == Direction::In) {
    address |= uint32_t(cdb_[6]) << 16;
    std::vector<uint8_t> reply(kMemoryReply);
    for (uint32_t i = 0; i < kMemoryReply; ++i) reply[i] = s_.Mem(space, address + i);
    return Reply(reply);
  }
  uint32_t length = Count();
  if (!length) {
    s_.SetMem(space, address, cdb_[5]);
    return r_;
  }
  return TakeUnits(length, 1, [&](uint32_t i, const uint8_t* in, uint32_t) {
    s_.SetMem(space, address + i, *in);
    return true;
  });
}

}  // namespace

CommandResult Controller::State::Run(uint8_t lun, const uint8_t* cdb, Direction direction,
                                     uint8_t* data, uint32_t dataLength) {
  Command c(*this, lun, cdb, direction, data, dataLength);
  if (lun >= (Lun1() == Lun1Kind::None ? 1 : 2)) return c.Fail(kBadLun);
  bool notReady = false;
  if (reloadPending) {
    Boot(false);
    notReady = true;
  }
  CommandResult r;
  auto fault = std::find_if(faults.begin(), faults.end(), [&](const Fault& f) {
    return f.kind != Fault::RequestFailed && f.opcode == cdb[0] &&
           (f.subcode < 0 || f.subcode == cdb[1]);
  });
  Fault patch;
  if (fault != faults.end()) {
    Fault f = *fault;
    if (--fault->count <= 0) faults.erase(fault);
    if (f.kind == Fault::CheckCondition)
      r = c.Fail(kReadError);
    else if (f.kind == Fault::PatchReply)
      patch = f;
    else
      c.CutAfter(f.cutAfterBytes);
  }
  if (!r.status) r = c.Dispatch(notReady);
  if (!r.status && direction == Direction::In && !patch.patch.empty()) {
    for (size_t i = 0; i < patch.patch.size() && patch.patchOffset + i < dataLength; ++i)
      data[patch.patchOffset + i] = patch.patch[i];
  }
  if (r.status) std::copy(r.sense, r.sense + 18, lastSense[lun].begin());
  return r;
}

}  // namespace simctl
