#include "text/terminal.hpp"

#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace pelrin {
namespace {

void AppendHexEscape(std::string& out, unsigned value) {
  out += "\\x";
  out += HexDigit(value >> 4);
  out += HexDigit(value);
}

// The Unicode bidirectional embeddings, overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069): a terminal that honours them shows text in
// another order than it has ("550 rejected U+202E txt.exe").
bool IsBidiControl(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void AppendCodePointEscape(std::string& out, unsigned value) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += HexDigit(value >> shift);
}

std::string Escape(std::string_view text, bool line_feed_too) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      const bool kept = byte == '\t' || (byte == '\n' && !line_feed_too);
      if ((byte < 0x20 && !kept) || byte == 0x7F) {
        AppendHexEscape(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    const Rune r = DecodeRune(text, i);
    if (r.value == kInvalidRune) {
      AppendHexEscape(out, byte);
    } else if (r.value <= 0x9F) {
      AppendHexEscape(out, static_cast<unsigned>(r.value));
    } else if (IsBidiControl(r.value)) {
      AppendCodePointEscape(out, static_cast<unsigned>(r.value));
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace

std::string TerminalSafe(std::string_view text) { return Escape(text, false); }

std::string TerminalSafeLine(std::string_view text) { return Escape(text, true); }

}  // namespace pelrin
