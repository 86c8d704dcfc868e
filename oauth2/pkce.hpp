#pragma once
// Proof Key for Code Exchange (RFC 7636) with S256, and the random "state"
// of an authorization request (RFC 6749 10.12).

#include <string>
#include <string_view>

#include "text/error.hpp"
#include "text/secret.hpp"

namespace pelrin {

// base64url without padding (RFC 4648 5, RFC 7636 Appendix A).
std::string Base64Url(std::string_view bytes);

// A code verifier: 32 random bytes from the system's generator as
// base64url, 43 characters of the unreserved set (RFC 7636 4.1).
[[nodiscard]] Result<Secret> MakeCodeVerifier();

// BASE64URL(SHA256(verifier)) (RFC 7636 4.2, "S256").
std::string CodeChallenge(std::string_view verifier);

// 16 random bytes as base64url, for "state".
[[nodiscard]] Result<std::string> MakeState();

}  // namespace pelrin
