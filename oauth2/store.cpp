/*
 * Keeps one token file on disk behind an advisory lock. Open creates what is missing, checks the
 * lock file and polls until it holds the lock, and the store it returns carries that descriptor,
 * so Read and Write can only be called by a holder. Both work on the path kept in the store: Read
 * turns the file's bytes into a TokenFile and wipes the buffer, while Write builds a sibling file
 * and renames it into place. A caller that renews a token should keep one store across its Read
 * and Write, since the lock goes with the store.
 */
#include "oauth2/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "os/read_file.hpp"
#include "os/trusted_file.hpp"
#include "text/quote.hpp"
#include "text/terminal.hpp"
#include "text/wipe.hpp"

namespace pelrin {
namespace {

const std::string kPrefix = std::string(kTokenFileKey) + ": ";
constexpr std::size_t kMaxFileSize = 64 * 1024;

// Works on the text alone: "/a/t" gives "/a", "/t" gives "/", and a bare "t" gives ".".
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Climbs until it meets a directory that exists, then creates the missing ones on the way back
// down: for "/a/b/c" with only "/a" present, it makes "/a/b" and then "/a/b/c".
Status MakeDirectories(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(kPrefix + TerminalSafeLine(dir) + " is not a directory");
  }
  if (Status up = MakeDirectories(DirectoryOf(dir)); !up) return up;
  // EEXIST is accepted because another run may create the same directory between the stat and this
  // call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(kPrefix + "mkdir " + TerminalSafeLine(dir) + ": " + ErrnoText(errno));
  }
  return {};
}

// The file at path, opened as pelrin.ini is (os/trusted_file.hpp): every
// directory on the way and the file itself owned by the user or root and
// writable by no one else, checked on the descriptor returned. One that
// can't be opened is a kFile error with its errno.
Result<UniqueFd> OpenTrusted(const std::string& path) {
  auto opened = OpenTrustedFile(path, ::geteuid());
  if (opened) return std::move(opened->fd);
  if (opened.error().kind == TrustedFileError::Kind::kUntrusted) {
    return Fail(kPrefix + TerminalSafeLine(opened.error().text));
  }
  Error e{kPrefix + "open " + TerminalSafeLine(path) + ": " + ErrnoText(opened.error().err)};
  // Read relies on this kind together with sys_errno to tell a missing file from one it must
  // refuse.
  e.kind = ErrorKind::kFile;
  e.step = "open";
  e.path = path;
  e.sys_errno = opened.error().err;
  return std::unexpected(std::move(e));
}

// A rename is an entry in the directory, so it is sure to survive a crash only once the directory
// itself is flushed.
Status SyncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid() || ::fsync(fd.Get()) != 0) {
    return Fail(kPrefix + "fsync " + TerminalSafeLine(dir) + ": " + ErrnoText(errno));
  }
  return {};
}

}  // namespace

Result<TokenStore> TokenStore::Open(std::string path) {
  if (path.empty() || path[0] != '/') {
    return Fail(kPrefix + Quote(path) + " is not an absolute path");
  }
  if (Status made = MakeDirectories(DirectoryOf(path)); !made) return std::unexpected(made.error());
  // The lock has a file of its own because Write replaces the token file: a lock on that would
  // stay with the old inode, and the next run would lock the new one at once.
  const std::string lock_path = path + ".lock";
  {
    // This descriptor only makes the file exist and closes at the end of the block; an existing
    // lock file is left as it is.
    const UniqueFd made(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made.Valid()) {
      return Fail(kPrefix + "open " + TerminalSafeLine(lock_path) + ": " + ErrnoText(errno));
    }
  }
  // The lock is taken on the descriptor that was checked, as pelrin.ini is
  // read from the one that was: whoever could replace the lock file could
  // run beside us.
  auto lock = OpenTrusted(lock_path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Another run renewing holds the lock for at most its exchange's 30 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // LOCK_NB with a short sleep keeps the deadline enforceable, which a blocking flock would not.
  while (::flock(lock->Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return Fail(kPrefix + "flock " + TerminalSafeLine(lock_path) + ": " + ErrnoText(errno));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail(kPrefix + TerminalSafeLine(path) + " stayed locked by another run for 60 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return TokenStore(std::move(path), std::move(*lock));
}

Result<TokenFile> TokenStore::Read() const {
  auto file = OpenTrusted(path_);
  if (!file) {
    if (file.error().kind == ErrorKind::kFile && file.error().sys_errno == ENOENT) {
      return TokenFile{};
    }
    return std::unexpected(std::move(file.error()));
  }
  auto bytes = ReadOpenFile(file->Get());
  if (!bytes) {
    // Even a failed read may have left part of a token in memory.
    Wipe(bytes.error().read_before);
    return Fail(kPrefix + "read " + TerminalSafeLine(path_) + ": " + ErrnoText(bytes.error().err));
  }
  if (bytes->size() > kMaxFileSize) {
    Wipe(*bytes);
    return Fail(kPrefix + TerminalSafeLine(path_) + " is larger than " +
                std::to_string(kMaxFileSize) + " bytes: not reading it");
  }
  Result<TokenFile> parsed = ParseTokenFile(*bytes);
  // The parsed tokens are copies in their own Secrets, so the plain buffer can go whether or not
  // parsing succeeded.
  Wipe(*bytes);
  if (!parsed) return Fail(kPrefix + TerminalSafeLine(path_) + ": " + parsed.error().text);
  return parsed;
}

Status TokenStore::Write(const TokenFile& tokens) const {
  // The same directory means the same file system, which rename needs to replace the file in one
  // step.
  std::string temp = path_ + ".XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));
  if (!fd.Valid()) {
    return Fail(kPrefix + "create " + TerminalSafeLine(temp) + ": " + ErrnoText(errno));
  }
  const Secret text = FormatTokenFile(tokens);
  const auto fail = [&](std::string_view step) -> Status {
    // Saved first, since unlink may overwrite errno.
    const int err = errno;
    (void)::unlink(temp.c_str());
    return Fail(kPrefix + std::string(step) + " " + TerminalSafeLine(temp) + ": " + ErrnoText(err));
  };
  if (::fchmod(fd.Get(), 0600) != 0) return fail("chmod");
  std::string_view left = text.Reveal();
  // write may accept only part: if 100 of 300 bytes go out, the next turn offers the remaining
  // 200.
  while (!left.empty()) {
    const ssize_t n = ::write(fd.Get(), left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushed before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (::fsync(fd.Get()) != 0) return fail("fsync");
  if (::close(fd.Release()) != 0) return fail("close");
  if (::rename(temp.c_str(), path_.c_str()) != 0) return fail("rename");
  // An error from here on means the new file is already in place, though perhaps not yet durable.
  return SyncDirectory(DirectoryOf(path_));
}

}  // namespace pelrin
