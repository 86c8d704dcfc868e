#include "os/read_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "testing/temp_dir.hpp"

namespace pelrin {
namespace {

class ReadFileTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  testkit::TempDir tmp_{"pelrin-read"};
  std::string dir_;
};

TEST_F(ReadFileTest, ReadsRegularFilesWholeAndNamesTheFailingStep) {
  const std::string path = dir_ + "/f";
  const std::string content = std::string("a\0b\r\n", 5) + std::string(200 * 1024, 'x');
  std::ofstream(path, std::ios::binary) << content;
  EXPECT_EQ(ReadFile(path).value(), content);
  {
    std::ofstream empty(dir_ + "/empty", std::ios::binary);
  }
  EXPECT_EQ(ReadFile(dir_ + "/empty").value(), "");

  const auto missing = ReadFile(dir_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, ReadFileError::Step::kOpen);
  EXPECT_EQ(missing.error().err, ENOENT);

  // A directory opens, and its first read fails.
  const auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().step, ReadFileError::Step::kRead);
  EXPECT_EQ(dir.error().err, EISDIR);
  EXPECT_EQ(dir.error().read_before, "");
}

// A sparse file may claim any size up to 2^63 - 1 bytes, more than a string
// can hold: that is memory that can't be had, not an exception. tmpfs takes
// that size; the file system under /tmp may not.
TEST(ReadFile, ASizeNoStringCanHoldIsAFailedAllocation) {
  char tmpl[] = "/dev/shm/pelrin-read-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) GTEST_SKIP() << "no /dev/shm to make a sparse file in";
  // Gone from the directory at once, whatever the test does next; read
  // through its descriptor.
  unlink(tmpl);
  const bool made = ftruncate(fd, std::numeric_limits<off_t>::max()) == 0;
  const auto read = ReadFile("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  if (!made) GTEST_SKIP() << "/dev/shm takes no file of 2^63 - 1 bytes";
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().step, ReadFileError::Step::kAllocate);
  EXPECT_EQ(read.error().err, ENOMEM);
  EXPECT_EQ(read.error().read_before, "");
}

TEST_F(ReadFileTest, ReadsAFifoOfUnknownSizeToItsEnd) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Without a writer, a FIFO opened without waiting reads as empty.
  EXPECT_EQ(ReadFile(fifo, FifoOpen::kDontWait).value(), "");

  // More than the first buffer holds, so it has to grow.
  const std::string content(300 * 1024, 'y');
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << content; });
  const auto read = ReadFile(fifo);
  writer.join();
  EXPECT_EQ(read.value(), content);
}

}  // namespace
}  // namespace pelrin
