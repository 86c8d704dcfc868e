#include "account/token_program.hpp"

#include <unistd.h>

#include <chrono>

#include "os/command.hpp"
#include "os/own_file.hpp"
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
  Result<std::string> self = OwnProgramFile();
  if (!self) {
    return Fail(std::string(kTokenProgram) +
                ": cannot find the program's own directory: " + self.error().text);
  }
  return self->substr(0, self->rfind('/') + 1);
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
