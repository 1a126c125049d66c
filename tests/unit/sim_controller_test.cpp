// The simulated flash controller on its own: its configuration blocks, the
// units they give, write protection, the image file and fault injection.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/controller.h"
#include "sim/image_header.h"
#include "temp_folder.h"

namespace {

using simctl::CommandResult;
using simctl::Controller;
using simctl::Direction;
using simctl::DiskDescription;
using simctl::Lun1Kind;
using mivra::TempFolder;
using Bytes = std::vector<uint8_t>;

CommandResult Send(Controller& c, uint8_t lun, std::initializer_list<uint8_t> cdb, Direction dir,
                   Bytes* data = nullptr) {
  Bytes block(cdb);
  block.resize(10, 0);
  return c.Execute(lun, block.data(), uint8_t(block.size()), dir, data ? data->data() : nullptr,
                   data ? uint32_t(data->size()) : 0);
}

// Sector/page commands: opcode, [subcode,] address in bytes 2..5, count in 8.
Bytes AddressBlock(uint8_t op, uint8_t sub, uint32_t address, uint8_t count) {
  return {op, sub, uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
          uint8_t(address), 0, 0, count, 0};
}

CommandResult SendBlock(Controller& c, uint8_t lun, const Bytes& cdb, Direction dir, Bytes* data) {
  return c.Execute(lun, cdb.data(), uint8_t(cdb.size()), dir, data->data(), uint32_t(data->size()));
}

uint32_t Be16(const Bytes& b, size_t at) { return uint32_t(b[at] << 8 | b[at + 1]); }
uint32_t Le16(const Bytes& b, size_t at) { return uint32_t(b[at + 1] << 8 | b[at]); }
uint32_t Be32(const Bytes& b, size_t at) { return Be16(b, at) << 16 | Be16(b, at + 2); }
unsigned Sum(const Bytes& b, size_t from, size_t n) {
  return std::accumulate(b.begin() + from, b.begin() + from + n, 0u);
}

// Sectors and sector size of a unit from READ CAPACITY.
std::pair<uint32_t, uint32_t> Capacity(Controller& c, uint8_t lun) {
  Bytes reply(8);
  EXPECT_EQ(Send(c, lun, {0x25}, Direction::In, &reply).status, 0);
  return {Be32(reply, 0) + 1, Be32(reply, 4)};
}

DiskDescription Disk(const char* kind, uint32_t mib = 64) {
  DiskDescription d;
  d.kind = kind;
  d.capacityMiB = mib;
  d.secureMiB = 8;
  d.lun1MiB = 16;
  d.password = "secret12345";
  d.hint = "the usual one";
  return d;
}

// A CIS page, checked with this test's own reading of the format; returns
// the good blocks of its tables.
uint32_t CheckCisPage(const Bytes& p, const simctl::Geometry& g) {
  EXPECT_EQ(p[0], 0x1E);
  EXPECT_EQ(p[1], 0x03);
  EXPECT_EQ(Sum(p, 0, 0x40) % 256, 0u);
  EXPECT_EQ(Sum(p, 0x40, 0x40) % 256, 0u);
  EXPECT_EQ(Be16(p, 0x80), Sum(p, 0, 0x80));
  EXPECT_EQ(p[0x81], 0);
  EXPECT_EQ(std::string(p.begin() + 0x39, p.begin() + 0x3D), "mark");
  EXPECT_EQ(std::string(p.begin() + 0x79, p.begin() + 0x7D), "mark");
  EXPECT_EQ(p[0x3E], 0xFE);
  uint32_t good = 0;
  for (uint32_t chip = 0; chip < g.chips; ++chip)
    for (uint32_t zone = 0; zone < g.zones; ++zone) good += Be16(p, 0xC0 + 16 * chip + 2 * zone);
  return good;
}

TEST(SimController, CisBlockLaysOutTheDisk) {
  for (const char* kind : {"3A4", "3A5", "3AB", "3AC"}) {
    SCOPED_TRACE(kind);
    Controller c(Disk(kind));
    const simctl::Geometry& g = c.FlashGeometry();
    Bytes page = c.ReadPage(0);
    EXPECT_EQ(page, c.ReadPage(g.blockSpan));
    uint32_t good = CheckCisPage(page, g);
    EXPECT_EQ(good * g.blockSpan, 64u * 2048);
    EXPECT_EQ(c.WholeDiskSectors(), 64u * 2048);
    EXPECT_EQ(g.blockSpan * g.logicalBlocksPerZone * g.zones * g.chips, 64u * 2048);
    EXPECT_EQ(Le16(page, 0x26) * g.blockSpan, c.Lun1Start());
    EXPECT_EQ(Le16(page, 0x28) * g.blockSpan, c.SecureStart());
    EXPECT_EQ(c.WholeDiskSectors() - c.Lun1Start(), 16u * 2048);
    EXPECT_EQ(c.Lun1Start() - c.SecureStart(), 8u * 2048);
    EXPECT_EQ(std::string(page.begin() + 0x2A, page.begin() + 0x2E) +
                  std::string(page.begin() + 0x71, page.begin() + 0x75),
              "secret12");
    for (uint32_t address : {0u, g.blockSpan}) {
      Bytes spare = c.ReadRedundant(address);
      EXPECT_TRUE(std::equal(spare.begin(), spare.begin() + 6, simctl::kCisSpareSignature));
    }
  }
}

TEST(SimController, CodeMarkBlockLaysOutTheDisk) {
  for (const char* kind : {"3A6", "3B9"}) {
    SCOPED_TRACE(kind);
    DiskDescription d = Disk(kind, 128);
    d.codeMarkBlocks[0] = 3;
    d.codeMarkBlocks[1] = 5;
    Controller c(d);
    const simctl::Geometry& g = c.FlashGeometry();
    for (uint32_t block : {3u, 5u}) {
      uint32_t copy = block * g.blockSpan;
      Bytes p = c.ReadPage(copy);
      EXPECT_EQ(std::string(p.begin(), p.begin() + 8), "CodeMark");
      for (size_t chunk = 0; chunk < 512; chunk += 128) {
        uint32_t sum = 0;
        for (size_t w = 0; w < 128; w += 2) sum += Be16(p, chunk + w);
        EXPECT_EQ(sum % 0x10000, 0u) << "chunk at " << chunk;
      }
      uint32_t good = 0;
      for (uint32_t chip = 0; chip < g.chips; ++chip)
        for (uint32_t zone = 0; zone < g.zones; ++zone) good += Be16(p, 0x200 + 32 * chip + 2 * zone);
      EXPECT_EQ(good * g.blockSpan, 128u * 2048);
      EXPECT_EQ(Be16(p, 0x42) * g.blockSpan, c.Lun1Start());
      EXPECT_EQ(Be16(p, 0x44) * g.blockSpan, c.SecureStart());
      EXPECT_EQ(p[0x1E], 1);
      EXPECT_EQ(p[0x61], 0x80);
      EXPECT_EQ(Le16(p, 0x102), uint32_t(kind[0]));
      Bytes ext = c.ReadPage(copy + 2);   // flash flag 0x08
      EXPECT_EQ(std::string(p.begin() + 0x28, p.begin() + 0x30) +
                    std::string(ext.begin(), ext.begin() + 3),
                "secret12345");
      Bytes mp = c.ReadPage(copy + 3);
      EXPECT_EQ(Sum(mp, 0, 48) % 256, 0u);
      Bytes empty = c.ReadPage(copy + 4);
      EXPECT_EQ(Sum(empty, 0, empty.size()), 0xFFu * empty.size());
    }
    uint32_t table = simctl::kSystemPageTableAddress;
    EXPECT_EQ(c.MemoryByte(table) << 8 | c.MemoryByte(table + 1), 3 * g.pagesPerBlock);
    EXPECT_EQ(c.MemoryByte(table + 24) << 8 | c.MemoryByte(table + 25), 0xFFFFu);
    Bytes inquiry(80);
    Send(c, 0, {0x12, 0, 0, 0, 80}, Direction::In, &inquiry);
    EXPECT_EQ(std::string(inquiry.begin() + 40, inquiry.begin() + 44), "Qzff");
    EXPECT_EQ(inquiry[46] == 'F', std::string(kind) == "3B9");
  }
}

// Rewrites CIS copy 0 through the vendor commands, patched by `patch`.
template <class Patch>
void RewriteCis(Controller& c, Patch patch) {
  Bytes p = c.ReadPage(0);
  patch(p);
  p[0x3F] = 0;
  p[0x7F] = 0;
  p[0x7F] = uint8_t(0x100 - Sum(p, 0x40, 0x40) % 256);
  p[0x3F] = uint8_t(0x100 - Sum(p, 0, 0x40) % 256);
  unsigned s = Sum(p, 0, 0x80);
  p[0x80] = uint8_t(s >> 8);
  p[0x81] = uint8_t(s);
  Bytes status(1);
  ASSERT_EQ(SendBlock(c, 0, AddressBlock(0xFE, 0, 0, 0), Direction::In, &status).status, 0);
  ASSERT_EQ(status[0], 0);
  ASSERT_EQ(SendBlock(c, 0, AddressBlock(0xFA, 0, 0, 1), Direction::Out, &p).status, 0);
}

// ... with new area blocks.
void RewriteCisAreas(Controller& c, uint16_t lun1Block, uint16_t secureBlock) {
  RewriteCis(c, [&](Bytes& p) {
    p[0x26] = uint8_t(lun1Block);
    p[0x27] = uint8_t(lun1Block >> 8);
    p[0x28] = uint8_t(secureBlock);
    p[0x29] = uint8_t(secureBlock >> 8);
  });
}

TEST(SimController, UnitsFollowTheBlockAtPowerOn) {
  Controller c(Disk("3A5"));
  uint32_t span = c.FlashGeometry().blockSpan;
  EXPECT_EQ(Capacity(c, 0), std::make_pair(c.SecureStart(), 512u));
  EXPECT_EQ(Capacity(c, 1), std::make_pair(16u * 2048 / 4, 2048u));
  EXPECT_EQ(Send(c, 0, {0xFC, 0, 0, 0, 0, 0, 0, 0, 1}, Direction::None).status, 0);
  EXPECT_EQ(Capacity(c, 0).first, 8u * 2048);

  // The firmware takes a new block after the not-ready command.
  RewriteCisAreas(c, 100, 0xFFFF);
  EXPECT_EQ(c.Lun1Start(), 64u * 2048 - 16 * 2048);
  Send(c, 0, {0xF4}, Direction::None);
  CommandResult ready = Send(c, 0, {0x00}, Direction::None);
  EXPECT_EQ(ready.status, 2);
  EXPECT_EQ(ready.sense[2], 2);
  EXPECT_EQ(Send(c, 0, {0x00}, Direction::None).status, 2);   // secure medium now empty
  c.SetCurrentMedium(0);
  EXPECT_EQ(Send(c, 0, {0x00}, Direction::None).status, 0);
  EXPECT_EQ(c.Lun1Start(), 100 * span);
  EXPECT_EQ(c.SecureStart(), 100 * span);
  EXPECT_EQ(Capacity(c, 1).first, (64u * 2048 - 100 * span) / 4);

  // Copy 0 broken: copy 1; both broken: no areas, the geometry's capacity.
  Bytes broken = c.ReadPage(0);
  broken[0x45] ^= 1;
  c.WritePage(0, broken.data());
  c.PowerCycle();
  EXPECT_EQ(c.Lun1Start(), 64u * 2048 - 16 * 2048);
  c.EraseFlashBlock(1);
  c.PowerCycle();
  EXPECT_EQ(c.Lun1Start(), c.WholeDiskSectors());
  EXPECT_EQ(c.SecureStart(), c.WholeDiskSectors());
  EXPECT_EQ(Send(c, 1, {0x00}, Direction::None).sense[12], 0x3A);
}

TEST(SimController, WriteProtectionRefusesWrites) {
  DiskDescription d = Disk("3A6");
  d.writeProtect = true;
  Controller c(d);
  Bytes sector(512, 0xAB), header(36);
  for (uint8_t sub : {uint8_t(0x2A), uint8_t(0x0F)}) {
    Bytes cdb = sub == 0x2A ? AddressBlock(0x2A, 0, 5, 1) : AddressBlock(0xFD, 0x0F, 5, 1);
    CommandResult r = SendBlock(c, 0, cdb, Direction::Out, &sector);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.sense[2], 7);
  }
  CommandResult mode = Send(c, 0, {0x1A, 0, 2, 0, 0, 0}, Direction::In, &header);
  EXPECT_EQ(mode.transferred, 4u);
  EXPECT_EQ(header[2], 0x80);

  Send(c, 0, {0xF1, 0, 0, 0, 0, 0, 0, 0, 0}, Direction::None);   // off until power off
  EXPECT_EQ(SendBlock(c, 0, AddressBlock(0x2A, 0, 5, 1), Direction::Out, &sector).status, 0);
  Send(c, 0, {0x1A, 0, 2, 0, 0, 0}, Direction::In, &header);
  EXPECT_EQ(header[2], 0x00);
  c.PowerCycle();
  EXPECT_TRUE(c.WriteProtected());
  Bytes back(512);
  c.ReadUnitSector(0, 5, back.data());
  EXPECT_EQ(back, sector);
}

TEST(SimController, ImageFileKeepsTheState) {
  std::string path = ::testing::TempDir() + "sim_controller_test.img";
  std::remove(path.c_str());
  DiskDescription d = Disk("3AC");
  d.image = path;
  Bytes sector(512);
  std::iota(sector.begin(), sector.end(), 0);
  {
    Controller c(d);
    c.WriteWholeSector(c.Lun1Start() + 3, sector.data());
    c.SetMemoryByte(0x416F, 7);
    c.SetCurrentMedium(1);
    c.MarkBad(9);
  }
  d.vendor = "Other";
  {
    Controller c(d);
    Bytes back(512);
    c.ReadWholeSector(c.Lun1Start() + 3, back.data());
    EXPECT_EQ(back, sector);
    EXPECT_EQ(c.MemoryByte(0x416F), 7);
    EXPECT_EQ(c.CurrentMedium(), 1);
    EXPECT_TRUE(c.IsBad(9));
    Bytes inquiry(80);
    Send(c, 0, {0x12, 0, 0, 0, 80}, Direction::In, &inquiry);
    EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.begin() + 14), "Tavrin");
  }
  for (const char* damage : {"NOTANIMAGE", "MVSIMCTL\x09"}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << damage;
    EXPECT_THROW(Controller{d}, std::runtime_error) << damage;
  }
  std::remove(path.c_str());
}

TEST(SimController, InjectedFaults) {
  Controller c(Disk("3A4"));
  simctl::Fault medium;
  medium.opcode = 0x28;
  c.InjectFault(medium);
  Bytes sector(512);
  CommandResult r = SendBlock(c, 0, AddressBlock(0x28, 0, 0, 1), Direction::In, &sector);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.sense[2], 3);
  EXPECT_EQ(r.sense[12], 0x11);
  EXPECT_EQ(SendBlock(c, 0, AddressBlock(0x28, 0, 0, 1), Direction::In, &sector).status, 0);

  simctl::Fault request;
  request.opcode = 0xFD;
  request.subcode = 0x0E;
  request.kind = simctl::Fault::RequestFailed;
  c.InjectFault(request);
  Bytes read = AddressBlock(0xFD, 0x0E, 0, 1);
  EXPECT_FALSE(c.TakeRequestFault(AddressBlock(0xFD, 0x0F, 0, 1).data()));
  EXPECT_TRUE(c.TakeRequestFault(read.data()));
  EXPECT_FALSE(c.TakeRequestFault(read.data()));

  simctl::Fault cut;
  cut.opcode = 0x2A;
  cut.kind = simctl::Fault::CutWrite;
  cut.cutAfterBytes = 700;
  c.InjectFault(cut);
  Bytes two(1024, 0x5C);
  r = SendBlock(c, 0, AddressBlock(0x2A, 0, 10, 2), Direction::Out, &two);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.transferred, 700u);
  Bytes back(512);
  c.ReadWholeSector(10, back.data());
  EXPECT_EQ(back, Bytes(512, 0x5C));
  c.ReadWholeSector(11, back.data());
  EXPECT_EQ(Sum(back, 0, 188), 188u * 0x5C);
  EXPECT_EQ(Sum(back, 188, 512 - 188), 0u);
  EXPECT_EQ(c.Log().size(), 3u);
  EXPECT_EQ(c.Log().back().status, 2);
}

// A power cut after the N-th command: that command and the ones before it
// are stored (also in the image file), nothing after it runs or is
// stored, every request fails as one to a vanished device, and a power-on
// brings the controller back.
TEST(SimController, PowerCutAfterTheNthCommand) {
  std::string path = ::testing::TempDir() + "sim_power_cut_test.img";
  std::remove(path.c_str());
  DiskDescription d = Disk("3A5");
  d.image = path;
  const uint32_t free = 9 * 256;  // block 9: no configuration there
  Bytes page(2048);
  {
    Controller c(d);
    simctl::Fault cut;
    cut.kind = simctl::Fault::PowerCut;
    cut.count = 2;
    c.InjectFault(cut);
    for (uint32_t i = 0; i < 4; ++i) {
      page.assign(2048, uint8_t(0x10 + i));
      const Bytes write = AddressBlock(0xFA, 0, free + i, 1);
      const bool vanished = c.TakeRequestFault(write.data());
      EXPECT_EQ(vanished, i >= 2) << i;
      if (!vanished) {
        EXPECT_EQ(SendBlock(c, 0, write, Direction::Out, &page).status, 0);
      }
    }
    EXPECT_TRUE(c.PoweredOff());
    EXPECT_NE(SendBlock(c, 0, AddressBlock(0xFA, 0, free + 3, 1), Direction::Out, &page).status, 0);
  }
  {
    Controller c(d);
    EXPECT_FALSE(c.PoweredOff());
    for (uint32_t i = 0; i < 4; ++i)
      EXPECT_EQ(c.ReadPage(free + i), Bytes(2048, i < 2 ? uint8_t(0x10 + i) : 0xFF)) << i;
    simctl::Fault now;
    now.kind = simctl::Fault::PowerCut;
    now.count = 0;
    c.InjectFault(now);
    EXPECT_TRUE(c.TakeRequestFault(AddressBlock(0xF8, 0, free, 1).data()));
    c.PowerCycle();
    EXPECT_FALSE(c.TakeRequestFault(AddressBlock(0xF8, 0, free, 1).data()));
  }
  std::remove(path.c_str());
}

// A CodeMark controller whose disk has a secure area rewrites the blocks of
// its configuration copies only while the secure medium is selected.
TEST(SimController, CodeMarkCopiesRewrittenOnTheSecureMediumOnly) {
  for (uint32_t secureMiB : {0u, 8u}) {
    SCOPED_TRACE(secureMiB);
    DiskDescription d = Disk("3A6");
    d.secureMiB = secureMiB;
    Controller c(d);
    const uint32_t span = c.FlashGeometry().blockSpan;
    Bytes status(1), page(c.FlashGeometry().pageSize, 0x33);
    for (uint8_t medium : {0, 1}) {
      c.SetCurrentMedium(medium);
      const bool takes = secureMiB == 0 || medium == 1;
      EXPECT_EQ(SendBlock(c, 0, AddressBlock(0xFE, 0, span, 0), Direction::In, &status).status, takes ? 0 : 2);
      EXPECT_EQ(SendBlock(c, 0, AddressBlock(0xFA, 0, 2 * span + 5, 1), Direction::Out, &page).status,
                takes ? 0 : 2);
      // Any other block is free on both media.
      EXPECT_EQ(SendBlock(c, 0, AddressBlock(0xFE, 0, 9 * span, 0), Direction::In, &status).status, 0);
      c.EraseFlashBlock(2);
    }
  }
}

TEST(SimController, BlockSpanBeyondThePagesOfABlock) {
  DiskDescription d = Disk("3A5");
  d.geometry.pagesPerBlock = 64;
  d.geometry.blockSpan = 128;
  Controller c(d);
  ASSERT_EQ(c.FlashGeometry().blockSpan, 128u);
  EXPECT_EQ(c.WholeDiskSectors(), 64u * 2048);
  Bytes page(2048, 0x11), two(4096);
  // Address 64 is past block 0's pages: reads 0xFF, cannot be written.
  EXPECT_EQ(SendBlock(c, 0, AddressBlock(0xF8, 0, 63, 2), Direction::In, &two).status, 0);
  EXPECT_EQ(Sum(two, 2048, 2048), 0xFFu * 2048);
  EXPECT_EQ(SendBlock(c, 0, AddressBlock(0xFA, 0, 64, 1), Direction::Out, &page).status, 2);

  uint32_t free = 5 * 128 + 1;
  struct Case {
    uint8_t g1, g9;
    uint8_t status;
  } cases[] = {{simctl::kGuardByte1, 0, 2}, {0, simctl::kGuardByte2, 2},
               {simctl::kGuardByte1, simctl::kGuardByte2, 0}, {0, 0, 2}};   // last: written
  for (const Case& k : cases) {
    Bytes cdb = AddressBlock(0xFA, k.g1, free, 1);
    cdb[9] = k.g9;
    EXPECT_EQ(SendBlock(c, 0, cdb, Direction::Out, &page).status, k.status);
  }
  EXPECT_EQ(c.ReadPage(free), page);
  Bytes status(1);
  SendBlock(c, 0, AddressBlock(0xFE, 0, 5 * 128, 0), Direction::In, &status);
  EXPECT_EQ(Sum(c.ReadPage(free), 0, 2048), 0xFFu * 2048);
  EXPECT_EQ(SendBlock(c, 0, AddressBlock(0xFA, 0, free, 1), Direction::Out, &page).status, 0);
}

simctl::ImageHeader ReadHeader(const std::string& path) {
  simctl::ImageHeader h{};
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(&h), sizeof h);
  return h;
}

void WriteHeader(const std::string& path, const simctl::ImageHeader& h) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.write(reinterpret_cast<const char*>(&h), sizeof h);
}

// Bytes the file takes on the disk (its holes take none).
uint64_t Allocated(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? uint64_t(info.st_blocks) * 512 : ~uint64_t(0);
}

TEST(SimController, ImagesItCannotServeAreRefusedByName) {
  struct Case {
    const char* what;
    const char* kind;
    void (*damage)(simctl::ImageHeader&);
    const char* message;
  } cases[] = {
      {"CodeMark block in 512-byte pages", "3A6", [](simctl::ImageHeader& h) { h.pageSize = 512; },
       "cannot serve its flash geometry"},
      {"good-block rows for eight chips", "3A5", [](simctl::ImageHeader& h) { h.chips = 8; },
       "cannot serve its flash geometry"},
      {"CodeMark copy outside zone 0", "3B9",
       [](simctl::ImageHeader& h) { h.codeMarkBlocks[1] = h.blocksPerZone; }, "cannot serve its flash geometry"},
      {"block span below a block's pages", "3AC",
       [](simctl::ImageHeader& h) { h.blockSpan = h.pagesPerBlock - 1; }, "cannot serve its flash geometry"},
      {"more flash than the file holds", "3A4", [](simctl::ImageHeader& h) { h.blocksPerZone += 1; },
       "file size does not match its geometry"},
      {"an older format", "3A6", [](simctl::ImageHeader& h) { h.version = 1; }, "unknown format version 1"},
      {"another program's file", "3A6", [](simctl::ImageHeader& h) { h.magic[0] = 'X'; },
       "not a simulated controller image"},
      {"unknown controller", "3A6", [](simctl::ImageHeader& h) { std::memcpy(h.kind, "3ZZ", 4); },
       "unknown controller kind"},
  };
  TempFolder folder{"simctl-images"};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DiskDescription d = Disk(k.kind);
    d.image = folder.File(k.kind);
    std::remove(d.image.c_str());
    { Controller made(d); }
    simctl::ImageHeader h = ReadHeader(d.image);
    k.damage(h);
    WriteHeader(d.image, h);
    try {
      Controller refused(d);
      ADD_FAILURE() << "served";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("image " + d.image + ": "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << e.what();
    }
  }
  // A file cut short.
  DiskDescription d = Disk("3A5");
  d.image = folder.File("cut.img");
  { Controller made(d); }
  ASSERT_EQ(truncate(d.image.c_str(), 4096 * 1024), 0);
  EXPECT_THROW(Controller{d}, std::runtime_error);
}

// Two controllers on one image are one device: each command of one is seen
// by the next command of the other (the same path as two processes).
TEST(SimController, ControllersOnOneImageAreOneDevice) {
  TempFolder folder{"simctl-images"};
  DiskDescription d = Disk("3A5");
  d.image = folder.File("disk.img");
  Controller a(d), b(d);
  uint32_t span = a.FlashGeometry().blockSpan;

  Bytes sector(512), back(512);
  std::iota(sector.begin(), sector.end(), 7);
  ASSERT_EQ(SendBlock(a, 0, AddressBlock(0x2A, 0, 5, 1), Direction::Out, &sector).status, 0);
  ASSERT_EQ(SendBlock(b, 0, AddressBlock(0x28, 0, 5, 1), Direction::In, &back).status, 0);
  EXPECT_EQ(back, sector);

  Send(b, 0, {0xFC, 0, 0, 0, 0, 0, 0, 0, 1}, Direction::None);   // secure medium
  EXPECT_EQ(Capacity(a, 0).first, 8u * 2048);
  Send(a, 0, {0xFC, 0, 0, 0, 0, 0, 0, 0, 0}, Direction::None);
  EXPECT_EQ(b.CurrentMedium(), 0);

  Bytes header(36);
  Send(a, 0, {0xF1, 0, 0, 0, 0, 0, 0, 0, 1}, Direction::None);   // protected until power on
  Send(b, 0, {0x1A, 0, 2, 0, 0, 0}, Direction::In, &header);
  EXPECT_EQ(header[2], 0x80);
  CommandResult refused = SendBlock(b, 0, AddressBlock(0x2A, 0, 6, 1), Direction::Out, &sector);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.sense[2], 7);
  Send(b, 0, {0xF1, 0, 0, 0, 0, 0, 0, 0, 0}, Direction::None);
  EXPECT_EQ(SendBlock(a, 0, AddressBlock(0x2A, 0, 6, 1), Direction::Out, &sector).status, 0);

  // The retry counter byte as the password methods write and read it.
  Send(a, 0, {0xFD, 0x00, 1, 0x41, 0x6F, 3, 0, 0, 0, 0}, Direction::None);
  Bytes memory(512);
  ASSERT_EQ(Send(b, 0, {0xFD, 0x00, 0, 0x41, 0x6F, 0, 0, 0, 1, 0}, Direction::In, &memory).status, 0);
  EXPECT_EQ(memory[0], 3);

  // A new block and a not-ready command on one; the other's next command
  // finds the new layout.
  RewriteCisAreas(b, 100, 0xFFFF);
  EXPECT_EQ(a.Lun1Start(), 64u * 2048 - 16 * 2048);
  Send(b, 0, {0xF4}, Direction::None);
  EXPECT_EQ(Send(a, 0, {0x00}, Direction::None).sense[2], 2);   // becoming ready
  EXPECT_EQ(a.Lun1Start(), 100 * span);
  EXPECT_EQ(Capacity(b, 1).first, (64u * 2048 - 100 * span) / 4);
}

// A controller that joins a running device takes it as it is; one that
// finds the image closed starts from the configuration block.
TEST(SimController, AClosedImageStartsFromItsBlock) {
  TempFolder folder{"simctl-images"};
  DiskDescription d = Disk("3AC");
  d.image = folder.File("disk.img");
  const uint32_t old = 64u * 2048 - 16 * 2048;
  uint32_t span;
  {
    Controller a(d);
    span = a.FlashGeometry().blockSpan;
    RewriteCisAreas(a, 90, 0xFFFF);
    Controller b(d);   // joins: no power on
    EXPECT_EQ(b.Lun1Start(), old);
    EXPECT_EQ(a.Lun1Start(), old);
  }
  Controller c(d);
  EXPECT_EQ(c.Lun1Start(), 90 * span);
}

// Another process on the image sees every command as it ends, and what a
// process wrote stays when it ends without any farewell.
TEST(SimController, AnotherProcessSeesEachCommand) {
  TempFolder folder{"simctl-images"};
  DiskDescription d = Disk("3A6");
  d.image = folder.File("disk.img");
  Controller a(d);
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  Bytes first(512, 0x11), second(512, 0x22);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    {
      Controller b(d);
      char go;
      if (read(toChild[0], &go, 1) != 1) _exit(9);
      Bytes back(512);
      SendBlock(b, 0, AddressBlock(0x28, 0, 20, 1), Direction::In, &back);
      failures += back != first;
      failures += SendBlock(b, 0, AddressBlock(0x2A, 0, 21, 1), Direction::Out, &second).status != 0;
      Send(b, 0, {0xF1, 0, 0, 0, 0, 0, 0, 0, 1}, Direction::None);
      if (write(toParent[1], "x", 1) != 1) _exit(9);
      if (read(toChild[0], &go, 1) != 1) _exit(9);
      SendBlock(b, 0, AddressBlock(0x28, 0, 22, 1), Direction::In, &back);
      failures += back != first;
      // A third command leaves the process without the controller's end.
      SendBlock(b, 0, AddressBlock(0x2A, 0, 23, 1), Direction::Out, &second);
      _exit(failures);
    }
  }
  ASSERT_EQ(SendBlock(a, 0, AddressBlock(0x2A, 0, 20, 1), Direction::Out, &first).status, 0);
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  char done;
  ASSERT_EQ(read(toParent[0], &done, 1), 1);
  Bytes back(512), header(36);
  SendBlock(a, 0, AddressBlock(0x28, 0, 21, 1), Direction::In, &back);
  EXPECT_EQ(back, second);
  Send(a, 0, {0x1A, 0, 2, 0, 0, 0}, Direction::In, &header);
  EXPECT_EQ(header[2], 0x80);
  Send(a, 0, {0xF1, 0, 0, 0, 0, 0, 0, 0, 0}, Direction::None);
  ASSERT_EQ(SendBlock(a, 0, AddressBlock(0x2A, 0, 22, 1), Direction::Out, &first).status, 0);
  ASSERT_EQ(write(toChild[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
  Controller later(d);
  later.ReadWholeSector(23, back.data());
  EXPECT_EQ(back, second);
}

// The store holds what was written: a large disk's image takes room for
// its configuration and the sectors written, and a flash erase gives the
// room of the block's pages back.
TEST(SimController, ImageTakesRoomForWhatWasWritten) {
  TempFolder folder{"simctl-images"};
  DiskDescription d = Disk("3A6", 256);
  d.image = folder.File("disk.img");
  Controller c(d);
  const uint64_t made = Allocated(d.image);
  EXPECT_LT(made, 1u << 20);
  Bytes run(128 * 512, 0x6B);
  for (uint32_t lba = 0; lba < 2048; lba += 128)
    ASSERT_EQ(SendBlock(c, 0, AddressBlock(0x2A, 0, lba, 128), Direction::Out, &run).status, 0);
  const uint64_t written = Allocated(d.image);
  EXPECT_GE(written, made + (1u << 20));
  EXPECT_LT(written, made + (2u << 20));
  Bytes zeros(128 * 512, 0);   // zeros over unwritten sectors take nothing
  for (uint32_t lba = 8192; lba < 16384; lba += 128)
    ASSERT_EQ(SendBlock(c, 0, AddressBlock(0x2A, 0, lba, 128), Direction::Out, &zeros).status, 0);
  EXPECT_EQ(Allocated(d.image), written);

  const simctl::Geometry& g = c.FlashGeometry();
  uint32_t block = 40;
  Bytes pages(size_t(g.pageSize) * 32, 0x3C);
  ASSERT_EQ(SendBlock(c, 0, AddressBlock(0xFA, 0, block * g.blockSpan, 32), Direction::Out, &pages).status, 0);
  EXPECT_GT(Allocated(d.image), written);
  Bytes status(1);
  ASSERT_EQ(SendBlock(c, 0, AddressBlock(0xFE, 0, block * g.blockSpan, 0), Direction::In, &status).status, 0);
  EXPECT_LE(Allocated(d.image), written + 65536);   // the marks' page may stay
  EXPECT_EQ(c.ReadPage(block * g.blockSpan), Bytes(g.pageSize, 0xFF));
}

// Disks far beyond 2 GiB in image files: a sector near the end of the
// public unit (past every 32-bit byte offset of the file) written by one
// process is read by another, and a third sees the full size and sector.
TEST(SimController, LargeImageKeepsASectorNearItsEndAcrossProcesses) {
  for (uint32_t mib : {4096u, 16384u}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    TempFolder folder{"simctl-images"};
    DiskDescription d = Disk("3A6", mib);
    d.secureMiB = 0;
    d.lun1 = Lun1Kind::None;
    d.image = folder.File("large.img");
    const uint32_t last = mib * 2048 - 1;
    Bytes sector(512);
    for (size_t i = 0; i < sector.size(); ++i) sector[i] = uint8_t(i * 7 + mib);
    // Each step in a process of its own: make and write, read back.
    auto inChild = [&](const std::function<int()>& step) {
      pid_t child = fork();
      if (child == 0) _exit(step());
      int status = 0;
      EXPECT_EQ(waitpid(child, &status, 0), child);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
    };
    EXPECT_EQ(inChild([&] {
                Controller c(d);
                if (Capacity(c, 0) != std::make_pair(last + 1, 512u)) return 1;
                Bytes data = sector;
                return SendBlock(c, 0, AddressBlock(0x2A, 0, last, 1), Direction::Out, &data).status ? 2 : 0;
              }),
              0);
    EXPECT_EQ(inChild([&] {
                Controller c(d);
                Bytes back(512);
                if (SendBlock(c, 0, AddressBlock(0x28, 0, last, 1), Direction::In, &back).status) return 3;
                return back == sector ? 0 : 4;
              }),
              0);
    Controller c(d);
    EXPECT_EQ(Capacity(c, 0), std::make_pair(last + 1, 512u));
    Bytes back(512);
    c.ReadWholeSector(last, back.data());
    EXPECT_EQ(back, sector);
    EXPECT_LT(Allocated(d.image), uint64_t(4) << 20);   // sparse: what was written
  }
}

// The LUN-1 unit takes its type from the block's LUN-1 mode at power on:
// bit 0 (an area without a file system) a CD-ROM, clear a disk, 0xFF as
// built.
TEST(SimController, Lun1TypeFollowsTheBlock) {
  struct Case {
    uint8_t mode;
    bool cdrom;
  } cases[] = {{0x00, false}, {0x01, true}, {0x02, false}, {0x03, true}, {0xFF, true}};
  Controller c(Disk("3A5"));
  for (const Case& k : cases) {
    SCOPED_TRACE(int(k.mode));
    RewriteCis(c, [&](Bytes& p) { p[0x3D] = k.mode; });
    c.PowerCycle();
    Bytes inquiry(36);
    Send(c, 1, {0x12, 0, 0, 0, 36}, Direction::In, &inquiry);
    EXPECT_EQ(inquiry[0], k.cdrom ? 5 : 0);
    EXPECT_EQ(c.UnitIsCdrom(1), k.cdrom);
    EXPECT_EQ(Capacity(c, 1), std::make_pair(16u * 2048 / (k.cdrom ? 4 : 1), k.cdrom ? 2048u : 512u));
    Bytes sector(512);
    EXPECT_EQ(SendBlock(c, 1, AddressBlock(0x2A, 0, 0, 1), Direction::Out, &sector).status, k.cdrom ? 2 : 0);
  }
}

TEST(SimController, HiddenCdromAndMemorySpaces) {
  Controller c(Disk("3A6"));
  Send(c, 0, {0xFD, 0x0B, 1}, Direction::None);
  EXPECT_EQ(Send(c, 1, {0x00}, Direction::None).sense[12], 0x3A);
  Send(c, 0, {0xFD, 0x0B, 0}, Direction::None);
  EXPECT_EQ(Send(c, 1, {0x00}, Direction::None).status, 0);
  Send(c, 0, {0xFD, 0x0B, 1}, Direction::None);
  c.PowerCycle();
  EXPECT_EQ(Send(c, 1, {0x00}, Direction::None).status, 0);

  // Spaces 0/1 and 2/3 are two memories; there are no others.
  Send(c, 0, {0xFD, 0x00, 3, 0x10, 0x73, 0x5A, 0, 0, 0, 0}, Direction::None);
  Bytes reply(512);
  Send(c, 0, {0xFD, 0x00, 2, 0x10, 0x73, 0, 0, 0, 1, 0}, Direction::In, &reply);
  EXPECT_EQ(reply[0], 0x5A);
  EXPECT_EQ(c.MemoryByte(0x1073), 0);
  CommandResult none = Send(c, 0, {0xFD, 0x00, 4, 0x10, 0x73, 0, 0, 0, 1, 0}, Direction::In, &reply);
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.sense[2], 5);
}

// Both stores keep every sector as written, whatever runs of repeated
// bytes, zeros and gaps the writes make (a chunk holds 128 sectors).
TEST(SimController, StoresKeepEverySectorAsWritten) {
  struct Write {
    uint32_t lba, count;
    int fill;   // -1: a pattern of its own
  } writes[] = {
      {0, 128, 0x5A},   // a whole chunk of one byte, sector by sector
      {64, 1, 0x5A},    // the same byte again
      {130, 1, 0x77},   // one byte, not from the chunk's start
      {128, 1, 0x11},
      {256, 5, 0x22},   // a run from the start ...
      {262, 1, 0x22},   // ... and the same byte after a gap
      {300, 1, 0x00},   // zeros where nothing was
      {2, 1, 0x00},     // zeros inside a run
      {127, 1, 0x33},   // another byte at the run's end
      {384, 3, -1},
      {385, 1, 0x00},
      {512, 128, 0x00},
  };
  TempFolder folder{"simctl-images"};
  DiskDescription withImage = Disk("3A4");
  withImage.image = folder.File("disk.img");
  Controller memory(Disk("3A4")), file(withImage);
  const uint32_t span = 700;
  Bytes model(size_t(span) * 512, 0);
  for (const Write& w : writes) {
    for (uint32_t i = 0; i < w.count; ++i) {
      Bytes sector(512, uint8_t(w.fill));
      if (w.fill < 0) std::iota(sector.begin(), sector.end(), uint8_t(w.lba + i));
      std::copy(sector.begin(), sector.end(), model.begin() + size_t(w.lba + i) * 512);
      memory.WriteWholeSector(w.lba + i, sector.data());
      file.WriteWholeSector(w.lba + i, sector.data());
    }
  }
  Bytes back(512);
  for (Controller* c : {&memory, &file}) {
    for (uint32_t lba = 0; lba < span; ++lba) {
      c->ReadWholeSector(lba, back.data());
      ASSERT_TRUE(std::equal(back.begin(), back.end(), model.begin() + size_t(lba) * 512))
          << (c == &memory ? "memory" : "file") << ", sector " << lba;
    }
  }
}

// A power cut after a command leaves the image with exactly what the
// commands before it wrote.
TEST(SimController, PowerCutLeavesTheImageAsTheLastCommandLeftIt) {
  for (int cutAfter : {0, 1, 3}) {
    SCOPED_TRACE(cutAfter);
    TempFolder folder{"simctl-images"};
    DiskDescription d = Disk("3A6");
    d.image = folder.File("disk.img");
    {
      Controller c(d);
      simctl::Fault cut;
      cut.kind = simctl::Fault::PowerCut;
      cut.count = cutAfter;
      c.InjectFault(cut);
      for (uint32_t lba = 0; lba < 5; ++lba) {
        Bytes sector(512, uint8_t(0x40 + lba));
        SendBlock(c, 0, AddressBlock(0x2A, 0, lba, 1), Direction::Out, &sector);
      }
      Send(c, 0, {0xF1, 0, 0, 0, 0, 0, 0, 0, 1}, Direction::None);
    }
    Controller after(d);
    EXPECT_FALSE(after.WriteProtected());
    for (uint32_t lba = 0; lba < 5; ++lba) {
      Bytes back(512);
      after.ReadWholeSector(lba, back.data());
      EXPECT_EQ(back, Bytes(512, lba < uint32_t(cutAfter) ? uint8_t(0x40 + lba) : 0)) << lba;
    }
  }
}

}  // namespace
