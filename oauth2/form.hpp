#pragma once
// The encodings of OAuth 2.0's requests and redirects: the form body of a
// token request (RFC 6749 Appendix B, application/x-www-form-urlencoded),
// the query of the authorization URL, and the query of the redirect that
// brings the authorization code back.

#include <optional>
#include <string>
#include <string_view>

#include "text/secret.hpp"

namespace pelrin {

// value with every byte but ALPHA, DIGIT and "-._~" (RFC 3986 unreserved)
// written as %XX, upper-case hex; a space too (%20, which every form
// decoder reads as a space, as it reads "+").
std::string PercentEncode(std::string_view value);

// Appends "name=value" to body, '&' first when body isn't empty, both
// percent-encoded, without leaving a copy of value anywhere but in body.
void AppendFormField(Secret& body, std::string_view name, std::string_view value);

// The value of the first field called name in a query or form text
// ("a=1&b=2"; a leading '?' is not part of it), "+" read as a space and
// %XX decoded. Nothing when there is no such field or its value holds a
// '%' that isn't followed by two hex digits. The value is a Secret: an
// authorization code comes this way.
std::optional<Secret> FormValue(std::string_view query, std::string_view name);

// The query of a URL or of an HTTP request target ("/path?a=1#frag" ->
// "a=1"), empty when there is none.
std::string_view QueryOf(std::string_view url);

}  // namespace pelrin
