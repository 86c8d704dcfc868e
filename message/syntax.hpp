#pragma once
// Character classes of RFC 5322 shared by the address parser and the
// address renderer.

#include <cstddef>
#include <string_view>

namespace pelrin {

// RFC 5322 atext, widened by RFC 6532 to every character from U+0080 up:
// printable ASCII but the specials ( ) < > [ ] : ; @ \ , " and the dot.
inline bool IsAtomChar(char32_t c) {
  if (c >= 0x80) return true;
  if (c < '!' || c > '~') return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case ':':
    case ';':
    case '@':
    case '\\':
    case ',':
    case '"':
    case '.': return false;
    default: return true;
  }
}

// A dot-atom local part: atom characters with single dots between them,
// which may go out bare; anything else needs a quoted-string.
inline bool IsDotAtom(std::string_view local) {
  for (std::size_t i = 0; i < local.size(); ++i) {
    const auto c = static_cast<unsigned char>(local[i]);
    if (c == '.') {
      if (i == 0 || i + 1 == local.size() || local[i - 1] == '.') return false;
    } else if (!IsAtomChar(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace pelrin
