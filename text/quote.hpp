#pragma once
// "%q": a text in double quotes with backslash escapes, so that what a user
// reads in an error shows every byte of a line, controls and broken UTF-8
// included.

#include <string>
#include <string_view>

namespace pelrin {

// "\"" + escaped s + "\"". A double quote or backslash gets a backslash;
// \a \b \f \n \r \t \v for those controls; \xHH for other bytes below 0x20,
// for 0x7F and for bytes that are not valid UTF-8; \uHHHH (\UHHHHHHHH above
// U+FFFF) for other characters that are not printable; printable characters,
// non-ASCII ones too, unchanged.
std::string Quote(std::string_view s);

// The single-character form: the character between single quotes, with a
// backslash before a single quote or backslash, escaped as Quote does.
std::string QuoteRune(char32_t c);

}  // namespace pelrin
