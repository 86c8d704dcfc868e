#pragma once
// The run up to the point where everything needed for sending is known:
// the configuration is found and loaded, the account settings read from its
// section "global", the options parsed, the recipient line printed and the
// log format set.

#include <optional>
#include <string>
#include <vector>

#include "account/account.hpp"

namespace pelrin {

// The texts of -t, -s, -a and -r as given, empty by default.
struct CommandOptions {
  std::string text;        // -t: the body text
  std::string subject;     // -s
  std::string attach;      // -a: the file to attach
  std::string recipients;  // -r: addresses separated by white space
};

struct StartupResult {
  AccountSettings settings;  // the account's keys, checked
  CommandOptions options;
  std::vector<std::string> recipients;  // -r split at runs of white space
};

// The exit status a run ends with when start-up finishes it: 1 when the
// configuration can't be loaded, 2 after an option error, 0 after -h.
struct ExitStatus {
  int code;
};

// Runs start-up on the process's argument vector and fills run, which the
// caller holds, so the password is never moved from one result to another.
// Returns the exit status when start-up ends the run, nothing when the
// sending run is to follow. What it prints is already written (and standard
// output flushed) when it returns.
[[nodiscard]] std::optional<ExitStatus> StartUp(int argc, const char* const* argv,
                                                StartupResult& run);

}  // namespace pelrin
