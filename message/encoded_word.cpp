#include "message/encoded_word.hpp"

#include <algorithm>

#include "text/ascii.hpp"
#include "text/base64.hpp"
#include "text/hex.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace pelrin {
namespace {

// The longest encoded text of one word: "=?UTF-8?q?" (10) + 63 + "?=" (2)
// keeps a word within RFC 2047's 75 characters.
constexpr std::size_t kMaxEncodedText = 63;
// 45 bytes are 60 base64 characters, the most that fit in 63.
constexpr std::size_t kMaxBase64Bytes = 45;

// A byte that keeps a value from going out as it is: a control other than
// tab, DEL, or any byte of a non-ASCII character (valid or not).
bool NeedsEncoding(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < ' ' && c != '\t') || c > '~') return true;
  }
  return false;
}

// RFC 2047 4.2 (Q), bytes that stand for themselves; a space is written "_".
bool IsQLiteral(unsigned char c) {
  return c >= '!' && c <= '~' && c != '=' && c != '?' && c != '_';
}

std::size_t QCost(std::string_view bytes) {
  std::size_t n = 0;
  for (const char c : bytes) n += (c == ' ' || IsQLiteral(static_cast<unsigned char>(c))) ? 1 : 3;
  return n;
}

void AppendQ(std::string& out, std::string_view bytes) {
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '_';
    } else if (IsQLiteral(c)) {
      out += ch;
    } else {
      out += '=';
      out += HexDigit(c >> 4);
      out += HexDigit(c);
    }
  }
}

// RFC 2047 4.2: "_" is a space, "=" and two hexadecimal digits one byte,
// anything else itself.
std::optional<std::string> DecodeQ(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// RFC 2047 4.1: padded standard base64 and nothing else, not even the line
// breaks a body decoder would skip.
std::optional<std::string> DecodeB(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (!std::all_of(text.begin(), text.end() - pad, IsBase64Char)) return std::nullopt;
  auto decoded = Base64Decode(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

std::string EncodeHeaderText(Scheme scheme, std::string_view charset, std::string_view value) {
  if (!NeedsEncoding(value)) return std::string(value);
  return EncodeWords(scheme, charset, value);
}

bool IsPlainHeaderText(std::string_view value) { return !NeedsEncoding(value); }

std::string EncodeWords(Scheme scheme, std::string_view charset, std::string_view value,
                        std::size_t first_word_max) {
  std::string prefix = "=?";
  prefix += charset;
  prefix += scheme == Scheme::kQ ? "?q?" : "?b?";
  // The first word's room for encoded text: what first_word_max leaves of
  // it after "=?charset?x?" and "?=", within the usual bound.
  const std::size_t overhead = prefix.size() + 2;
  const std::size_t first_room = first_word_max > overhead ? first_word_max - overhead : 0;
  std::size_t text_max = std::min(kMaxEncodedText, first_room);
  std::size_t bytes_max = std::min(kMaxBase64Bytes, first_room / 4 * 3);
  std::string out;
  // At most three characters a byte, and a word's 12 more per 57 of them.
  out.reserve(value.size() * 4 + prefix.size() + 2);
  out += prefix;

  if (scheme == Scheme::kQ) {
    // Words end between characters, never inside one, so each word decodes
    // on its own (RFC 2047 5 (3)). Only UTF-8 text is cut this way.
    if (!EqualsIgnoringAsciiCase(charset, "UTF-8")) {
      AppendQ(out, value);
    } else {
      std::size_t used = 0;
      for (std::size_t i = 0; i < value.size();) {
        const std::string_view ch = value.substr(i, DecodeRune(value, i).size);
        const std::size_t cost = QCost(ch);
        if (used > 0 && used + cost > text_max) {
          out += "?= ";
          out += prefix;
          used = 0;
          text_max = kMaxEncodedText;
        }
        AppendQ(out, ch);
        used += cost;
        i += ch.size();
      }
    }
  } else if (value.size() <= bytes_max) {
    out += Base64Encode(value);
  } else {
    // Longest runs of whole characters of at most 45 bytes.
    std::size_t start = 0;
    while (start < value.size()) {
      std::size_t end = start;
      while (end < value.size()) {
        const std::size_t n = DecodeRune(value, end).size;
        // A word holds at least one character, however little room.
        if (end > start && end + n - start > bytes_max) break;
        end += n;
      }
      bytes_max = kMaxBase64Bytes;
      if (start != 0) {
        out += "?= ";
        out += prefix;
      }
      out += Base64Encode(value.substr(start, end - start));
      start = end;
    }
  }
  out += "?=";
  return out;
}

Result<std::optional<std::string>> DecodeEncodedWord(std::string_view word) {
  // "=?" charset "?" encoding "?" encoded-text "?=": exactly four "?".
  if (word.size() < 8 || !word.starts_with("=?") || !word.ends_with("?=") ||
      std::count(word.begin(), word.end(), '?') != 4) {
    return std::nullopt;
  }
  const std::string_view inner = word.substr(2, word.size() - 4);
  const std::size_t q1 = inner.find('?');
  const std::size_t q2 = inner.find('?', q1 + 1);
  const std::string_view charset = inner.substr(0, q1);
  const std::string_view encoding = inner.substr(q1 + 1, q2 - q1 - 1);
  const std::string_view text = inner.substr(q2 + 1);
  if (charset.empty() || encoding.size() != 1) return std::nullopt;

  std::optional<std::string> bytes;
  switch (encoding[0]) {
    case 'q':
    case 'Q': bytes = DecodeQ(text); break;
    case 'b':
    case 'B': bytes = DecodeB(text); break;
    default: return std::nullopt;
  }
  if (!bytes) return std::nullopt;

  const std::string name = AsciiLower(charset);
  if (name == "utf-8") return bytes;
  if (name == "iso-8859-1" || name == "us-ascii") {
    // ISO-8859-1 bytes are the code points U+0000 to U+00FF; a byte above
    // 0x7F is no US-ASCII character and reads as U+FFFD.
    const bool latin1 = name == "iso-8859-1";
    std::string out;
    out.reserve(bytes->size());
    for (const unsigned char b : *bytes) AppendRune(out, b < 0x80 || latin1 ? b : 0xFFFD);
    return out;
  }
  return Fail("charset not supported: " + Quote(name));
}

}  // namespace pelrin
