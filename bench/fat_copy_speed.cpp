// Prints how long Mivra_CopyFile takes to copy a generated tree of 2,000
// files (98 MiB) into a 256 MiB FAT32 volume made by mkfs.fat, beside
// mtools' `mcopy -s` copying the same tree into the same volume, both in
// this one run; then both again for 200 more files into the volume that
// already holds the tree, which shows whether the cost of a file depends on
// what the volume holds.  Figures only: no target is judged here.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Mivra.h"
#include "platform/sim/sim_host.h"
#include "sim/controller.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kPartitionStart = 2048;           // sectors before the volume
constexpr uint32_t kVolumeSectors = 256u * 2048;     // 256 MiB
constexpr uint64_t kTreeBytes = 98ull << 20;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `files` files in folders of `perFolder`, names long and short, sizes
// spread around total / files.
void MakeTree(const fs::path& top, int files, uint64_t total, const std::string& prefix,
              int perFolder = 100) {
  uint32_t x = 12345;
  auto next = [&]() { return x = x * 1103515245u + 12345u; };
  const uint64_t mean = total / uint64_t(files);
  std::vector<char> data(2 * mean + 1);
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(next() >> 16);
  uint64_t left = total;
  for (int i = 0; i < files; ++i) {
    fs::path folder = top / (prefix + " folder " + std::to_string(i / perFolder));
    if (i % perFolder == 0) fs::create_directories(folder);
    uint64_t size = i + 1 == files ? left : mean / 2 + next() % mean;
    if (size > left) size = left;
    left -= size;
    std::string name = i % 3 ? prefix + " file number " + std::to_string(i) + ".dat"
                             : "F" + std::to_string(i) + ".BIN";
    std::ofstream(folder / name, std::ios::binary).write(data.data(), std::streamsize(size));
  }
}

// A disk image: an MBR with one FAT32 partition at sector 2048, made by
// mkfs.fat.
bool MakeDisk(const fs::path& image) {
  {
    std::ofstream out(image, std::ios::binary);
    std::vector<uint8_t> mbr(512, 0);
    mbr[0x1BE] = 0x80;
    mbr[0x1BF] = 1;
    mbr[0x1C0] = 1;
    mbr[0x1C2] = 0x0C;
    for (int i = 0; i < 4; ++i) {
      mbr[0x1C6 + i] = uint8_t(kPartitionStart >> (8 * i));
      mbr[0x1CA + i] = uint8_t(kVolumeSectors >> (8 * i));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    out.write(reinterpret_cast<const char*>(mbr.data()), 512);
  }
  fs::resize_file(image, uint64_t(kPartitionStart + kVolumeSectors) * 512);
  return Run("mkfs.fat -F 32 -S 512 --offset=" + std::to_string(kPartitionStart) + " " +
             image.string() + " " + std::to_string(kVolumeSectors / 2) + " >/dev/null") == 0;
}

// Loads a disk image into the simulated disk behind E:; `whole`: its zero
// sectors too (else they are taken to be zero there already).
void LoadDisk(const fs::path& image, bool whole = false) {
  simctl::Controller* disk = simhost::ControllerAt('E');
  std::ifstream in(image, std::ios::binary);
  std::vector<char> sector(512);
  for (uint32_t lba = 0; in.read(sector.data(), 512); ++lba) {
    bool zero = true;
    for (char ch : sector) zero = zero && ch == 0;
    if (whole || !zero) disk->WriteWholeSector(lba, reinterpret_cast<const uint8_t*>(sector.data()));
  }
}

double TimeMcopy(const fs::path& image, const fs::path& tree) {
  auto start = std::chrono::steady_clock::now();
  const std::string command = "MTOOLS_SKIP_CHECK=1 mcopy -s -Q -i " + image.string() + "@@" +
                              std::to_string(kPartitionStart * 512) + " '" + tree.string() +
                              "'/* ::/";
  if (Run(command) != 0) std::printf("mcopy failed\n");
  return Seconds(start);
}

double TimeCopyFile(MivraHandle h, const char* folder) {
  std::vector<char> path(folder, folder + std::strlen(folder) + 1);
  auto start = std::chrono::steady_clock::now();
  uint32_t ok = Mivra_CopyFile(h, 1, path.data());
  double seconds = Seconds(start);
  simhost::TakeConsoleOutput();
  if (!ok) std::printf("Mivra_CopyFile answered 0\n");
  return seconds;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/mivra_bench_copy_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const fs::path tree = root / "C" / "tree", more = root / "C" / "more";
  MakeTree(tree, 2000, kTreeBytes, "Tree");
  MakeTree(more, 200, kTreeBytes / 10, "More");
  // Many long names with one beginning in one folder, at two sizes: the
  // cost per file must not grow with the folder.  (mcopy has no figure
  // here: its time grows with the square of such a folder.)
  MakeTree(root / "C" / "wide1", 1000, 1000 * 512, "Wide", 1000);
  MakeTree(root / "C" / "wide4", 4000, 4000 * 512, "Wide", 4000);
  const fs::path pristine = root / "disk.img", mcopyDisk = root / "mcopy.img";
  if (!MakeDisk(pristine)) {
    std::printf("mkfs.fat failed\n");
    return 1;
  }

  fs::copy_file(pristine, mcopyDisk);
  const double mcopyTree = TimeMcopy(mcopyDisk, tree);
  const double mcopyMore = TimeMcopy(mcopyDisk, more);

  simhost::Configure("[host]\nos_build = 2600\nadmin = 1\nroot = " + root.string() +
                     "\n[disk]\nletter = E\nkind = 3A6\ncapacity_mib = 288\nlun1 = none\n");
  simhost::SetConsoleCapture(true);
  MivraHandle h = Mivra_CreateCUSBDevice();
  Mivra_DeviceExist(h);
  Mivra_SetCurrentDriveNumber(h, 0);
  LoadDisk(pristine);
  const double copyTree = TimeCopyFile(h, "C:\\tree");
  const double copyMore = TimeCopyFile(h, "C:\\more");
  LoadDisk(pristine, true);   // the empty volume again
  const double copyWide1 = TimeCopyFile(h, "C:\\wide1");
  LoadDisk(pristine, true);
  const double copyWide4 = TimeCopyFile(h, "C:\\wide4");
  Mivra_DestroyCUSBDevice(h);

  // The simulation's own share: the same amount of data written as
  // 128-sector commands into a fresh disk, with no file system work.
  simhost::Configure("[host]\nos_build = 2600\nadmin = 1\n[disk]\nletter = E\nkind = 3A6\n"
                     "capacity_mib = 288\nlun1 = none\n");
  h = Mivra_CreateCUSBDevice();
  Mivra_DeviceExist(h);
  std::vector<uint8_t> piece(128 * 512);
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = uint8_t(i * 7 + i / 512);
  Mivra_OpenLogicalDrive(h, 0);
  auto start = std::chrono::steady_clock::now();
  for (uint32_t lba = 0; lba < kTreeBytes / 512; lba += 128)
    Mivra_WriteLogicalSectors(h, 0, kPartitionStart + lba, 128, piece.data());
  const double simulation = Seconds(start);
  Mivra_CloseLogicalDrive(h, 0);
  Mivra_DestroyCUSBDevice(h);

  std::printf("2,000 files, 98 MiB into an empty 256 MiB FAT32 volume:\n");
  std::printf("  Mivra_CopyFile %8.3f s   mcopy -s %8.3f s   ratio %.2f\n", copyTree, mcopyTree,
              copyTree / mcopyTree);
  std::printf("200 more files, 9.8 MiB into the volume that holds them:\n");
  std::printf("  Mivra_CopyFile %8.3f s   mcopy -s %8.3f s   ratio %.2f\n", copyMore, mcopyMore,
              copyMore / mcopyMore);
  std::printf("small files with long names of one beginning in one folder, Mivra_CopyFile:\n");
  std::printf("  1,000 files %8.3f s (%.3f ms each)   4,000 files %8.3f s (%.3f ms each)\n",
              copyWide1, copyWide1, copyWide4, copyWide4 / 4);
  std::printf("the simulated disk alone takes %.3f s for 98 MiB in 64 KiB writes\n", simulation);
  std::printf("per file: %.3f ms into the empty volume, %.3f ms into the filled one\n",
              1000 * copyTree / 2000, 1000 * copyMore / 200);
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory: %ld KiB\n", usage.ru_maxrss);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
