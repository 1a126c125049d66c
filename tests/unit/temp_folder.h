// A fresh folder below /tmp for one test, removed with everything in it
// when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace mivra {

class TempFolder {
 public:
  // The folder's name starts with `prefix`; path() is empty if it could not
  // be made.
  explicit TempFolder(const std::string& prefix = "mivra-test") {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(&name[0])) path_ = name;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace mivra
