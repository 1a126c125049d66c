// Prints what Mivra_Format of a 4 GiB disk costs on the simulated host
// beside mkfs.fat -F 32 of a 4 GiB image file: both times, and the sectors
// the job writes next to the FAT metadata sectors the volume needs
// (reserved sectors, both FATs, the root cluster).  Figures only: no
// target is judged here.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "Mivra.h"
#include "platform/sim/sim_host.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

uint32_t LE16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t LE32(const uint8_t* p) { return LE16(p) | LE16(p + 2) << 16; }
uint32_t BE16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// Sectors that the commands of the log wrote: WRITE(10), the whole-disk
// write and the page writes (in 512-byte sectors of data).
struct Written {
  uint64_t sectors = 0, pageBytes = 0;
  uint32_t commands = 0;
};

Written CountWrites(const simctl::Controller& disk) {
  Written w;
  for (const simctl::LoggedCommand& c : disk.Log()) {
    if (c.cdb[0] == 0x2A || (c.cdb[0] == 0xFD && c.cdb[1] == 0x0F)) {
      w.sectors += BE16(&c.cdb[7]);
      ++w.commands;
    } else if (c.cdb[0] == 0xFA) {
      w.pageBytes += c.dataLength;
    }
  }
  return w;
}

}  // namespace

int main() {
  // A 4 GiB disk; the anchor gets an image of the same size.
  const uint32_t mib = 4096;
  if (!simhost::Configure("[host]\nos_build = 2600\nadmin = 1\nrelay = absent\n"
                          "[disk]\nletter = E\nkind = 3A6\ncapacity_mib = " +
                          std::to_string(mib) + "\nlun1 = none\n")) {
    std::printf("cannot configure the simulated host\n");
    return 1;
  }
  MivraHandle h = Mivra_CreateCUSBDevice();
  auto start = std::chrono::steady_clock::now();
  Mivra_DeviceExist(h);
  const double detection = Seconds(start);
  Mivra_SetCurrentDriveNumber(h, 0);

  FormatParams p;
  std::memset(&p, 0, sizeof p);
  p.action = 1;      // FAT format, no erase
  p.mediaKind = 0;   // no boot files
  simctl::Controller* disk = simhost::ControllerAt('E');
  disk->ClearLog();
  start = std::chrono::steady_clock::now();
  const uint32_t result = Mivra_Format(h, &p);
  const double format = Seconds(start);
  const Written w = CountWrites(*disk);

  uint8_t mbr[512], boot[512];
  disk->ReadWholeSector(0, mbr);
  const uint32_t first = LE32(&mbr[0x1C6]);
  disk->ReadWholeSector(first, boot);
  const uint32_t reserved = LE16(&boot[0x0E]), fats = boot[0x10], spc = boot[0x0D];
  const uint32_t fatSectors = LE16(&boot[0x16]) ? LE16(&boot[0x16]) : LE32(&boot[0x24]);
  const bool fat32 = LE16(&boot[0x16]) == 0;
  const uint32_t root = fat32 ? spc : (LE16(&boot[0x11]) * 32 + 511) / 512;
  const uint64_t metadata = uint64_t(reserved) + fats * uint64_t(fatSectors) + root;

  std::printf("Mivra_Format of a %u MiB disk (3A6, simulated host): result %u, error %u\n", mib,
              result, Mivra_GetLastError(h));
  std::printf("  call %.3f s, of which the detection at its start about %.3f s\n", format,
              detection);
  std::printf("  volume: %s, %u sectors per cluster, %u reserved, 2 FATs of %u sectors\n",
              fat32 ? "FAT32" : "FAT12/16", spc, reserved, fatSectors);
  std::printf("  sectors written: %llu in %u commands (+ %llu KiB of configuration pages)\n",
              (unsigned long long)w.sectors, w.commands,
              (unsigned long long)(w.pageBytes / 1024));
  std::printf("  FAT metadata the volume needs: %llu sectors (reserved + FATs + root), "
              "+ 1 MBR = %llu; written/needed = %.4f\n",
              (unsigned long long)metadata, (unsigned long long)(metadata + 1),
              double(w.sectors) / double(metadata + 1));
  Mivra_DestroyCUSBDevice(h);

  // The anchor: mkfs.fat on a sparse 4 GiB image file.
  char path[] = "/tmp/mivra_mkfs_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || ftruncate64(fd, off64_t(mib) * 1024 * 1024) != 0) {
    std::printf("no image file for mkfs.fat\n");
    return 1;
  }
  close(fd);
  const std::string command = std::string("/usr/sbin/mkfs.fat -F 32 ") + path + " >/dev/null";
  start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  const double mkfs = Seconds(start);
  unlink(path);
  std::printf("mkfs.fat -F 32 of a %u MiB image file: status %d, %.3f s\n", mib, status, mkfs);
  return 0;
}
