#pragma once
// The endpoints of OAuth 2.0 (OAUTH2_TOKEN_URL and the others): which URLs
// may be one, and the host a URL names.

#include <string>
#include <string_view>

#include "text/error.hpp"

namespace pelrin {

// Whether url may be an endpoint: "https://" with a host, or "http://" to
// the loopback addresses 127.0.0.1 to 127.255.255.255 and [::1] (for tests
// on one machine; a name is not enough, it may resolve elsewhere). Errors,
// for the key name N: "N: URL is not https" / "N: URL has no host".
[[nodiscard]] Status CheckEndpointUrl(std::string_view name, std::string_view url);

// The host part of an http or https URL ("" when it has none).
std::string UrlHost(std::string_view url);

}  // namespace pelrin
