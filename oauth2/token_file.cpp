/*
 * Converts between a TokenFile and its line-based text. The parser consumes the text from the
 * front, one line at a time, checks the first line against the format's name and fills the result
 * from the lines after it; the first bad line ends it with an error and no partial result. The
 * formatter writes the same names in a fixed order.
 */
#include "oauth2/token_file.hpp"

#include <charconv>
#include <string>

namespace pelrin {
namespace {

constexpr std::string_view kFirstLine = "pelrin-oauth2 tokens 1";

}  // namespace

// Bytes from 0x80 up fail either way: they are negative where char is signed, and above 0x7E where
// it is not.
bool IsTokenText(std::string_view token) {
  if (token.empty()) return false;
  for (const char c : token) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

Result<TokenFile> ParseTokenFile(std::string_view text) {
  TokenFile out;
  bool seen_refresh = false;
  bool seen_access = false;
  bool seen_expiry = false;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A last line without a line feed is still parsed; emptying text then ends the loop.
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    ++number;
    const std::string at = "line " + std::to_string(number) + ": ";
    if (number == 1) {
      if (line != kFirstLine) {
        return Fail("not a token file of pelrin-oauth2 (its first line is not \"" +
                    std::string(kFirstLine) + "\")");
      }
      continue;
    }
    // Blank lines are skipped but counted, so the numbers in errors match the file.
    if (line.empty()) continue;
    // Only the first space separates, so a value may contain spaces. This check comes before the
    // name is looked at, so an unknown name also needs a value.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || space + 1 == line.size()) return Fail(at + "no value");
    const std::string_view name = line.substr(0, space);
    const std::string_view value = line.substr(space + 1);
    const auto take = [&](bool& seen, Secret& into) -> Status {
      if (seen) return Fail(at + std::string(name) + " twice");
      if (!IsTokenText(value)) return Fail(at + std::string(name) + " holds a byte no token may");
      seen = true;
      into = Secret::CopyOf(value);
      return {};
    };
    if (name == "refresh_token") {
      if (Status ok = take(seen_refresh, out.refresh_token); !ok)
        return std::unexpected(ok.error());
    } else if (name == "access_token") {
      if (Status ok = take(seen_access, out.access_token); !ok) return std::unexpected(ok.error());
    } else if (name == "expires_at") {
      if (seen_expiry) return Fail(at + "expires_at twice");
      seen_expiry = true;
      const auto [end, ec] =
          std::from_chars(value.data(), value.data() + value.size(), out.expires_at);
      // The number must fill the whole value: "12x" stops early and is refused, as are a negative
      // number and one too large for 64 bits.
      if (ec != std::errc() || end != value.data() + value.size() || out.expires_at < 0) {
        return Fail(at + "expires_at is no number");
      }
    }
  }
  // Empty text never enters the loop, so the first-line check has to be made here.
  if (number == 0) {
    return Fail("not a token file of pelrin-oauth2 (its first line is not \"" +
                std::string(kFirstLine) + "\")");
  }
  return out;
}

Secret FormatTokenFile(const TokenFile& tokens) {
  Secret out;
  out.Reserve(64 + tokens.refresh_token.size() + tokens.access_token.size());
  out.Append(kFirstLine);
  out.Append("\n");
  if (!tokens.refresh_token.empty()) {
    out.Append("refresh_token ");
    out.Append(tokens.refresh_token.Reveal());
    out.Append("\n");
  }
  // The expiry describes the access token, so it is written only along with one.
  if (!tokens.access_token.empty()) {
    out.Append("access_token ");
    out.Append(tokens.access_token.Reveal());
    out.Append("\nexpires_at ");
    out.Append(std::to_string(tokens.expires_at));
    out.Append("\n");
  }
  return out;
}

}  // namespace pelrin
