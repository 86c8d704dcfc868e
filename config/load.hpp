#pragma once
// Finding and reading the configuration file: "pelrin.ini" in the program's
// directory, else the user's own ($XDG_CONFIG_HOME/pelrin/pelrin.ini), else
// "/etc/pelrin.ini"; read only when no other user can have chosen its bytes
// (os/trusted_file.hpp). Parsing is ParseConfig's job; this is the thin part
// that touches the file system.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "text/error.hpp"

namespace pelrin {

inline constexpr std::string_view kConfigFileName = "pelrin.ini";
inline constexpr std::string_view kSystemConfigPath = "/etc/pelrin.ini";

// The process's working directory, or the error "getcwd: <reason>".
using WorkingDirectory = std::function<Result<std::string>()>;
[[nodiscard]] Result<std::string> SystemWorkingDirectory();

// The path cleaned lexically: repeated '/' folded, "." elements dropped,
// each ".." removed with the element before it (a ".." right after the
// root is dropped), no trailing '/' except on the root itself.
std::string CleanPath(std::string_view path);

// The PROGRAM's directory, not the working directory, despite the name: the
// absolute directory of the invocation path (the first element of the
// argument vector), with '/' as separator: its part up to the last '/',
// joined to the working directory when that part is not absolute, cleaned,
// and then every backslash replaced by '/'. A bare name (a program started
// through the search path) gives the working directory. Fails only when the
// working directory is needed and can't be had.
[[nodiscard]] Result<std::string> GetCurrentDirectory(
    std::string_view invocation_path,
    const WorkingDirectory& working_directory = SystemWorkingDirectory);

// true when the path's status can be read (symbolic links followed); false
// when the system says it doesn't exist; false and the error otherwise.
[[nodiscard]] Result<bool> PathExists(const std::string& path);

// What the user's own file is found by. The system's are the process's
// environment and its user's passwd entry.
struct UserPlaces {
  std::optional<std::string> xdg_config_home;  // $XDG_CONFIG_HOME, when set
  std::optional<std::string> home;             // $HOME, when set
  // The home directory of the user's passwd entry, asked only when HOME
  // is not an absolute path.
  std::function<std::optional<std::string>()> passwd_home;
};
[[nodiscard]] UserPlaces SystemUserPlaces();

// "$XDG_CONFIG_HOME/pelrin/pelrin.ini" when XDG_CONFIG_HOME is an absolute
// path (the XDG Base Directory rules: a relative one is ignored), else
// "HOME/.config/pelrin/pelrin.ini", HOME taken from $HOME when that is
// absolute and from the passwd entry otherwise; none when neither gives an
// absolute directory.
std::optional<std::string> UserConfigPath(const UserPlaces& places);

// The places looked in, in order: "<program_dir>/pelrin.ini" (when the
// program's directory is known), the user's own file (when there is one),
// and "/etc/pelrin.ini", always the last.
std::vector<std::string> ConfigCandidates(std::optional<std::string_view> program_dir,
                                          const std::optional<std::string>& user_config);

// The first candidate that PathExists says true for, else the last one
// (whether the others are missing or their status can't be read). A
// candidate that exists is never passed over, readable or not.
std::string LocateConfig(std::span<const std::string> candidates);

// LocateConfig over the program's directory, the user's file by
// SystemUserPlaces, and the system file.
std::string LocateConfig(std::string_view program_dir);

// A file read and parsed, with what its descriptor said of it.
struct LoadedConfig {
  ConfigFile file;
  std::string path;
  uid_t owner = 0;
  mode_t mode = 0;
};

// Opens the file at path for the running user as OpenTrustedFile does
// (every directory on its path looked at on the way; the file checked on the
// descriptor that is read), reads it to the end, closes and parses it.
// Errors: "open <path>: <reason>"; OpenTrustedFile's text when someone else
// may have chosen its bytes; "BOM: read <path>: <reason>" when reading its
// first bytes fails (the path names a directory); "read <path>: <reason>"
// for a later read; else ParseConfig's, which hides secret_keys' values.
[[nodiscard]] Result<LoadedConfig> ReadConfigFile(
    const std::string& path, std::span<const std::string_view> secret_keys = {});

// ReadConfigFile's file alone.
[[nodiscard]] Result<ConfigFile> ReadConfig(const std::string& path,
                                            std::span<const std::string_view> secret_keys = {});

// The warning for a file that holds a secret and others may read (the
// "other" read bit; group access is the administrator's choice), or none:
//   "/etc/pelrin.ini holds MAIL_KEY and others may read it (mode 0644):
//    chmod 600 /etc/pelrin.ini"
std::optional<std::string> ReadableByOthersWarning(const LoadedConfig& config,
                                                   std::string_view secret_key);

// ReadConfig(LocateConfig(program_dir), secret_keys).
[[nodiscard]] Result<ConfigFile> LoadConfig(std::string_view program_dir,
                                            std::span<const std::string_view> secret_keys = {});

}  // namespace pelrin
