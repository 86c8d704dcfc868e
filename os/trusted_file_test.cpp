#include "os/trusted_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "os/read_file.hpp"
#include "testing/temp_dir.hpp"

namespace pelrin {
namespace {

namespace fs = std::filesystem;

// The checks are made for a user who is not root, so that files of that
// user, of root and of a third user can all be made by a test run as root.
constexpr uid_t kUser = 1234;
constexpr uid_t kOther = 65534;

class TrustedFiles : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  testkit::TempDir tmp_{"pelrin-trusted"};

  std::string Make(const std::string& name, mode_t mode, uid_t owner = 0) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "[global]\n";
    Own(path, mode, owner);
    return path;
  }
  std::string Dir(const std::string& name, mode_t mode, uid_t owner = 0) {
    const std::string path = dir_ + "/" + name;
    fs::create_directory(path);
    Own(path, mode, owner);
    return path;
  }
  std::string Link(const std::string& name, const std::string& target, uid_t owner = 0) {
    const std::string path = dir_ + "/" + name;
    fs::create_symlink(target, path);
    EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
    return path;
  }
  static void Own(const std::string& path, mode_t mode, uid_t owner) {
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }

  std::string dir_;
};

TEST_F(TrustedFiles, OwnersAndModesOfTheFileAndTheDirectoriesOnItsPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
  struct Case {
    const char* what;
    // Makes the files and returns the path to open.
    std::function<std::string()> make;
    // Empty: trusted. Else the text, "%" standing for dir_.
    std::string error;
  } cases[] = {
      {"the user's file", [&] { return Make("a", 0600, kUser); }, ""},
      {"root's file, read by all", [&] { return Make("a", 0644); }, ""},
      {"group may write", [&] { return Make("a", 0620); },
       "%/a is writable by others (owner uid 0, mode 0620): not reading it"},
      {"others may write", [&] { return Make("a", 0602, kUser); },
       "%/a is writable by others (owner uid 1234, mode 0602): not reading it"},
      {"another user's file", [&] { return Make("a", 0600, kOther); },
       "%/a is owned by uid 65534, not by you or root (mode 0600): not reading it"},
      {"a directory others may write",
       [&] {
         Dir("d", 0770);
         return Make("d/a", 0600);
       },
       "%/d/a: the directory %/d on its path is writable by others (owner uid 0, mode 0770): "
       "not reading it"},
      {"another user's directory",
       [&] {
         Dir("d", 0755, kOther);
         return Make("d/a", 0600);
       },
       "%/d/a: the directory %/d on its path is owned by uid 65534, not by you or root "
       "(mode 0755): not reading it"},
      {"a directory further up",
       [&] {
         Dir("d", 0757);
         Dir("d/e", 0700);
         return Make("d/e/a", 0600);
       },
       "%/d/e/a: the directory %/d on its path is writable by others (owner uid 0, mode 0757): "
       "not reading it"},
      {"the user's file in a sticky directory",
       [&] {
         Dir("t", 01777);
         return Make("t/a", 0600, kUser);
       },
       ""},
      {"another user's file in a sticky directory",
       [&] {
         Dir("t", 01777);
         return Make("t/a", 0644, kOther);
       },
       "%/t/a is owned by uid 65534, not by you or root (mode 0644): not reading it"},
      {"a sticky directory of another user",
       [&] {
         Dir("t", 01777, kOther);
         return Make("t/a", 0600);
       },
       "%/t/a: the directory %/t on its path is owned by uid 65534, not by you or root "
       "(mode 1777): not reading it"},
      {"another user's link in a sticky directory",
       [&] {
         Dir("t", 01777);
         Make("a", 0600);
         return Link("t/l", dir_ + "/a", kOther);
       },
       "%/t/l: the link %/t/l in the sticky directory %/t is owned by uid 65534, not by you or "
       "root: not reading it"},
      {"root's link in a sticky directory",
       [&] {
         Dir("t", 01777);
         Make("a", 0600);
         return Link("t/l", "../a");
       },
       ""},
      {"a link whose target's directory others may write",
       [&] {
         Dir("shared", 0777);
         Make("shared/a", 0600);
         return Link("l", dir_ + "/shared/a");
       },
       "%/l: the directory %/shared on its path is writable by others (owner uid 0, mode 0777): "
       "not reading it"},
      {"a link into a directory others may write, its path through links",
       [&] {
         Dir("shared", 0777);
         Make("shared/a", 0600);
         Link("s", "shared");
         return Link("l", "./s/../s/a");
       },
       "%/l: the directory %/shared on its path is writable by others (owner uid 0, mode 0777): "
       "not reading it"},
      {"a directory through a link, then the file",
       [&] {
         Dir("d", 0755);
         Make("d/a", 0600);
         Link("s", dir_ + "/d");
         return dir_ + "/s/a";
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.make();
    auto got = OpenTrustedFile(path, kUser);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_GE(got->fd.Get(), 0);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, TrustedFileError::Kind::kUntrusted);
      std::string want;
      for (const char ch : c.error) want += ch == '%' ? dir_ : std::string(1, ch);
      EXPECT_EQ(got.error().text, want);
    }
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
  }
}

TEST_F(TrustedFiles, RootIsNamedAloneWhenTheUserIsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
  const std::string path = Make("a", 0600, kOther);
  auto got = OpenTrustedFile(path, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text,
            path + " is owned by uid 65534, not by root (mode 0600): not reading it");
}

TEST_F(TrustedFiles, WhatCantBeOpenedIsAnOpenErrorWithItsErrno) {
  const uid_t me = ::geteuid();
  const std::string file = Make("f", 0600, me);
  fs::create_symlink(dir_ + "/loop", dir_ + "/loop");
  struct Case {
    std::string path;
    int err;
  } cases[] = {
      {dir_ + "/missing", ENOENT}, {dir_ + "/missing/a", ENOENT},   {file + "/a", ENOTDIR},
      {dir_ + "/loop", ELOOP},     {"relative/pelrin.ini", EINVAL},
  };
  for (const Case& c : cases) {
    auto got = OpenTrustedFile(c.path, me);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().kind, TrustedFileError::Kind::kOpen) << c.path;
    EXPECT_EQ(got.error().err, c.err) << c.path;
  }
}

TEST_F(TrustedFiles, WhatIsOpenedIsWhatWasCheckedAndIsRead) {
  const uid_t me = ::geteuid();
  const std::string file = Make("f", 0640, me);
  auto got = OpenTrustedFile(file, me);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->owner, me);
  EXPECT_EQ(got->mode & 07777, 0640u);
  EXPECT_TRUE(S_ISREG(got->mode));
  // Replaced after the check: the descriptor still reads what was checked.
  std::ofstream(dir_ + "/g") << "planted\n";
  fs::rename(dir_ + "/g", file);
  EXPECT_EQ(ReadOpenFile(got->fd.Get()).value(), "[global]\n");

  // A FIFO without a writer opens at once, and reads as empty.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = OpenTrustedFile(fifo, me);
  ASSERT_TRUE(pipe) << pipe.error().text;
  EXPECT_EQ(ReadOpenFile(pipe->fd.Get()).value(), "");

  // A directory opens; reading it is what fails.
  auto dir = OpenTrustedFile(dir_ + "/.", me);
  ASSERT_TRUE(dir) << dir.error().text;
  EXPECT_TRUE(S_ISDIR(dir->mode));
  EXPECT_EQ(ReadOpenFile(dir->fd.Get()).error().err, EISDIR);
}

}  // namespace
}  // namespace pelrin
