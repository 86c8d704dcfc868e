#include "account/token_program.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "os/command.hpp"
#include "os/stderr.hpp"

namespace pelrin {
namespace {

constexpr std::string_view kTokenProgram = "pelrin-oauth2";
// MAIL_KEY_COMMAND's 30 s, the token file's lock (held by another run for
// at most its own 30 s exchange), and one exchange with the token endpoint
// of 30 s.
constexpr auto kTokenProgramTime = std::chrono::seconds(100);

}  // namespace

Result<std::string> OwnFolder() {
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= self.size()) {
    return Fail(std::string(kTokenProgram) +
                ": cannot find the program's own directory (/proc/self/exe): " + ErrnoText(errno));
  }
  self.resize(static_cast<std::size_t>(n));
  return self.substr(0, self.rfind('/') + 1);
}

Result<Secret> RunTokenProgram(std::span<const std::string> folders, const std::string& config_path,
                               const AccountSettings& settings) {
  const std::string name(kTokenProgram);
  std::string program;
  for (const std::string& folder : folders) {
    std::string candidate = folder;
    if (!candidate.empty() && candidate.back() != '/') candidate += '/';
    candidate += name;
    if (program.empty()) program = candidate;
    if (::access(candidate.c_str(), X_OK) == 0) {
      program = std::move(candidate);
      break;
    }
  }
  if (program.empty()) return Fail(name + ": no folder to look for it in");
  CommandLimits limits;
  limits.time = kTokenProgramTime;
  Result<Secret> token =
      RunSecretProgram(name, program,
                       {program, "--config", config_path, "--account", settings.section, "token"},
                       WriteStderr, limits);
  if (!token && token.error().kind == ErrorKind::kExited && token.error().code == 1) {
    return Fail("");  // its log line is written
  }
  return token;
}

}  // namespace pelrin
