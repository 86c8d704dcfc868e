#pragma once
// The one HTTP exchange of OAuth 2.0: a form POST to an endpoint and its
// answer, through libcurl.
//
// TLS is verified as pelrin verifies its SMTP server: against OpenSSL's
// default store, SSL_CERT_FILE and SSL_CERT_DIR honoured as OpenSSL
// honours them (libcurl by itself reads neither), or against ca_file when
// given; the name in the URL must match the certificate. The standard proxy
// variables (https_proxy, no_proxy, ...) are honoured, as libcurl reads
// them. No redirect is followed: a token endpoint answers at its own
// address, and a POST of secrets must not go on to another host.

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "text/error.hpp"
#include "text/secret.hpp"
#include "text/url.hpp"

namespace pelrin {

struct HttpLimits {
  // The whole exchange: connecting, TLS, the request and the answer.
  std::chrono::milliseconds time{std::chrono::seconds(30)};
  // An OAuth 2.0 answer is a few KiB; more is no token answer.
  std::size_t body = 64 * 1024;
};

struct HttpAnswer {
  long status = 0;          // 200, 400, ...
  std::string status_line;  // "HTTP/1.1 400 Bad Request", without the line break
  Secret body;              // the answer's body, a secret: it carries tokens
};

// POSTs body (application/x-www-form-urlencoded) to url. The endpoint's
// texts it shows (the status line in the trace, a redirect's host) are
// hidden when they hold one of the secrets in hide (ShownServerText). The answer comes
// back whatever its status; errors, for the key name N, are the exchange's:
//   "N: no answer within 30 s"
//   "N: the answer is longer than 65536 bytes"
//   "N: HTTP 302, a redirect to another host (login.example.net): not following it"
//   "N: HTTP 302, a redirect: not following it"
//   "N: " and libcurl's own words ("SSL certificate problem: ...",
//        "Could not connect to server", ...)
[[nodiscard]] Result<HttpAnswer> PostForm(std::string_view name, const std::string& url,
                                          const Secret& body,
                                          std::span<const std::string_view> hide,
                                          const std::string& ca_file = {},
                                          const HttpLimits& limits = {});

}  // namespace pelrin
