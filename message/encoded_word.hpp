#pragma once
// RFC 2047 encoded words ("=?charset?q?text?=", "=?charset?b?text?="), read
// back into UTF-8.

#include <optional>
#include <string>
#include <string_view>

#include "text/error.hpp"

namespace pelrin {

// The decoded text of word when it is a well-formed encoded word in UTF-8,
// ISO-8859-1 or US-ASCII (names in any case); none when it is not a
// well-formed encoded word at all; for a well-formed word in any other
// character set, the error "charset not supported: %q" with the name in
// lower case. UTF-8 text is handed back byte for byte, unchecked.
[[nodiscard]] Result<std::optional<std::string>> DecodeEncodedWord(std::string_view word);

}  // namespace pelrin
