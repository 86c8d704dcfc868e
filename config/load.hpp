#pragma once
// Finding and reading the configuration file: "pelrin.ini" in the program's
// directory, else "/etc/pelrin.ini". Parsing is ParseConfig's job; this is
// the thin part that touches the file system.

#include <functional>
#include <string>
#include <string_view>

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

// "<program_dir>/pelrin.ini" when PathExists says true for it, else
// "/etc/pelrin.ini" (whether the candidate is missing or its status can't be
// read). A candidate that exists is never passed over, readable or not.
std::string LocateConfig(std::string_view program_dir);

// Opens, reads to the end, closes and parses the file at path. Errors:
// "open <path>: <reason>"; "BOM: read <path>: <reason>" when reading its
// first bytes fails (the path names a directory); "read <path>: <reason>"
// for a later read; else ParseConfig's, which hides secret_keys' values.
[[nodiscard]] Result<ConfigFile> ReadConfig(const std::string& path,
                                            std::span<const std::string_view> secret_keys = {});

// ReadConfig(LocateConfig(program_dir), secret_keys).
[[nodiscard]] Result<ConfigFile> LoadConfig(std::string_view program_dir,
                                            std::span<const std::string_view> secret_keys = {});

}  // namespace pelrin
