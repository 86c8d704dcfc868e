#include "os/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <utility>

#include "os/huge_pages.hpp"
#include "os/unique_fd.hpp"

namespace pelrin {
namespace {

// The buffer a file whose size the system doesn't know starts with; it
// doubles as it fills.
constexpr std::size_t kUnknownSizeBuffer = 64 * 1024;

ReadFileError OutOfMemory(std::string read_before) {
  return ReadFileError{ReadFileError::Step::kAllocate, ENOMEM, std::move(read_before)};
}

}  // namespace

std::expected<std::string, ReadFileError> ReadFile(const std::string& path, FifoOpen fifo_open) {
  const int flags = O_RDONLY | O_CLOEXEC | (fifo_open == FifoOpen::kDontWait ? O_NONBLOCK : 0);
  const UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.Valid()) return std::unexpected(ReadFileError{ReadFileError::Step::kOpen, errno, {}});
  if (fifo_open == FifoOpen::kDontWait) {
    if (const int now = ::fcntl(fd.Get(), F_GETFL); now >= 0) {
      (void)::fcntl(fd.Get(), F_SETFL, now & ~O_NONBLOCK);
    }
  }
  return ReadOpenFile(fd.Get());
}

std::expected<std::string, ReadFileError> ReadOpenFile(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(ReadFileError{ReadFileError::Step::kRead, errno, {}});
  }
  std::string data;
  // One byte more than a regular file holds, so the read that finds its end
  // needs no larger buffer. A size no string can hold (a sparse file can
  // claim up to 2^63 - 1 bytes) is memory that can't be had.
  std::size_t capacity = kUnknownSizeBuffer;
  if (S_ISREG(st.st_mode) && st.st_size >= 0) {
    if (static_cast<unsigned long long>(st.st_size) >= data.max_size()) {
      return std::unexpected(OutOfMemory({}));
    }
    capacity = static_cast<std::size_t>(st.st_size) + 1;
  }
  int err = 0;
  bool at_end = false;
  try {
    while (!at_end && err == 0) {
      const std::size_t kept = data.size();
      // resize_and_overwrite keeps the bytes already read and leaves the
      // rest unfilled: no pass over a large buffer before read() fills it.
      data.resize_and_overwrite(capacity, [&](char* buf, std::size_t n) {
        std::size_t used = kept;
        AdviseHugePages(buf + used, n - used);
        while (used < n) {
          const ssize_t r = ::read(fd, buf + used, n - used);
          if (r < 0 && errno == EINTR) continue;
          if (r < 0) {
            err = errno;
            break;
          }
          if (r == 0) {
            at_end = true;
            break;
          }
          used += static_cast<std::size_t>(r);
        }
        return used;
      });
      capacity = data.size() * 2;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(OutOfMemory(std::move(data)));
  } catch (const std::length_error&) {
    // Doubling past what a string can hold: the same as memory running out.
    return std::unexpected(OutOfMemory(std::move(data)));
  }
  if (err != 0) {
    return std::unexpected(ReadFileError{ReadFileError::Step::kRead, err, std::move(data)});
  }
  return data;
}

}  // namespace pelrin
