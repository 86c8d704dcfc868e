#include "config/load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

#include "text/gcc_workarounds.hpp"

namespace pelrin {

Result<std::string> SystemWorkingDirectory() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.data()));
      return buf;
    }
    if (errno != ERANGE) return Fail("getcwd: " + ErrnoText(errno));
    buf.resize(buf.size() * 2);
  }
}

std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> elements;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view element = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);  // a relative path keeps its leading ".."
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  // GCC bug 105329: a false -Wrestrict on assigning a one-character literal.
  PELRIN_GCC_RESTRICT_BUG_BEGIN
  if (out.empty()) out = ".";
  PELRIN_GCC_RESTRICT_BUG_END
  return out;
}

Result<std::string> GetCurrentDirectory(std::string_view invocation_path,
                                        const WorkingDirectory& working_directory) {
  const std::size_t slash = invocation_path.rfind('/');
  std::string dir(slash == std::string_view::npos ? std::string_view()
                                                  : invocation_path.substr(0, slash + 1));
  if (!dir.starts_with('/')) {
    Result<std::string> wd = working_directory();
    if (!wd) return std::unexpected(std::move(wd.error()));
    dir = *wd + "/" + dir;
  }
  dir = CleanPath(dir);
  // After cleaning, so "a\..\" is one element, not a step up.
  std::replace(dir.begin(), dir.end(), '\\', '/');
  return dir;
}

Result<bool> PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail("stat " + path + ": " + ErrnoText(errno));
}

std::string LocateConfig(std::string_view program_dir) {
  std::string candidate(program_dir);
  candidate += '/';
  candidate += kConfigFileName;
  if (Result<bool> exists = PathExists(candidate); exists && *exists) return candidate;
  return std::string(kSystemConfigPath);
}

namespace {

// Reads the whole of fd. The byte-order mark is looked for in the first
// three bytes, so a failure before those are in is reported as "BOM: ...".
Result<std::string> ReadAll(int fd, const std::string& path) {
  std::size_t size = 64 * 1024;
  struct stat st;
  // One byte more than a regular file holds, so the read that finds its end
  // needs no larger buffer.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
    size = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::string data(size, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string text = "read " + path + ": " + ErrnoText(errno);
      if (used < 3) text = "BOM: " + text;
      return Fail(std::move(text));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  data.resize(used);
  return data;
}

}  // namespace

Result<ConfigFile> ReadConfig(const std::string& path,
                              std::span<const std::string_view> secret_keys) {
  // Opened without waiting, so a FIFO with no writer can't hold the run at
  // open(); reads then block as usual (and see the end at once without one).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  Result<ConfigFile> config = Fail("");
  try {
    Result<std::string> data = ReadAll(fd, path);
    if (data) {
      ::close(fd);  // a failure to close changes nothing read
      fd = -1;
      config = ParseConfig(*data, secret_keys);
    } else {
      config = std::unexpected(std::move(data.error()));
    }
  } catch (const std::bad_alloc&) {
    // A file too large for memory (or a sparse one that claims to be) ends
    // the load with a clear error, not an abort.
    config = Fail("read " + path + ": " + ErrnoText(ENOMEM));
  }
  if (fd >= 0) ::close(fd);
  return config;
}

Result<ConfigFile> LoadConfig(std::string_view program_dir,
                              std::span<const std::string_view> secret_keys) {
  return ReadConfig(LocateConfig(program_dir), secret_keys);
}

}  // namespace pelrin
