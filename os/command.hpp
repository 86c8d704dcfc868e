#pragma once
// Running the command that prints a secret (MAIL_KEY_COMMAND), and the check
// that the file naming it can be trusted to.
//
// The command runs as "/bin/sh -c COMMAND" as the user running pelrin, in a
// process group of its own, with standard input from /dev/null. Its standard
// output, without one trailing line feed (and a carriage return just before
// it), is the secret; it goes straight into a Secret and the read buffer is
// wiped. Its standard error is passed on line by line as it comes, through
// the one writer of standard error (terminal-safe). Every way it can go
// wrong is an error value whose text begins with the name the caller gives
// ("MAIL_KEY_COMMAND: ...").
//
// The command may ask on the terminal (a gpg passphrase through
// pinentry-curses, "read -r pw </dev/tty"): when pelrin has a controlling
// terminal and runs in its foreground, the command's group gets the
// foreground while it runs, and pelrin takes it back after, whatever ended
// the command. A command that holds the terminal has limits.terminal_time.
//
// The command never outlives pelrin: SIGINT, SIGTERM or SIGHUP (unless
// pelrin ignores or blocks it) while it runs end its whole process group
// (the signal first, SIGKILL a moment later), and once it is reaped and the
// terminal taken back, pelrin ends by that signal itself, as it would have
// without a command running (a shell shows status 128 + N). So does a
// command that holds the terminal and ends by SIGINT (Ctrl-C reaches its
// group, not pelrin's), as a shell does for a job it waits for. SIGCHLD is
// set to its default while the command runs, so a parent that ignores it
// (the child would be reaped by the kernel, its status lost) changes
// nothing.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "text/error.hpp"
#include "text/secret.hpp"

namespace pelrin {

struct CommandLimits {
  // A command still running then is killed, with its whole process group:
  // a token helper that hangs on the network must not hold a cron job.
  std::chrono::milliseconds time{std::chrono::seconds(30)};
  // The same, while the command holds the terminal: a person has time to
  // type a passphrase.
  std::chrono::milliseconds terminal_time{std::chrono::seconds(120)};
  // A secret is a password or a bearer token, a few KiB at most; more than
  // this is a command that prints something else. The line end that is
  // taken off does not count.
  std::size_t output = 64 * 1024;
};

// Where the command's standard error goes, one piece (a line, or a long
// line's part) at a time. The program passes WriteStderr.
using ErrorSink = std::function<void(std::string_view)>;

// Runs the command and returns what it printed. Errors, for name N:
//   "N: exited with status 3"
//   "N: killed by signal 9"            (a signal it didn't get from us)
//   "N: killed after 30 s"             (limits.time passed; 120 s while it
//                                       held the terminal)
//   "N: printed more than 65536 bytes" (limits.output passed; killed)
//   "N: printed nothing"               (no output, or a lone line end)
//   "N: cannot learn how it ended"     (someone else reaped it)
//   "N: cannot run /bin/sh: REASON"
//   "N: exited with status 3" has kind ErrorKind::kExited and code 3.
[[nodiscard]] Result<Secret> RunSecretCommand(std::string_view name, const std::string& command,
                                              const ErrorSink& errors,
                                              const CommandLimits& limits = {});

// The same for a program run directly, no shell between: path is run with
// argv (argv[0] first). "N: cannot run PATH: REASON" when it can't start.
[[nodiscard]] Result<Secret> RunSecretProgram(std::string_view name, const std::string& path,
                                              std::vector<std::string> argv,
                                              const ErrorSink& errors,
                                              const CommandLimits& limits = {});

}  // namespace pelrin
