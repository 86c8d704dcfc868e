#pragma once
// The one table of hexadecimal digits, for every escape and encoding that
// writes them: quoted-printable, RFC 2047 and RFC 2231 words, "%q" quoting,
// the terminal-safe form, MIME boundaries, certificate fingerprints, form
// encoding; and the one reader of a digit back.

namespace pelrin {

// Upper case, then lower case.
inline constexpr char kHexDigits[] = "0123456789ABCDEF0123456789abcdef";

// The digit for the low four bits of v: "A" to "F" above 9.
constexpr char HexDigit(unsigned v) { return kHexDigits[v & 0xF]; }
// The same in lower case: "a" to "f".
constexpr char LowerHexDigit(unsigned v) { return kHexDigits[16 + (v & 0xF)]; }

// The value of a hexadecimal digit in either case, or -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace pelrin
