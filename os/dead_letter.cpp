#include "os/dead_letter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/unique_fd.hpp"

namespace pelrin {
namespace {

std::unexpected<Error> FileFailure(std::string step, const std::string& path, int err) {
  std::string text = step + " " + path + ": " + ErrnoText(err);
  return std::unexpected(Error{std::move(text), 0, ErrorKind::kFile, std::move(step), path, err});
}

// Takes back a failed append, so the file holds whole entries only. Should
// that fail as well, the error still names the write.
void TakeBack(int fd, off_t size) {
  while (::ftruncate(fd, size) != 0 && errno == EINTR) {
  }
}

}  // namespace

Result<std::string> AppendDeadLetter(std::string_view home, std::string_view entry) {
  if (home.empty()) return Fail("HOME is not set");
  const std::string dir(home);
  std::string path = dir + (dir.ends_with('/') ? "" : "/") + std::string(kDeadLetterName);
  if (dir.find('\0') != std::string::npos) return FileFailure("open", dir, EINVAL);

  // The directory is opened once and judged by what was opened, so it
  // can't be swapped between the look and the write.
  const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st{};
  if (!dir_fd.Valid() || ::fstat(dir_fd.Get(), &st) != 0 || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail("HOME " + dir + " is not a directory of the user's own that no one else can write");
  }

  const UniqueFd fd(::openat(dir_fd.Get(), kDeadLetterName,
                             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return FileFailure("open", path, errno);
  if (::fstat(fd.Get(), &st) != 0) return FileFailure("open", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return FileFailure("open", path, EPERM);
  }
  const off_t before = st.st_size;
  std::size_t done = 0;
  while (done < entry.size()) {
    const ssize_t n = ::write(fd.Get(), entry.data() + done, entry.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      TakeBack(fd.Get(), before);
      return FileFailure("write", path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.Get()) != 0) {
    const int err = errno;
    TakeBack(fd.Get(), before);
    return FileFailure("write", path, err);
  }
  return path;
}

}  // namespace pelrin
