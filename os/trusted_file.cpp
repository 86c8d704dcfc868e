#include "os/trusted_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <string_view>
#include <vector>

namespace pelrin {
namespace {

// As the system's own limit on links followed in one lookup (path_resolution(7)).
constexpr int kMaxLinks = 40;

struct Directory {
  UniqueFd fd;  // O_PATH
  struct stat st;
  std::string path;
};

bool OthersMayWrite(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool Sticky(const struct stat& st) { return (st.st_mode & S_ISVTX) != 0; }

std::string Uid(uid_t uid) { return "uid " + std::to_string(uid); }

std::string NotByYou(uid_t user) {
  return user == 0 ? std::string("not by root") : std::string("not by you or root");
}

std::string Join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// The names of a path, in order, "." and empty ones left out.
void PrependNames(std::string_view path, std::deque<std::string>& names) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    pos = slash + 1;
  }
  names.insert(names.begin(), parts.begin(), parts.end());
}

class Walk {
 public:
  Walk(const std::string& path, uid_t user) : path_(path), user_(user) {}

  std::expected<TrustedFile, TrustedFileError> Run() {
    if (!path_.starts_with('/')) return OpenError(EINVAL);
    if (auto root = Root(); !root) return std::unexpected(std::move(root.error()));
    std::deque<std::string> names;
    PrependNames(path_, names);
    int links = 0;
    while (!names.empty()) {
      const std::string name = std::move(names.front());
      names.pop_front();
      if (name == "..") {
        if (dirs_.size() > 1) dirs_.pop_back();
        if (names.empty()) return OpenLast(".");
        continue;
      }
      const Directory& here = dirs_.back();
      UniqueFd fd(::openat(here.fd.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat st{};
      if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) return OpenError(errno);
      if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks) return OpenError(ELOOP);
        if (OthersMayWrite(here.st) && !Trusted(st.st_uid)) {
          return Untrusted(": the link " + Join(here.path, name) + " in the sticky directory " +
                           here.path + " is owned by " + Uid(st.st_uid) + ", " + NotByYou(user_));
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(fd.Get(), "", target.data(), target.size());
        if (n < 0) return OpenError(errno);
        if (static_cast<std::size_t>(n) == target.size()) return OpenError(ENAMETOOLONG);
        target.resize(static_cast<std::size_t>(n));
        if (target.starts_with('/')) dirs_.resize(1);
        PrependNames(target, names);
        if (names.empty()) return OpenLast(".");  // a link to "/" or "."
        continue;
      }
      if (names.empty()) return OpenLast(name);
      if (!S_ISDIR(st.st_mode)) return OpenError(ENOTDIR);
      Directory next{std::move(fd), st, Join(here.path, name)};
      if (auto ok = CheckDirectory(next); !ok) return std::unexpected(std::move(ok.error()));
      dirs_.push_back(std::move(next));
    }
    return OpenLast(".");  // the path names "/" itself
  }

 private:
  bool Trusted(uid_t uid) const { return uid == user_ || uid == 0; }

  std::unexpected<TrustedFileError> OpenError(int err) const {
    return std::unexpected(TrustedFileError{TrustedFileError::Kind::kOpen, err, {}});
  }

  std::unexpected<TrustedFileError> Untrusted(const std::string& what) const {
    return std::unexpected(
        TrustedFileError{TrustedFileError::Kind::kUntrusted, 0, path_ + what + ": not reading it"});
  }

  std::expected<void, TrustedFileError> Root() {
    Directory root{UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), {}, "/"};
    if (!root.fd.Valid() || ::fstat(root.fd.Get(), &root.st) != 0) return OpenError(errno);
    if (auto ok = CheckDirectory(root); !ok) return ok;
    dirs_.push_back(std::move(root));
    return {};
  }

  // A directory's entries decide what the names below it lead to: only the
  // user or root may change them, unless the sticky bit keeps each entry
  // its owner's.
  std::expected<void, TrustedFileError> CheckDirectory(const Directory& dir) const {
    const std::string where = ": the directory " + dir.path + " on its path";
    if (!Trusted(dir.st.st_uid)) {
      return Untrusted(where + " is owned by " + Uid(dir.st.st_uid) + ", " + NotByYou(user_) +
                       " (mode " + OctalMode(dir.st.st_mode) + ")");
    }
    if (OthersMayWrite(dir.st) && !Sticky(dir.st)) {
      return Untrusted(where + " is writable by others (owner " + Uid(dir.st.st_uid) + ", mode " +
                       OctalMode(dir.st.st_mode) + ")");
    }
    return {};
  }

  // The last name, in the directory the walk stands in: opened for
  // reading, without following a link (one that appeared since it was
  // looked at fails with ELOOP) and without waiting for a FIFO's writer,
  // then checked on that descriptor.
  std::expected<TrustedFile, TrustedFileError> OpenLast(const std::string& name) {
    const Directory& here = dirs_.back();
    UniqueFd fd(::openat(here.fd.Get(), name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st{};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) return OpenError(errno);
    if (!Trusted(st.st_uid)) {
      return Untrusted(" is owned by " + Uid(st.st_uid) + ", " + NotByYou(user_) + " (mode " +
                       OctalMode(st.st_mode) + ")");
    }
    if (OthersMayWrite(st)) {
      return Untrusted(" is writable by others (owner " + Uid(st.st_uid) + ", mode " +
                       OctalMode(st.st_mode) + ")");
    }
    if (const int flags = ::fcntl(fd.Get(), F_GETFL); flags >= 0) {
      (void)::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    return TrustedFile{std::move(fd), st.st_uid, st.st_mode};
  }

  const std::string& path_;
  uid_t user_;
  std::vector<Directory> dirs_;
};

}  // namespace

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::expected<TrustedFile, TrustedFileError> OpenTrustedFile(const std::string& path, uid_t user) {
  return Walk(path, user).Run();
}

}  // namespace pelrin
