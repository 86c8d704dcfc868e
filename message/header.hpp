#pragma once
// The message's top-level header block: RFC 5322 fields, with RFC 2047
// encoded words where a value is not plain ASCII.

#include <string>
#include <string_view>

#include "message/encoded_word.hpp"
#include "message/platform.hpp"
#include "message/types.hpp"
#include "text/error.hpp"

namespace pelrin {

// To, Subject, Message-Id, From, Date and Mime-Version of the message, in
// that order; fails only when the random source does.
[[nodiscard]] Result<HeaderMap> BuildMessageHeaders(const MailMessage& msg, const ComposeEnv& env);

// "<ns.pid.random@host>".
[[nodiscard]] Result<std::string> MakeMessageId(const ComposeEnv& env);

// RFC 5322 3.3 date-time with the local zone's offset, as the Date field
// holds it: "Mon, 02 Jan 2006 15:04:05 -0700".
std::string FormatDate(const LocalTime& t);

// Appends "Name: value\r\n" for every value of every field, in map order.
void WriteHeaderBlock(std::string& out, const HeaderMap& headers);

// "content-type" -> "Content-Type"; a name with a non-token byte unchanged.
std::string CanonicalFieldName(std::string_view name);

// "<local@domain>", with the display name before it when there is one.
std::string FormatAddress(const MailAddress& addr);

// An RFC 5322 quoted-string: backslash before '"' and '\', controls and DEL
// dropped, so no line break can pass through it.
std::string ToQuotedString(std::string_view text);

}  // namespace pelrin
