#pragma once
// The OAuth 2.0 client: a valid access token for an account (the cached
// one, or a new one from the token endpoint), and the first authorization
// of a delegated account (the device flow, RFC 8628; the authorization code
// with PKCE and a loopback redirect, RFC 6749 4.1, RFC 7636, RFC 8252).
//
// Every error begins with the key whose endpoint or file it concerns
// ("OAUTH2_TOKEN_URL: invalid_client: ..."). No secret (the client secret,
// a refresh or access token, a device code, an authorization code, the code
// verifier) is ever part of an error or the trace: an endpoint's text that
// holds one is shown as kServerTextHidden (oauth2/answer.hpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "oauth2/http.hpp"
#include "text/error.hpp"
#include "text/secret.hpp"

namespace pelrin {

enum class Grant { kClientCredentials, kRefreshToken };

struct OAuth2Account {
  std::string token_url;   // OAUTH2_TOKEN_URL
  std::string device_url;  // OAUTH2_DEVICE_URL, for authorize
  std::string auth_url;    // OAUTH2_AUTH_URL, for authorize
  std::string client_id;   // OAUTH2_CLIENT_ID
  std::string scope;       // OAUTH2_SCOPE, sent as given
  Grant grant = Grant::kRefreshToken;
  Secret client_secret;    // MAIL_KEY or MAIL_KEY_COMMAND's output; empty for a public client
  std::string token_file;  // OAUTH2_TOKEN_FILE or its default
  std::string ca_file;     // a CA file to trust in place of the system's, or empty
};

// How long before its end a cached access token is no longer used.
inline constexpr std::int64_t kTokenMargin = 60;

// What the client needs of the world besides HTTP: the clock, a pause, and
// where the user reads and answers (authorize only).
struct ClientEnv {
  std::function<std::int64_t()> now;                // Unix seconds
  std::function<void(std::chrono::seconds)> sleep;  // the device flow's pause
  std::function<void(std::string_view)> print;      // standard output
  std::function<std::optional<std::string>()> read_line;  // standard input, for --paste
  HttpLimits http;
};
ClientEnv SystemClientEnv();

// A valid access token: the token file's when it is valid for kTokenMargin
// seconds more, with no request; otherwise a new one from the token
// endpoint by the account's grant, stored with its end (and, for the
// refresh grant, the rotated refresh token when the answer has one) before
// it is returned. The token file stays locked throughout.
[[nodiscard]] Result<Secret> ValidAccessToken(const OAuth2Account& account, const ClientEnv& env);

// The first authorization: the device flow when the account has
// OAUTH2_DEVICE_URL, else the authorization code with OAUTH2_AUTH_URL
// (paste: the redirected address read from standard input in place of the
// loopback listener). The refresh token and the access token go into the
// token file.
[[nodiscard]] Status Authorize(const OAuth2Account& account, bool paste, const ClientEnv& env);

}  // namespace pelrin
