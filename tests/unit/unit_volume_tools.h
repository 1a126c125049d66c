// Volume images moved between files and a simulated unit, and the outside
// tools (mkfs.fat, mtools, fsck.fat) that make and judge them.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim/controller.h"

namespace mivra {

struct ToolResult {
  int status = -1;
  std::string output;
};

// Runs a shell command with mtools' geometry check off; its status and
// both outputs.
inline ToolResult RunTool(const std::string& command) {
  ToolResult r;
  FILE* p = popen(("MTOOLS_SKIP_CHECK=1 " + command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
  const int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Runs a tool that must succeed; its output.
inline std::string MustRun(const std::string& command) {
  ToolResult r = RunTool(command);
  EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
  return r.output;
}

// fsck.fat -n finds nothing to mend in the image.
inline void ExpectCleanFat(const std::string& image) {
  ToolResult f = RunTool("/usr/sbin/fsck.fat -n -v " + image);
  EXPECT_EQ(f.status, 0) << f.output;
  for (const char* word : {"arning", "Orphan", "checksum", "Free cluster summary wrong", "differ",
                           "Truncating", "chain", "Marking"})
    EXPECT_EQ(f.output.find(word), std::string::npos) << word << "\n" << f.output;
}

inline std::string ReadFileBytes(const std::string& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    std::fclose(f);
  }
  return bytes;
}

// Copies an image file into a fresh unit's sectors from `first` on
// (512-byte units).  A fresh unit reads zeros, so sectors of zeros are
// left out.
inline void LoadUnit(simctl::Controller& c, uint8_t lun, uint32_t first, const std::string& image) {
  const std::string bytes = ReadFileBytes(image);
  ASSERT_EQ(bytes.size() % 512, 0u) << image;
  ASSERT_LE(first + bytes.size() / 512, c.UnitSectors(lun)) << image;
  static const char kZeros[512] = {};
  for (size_t i = 0; i < bytes.size() / 512; ++i)
    if (std::memcmp(&bytes[i * 512], kZeros, 512) != 0)
      c.WriteUnitSector(lun, first + uint32_t(i), reinterpret_cast<const uint8_t*>(&bytes[i * 512]));
}

// Writes `count` sectors of a unit from `first` on into an image file.
inline void DumpUnit(const simctl::Controller& c, uint8_t lun, uint32_t first, uint32_t count,
                     const std::string& image) {
  std::ofstream out(image, std::ios::binary | std::ios::trunc);
  std::vector<uint8_t> sector(512);
  for (uint32_t i = 0; i < count; ++i) {
    c.ReadUnitSector(lun, first + i, sector.data());
    out.write(reinterpret_cast<const char*>(sector.data()), 512);
  }
}

}  // namespace mivra
