#pragma once
// The command lines of the SMTP conversation, one small pure function each,
// without their CR LF (the client adds it), and the guard that keeps any
// outside text from adding a line of its own.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "text/error.hpp"

namespace pelrin {

// "smtp: A line must not contain CR or LF" when s holds either anywhere.
[[nodiscard]] Status RejectLineBreaks(std::string_view s);

std::string EhloLine(std::string_view local_name);  // "EHLO %s"
std::string HeloLine(std::string_view local_name);  // "HELO %s"
// The AUTH line ("AUTH %s %s", white space at both ends removed) up to its
// base64 initial response, which the client encodes straight into its write
// buffer: "AUTH PLAIN " when a response follows, "AUTH PLAIN" alone when none.
std::string AuthLinePrefix(std::string_view mechanism, bool with_response);
// RFC 4954 4: the longest AUTH line a server must take, CR LF included.
inline constexpr std::size_t kMaxAuthLine = 12288;
// The length of "AUTH mechanism base64" and its CR LF, for an initial
// response of response_size bytes.
std::size_t AuthLineLength(std::string_view mechanism, std::size_t response_size);
// "MAIL FROM:<%s>", then " BODY=8BITMIME" and " SMTPUTF8" when asked for.
std::string MailFromLine(std::string_view address, bool body_8bitmime, bool smtputf8);
std::string RcptToLine(std::string_view address);  // "RCPT TO:<%s>"

inline constexpr std::string_view kStartTlsLine = "STARTTLS";
inline constexpr std::string_view kDataLine = "DATA";
inline constexpr std::string_view kQuitLine = "QUIT";
inline constexpr std::string_view kAuthAbortLine = "*";  // RFC 4954 section 4

// The extension table of an EHLO reply's joined text (RFC 5321 4.1.1.1): the
// first line (the server's greeting) is skipped; each further line is cut at
// its first space into keyword and parameters. Case is kept; a later line
// replaces an earlier one with the same keyword.
using ExtensionTable = std::map<std::string, std::string, std::less<>>;
ExtensionTable ParseExtensions(std::string_view ehlo_text);

// The AUTH parameters split at every single space (empty pieces kept).
std::vector<std::string> SplitMechanisms(std::string_view params);

}  // namespace pelrin
