#include "os/read_file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <utility>

namespace pelrin {
namespace {

// The buffer a file whose size the system doesn't know starts with; it
// doubles as it fills.
constexpr std::size_t kUnknownSizeBuffer = 64 * 1024;

ReadFileError OutOfMemory(std::string read_before) {
  return ReadFileError{ReadFileError::Step::kAllocate, ENOMEM, std::move(read_before)};
}

std::unexpected<ReadFileError> Failed(ReadFileError::Step step, int err) {
  return std::unexpected(ReadFileError{step, err, {}});
}

// open(2) and fstat(2): the descriptor, whether it is a regular file and
// its size then.
std::expected<OpenedFile, ReadFileError> Open(const std::string& path, FifoOpen fifo_open) {
  const int flags = O_RDONLY | O_CLOEXEC | (fifo_open == FifoOpen::kDontWait ? O_NONBLOCK : 0);
  OpenedFile file{UniqueFd(::open(path.c_str(), flags))};
  if (!file.fd.Valid()) return Failed(ReadFileError::Step::kOpen, errno);
  if (fifo_open == FifoOpen::kDontWait) {
    if (const int now = ::fcntl(file.fd.Get(), F_GETFL); now >= 0) {
      (void)::fcntl(file.fd.Get(), F_SETFL, now & ~O_NONBLOCK);
    }
  }
  struct stat st{};
  if (::fstat(file.fd.Get(), &st) != 0) return Failed(ReadFileError::Step::kRead, errno);
  file.regular = S_ISREG(st.st_mode) && st.st_size >= 0;
  if (file.regular) file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

// /proc and /sys make their files' content when they are read: the size
// fstat gives is 0, a page, or (/proc/kcore) the address space.
bool OnPseudoFileSystem(int fd) {
  struct statfs fs{};
  if (::fstatfs(fd, &fs) != 0) return true;
  return fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC;
}

}  // namespace

std::expected<std::size_t, int> ReadFull(int fd, std::span<char> into, std::size_t* before) {
  std::size_t used = 0;
  while (used < into.size()) {
    const ssize_t r = ::read(fd, into.data() + used, into.size() - used);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      if (before != nullptr) *before = used;
      return std::unexpected(errno);
    }
    if (r == 0) break;
    used += static_cast<std::size_t>(r);
  }
  return used;
}

std::expected<OpenedFile, ReadFileError> OpenFile(const std::string& path, FifoOpen fifo_open) {
  auto file = Open(path, fifo_open);
  if (!file || !file->regular || file->size == 0 || OnPseudoFileSystem(file->fd.Get())) {
    return file;
  }
  char first = 0;
  while (::pread(file->fd.Get(), &first, 1, 0) < 0) {
    if (errno != EINTR) return Failed(ReadFileError::Step::kRead, errno);
  }
  file->sized = true;
  return file;
}

namespace {

// The rest of the file at fd, from where it stands; regular and size as
// fstat(2) gave them.
std::expected<std::string, ReadFileError> ReadRestOf(int fd, bool regular, std::uint64_t size) {
  std::string data;
  // One byte more than a regular file holds, so the read that finds its end
  // needs no larger buffer. A size no string can hold (a sparse file can
  // claim up to 2^63 - 1 bytes) is memory that can't be had.
  std::size_t capacity = kUnknownSizeBuffer;
  if (regular) {
    if (size >= data.max_size()) return std::unexpected(OutOfMemory({}));
    capacity = static_cast<std::size_t>(size) + 1;
  }
  int err = 0;
  bool at_end = false;
  try {
    while (!at_end && err == 0) {
      const std::size_t kept = data.size();
      // resize_and_overwrite keeps the bytes already read and leaves the
      // rest unfilled: no pass over a large buffer before read() fills it.
      data.resize_and_overwrite(capacity, [&](char* buf, std::size_t n) {
        std::size_t got = 0;
        const auto r = ReadFull(fd, std::span(buf + kept, n - kept), &got);
        if (!r) {
          err = r.error();
          return kept + got;
        }
        at_end = kept + *r < n;
        return kept + *r;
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

}  // namespace

std::expected<std::string, ReadFileError> ReadRest(OpenedFile& file) {
  return ReadRestOf(file.fd.Get(), file.regular, file.size);
}

std::expected<std::string, ReadFileError> ReadOpenFile(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Failed(ReadFileError::Step::kRead, errno);
  const bool regular = S_ISREG(st.st_mode) && st.st_size >= 0;
  return ReadRestOf(fd, regular, regular ? static_cast<std::uint64_t>(st.st_size) : 0);
}

std::expected<std::string, ReadFileError> ReadFile(const std::string& path, FifoOpen fifo_open) {
  auto file = Open(path, fifo_open);
  if (!file) return std::unexpected(std::move(file.error()));
  return ReadRest(*file);
}

}  // namespace pelrin
