#pragma once
// Opening a file that decides what pelrin does (pelrin.ini: where mail goes,
// which command prints the password) so that no other user can have chosen
// its bytes, the check OpenSSH and sudo make of their files.
//
// The path is walked from "/" one name at a time, each directory held open
// (O_PATH) and looked at through its descriptor, the next name opened
// relative to it; the file itself is opened once, checked on that
// descriptor, and that descriptor is what the caller reads. Nothing is looked
// up by path twice, so what is checked and what is read can't differ.
//
// Trusted means, for the user the check is made for (the one running
// pelrin) and root alike:
// - the file is owned by the user or by root, and writable by no one else
//   (no group or other write bit);
// - every directory from "/" down to it is owned by the user or by root and
//   writable only by its owner, except a sticky directory (such as /tmp),
//   which others may write to: its sticky bit keeps them from replacing an
//   entry that isn't theirs, so the entry taken from it must be the user's
//   or root's;
// - a symbolic link on the way is followed, its target walked the same way
//   from where the link stands (or from "/"); a link found in a sticky
//   directory that others may write to must be the user's or root's.

#include <sys/types.h>

#include <expected>
#include <string>

#include "os/unique_fd.hpp"

namespace pelrin {

struct TrustedFile {
  UniqueFd fd;  // open for reading, blocking, close-on-exec
  uid_t owner;
  mode_t mode;  // st_mode: the type and the permission bits
};

struct TrustedFileError {
  enum class Kind {
    kOpen,       // a name on the way can't be opened or looked at; err says why
    kUntrusted,  // text says what is wrong
  };
  Kind kind;
  int err = 0;
  std::string text;
};

// The file at path (absolute; a relative path fails with ENOENT's kin,
// EINVAL), opened and checked for user. A FIFO is opened without waiting for
// a writer. At most 40 symbolic links are followed (ELOOP past that, as the
// system does). The texts of kUntrusted, for path P (the directory and link
// paths as the walk reached them, links resolved):
//   "P is owned by uid 65534, not by you or root (mode 0644): not reading it"
//   "P is writable by others (owner uid 0, mode 0664): not reading it"
//   "P: the directory D on its path is owned by uid 1000, not by you or root
//    (mode 0755): not reading it"
//   "P: the directory D on its path is writable by others (owner uid 0, mode
//    0777): not reading it"
//   "P: the link L in the sticky directory D is owned by uid 65534, not by
//    you or root: not reading it"
// where "not by you or root" reads "not by root" when user is root.
[[nodiscard]] std::expected<TrustedFile, TrustedFileError> OpenTrustedFile(const std::string& path,
                                                                           uid_t user);

// "0644": the permission bits of mode (with the set-id and sticky bits) in
// octal, four digits.
std::string OctalMode(mode_t mode);

}  // namespace pelrin
