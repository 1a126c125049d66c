// Runs a command line of the host (a judging tool such as fsck.fat,
// isoinfo or bsdtar) and gives its exit status and output, errors included.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace mivra {

struct RunResult {
  int status = -1;
  std::string output;
};

inline RunResult RunCommand(const std::string& command) {
  RunResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace mivra
