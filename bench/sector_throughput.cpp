// Prints how fast sectors move through the exported interface, the
// pass-through family and the simulated host down to the simulated
// controller, for several transfer sizes, and how long a detection takes.
// Figures only: no target is judged here.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/resource.h>

#include "Mivra.h"
#include "platform/sim/sim_host.h"
#include "sim/controller.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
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
    std::printf("%3u sectors per command: write %7.1f MiB/s, read %7.1f MiB/s\n", count,
                64 / write, 64 / read);
  }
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
