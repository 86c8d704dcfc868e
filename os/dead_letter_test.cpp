#include "os/dead_letter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_dir.hpp"

namespace pelrin {
namespace {

namespace fs = std::filesystem;

class DeadLetterTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    home_ = tmp_.path();
  }
  testkit::TempDir tmp_{"pelrin-dead"};

  std::string Contents() const {
    std::ifstream in(home_ + "/dead.letter", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string home_;
};

TEST_F(DeadLetterTest, CreatesPrivateFileAndAppends) {
  ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
  const auto first = AppendDeadLetter(home_, "From a x\nfirst\n\n");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, home_ + "/dead.letter");
  struct stat st{};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  ASSERT_TRUE(AppendDeadLetter(home_ + "/", "From a y\nsecond\n\n"));
  EXPECT_EQ(Contents(), "From a x\nfirst\n\nFrom a y\nsecond\n\n");
}

TEST_F(DeadLetterTest, KeepsNothingWhereOthersCouldReadOrPlantIt) {
  EXPECT_EQ(AppendDeadLetter("", "x").error().text, "HOME is not set");
  for (const mode_t mode : {0775, 0757, 01777}) {
    ASSERT_EQ(::chmod(home_.c_str(), mode), 0);
    const auto got = AppendDeadLetter(home_, "x");
    ASSERT_FALSE(got) << mode;
    EXPECT_EQ(got.error().text,
              "HOME " + home_ + " is not a directory of the user's own that no one else can write");
  }
  ASSERT_EQ(::chmod(home_.c_str(), 0700), 0);
  EXPECT_FALSE(AppendDeadLetter(home_ + "/missing", "x"));
  // A file in HOME's place, and a link planted as dead.letter.
  std::ofstream(home_ + "/file") << "x";
  EXPECT_FALSE(AppendDeadLetter(home_ + "/file", "x"));
  fs::create_symlink(home_ + "/file", home_ + "/dead.letter");
  const auto linked = AppendDeadLetter(home_, "entry");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text,
            "open " + home_ + "/dead.letter: too many levels of symbolic links");
  std::ifstream in(home_ + "/file");
  std::string still;
  in >> still;
  EXPECT_EQ(still, "x");
}

TEST_F(DeadLetterTest, NotADirectoryOfTheUsers) {
  // A directory that belongs to someone else.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(home_.c_str(), 65534, 65534), 0);
  } else {
    GTEST_SKIP() << "needs root to give the directory away";
  }
  EXPECT_FALSE(AppendDeadLetter(home_, "x"));
}

}  // namespace
}  // namespace pelrin
