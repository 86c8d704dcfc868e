// Reads arbitrary bytes as the answer of an OAuth 2.0 token endpoint (the
// first byte picks the HTTP status, the rest is the body), as pelrin-oauth2
// reads one. A refusal's text must be one terminal-safe line of bounded
// length that never shows the client secret or the refresh token the
// request carried; the tokens of an answer taken must be text the token
// file keeps as it is, and read back the same.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "oauth2/answer.hpp"
#include "oauth2/token_file.hpp"

namespace {

using namespace pelrin;

constexpr std::string_view kClientSecret = "SeCrEt-fuzz-client-42";
constexpr std::string_view kRefreshToken = "1//0gRefreshFuzzToken";
constexpr long kStatuses[] = {200, 400, 401, 500, 302};

void Die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void CheckShown(const std::string& text) {
  // The key, up to two endpoint texts of 300 characters (4 bytes each at
  // most, escaped or not) and the words around them.
  if (text.size() > 3000) Die("an error text is too long");
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // A tab stays, as in every log line (text/terminal.hpp).
    if ((u < 0x20 && c != '\t') || u == 0x7F) Die("an error text holds a control byte");
  }
  for (const std::string_view secret : {kClientSecret, kRefreshToken}) {
    if (text.find(secret) != std::string::npos) Die("an error text shows a secret");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const long status = kStatuses[data[0] % std::size(kStatuses)];
  const std::string status_line = "HTTP/1.1 " + std::to_string(status) + " Status";
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view secrets[] = {kClientSecret, kRefreshToken};
  Result<TokenAnswer> answer =
      ReadTokenAnswer("OAUTH2_TOKEN_URL", status, status_line, body, secrets, 1'766'000'000,
                      "run pelrin-oauth2 authorize again");
  if (!answer) {
    CheckShown(answer.error().text);
    return 0;
  }
  if (!IsTokenText(answer->access_token.Reveal())) Die("an access token that is no token text");
  if (!answer->refresh_token.empty() && !IsTokenText(answer->refresh_token.Reveal())) {
    Die("a refresh token that is no token text");
  }
  TokenFile tokens;
  tokens.access_token = Secret::CopyOf(answer->access_token.Reveal());
  tokens.refresh_token = Secret::CopyOf(answer->refresh_token.Reveal());
  tokens.expires_at = answer->expires_at < 0 ? 0 : answer->expires_at;
  const Secret text = FormatTokenFile(tokens);
  Result<TokenFile> back = ParseTokenFile(text.Reveal());
  if (!back || back->access_token.Reveal() != tokens.access_token.Reveal() ||
      back->refresh_token.Reveal() != tokens.refresh_token.Reveal() ||
      back->expires_at != tokens.expires_at) {
    Die("the token file does not read back what was written");
  }
  return 0;
}
