#pragma once
// UTF-8 decoding and the Unicode character classes the rest of pelrin needs.
// Text is handled as bytes; these helpers read characters out of it without
// converting it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelrin {

inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

struct Rune {
  char32_t value;  // kInvalidRune for a byte that starts no valid sequence
  std::size_t size;  // bytes taken: 1 for an invalid byte
};

// Decodes the character at s[pos]. Strict RFC 3629: overlong forms,
// surrogates and values above U+10FFFF are invalid; an invalid byte is taken
// alone, so decoding always moves forward. pos must be < s.size().
Rune DecodeRune(std::string_view s, std::size_t pos);

// Decodes the character that ends at s.size(); an invalid tail is one byte.
Rune DecodeLastRune(std::string_view s);

// Appends the UTF-8 form of c (a valid scalar value).
void AppendRune(std::string& out, char32_t c);

bool IsValidUtf8(std::string_view s);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsWhiteSpace(char32_t c);

// A character of the Unicode general categories L (letters: Lu, Ll, Lt, Lm,
// Lo), M (marks: Mn, Mc, Me), N (numbers: Nd, Nl, No), P (punctuation: Pc,
// Pd, Ps, Pe, Pi, Pf, Po) or S (symbols: Sm, Sc, Sk, So), or U+0020 SPACE.
// Every other space (Zs, Zl, Zp), control (Cc), format character (Cf),
// surrogate, private-use and unassigned code point is not printable.
bool IsPrintable(char32_t c);

// White space trimming and splitting, reading s as UTF-8. An invalid byte is
// never white space.
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
std::string_view TrimSpace(std::string_view s);
// The pieces between runs of white space; none for a blank text.
std::vector<std::string_view> SplitFields(std::string_view s);

}  // namespace pelrin
