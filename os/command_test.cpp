#include "os/command.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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
      {"printf ' sp \\r\\n'", " sp \r"},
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
  // Exactly at the limit is still a secret.
  Outcome full = RunIt("head -c 65536 /dev/zero | tr '\\0' x");
  ASSERT_TRUE(full.result) << full.result.error().text;
  EXPECT_EQ(full.result->size(), 65536u);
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
  Outcome run = RunIt("(sleep 1; echo late > " + marker + ") & sleep 30", {.time = 300ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().text, "MAIL_KEY_COMMAND: killed after 300 ms");
  EXPECT_LT(took, 5s);
  ::sleep(2);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the group outlived the limit";
  std::filesystem::remove(marker);

  EXPECT_EQ(RunIt("sleep 5", {.time = 2s}).result.error().text,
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

class TrustedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelrin-trust-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/pelrin.ini";
    std::ofstream(file_) << "[global]\n";
    ::chmod(file_.c_str(), 0600);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  std::string file_;
};

TEST_F(TrustedFile, ModesOfTheFileAndItsDirectory) {
  EXPECT_TRUE(CheckTrustedFile("MAIL_KEY_COMMAND", file_));
  struct Case {
    mode_t file_mode;
    mode_t dir_mode;
    std::string error;  // empty: trusted
  } cases[] = {
      {0644, 0755, ""},
      {0400, 0500, ""},
      {0620, 0700,
       "MAIL_KEY_COMMAND: " + file_ + " is writable by others (mode 0620): not running it"},
      {0602, 0700,
       "MAIL_KEY_COMMAND: " + file_ + " is writable by others (mode 0602): not running it"},
      {0600, 0770,
       "MAIL_KEY_COMMAND: " + dir_ + " is writable by others (mode 0770): not running it"},
      // A sticky directory such as /tmp is refused too.
      {0600, 01777,
       "MAIL_KEY_COMMAND: " + dir_ + " is writable by others (mode 1777): not running it"},
  };
  for (const auto& c : cases) {
    ::chmod(file_.c_str(), c.file_mode);
    ::chmod(dir_.c_str(), c.dir_mode);
    const Status got = CheckTrustedFile("MAIL_KEY_COMMAND", file_);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().text;
    } else {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().text, c.error);
    }
  }
  ::chmod(dir_.c_str(), 0700);
}

TEST_F(TrustedFile, ThroughALinkTheTargetsDirectoryCountsToo) {
  const std::string other = dir_ + "/shared";
  std::filesystem::create_directory(other);
  std::filesystem::rename(file_, other + "/pelrin.ini");
  std::filesystem::create_symlink(other + "/pelrin.ini", file_);
  ::chmod(other.c_str(), 0777);
  const Status got = CheckTrustedFile("MAIL_KEY_COMMAND", file_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text,
            "MAIL_KEY_COMMAND: " + other + " is writable by others (mode 0777): not running it");
  ::chmod(other.c_str(), 0700);
  EXPECT_TRUE(CheckTrustedFile("MAIL_KEY_COMMAND", file_));

  EXPECT_EQ(CheckTrustedFile("MAIL_KEY_COMMAND", dir_ + "/missing").error().text,
            "MAIL_KEY_COMMAND: cannot check " + dir_ +
                "/missing: no such file or directory: not running it");
}

TEST_F(TrustedFile, AFileOwnedBySomeoneElse) {
  // Root's files are trusted, so the file to refuse is another user's: one
  // a root test run can make with chown.
  if (::geteuid() != 0) {
    // /etc/passwd is root's: trusted. Another user's file can't be made.
    EXPECT_TRUE(CheckTrustedFile("MAIL_KEY_COMMAND", "/etc/passwd"));
    GTEST_SKIP() << "chown needs root";
  }
  ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0);
  const Status got = CheckTrustedFile("MAIL_KEY_COMMAND", file_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "MAIL_KEY_COMMAND: " + file_ +
                                  " is owned by uid 65534, not by you or root: not running it");
}

}  // namespace
}  // namespace pelrin
