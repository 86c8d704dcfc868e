#include "config/load.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "testing/temp_dir.hpp"

namespace pelrin {
namespace {

namespace fs = std::filesystem;

TEST(Load, GetCurrentDirectoryCleansLexically) {
  struct Case {
    const char* invocation;
    const char* want;
  } cases[] = {
      {"pelrin", "/w/d"},                      // through the search path
      {"./pelrin", "/w/d"},
      {"bin/pelrin", "/w/d/bin"},
      {"../x/./pelrin", "/w/x"},
      {"../../../pelrin", "/"},
      {"/usr//local/./bin/../sbin/pelrin", "/usr/local/sbin"},
      {"/pelrin", "/"},
      {"/../a/pelrin", "/a"},
      {"/opt/p/", "/opt/p"},
      {"/a\\b/pelrin", "/a/b"},                // backslashes become '/' ...
      {"/x/a\\..\\b/pelrin", "/x/a/../b"},     // ... after cleaning
  };
  const WorkingDirectory wd = [] { return Result<std::string>("/w/d"); };
  for (const Case& c : cases) {
    Result<std::string> dir = GetCurrentDirectory(c.invocation, wd);
    ASSERT_TRUE(dir) << c.invocation;
    EXPECT_EQ(*dir, c.want) << c.invocation;
  }
}

TEST(Load, GetCurrentDirectoryNeedsTheWorkingDirectoryOnlyForRelativePaths) {
  const WorkingDirectory broken = [] { return Result<std::string>(Fail("getcwd: gone")); };
  EXPECT_EQ(GetCurrentDirectory("pelrin", broken).error().text, "getcwd: gone");
  EXPECT_EQ(GetCurrentDirectory("/bin/pelrin", broken).value(), "/bin");
}

class LoadFiles : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  testkit::TempDir tmp_{"pelrin-load"};
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(LoadFiles, PathExists) {
  const std::string file = Write("f", "x");
  EXPECT_EQ(PathExists(file).value(), true);
  EXPECT_EQ(PathExists(dir_).value(), true);
  EXPECT_EQ(PathExists(dir_ + "/missing").value(), false);
  fs::create_symlink(dir_ + "/missing", dir_ + "/dangling");
  EXPECT_EQ(PathExists(dir_ + "/dangling").value(), false);
  Result<bool> below_file = PathExists(file + "/x");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().text, "stat " + file + "/x: not a directory");
}

TEST_F(LoadFiles, LocateConfigFallsBackOnlyWhenTheCandidateIsMissingOrUnreadable) {
  const auto locate = [](std::string_view program_dir) {
    return LocateConfig(ConfigCandidates(program_dir, std::nullopt));
  };
  EXPECT_EQ(locate(dir_), "/etc/pelrin.ini");
  fs::create_directory(dir_ + "/pelrin.ini");  // exists: not passed over
  EXPECT_EQ(locate(dir_), dir_ + "/pelrin.ini");
  Write("file", "");
  EXPECT_EQ(locate(dir_ + "/file"), "/etc/pelrin.ini");  // status can't be read
}

TEST_F(LoadFiles, TheUsersFileComesAfterTheProgramsDirectoryAndBeforeTheSystemFile) {
  fs::create_directories(dir_ + "/prog");
  fs::create_directories(dir_ + "/cfg/pelrin");
  const std::string user = dir_ + "/cfg/pelrin/pelrin.ini";
  EXPECT_EQ(ConfigCandidates(dir_ + "/prog", user),
            (std::vector<std::string>{dir_ + "/prog/pelrin.ini", user, "/etc/pelrin.ini"}));
  EXPECT_EQ(ConfigCandidates(std::nullopt, std::nullopt),
            (std::vector<std::string>{"/etc/pelrin.ini"}));

  const std::vector<std::string> candidates = ConfigCandidates(dir_ + "/prog", user);
  EXPECT_EQ(LocateConfig(candidates), "/etc/pelrin.ini");
  Write("cfg/pelrin/pelrin.ini", "");
  EXPECT_EQ(LocateConfig(candidates), user);
  Write("prog/pelrin.ini", "");
  EXPECT_EQ(LocateConfig(candidates), dir_ + "/prog/pelrin.ini");
}

TEST(Load, UserConfigPathFollowsTheXdgRules) {
  int asked = 0;
  const auto passwd = [&]() -> std::optional<std::string> {
    ++asked;
    return "/home/pw";
  };
  const auto none = []() -> std::optional<std::string> { return std::nullopt; };
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> want;
    int asked;  // times the passwd entry was read
  } cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/pelrin/pelrin.ini", 0},
      {std::nullopt, "/home/u", "/home/u/.config/pelrin/pelrin.ini", 0},
      {"", "/home/u", "/home/u/.config/pelrin/pelrin.ini", 0},
      {"cfg", "/home/u", "/home/u/.config/pelrin/pelrin.ini", 0},  // relative: ignored
      {std::nullopt, std::nullopt, "/home/pw/.config/pelrin/pelrin.ini", 1},
      {std::nullopt, "home", "/home/pw/.config/pelrin/pelrin.ini", 1},
      {"/x/cfg", std::nullopt, "/x/cfg/pelrin/pelrin.ini", 0},
  };
  for (const Case& c : cases) {
    asked = 0;
    EXPECT_EQ(UserConfigPath({c.xdg, c.home, passwd}), c.want) << c.xdg.value_or("-");
    EXPECT_EQ(asked, c.asked) << c.xdg.value_or("-");
  }
  EXPECT_EQ(UserConfigPath({std::nullopt, std::nullopt, none}), std::nullopt);
  EXPECT_EQ(UserConfigPath({std::nullopt, std::nullopt,
                            [] { return std::optional<std::string>("relative"); }}),
            std::nullopt);
}

TEST_F(LoadFiles, ReadConfigErrors) {
  EXPECT_EQ(ReadConfig(dir_ + "/none").error().text,
            "open " + dir_ + "/none: no such file or directory");
  EXPECT_EQ(ReadConfig(dir_).error().text, "BOM: read " + dir_ + ": is a directory");
  EXPECT_EQ(ReadConfig(Write("bad", "[s]\nnodelimiter")).error().text,
            "key-value delimiter not found: nodelimiter");
}

TEST_F(LoadFiles, AFileSomeoneElseMayHaveWrittenIsNotParsed) {
  // The text of the refusal is the check's (os/trusted_file.hpp), whole.
  const std::string path = Write("pelrin.ini", "[global\n");  // would fail to parse
  ::chmod(path.c_str(), 0666);
  EXPECT_EQ(ReadConfig(path).error().text, path + " is writable by others (owner uid " +
                                               std::to_string(::geteuid()) +
                                               ", mode 0666): not reading it");
  ::chmod(dir_.c_str(), 0777);
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(ReadConfig(path).error().text,
            path + ": the directory " + dir_ + " on its path is writable by others (owner uid " +
                std::to_string(::geteuid()) + ", mode 0777): not reading it");
  ::chmod(dir_.c_str(), 0700);
  EXPECT_EQ(ReadConfig(path).error().text, "unclosed section: [global\n");
}

TEST_F(LoadFiles, AFileOthersMayReadIsNamedInTheWarning) {
  const std::string path = Write("pelrin.ini", "[global]\nMAIL_KEY = pw\n");
  for (const auto& [mode, warned] :
       {std::pair{0600, false}, {0640, false}, {0604, true}, {0644, true}}) {
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
    Result<LoadedConfig> loaded = ReadConfigFile(path);
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded->path, path);
    EXPECT_EQ(loaded->owner, ::geteuid());
    const std::optional<std::string> warning = ReadableByOthersWarning(*loaded, "MAIL_KEY");
    if (!warned) {
      EXPECT_EQ(warning, std::nullopt) << mode;
      continue;
    }
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    std::string want = path + " holds MAIL_KEY and others may read it (mode ";
    want += octal;
    want += "): chmod 600 ";
    want += path;
    EXPECT_EQ(warning, want);
  }
}

TEST_F(LoadFiles, ReadConfigReadsTheWholeFile) {
  // Larger than any single read, with a mark to skip.
  std::string text =
      "\xEF\xBB\xBF[global]\nSEND_MAIL = a@b\nPAD = " + std::string(300000, 'p') + "\n";
  Result<ConfigFile> file = ReadConfig(Write("pelrin.ini", text));
  ASSERT_TRUE(file) << file.error().text;
  const ConfigSection* g = file->FindSection("global");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(FindKey(*g, "SEND_MAIL")->value(), "a@b");
  EXPECT_EQ(FindKey(*g, "PAD")->value().size(), 300000u);

  // A FIFO without a writer reads as empty instead of holding the run.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Result<ConfigFile> empty = ReadConfig(fifo);
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(empty->section_count(), 1u);
}

}  // namespace
}  // namespace pelrin
