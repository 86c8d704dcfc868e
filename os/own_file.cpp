#include "os/own_file.hpp"

#include <unistd.h>

#include <cerrno>

namespace pelrin {

Result<std::string> OwnProgramFile() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) {
    return Fail("cannot read /proc/self/exe: " + ErrnoText(n < 0 ? errno : ENAMETOOLONG));
  }
  path.resize(static_cast<std::size_t>(n));
  return path;
}

}  // namespace pelrin
