#include "config/load.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "os/passwd_home.hpp"
#include "os/read_file.hpp"
#include "os/trusted_file.hpp"
#include "text/gcc_workarounds.hpp"
#include "text/wipe.hpp"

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

namespace {

std::optional<std::string> Environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool Absolute(std::string_view dir) { return dir.starts_with('/'); }

}  // namespace

UserPlaces SystemUserPlaces() {
  return UserPlaces{Environment("XDG_CONFIG_HOME"), Environment("HOME"), PasswdHome};
}

std::optional<std::string> UserConfigPath(const UserPlaces& places) {
  const std::optional<std::string>& xdg = places.xdg_config_home;
  if (xdg && Absolute(*xdg)) return *xdg + "/pelrin/pelrin.ini";
  std::optional<std::string> home = places.home;
  if (!(home && Absolute(*home)) && places.passwd_home) home = places.passwd_home();
  if (!home || !Absolute(*home)) return std::nullopt;
  return *home + "/.config/pelrin/pelrin.ini";
}

std::vector<std::string> ConfigCandidates(std::optional<std::string_view> program_dir,
                                          const std::optional<std::string>& user_config) {
  std::vector<std::string> out;
  if (program_dir) {
    std::string candidate(*program_dir);
    candidate += '/';
    candidate += kConfigFileName;
    out.push_back(std::move(candidate));
  }
  if (user_config) out.push_back(*user_config);
  out.emplace_back(kSystemConfigPath);
  return out;
}

std::string LocateConfig(std::span<const std::string> candidates) {
  for (const std::string& candidate : candidates.first(candidates.size() - 1)) {
    if (Result<bool> exists = PathExists(candidate); exists && *exists) return candidate;
  }
  return candidates.back();
}

std::string LocateConfig(std::string_view program_dir) {
  return LocateConfig(ConfigCandidates(program_dir, UserConfigPath(SystemUserPlaces())));
}

Result<LoadedConfig> ReadConfigFile(const std::string& path,
                                    std::span<const std::string_view> secret_keys) {
  // A FIFO is opened without waiting, so one with no writer can't hold the
  // run at open(); reads then block as usual (and see the end at once
  // without one).
  std::expected<TrustedFile, TrustedFileError> opened = OpenTrustedFile(path, ::geteuid());
  if (!opened) {
    if (opened.error().kind == TrustedFileError::Kind::kOpen) {
      return Fail("open " + path + ": " + ErrnoText(opened.error().err));
    }
    return Fail(std::move(opened.error().text));
  }
  std::expected<std::string, ReadFileError> data = ReadOpenFile(opened->fd.Get());
  opened->fd.Reset();
  if (!data) {
    ReadFileError& e = data.error();
    // The byte-order mark is looked for in the first three bytes, so a read
    // that fails before those are in is reported as "BOM: ...".
    const bool before_mark = e.read_before.size() < 3;
    Wipe(e.read_before);  // what was read may hold a secret too
    // A file too large for memory (or a sparse one that claims to be) ends
    // the load with a clear error, not an abort.
    if (e.step == ReadFileError::Step::kAllocate) {
      return Fail("read " + path + ": " + ErrnoText(ENOMEM));
    }
    return Fail((before_mark ? "BOM: read " : "read ") + path + ": " + ErrnoText(e.err));
  }
  Result<ConfigFile> parsed = [&]() -> Result<ConfigFile> {
    try {
      return ParseConfig(*data, secret_keys);
    } catch (const std::bad_alloc&) {
      // Memory that runs out while parsing what was read is reported as the
      // read's, as for a file too large to read.
      return Fail("read " + path + ": " + ErrnoText(ENOMEM));
    }
  }();
  // The file's bytes hold the secret keys' values as written: only the
  // parsed file keeps them from here on.
  Wipe(*data);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return LoadedConfig{std::move(*parsed), path, opened->owner, opened->mode};
}

Result<ConfigFile> ReadConfig(const std::string& path,
                              std::span<const std::string_view> secret_keys) {
  Result<LoadedConfig> loaded = ReadConfigFile(path, secret_keys);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(loaded->file);
}

std::optional<std::string> ReadableByOthersWarning(const LoadedConfig& config,
                                                   std::string_view secret_key) {
  if ((config.mode & S_IROTH) == 0) return std::nullopt;
  return config.path + " holds " + std::string(secret_key) + " and others may read it (mode " +
         OctalMode(config.mode) + "): chmod 600 " + config.path;
}

Result<ConfigFile> LoadConfig(std::string_view program_dir,
                              std::span<const std::string_view> secret_keys) {
  return ReadConfig(LocateConfig(program_dir), secret_keys);
}

}  // namespace pelrin
