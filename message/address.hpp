#pragma once
// RFC 5322 mailbox parsing: a bare address, a display name with an
// angle-addr, or a group of exactly one mailbox.

#include <string>
#include <string_view>

#include "message/types.hpp"
#include "text/error.hpp"

namespace pelrin {

// One address text to its display name and bare address, or an error whose
// text begins "mail: ", or is "charset not supported: %q" for an encoded
// word in a comment (in a display name it is the cause inside a "mail: "
// text).
[[nodiscard]] Result<MailAddress> ParseMailbox(std::string_view text);

// The path of MAIL FROM or RCPT TO for a bare address. A local part that the
// parser took from a quoted string ("john doe"@example.org) has lost its
// quotes; RFC 5321 4.1.2 needs them back, or the server reads another path.
std::string EnvelopeAddress(std::string bare);

}  // namespace pelrin
