#pragma once
// Test-only: a folder of the test's own under /tmp, removed with all it
// holds when the object goes. Library code never includes this file.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace pelrin::testkit {

class TempDir {
 public:
  // /tmp/PREFIX-XXXXXX; path() is empty when it could not be made.
  explicit TempDir(std::string_view prefix) {
    std::string name = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) path_ = std::move(name);
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace pelrin::testkit
