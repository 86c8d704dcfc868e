#pragma once
// Character classes of RFC 5322 shared by the address parser and the
// address renderer.

namespace pelrin {

// RFC 5322 atext, widened by RFC 6532 to every character from U+0080 up:
// printable ASCII but the specials ( ) < > [ ] : ; @ \ , " and the dot.
inline bool IsAtomChar(char32_t c) {
  if (c >= 0x80) return true;
  if (c < '!' || c > '~') return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']':
    case ':': case ';': case '@': case '\\': case ',': case '"': case '.':
      return false;
    default:
      return true;
  }
}

}  // namespace pelrin
