#pragma once
// The error value every operation returns. An error is made once, where the
// fault is found, and passed up unchanged; only main turns it into output.

#include <expected>
#include <string>
#include <utility>

namespace pelrin {

// What kind of fault an error is, where a caller must tell them apart (the
// SMTP reply reader, the streams, the connector and the file reader set it;
// everything else leaves kNone).
enum class ErrorKind {
  kNone,       // not classified
  kReply,      // the server sent a complete, well-formed reply the step refuses
  kTimeout,    // a wait passed its deadline
  kLimit,      // a reply line or a reply passed its size cap
  kMalformed,  // the server sent a line that is no reply line
  kClosed,     // the connection ended before the reply did
  kIo,         // reading or writing the connection failed
  kBadPort,    // the server address's port is no decimal number from 1 to 65535
  kFile,       // a file could not be opened or read: path, step and sys_errno say more
  kLogin,      // the login was refused (code: the server's reply, 0 when refused here)
  kTooLarge,   // the message is larger than the server's SIZE limit
  kExited,     // a program run for its output exited with a status other than 0: code holds it
};

struct Error {
  std::string text;  // what the user reads, exactly
  int code = 0;      // the SMTP reply code when the error is a server reply
  ErrorKind kind = ErrorKind::kNone;
  // For a file (kFile): the step that failed ("open", "read"), the path as
  // given and the errno value, so that a caller can say it in its own words
  // without taking text apart.
  std::string step;
  std::string path;
  int sys_errno = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, int code = 0) {
  return std::unexpected<Error>(Error{std::move(text), code});
}

}  // namespace pelrin

namespace pelrin {

// The system's text for an errno value as users of Unix tools read it in an
// error line: "no such file or directory", "permission denied".
std::string ErrnoText(int err);

}  // namespace pelrin
