#pragma once
// The token file's text: what pelrin-oauth2 keeps between runs for one
// account. Lines of "NAME VALUE" after a first line that names the format:
//
//   pelrin-oauth2 tokens 1
//   refresh_token 1//0gAbc...
//   access_token ya29.a0Af...
//   expires_at 1766312400
//
// expires_at is the access token's end in Unix seconds. A token is 1*VSCHAR
// (RFC 6749 Appendix A: bytes 0x20 to 0x7E), so it fits on its line as it
// is; a token with any other byte is refused before it is stored (it could
// add a line). Names this version doesn't know are skipped, so a later one
// may add some.

#include <cstdint>
#include <string_view>

#include "text/error.hpp"
#include "text/secret.hpp"

namespace pelrin {

struct TokenFile {
  Secret refresh_token;
  Secret access_token;
  std::int64_t expires_at = 0;  // Unix seconds; 0 when there is no access token
};

// Whether token is 1*VSCHAR.
bool IsTokenText(std::string_view token);

// The file's text. Errors never quote a line (it may hold a token):
//   "not a token file of pelrin-oauth2 (its first line is not "pelrin-oauth2 tokens 1")"
//   "line 3: no value" / "line 3: expires_at is no number" / "line 2: access_token twice"
[[nodiscard]] Result<TokenFile> ParseTokenFile(std::string_view text);

// The text ParseTokenFile reads back; empty tokens are left out.
Secret FormatTokenFile(const TokenFile& tokens);

}  // namespace pelrin
