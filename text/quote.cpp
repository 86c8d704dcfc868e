#include "text/quote.hpp"

#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace pelrin {
namespace {

void AppendHex(std::string& out, char prefix, unsigned long v, int digits) {
  out += '\\';
  out += prefix;
  for (int i = digits - 1; i >= 0; --i) out += LowerHexDigit(static_cast<unsigned>(v >> (4 * i)));
}

// Appends c escaped; quote is the delimiter that needs a backslash.
void AppendEscaped(std::string& out, char32_t c, char quote) {
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
    return;
  }
  if (IsPrintable(c)) {
    AppendRune(out, c);
    return;
  }
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    AppendHex(out, 'x', c, 2);
  } else if (c < 0x10000) {
    AppendHex(out, 'u', c, 4);
  } else {
    AppendHex(out, 'U', c, 8);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.value == kInvalidRune) {
      AppendHex(out, 'x', static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscaped(out, r.value, '"');
    }
    i += r.size;
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t c) {
  std::string out = "'";
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  AppendEscaped(out, c, '\'');
  out += '\'';
  return out;
}

}  // namespace pelrin
