#include "os/command.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pelrin {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  Result<Secret> result;
  std::vector<std::string> errors;  // the pieces passed to the sink
};

Outcome RunIt(const std::string& command, CommandLimits limits = {}) {
  Outcome run;
  const ErrorSink sink = [&](std::string_view piece) { run.errors.emplace_back(piece); };
  run.result = RunSecretCommand("MAIL_KEY_COMMAND", command, sink, limits);
  return run;
}

TEST(RunSecretCommand, TakesStandardOutputWithoutOneTrailingLineFeed) {
  struct Case {
    std::string command;
    std::string secret;
  } cases[] = {
      {"printf 'Secr3t-Pass\\n'", "Secr3t-Pass"},
      {"printf 'two\\n\\n'", "two\n"},  // only one line feed goes
      {"printf 'no-lf'", "no-lf"},
      // A CR before the line feed goes with it (a script written on
      // Windows); one without a line feed after it stays.
      {"printf ' sp \\r\\n'", " sp "},
      {"printf 'cr\\r'", "cr\r"},
      {"printf 'two\\r\\n\\r\\n'", "two\r\n"},
  };
  for (const auto& c : cases) {
    Outcome run = RunIt(c.command);
    ASSERT_TRUE(run.result) << c.command << ": " << run.result.error().text;
    EXPECT_EQ(run.result->Reveal(), c.secret) << c.command;
  }
  // Standard input is /dev/null: a command that reads it sees its end at
  // once instead of waiting for a terminal.
  Outcome cat = RunIt("cat; printf ok");
  ASSERT_TRUE(cat.result) << cat.result.error().text;
  EXPECT_EQ(cat.result->Reveal(), "ok");
}

TEST(RunSecretCommand, Failures) {
  struct Case {
    std::string command;
    std::string error;
  } cases[] = {
      {"echo partial; exit 3", "MAIL_KEY_COMMAND: exited with status 3"},
      {"echo partial; kill -TERM $$", "MAIL_KEY_COMMAND: killed by signal 15"},
      {"true", "MAIL_KEY_COMMAND: printed nothing"},
      {"echo", "MAIL_KEY_COMMAND: printed nothing"},
      {"printf '\\r\\n'", "MAIL_KEY_COMMAND: printed nothing"},
      // The limit counts the secret without its line end.
      {"head -c 65537 /dev/zero | tr '\\0' x", "MAIL_KEY_COMMAND: printed more than 65536 bytes"},
      {"head -c 65536 /dev/zero | tr '\\0' x; printf '\\n\\n'",
       "MAIL_KEY_COMMAND: printed more than 65536 bytes"},
      {"head -c 70000 /dev/zero | tr '\\0' x", "MAIL_KEY_COMMAND: printed more than 65536 bytes"},
      // One that never stops writing is stopped at the limit too.
      {"yes", "MAIL_KEY_COMMAND: printed more than 65536 bytes"},
      {"exec /nonexistent/helper", "MAIL_KEY_COMMAND: exited with status 127"},
  };
  for (const auto& c : cases) {
    Outcome run = RunIt(c.command);
    ASSERT_FALSE(run.result) << c.command;
    EXPECT_EQ(run.result.error().text, c.error) << c.command;
  }
  // Exactly at the limit is still a secret, with its line end too.
  for (const std::string end : {"", "\\n", "\\r\\n"}) {
    Outcome full = RunIt("head -c 65536 /dev/zero | tr '\\0' x; printf '" + end + "'");
    ASSERT_TRUE(full.result) << end << ": " << full.result.error().text;
    EXPECT_EQ(full.result->size(), 65536u) << end;
  }
}

TEST(RunSecretProgram, RunsWithoutAShellAndTellsTheExitStatus) {
  const ErrorSink sink = [](std::string_view) {};
  // The arguments reach the program as they are: no shell splits or
  // expands them.
  Result<Secret> printed = RunSecretProgram("OAUTH2", "/bin/echo", {"echo", "a  $HOME;b"}, sink);
  ASSERT_TRUE(printed) << printed.error().text;
  EXPECT_EQ(printed->Reveal(), "a  $HOME;b");

  Result<Secret> failed = RunSecretProgram("OAUTH2", "/bin/sh", {"sh", "-c", "exit 1"}, sink);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "OAUTH2: exited with status 1");
  EXPECT_EQ(failed.error().kind, ErrorKind::kExited);
  EXPECT_EQ(failed.error().code, 1);

  Result<Secret> missing = RunSecretProgram("OAUTH2", "/nonexistent/pelrin-oauth2", {"x"}, sink);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "OAUTH2: cannot run /nonexistent/pelrin-oauth2: no such file or directory");
}

TEST(RunSecretCommand, ACommandPastItsTimeIsKilledWithItsGroup) {
  const std::string marker =
      std::filesystem::temp_directory_path() / ("pelrin-cmd-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  // The background sleep, if it outlived the kill, would write the marker.
  const auto start = std::chrono::steady_clock::now();
  Outcome run = RunIt("(sleep 1; echo late > " + marker + ") & sleep 30",
                      {.time = 300ms, .terminal_time = 300ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().text, "MAIL_KEY_COMMAND: killed after 300 ms");
  EXPECT_LT(took, 5s);
  ::sleep(2);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the group outlived the limit";
  std::filesystem::remove(marker);

  EXPECT_EQ(RunIt("sleep 5", {.time = 2s, .terminal_time = 2s}).result.error().text,
            "MAIL_KEY_COMMAND: killed after 2 s");
}

TEST(RunSecretCommand, StandardErrorPassesLineByLineAndAPipeLeftOpenIsNotWaitedFor) {
  Outcome run = RunIt("echo one >&2; printf 'two\\nthr' >&2; echo secret; printf ee >&2");
  ASSERT_TRUE(run.result) << run.result.error().text;
  EXPECT_EQ(run.result->Reveal(), "secret");
  std::string joined;
  for (const auto& piece : run.errors) {
    EXPECT_TRUE(piece.ends_with('\n')) << piece;
    joined += piece;
  }
  EXPECT_EQ(joined, "one\ntwo\nthree\n");

  // A helper that leaves a process behind holding its output (an agent it
  // started) ends the wait when the helper itself ends.
  const auto start = std::chrono::steady_clock::now();
  Outcome agent = RunIt("sleep 20 & echo token");
  ASSERT_TRUE(agent.result) << agent.result.error().text;
  EXPECT_EQ(agent.result->Reveal(), "token");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunSecretCommand, SignalsPelrinIgnoresAreNotIgnoredByTheCommand) {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old{};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  // With SIGPIPE ignored, "yes" would spin on EPIPE forever; with it at its
  // default, "yes | head" ends.
  Outcome run = RunIt("yes | head -n 1");
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(run.result) << run.result.error().text;
  EXPECT_EQ(run.result->Reveal(), "y");
}

TEST(RunSecretCommand, AnIgnoredSigchldLosesNoStatus) {
  // A parent that ignores SIGCHLD (some daemons and job runners) passes
  // that on; the kernel would then reap the command and its status 3 would
  // read as a success.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old{};
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  Outcome failed = RunIt("echo 'error: token expired'; exit 3");
  Outcome fine = RunIt("echo token");
  struct sigaction after{};
  sigaction(SIGCHLD, &old, &after);
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().text, "MAIL_KEY_COMMAND: exited with status 3");
  ASSERT_TRUE(fine.result) << fine.result.error().text;
  EXPECT_EQ(fine.result->Reveal(), "token");
  EXPECT_EQ(after.sa_handler, SIG_IGN) << "SIGCHLD's action is not put back";
}

// Runs the command in a child process of the test, which reports the
// outcome's text on a pipe and exits 0; before runs in the child first.
struct Forked {
  pid_t pid = -1;
  int report = -1;  // read end: the outcome's text
};

Forked RunInChild(const std::string& command, const std::function<void()>& before = {},
                  CommandLimits limits = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (before) before();
    const ErrorSink none = [](std::string_view) {};
    const Result<Secret> got = RunSecretCommand("MAIL_KEY_COMMAND", command, none, limits);
    const std::string text = got ? "secret: " + std::string(got->Reveal()) : got.error().text;
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    std::string text;
    if (in >> text) return true;
    ::usleep(10 * 1000);
  }
  return false;
}

pid_t PidIn(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// No process of group is running (a killed one may stay a zombie for a
// while when nothing reaps orphans).
bool Gone(pid_t group) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    pid_t pgrp = 0;
    fields >> state >> parent >> pgrp;
    if (pgrp == group && state != 'Z') return false;
  }
  return true;
}

TEST(RunSecretCommand, ASignalEndsTheCommandsGroupThenPelrinAsTheSignalWould) {
  char tmpl[] = "/tmp/pelrin-sig-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string pidfile = dir + "/pid" + std::to_string(sig);
    // The helper and a process it started, both in its group.
    Forked run = RunInChild("sleep 306 & echo $$ > " + pidfile + "; wait");
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(WaitForFile(pidfile)) << sig;
    const pid_t helper = PidIn(pidfile);
    ASSERT_EQ(::kill(run.pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
        << "signal " << sig << ": wait status " << status;
    EXPECT_EQ(ReadAll(run.report), "") << sig;
    EXPECT_TRUE(Gone(helper)) << "signal " << sig << ": the helper's group outlived pelrin";
    if (!Gone(helper)) (void)::kill(-helper, SIGKILL);
  }
  // An ignored SIGHUP ("nohup pelrin") stays ignored: the helper finishes.
  const std::string pidfile = dir + "/nohup";
  Forked nohup = RunInChild("echo $$ > " + pidfile + "; sleep 1; echo token",
                            [] { ::signal(SIGHUP, SIG_IGN); });
  ASSERT_TRUE(WaitForFile(pidfile));
  ASSERT_EQ(::kill(nohup.pid, SIGHUP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(nohup.pid, &status, 0), nohup.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadAll(nohup.report), "secret: token");
  std::filesystem::remove_all(dir);
}

// The command under a terminal: the test's child runs in a session of its
// own on a pseudo-terminal (forkpty), in its foreground.
struct OnTerminal {
  std::string report;  // the outcome's text, then " fg" when the child had
                       // the foreground again after the run
  int status = 0;
};

OnTerminal RunOnTerminal(const std::string& command, std::string_view typed,
                         CommandLimits limits = {}) {
  int fds[2];
  OnTerminal out;
  if (::pipe(fds) != 0) return out;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::close(fds[0]);
    const ErrorSink none = [](std::string_view) {};
    const Result<Secret> got = RunSecretCommand("MAIL_KEY_COMMAND", command, none, limits);
    std::string text = got ? "secret: " + std::string(got->Reveal()) : got.error().text;
    if (::tcgetpgrp(STDIN_FILENO) == ::getpgrp()) text += " fg";
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return out;
  }
  if (!typed.empty()) {
    ::usleep(300 * 1000);
    (void)!::write(master, typed.data(), typed.size());
  }
  // Whatever the terminal echoes is read and dropped, so nothing blocks.
  std::thread drain([master] {
    char buf[256];
    while (::read(master, buf, sizeof buf) > 0) {
    }
  });
  out.report = ReadAll(fds[0]);
  ::waitpid(pid, &out.status, 0);
  ::close(master);
  drain.join();
  return out;
}

TEST(RunSecretCommand, AHelperMayAskOnTheTerminalAndGivesItBack) {
  // In the background the read would stop the helper (SIGTTIN) until the
  // limit killed it.
  OnTerminal asked = RunOnTerminal("read -r pw </dev/tty && printf %s \"$pw\"", "hunter2\n",
                                   {.time = 5s, .terminal_time = 20s});
  EXPECT_EQ(asked.report, "secret: hunter2 fg");

  // No answer: the terminal's limit ends it, and the terminal comes back.
  OnTerminal silent =
      RunOnTerminal("read -r pw </dev/tty; echo x", "", {.time = 20s, .terminal_time = 500ms});
  EXPECT_EQ(silent.report, "MAIL_KEY_COMMAND: killed after 500 ms fg");

  // Ctrl-C reaches the helper's group, which holds the foreground: pelrin
  // ends by SIGINT too, as a shell does.
  OnTerminal interrupted =
      RunOnTerminal("read -r pw </dev/tty; echo x", "\x03", {.time = 20s, .terminal_time = 20s});
  EXPECT_EQ(interrupted.report, "");
  EXPECT_TRUE(WIFSIGNALED(interrupted.status) && WTERMSIG(interrupted.status) == SIGINT)
      << interrupted.status;
}

}  // namespace
}  // namespace pelrin
