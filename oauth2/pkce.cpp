/*
 * Makes the random code verifier and state of an authorization request, and the SHA-256 challenge
 * derived from a verifier. All three end as base64url text without padding, which needs no
 * escaping in a URL.
 */
#include "oauth2/pkce.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "text/base64.hpp"
#include "text/wipe.hpp"

namespace pelrin {
namespace {

Result<std::string> RandomBase64Url(std::size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return Fail("no random bytes from OpenSSL's generator");
  }
  std::string out = Base64Url(bytes);
  // The raw bytes give the verifier away as surely as its text does.
  Wipe(bytes);
  return out;
}

}  // namespace

std::string Base64Url(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<Secret> MakeCodeVerifier() {
  // 32 bytes are 256 bits; at 6 bits a character they take 43 characters, the shortest verifier
  // RFC 7636 allows.
  Result<std::string> text = RandomBase64Url(32);
  if (!text) return std::unexpected(std::move(text.error()));
  return Secret(std::move(*text));
}

std::string CodeChallenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return Base64Url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::string> MakeState() { return RandomBase64Url(16); }

}  // namespace pelrin
