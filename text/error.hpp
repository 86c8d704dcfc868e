#pragma once
// The error value every operation returns. An error is made once, where the
// fault is found, and passed up unchanged; only main turns it into output.

#include <expected>
#include <string>
#include <utility>

namespace pelrin {

struct Error {
  std::string text;  // what the user reads, exactly
  int code = 0;      // the SMTP reply code when the error is a server reply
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
