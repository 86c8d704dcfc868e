#pragma once
// Standard base64 (RFC 4648 section 4, "=" fill).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/error.hpp"

namespace pelrin {

constexpr std::size_t Base64EncodedSize(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes Base64EncodedSize(n) characters at out and returns that count.
std::size_t Base64EncodeTo(const unsigned char* in, std::size_t n, char* out);

std::string Base64Encode(std::string_view bytes);

// Decodes padded base64. Line feeds and carriage returns are skipped; any
// other fault fails with "illegal base64 data at input byte N", N the offset
// of the first bad character.
[[nodiscard]] Result<std::string> Base64Decode(std::string_view s);

}  // namespace pelrin
