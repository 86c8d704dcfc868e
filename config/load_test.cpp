#include "config/load.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
    char tmpl[] = "/tmp/pelrin-load-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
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
  EXPECT_EQ(LocateConfig(dir_), "/etc/pelrin.ini");
  fs::create_directory(dir_ + "/pelrin.ini");  // exists: not passed over
  EXPECT_EQ(LocateConfig(dir_), dir_ + "/pelrin.ini");
  Write("file", "");
  EXPECT_EQ(LocateConfig(dir_ + "/file"), "/etc/pelrin.ini");  // status can't be read
}

TEST_F(LoadFiles, ReadConfigErrors) {
  EXPECT_EQ(ReadConfig(dir_ + "/none").error().text,
            "open " + dir_ + "/none: no such file or directory");
  EXPECT_EQ(ReadConfig(dir_).error().text, "BOM: read " + dir_ + ": is a directory");
  EXPECT_EQ(ReadConfig(Write("bad", "[s]\nnodelimiter")).error().text,
            "key-value delimiter not found: nodelimiter");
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
