#pragma once
// $HOME/dead.letter, where a message that was read and not delivered is
// kept (as mailx keeps its own), appended in mbox form.

#include <string>
#include <string_view>

#include "text/error.hpp"

namespace pelrin {

// The file's name inside the home directory.
inline constexpr char kDeadLetterName[] = "dead.letter";

// Appends entry (a whole mbox entry, "From " line and closing empty line
// included) to dead.letter in home, creating it with mode 0600. Only in a
// home that is a directory owned by the effective user and writable by no
// one else: a daemon's HOME may be a web root or /, and a file there could
// be read, or planted as a link, by another user. dead.letter itself must
// be a regular file of the user's (a link is not followed). A write that
// fails halfway is taken back, so the file holds whole entries only.
// Returns the file's path, or why nothing was kept: "HOME is not set",
// "HOME /srv/www is not a directory of the user's own that no one else can
// write", or the failed step ("open /root/dead.letter: permission denied").
[[nodiscard]] Result<std::string> AppendDeadLetter(std::string_view home, std::string_view entry);

}  // namespace pelrin
