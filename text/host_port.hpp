#pragma once
// Splitting a server address ("host:port") into its host and its port. The
// callers want different splits, so each split has its own name; none of them
// looks up or checks that the host or port exist.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pelrin {

struct HostPort {
  std::string host, port;
};

// host and port at the FIRST colon, as written: "[::1]:25" gives "[" and
// ":1]:25". Nothing when there is no colon.
std::optional<HostPort> SplitAtFirstColon(std::string_view address);

// The server setting's split: a value that begins with "[" is an IPv6
// literal in brackets and splits at the first "]:", the host without its
// brackets ("[::1]:25" gives "::1" and "25"); every other value splits at
// its FIRST colon exactly as SplitAtFirstColon does. Nothing when there is
// no such split ("[::1]", "mail.example").
std::optional<HostPort> SplitAtBracketOrFirstColon(std::string_view address);

// The host before the LAST colon (the whole text when there is none), without
// the square brackets of an IPv6 literal: "[::1]:25" gives "::1".
std::string HostBeforeLastColon(std::string_view address);

// host and port at the LAST colon, checked: a host in square brackets may
// hold colons, one without may not; brackets elsewhere, an empty port, a
// missing colon and a NUL byte are refused, and so is a port that is not
// decimal 1 to 65535 (kPortRule). The error is the reason alone ("missing
// port in address"), for the caller to put in its own text.
std::expected<HostPort, std::string_view> SplitHostPortChecked(std::string_view address);
inline constexpr std::string_view kPortRule = "a port is a decimal number from 1 to 65535";

}  // namespace pelrin
