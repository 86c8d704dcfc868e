#pragma once
// A message as one entry of an mbox file (the "mboxrd" form mail readers
// take): the "From " line, the message with LF line ends and every line
// that begins with "From " after any number of ">" given one ">" more, and
// an empty line.

#include <string>
#include <string_view>

#include "message/platform.hpp"

namespace pelrin {

// "From SENDER Mon Dec 21 11:30:48 2026\n" and the message (CR LF line
// ends, as MessageReader makes them; a bare LF is taken as a line end too).
std::string MboxEntry(std::string_view sender, const LocalTime& when, std::string_view message);

}  // namespace pelrin
