// Prints how fast sectors move through the exported interface, the
// pass-through family and the simulated host down to the simulated
// controller, for several transfer sizes, and how long a detection takes.
// Its anchor, in the same run: the same bytes in the same pieces through a
// plain file of the machine (pwrite and pread, in the page cache, as the
// simulated disk lives in memory).  Figures only: no target is judged here.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "Mivra.h"
#include "platform/sim/sim_host.h"
#include "sim/controller.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The anchor: `total` sectors written, then read, in pieces of `count`
// sectors through a plain file; seconds of each pass, or false.
bool PlainFilePasses(int fd, uint32_t total, uint16_t count, std::vector<uint8_t>& buffer,
                     double* write, double* read) {
  const size_t bytes = size_t(count) * 512;
  auto start = std::chrono::steady_clock::now();
  for (uint32_t lba = 0; lba + count <= total; lba += count)
    if (pwrite(fd, buffer.data(), bytes, off_t(lba) * 512) != ssize_t(bytes)) return false;
  *write = Seconds(start);
  start = std::chrono::steady_clock::now();
  for (uint32_t lba = 0; lba + count <= total; lba += count)
    if (pread(fd, buffer.data(), bytes, off_t(lba) * 512) != ssize_t(bytes)) return false;
  *read = Seconds(start);
  return true;
}

}  // namespace

int main() {
  simhost::Configure(
      "[host]\nos_build = 2600\nadmin = 1\nrelay = running\n"
      "[disk]\nletter = E\nkind = 3A6\ncapacity_mib = 512\nlun1 = cdrom\nlun1_letter = F\n");
  MivraHandle h = Mivra_CreateCUSBDevice();
  auto start = std::chrono::steady_clock::now();
  const int detections = 20;
  for (int i = 0; i < detections; ++i) Mivra_DeviceExist(h);
  std::printf("detection: %.3f ms each\n", 1000 * Seconds(start) / detections);

  const uint32_t totalSectors = 64 * 2048;  // 64 MiB per pass
  std::vector<uint8_t> buffer(255 * 512, 0xA5);
  const char* tmp = std::getenv("TMPDIR");
  std::string plainPath = std::string(tmp && *tmp ? tmp : "/tmp") + "/mivra_bench_sectors_XXXXXX";
  const int plain = mkstemp(&plainPath[0]);
  if (plain >= 0) unlink(plainPath.c_str());
  Mivra_OpenLogicalDrive(h, 0);
  for (uint16_t count : {1, 8, 64, 255}) {
    start = std::chrono::steady_clock::now();
    for (uint32_t lba = 0; lba + count <= totalSectors; lba += count)
      Mivra_WriteLogicalSectors(h, 0, lba, count, buffer.data());
    double write = Seconds(start);
    start = std::chrono::steady_clock::now();
    for (uint32_t lba = 0; lba + count <= totalSectors; lba += count)
      Mivra_ReadLogicalSectors(h, 0, lba, count, buffer.data());
    double read = Seconds(start);
    std::printf("%3u sectors per command: write %7.1f MiB/s, read %7.1f MiB/s", count,
                64 / write, 64 / read);
    double plainWrite, plainRead;
    if (plain >= 0 && PlainFilePasses(plain, totalSectors, count, buffer, &plainWrite, &plainRead))
      std::printf("   plain file: write %8.1f MiB/s, read %8.1f MiB/s\n", 64 / plainWrite,
                  64 / plainRead);
    else
      std::printf("   plain file: cannot be used\n");
  }
  if (plain >= 0) close(plain);
  Mivra_CloseLogicalDrive(h, 0);
  Mivra_DestroyCUSBDevice(h);

  // The simulated controller's own memory: 256 MiB of sectors that differ.
  {
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    simctl::DiskDescription d;
    d.kind = "3A6";
    d.capacityMiB = 320;
    simctl::Controller c(d);
    std::vector<uint8_t> sector(512, 0x3C);
    const uint32_t sectors = 256 * 2048;
    for (uint32_t lba = 0; lba < sectors; ++lba) {
      std::memcpy(sector.data(), &lba, sizeof lba);
      c.WriteWholeSector(lba, sector.data());
    }
    getrusage(RUSAGE_SELF, &after);
    std::printf("controller store: %u MiB of sectors written, peak memory grew by %ld KiB\n",
                sectors / 2048, after.ru_maxrss - before.ru_maxrss);
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory: %ld KiB\n", usage.ru_maxrss);
  return 0;
}
