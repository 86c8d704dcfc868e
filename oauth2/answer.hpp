#pragma once
// The JSON answers of OAuth 2.0 endpoints (RFC 6749 5.1 and 5.2, RFC 8628
// 3.2 and 3.5), and the form in which their texts may be shown.
//
// The answer is parsed by nlohmann-json into strings whose memory is wiped
// when it is given back, so the tokens it carries leave no copy behind but
// the Secret each is moved into.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "text/error.hpp"
#include "text/secret.hpp"

namespace pelrin {

// The members of a JSON object: the strings (each a Secret, since tokens
// come this way) and the numbers, by name. Other members (objects, arrays,
// true, false, null) are left out.
struct JsonAnswer {
  std::map<std::string, Secret, std::less<>> strings;
  std::map<std::string, std::int64_t, std::less<>> numbers;

  // The string member name, or nullptr.
  const Secret* String(std::string_view name) const;
  // The string member name as a plain text, empty when there is none: for
  // members that are no secret ("error", "token_type").
  std::string Text(std::string_view name) const;
  // The number member name, or a string member of decimal digits (some
  // providers send "expires_in": "3599"), when it fits; nothing otherwise.
  std::optional<std::int64_t> Number(std::string_view name) const;
};

// The object the body holds, or nothing when the body is no JSON object
// (a proxy's HTML page, a truncated answer).
std::optional<JsonAnswer> ParseJsonAnswer(std::string_view body);

// The longest text from an endpoint a log line shows, in characters.
inline constexpr std::size_t kServerTextLimit = 300;

// What a log line may show of a text from an endpoint (its "error" or
// "error_description", a status line): terminal-safe and on one line, cut
// to kServerTextLimit characters ("..." at the end when cut); or, when it
// holds one of secrets (6 bytes or more) as it is, percent-encoded, or in
// base64 or base64url, padded or not, kServerTextHidden.
std::string ShownServerText(std::string_view text, std::span<const std::string_view> secrets);

inline constexpr std::string_view kServerTextHidden = "(text hidden: it holds the credentials)";

// The endpoint's refusal (RFC 6749 5.2; RFC 8628 3.5) as a log line's
// words, each text shown as ShownServerText shows it:
// "invalid_client: Client authentication failed".
std::string RefusalText(const JsonAnswer& json, std::span<const std::string_view> secrets);

// What a token answer (RFC 6749 5.1) gives: the access token and its end
// (now when the answer gives no expires_in: it is used once), and the
// refresh token when it carries one.
struct TokenAnswer {
  Secret access_token;
  Secret refresh_token;
  std::int64_t expires_at = 0;
};

// The answer of the token endpoint (its HTTP status, status line and body),
// read at the time now. Errors begin with "KEY: " and are, in this order:
// the endpoint's refusal (RefusalText; for invalid_grant with "; " and
// what_next after it, when given); the status line for a status other than
// 2xx, "... without a JSON answer", "... without an access_token"; a token
// that is no 1*VSCHAR (it could add a line to the token file); a token_type
// other than Bearer.
[[nodiscard]] Result<TokenAnswer> ReadTokenAnswer(
    std::string_view key, long status, std::string_view status_line, std::string_view body,
    std::span<const std::string_view> secrets, std::int64_t now, std::string_view what_next = {});

}  // namespace pelrin
