#pragma once
// The limits on an SMTP conversation: how long each wait may last, how
// much one reply may hold and how much one write takes. The time limits default to the client timeouts of
// RFC 5321 section 4.5.3.2; tests shorten them.

#include <chrono>
#include <cstddef>

namespace pelrin {

struct SmtpLimits {
  // Time limits.
  using ms = std::chrono::milliseconds;
  ms greeting = std::chrono::minutes(5);  // initial 220
  ms mail = std::chrono::minutes(5);  // reply to MAIL
  ms rcpt = std::chrono::minutes(5);  // reply to RCPT
  ms data_command = std::chrono::minutes(2);  // reply to DATA (the 354)
  ms data_block = std::chrono::minutes(3);  // each block of content written
  ms data_end = std::chrono::minutes(10);  // reply to the final "."
  ms command = std::chrono::minutes(5);  // every other command, each write, the TLS handshake
  ms tls_close = std::chrono::seconds(5);  // writing close_notify
  // The reply to a QUIT sent once the outcome is decided (after a refusal,
  // or after the server took the message): nothing depends on it, and a
  // server that doesn't answer must not hold the outcome back.
  ms brief_quit = std::chrono::seconds(10);

  // The client's write buffer: the most one write to the connection takes,
  // so the size of each block of content data_block times. Measured with
  // scripts/bench --big from 64 KiB to 1 MiB: smaller blocks cost more
  // system calls, larger ones no less time and more memory.
  std::size_t write_block = 256 * 1024;

  // RFC 5321 4.5.3.1.5 allows 512 bytes a reply line; these are far above
  // anything a real server sends, and only keep a hostile one from growing
  // our memory without end.
  std::size_t max_line = 64 * 1024;  // bytes in one reply line
  std::size_t max_reply_lines = 1000;  // lines in one reply
  std::size_t max_reply_bytes = 1024 * 1024;  // bytes in one reply, all lines
};

}  // namespace pelrin
