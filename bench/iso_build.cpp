// Prints how long Mivra_BuildISO takes, beside genisoimage -J on the same
// folder, for three generated trees: 2,000 files of about 98 MiB in
// nested folders, a tree of many small files, and 32,000 small files in
// one folder.  Both run in this one program run, one after the other, on
// the same host files; the figures are wall-clock and CPU seconds.
// Figures only: no target is judged here.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Mivra.h"
#include "platform/sim/sim_host.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Figures {
  double wall = 0, cpu = 0;
  bool ok = false;
};

double CpuSeconds(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A reproducible pseudo-random sequence, so both tools see the same tree.
struct Random {
  uint32_t state;
  uint32_t Next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
};

void WriteFile(const fs::path& path, size_t size, Random& random) {
  static std::vector<char> data;
  if (data.size() < size) {
    data.resize(size);
    for (size_t i = 0; i < size; ++i) data[i] = char(random.Next());
  }
  std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(size));
}

// files spread over folders of `perFolder` files, two levels deep; sizes
// uniform in [minSize, maxSize].
uint64_t MakeTree(const fs::path& root, int files, int perFolder, size_t minSize,
                  size_t maxSize) {
  Random random{12345};
  uint64_t bytes = 0;
  for (int i = 0; i < files; ++i) {
    int folder = i / perFolder;
    fs::path dir = perFolder >= files
                       ? root
                       : root / ("group " + std::to_string(folder / 10)) /
                             ("Folder_" + std::to_string(folder));
    if (i % perFolder == 0) fs::create_directories(dir);
    size_t size = minSize + random.Next() % (maxSize - minSize + 1);
    char name[64];
    std::snprintf(name, sizeof name, "File %05u-%u.dat", random.Next() % 100000, unsigned(i));
    WriteFile(dir / name, size, random);
    bytes += size;
  }
  return bytes;
}

Figures RunGenisoimage(const fs::path& source, const fs::path& image) {
  Figures f;
  std::string src = source.string(), out = image.string();
  const char* argv[] = {"genisoimage", "-quiet", "-J", "-o", out.c_str(), src.c_str(), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "genisoimage", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return f;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  f.wall = Since(start);
  f.cpu = CpuSeconds(usage);
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
}

Figures RunBuildISO(MivraHandle h, const std::string& dosSource, const fs::path& hostOut) {
  Figures f;
  alignas(4) static char block[600];
  std::memset(block, 0, sizeof block);
  std::strcpy(block, dosSource.c_str());
  std::strcpy(block + 260, "mivra.iso");
  std::strcpy(block + 520, "BENCH");
  char out[] = "C:\\out\\";
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  f.ok = Mivra_BuildISO(h, out, block) == 1;
  f.wall = Since(start);
  getrusage(RUSAGE_SELF, &after);
  f.cpu = CpuSeconds(after) - CpuSeconds(before);
  (void)hostOut;
  return f;
}

// Reads every file of the tree once, so that both tools find it in the
// page cache.
void WarmUp(const fs::path& folder) {
  std::vector<char> buffer(1 << 16);
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    while (in.read(buffer.data(), std::streamsize(buffer.size()))) {
    }
  }
}

}  // namespace

// Arguments: an optional tree number (0..2) to run only that tree, and
// "--no-anchor" to leave genisoimage out (for profiling the build alone).
int main(int argc, char** argv) {
  int only = -1;
  bool skipAnchor = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-anchor") == 0) skipAnchor = true;
    else only = std::atoi(argv[i]);
  }
  char tmpl[] = "/tmp/mivra_bench_iso_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const fs::path c = root / "C";
  fs::create_directories(c / "out");
  std::string error;
  if (!simhost::Configure("[host]\nroot = " + root.string() + "\n", &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  MivraHandle h = Mivra_CreateCUSBDevice();

  struct Tree {
    const char* name;
    int files, perFolder;
    size_t minSize, maxSize;
  } trees[] = {
      {"2,000 files in 40 folders", 2000, 50, 1024, 99 * 1024},
      {"20,000 small files in 200 folders", 20000, 100, 100, 4000},
      {"32,000 small files in one folder", 32000, 32000, 10, 200},
  };
  std::printf("%-36s %9s  %22s  %22s  %s\n", "tree", "MiB", "Mivra_BuildISO wall/cpu",
              "genisoimage -J wall/cpu", "ratio (cpu)");
  int tree = 0;
  for (const Tree& t : trees) {
    const std::string folder = "src" + std::to_string(tree++);
    uint64_t bytes = MakeTree(c / folder, t.files, t.perFolder, t.minSize, t.maxSize);
    if (only >= 0 && only != tree - 1) {
      std::error_code ec;
      fs::remove_all(c / folder, ec);
      continue;
    }
    WarmUp(c / folder);
    Figures g = skipAnchor ? Figures{} : RunGenisoimage(c / folder, c / "out" / "geniso.iso");
    Figures m = RunBuildISO(h, "C:\\" + folder, c / "out");
    std::printf("%-36s %9.1f  %9.2f s / %7.2f s  %9.2f s / %7.2f s  %.2fx%s\n", t.name,
                double(bytes) / (1 << 20), m.wall, m.cpu, g.wall, g.cpu,
                g.cpu > 0 ? m.cpu / g.cpu : 0.0, m.ok && g.ok ? "" : "  (a build failed)");
    std::error_code ec;
    fs::remove_all(c / folder, ec);
    for (const char* image : {"mivra.iso", "geniso.iso"}) fs::remove(c / "out" / image, ec);
  }
  Mivra_DestroyCUSBDevice(h);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
