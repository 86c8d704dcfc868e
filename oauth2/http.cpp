/*
 * Sends one form POST through a libcurl easy handle and turns the outcome into an HttpAnswer or an
 * error that starts with the key's name. PostForm checks the URL before it touches libcurl, sets
 * up the handle, and lets curl_easy_perform call TakeHeader and TakeBody, which fill the Exchange
 * on PostForm's stack. The outcomes are then tested in order: body too long, time over, another
 * libcurl failure, a redirect; what remains is returned whatever its status. The header list, the
 * request body and the Exchange must outlive the transfer, since libcurl holds plain pointers to
 * them.
 */
#include "oauth2/http.hpp"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

#include "oauth2/answer.hpp"
#include "os/trace.hpp"
#include "text/ascii.hpp"
#include "text/duration.hpp"
#include "text/terminal.hpp"
#include "text/wipe.hpp"

namespace pelrin {
namespace {

struct EasyFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks fill while the exchange runs.
struct Exchange {
  std::size_t limit;
  Secret body;
  bool too_long = false;
  std::string status_line;
};

std::size_t TakeBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // The limit holds for the whole body, not for a piece: with 65536 allowed and 65000 stored, a
  // piece of 600 is refused and none of it kept. A body of exactly the limit passes.
  if (exchange->body.size() + n > exchange->limit) {
    exchange->too_long = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  exchange->body.Append(std::string_view(data, n));
  return n;
}

std::size_t TakeHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // libcurl passes on the headers of interim responses and of a proxy's CONNECT answer too. Each
  // status line replaces the one before, so the final answer's stays.
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    exchange->status_line = std::string(line.substr(0, 200));
  }
  // Any other count would make libcurl fail the transfer.
  return n;
}

// A path OpenSSL reads from the environment, the variable set (even to an
// empty value) or not.
const char* FromEnvironment(const char* variable, const char* fallback) {
  // secure_getenv gives null in a set-user-ID program, so there the fallback holds whatever the
  // environment says.
  if (const char* value = secure_getenv(variable)) return value;
  return fallback;
}

}  // namespace

Result<HttpAnswer> PostForm(std::string_view name, const std::string& url, const Secret& body,
                            std::span<const std::string_view> hide, const std::string& ca_file,
                            const HttpLimits& limits) {
  const std::string prefix = std::string(name) + ": ";
  if (Status ok = CheckEndpointUrl(name, url); !ok) return std::unexpected(ok.error());
  // Runs once, at the first call, even with several threads. A failure is remembered, and later
  // calls fail the same way.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  std::unique_ptr<CURL, EasyFree> curl(initialised ? curl_easy_init() : nullptr);
  if (curl == nullptr) return Fail(prefix + "libcurl could not start");
  CURL* h = curl.get();

  Exchange exchange{limits.body, {}, false, {}};
  char curl_error[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, ListFree> headers(
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
  // curl_slist_append returns the head of the list it was given; releasing first keeps reset from
  // freeing nodes still in use.
  headers.reset(curl_slist_append(headers.release(), "Accept: application/json"));

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Plain http stays in the list for the loopback endpoints that CheckEndpointUrl lets through.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // The size goes with it (POSTFIELDSIZE_LARGE): no terminating NUL is read.
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.Reveal().data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "pelrin-oauth2");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.time.count()));
  // Keeps libcurl from using signals for time-outs; they are process-wide and could disturb other
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curl_error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, TakeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, TakeHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 makes libcurl compare the certificate's name with the URL's host; VERIFYPEER by itself
  // checks just the chain.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trust store: OpenSSL's, as SMTP sees it, not libcurl's own default.
  // A variable set to an empty value names nothing, as for OpenSSL.
  std::string file;
  std::string dir;
  // With ca_file, dir stays empty and CAPATH becomes null, so the system's directory isn't
  // searched alongside it.
  if (!ca_file.empty()) {
    file = ca_file;
  } else {
    file = FromEnvironment(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    dir = FromEnvironment(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  }
  curl_easy_setopt(h, CURLOPT_CAINFO, file.empty() ? nullptr : file.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, dir.empty() ? nullptr : dir.c_str());

  Trace("trace: POST " + TerminalSafeLine(url));
  const CURLcode code = curl_easy_perform(h);
  // The body went out; libcurl kept no copy of it (POSTFIELDS is used in
  // place).
  if (exchange.too_long) {
    // Tested before code: the refusal in TakeBody also arrives as CURLE_WRITE_ERROR and would
    // otherwise be reported in libcurl's words.
    return Fail(prefix + "the answer is longer than " + std::to_string(limits.body) + " bytes");
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return Fail(prefix + "no answer within " + DurationText(limits.time));
  }
  if (code != CURLE_OK) {
    // libcurl may leave the error buffer empty; the general text for the code then stands in.
    const std::string words = curl_error[0] != '\0' ? curl_error : curl_easy_strerror(code);
    return Fail(prefix + TerminalSafeLine(words));
  }
  HttpAnswer answer;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.status_line =
      exchange.status_line.empty() ? "HTTP " + std::to_string(answer.status) : exchange.status_line;
  Trace("trace: " + ShownServerText(answer.status_line, hide));
  if (answer.status >= 300 && answer.status < 400) {
    // libcurl works out this absolute URL from the Location header even when it doesn't follow it.
    // It is null without that header, and the string belongs to the handle.
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    const std::string to = location == nullptr ? std::string() : UrlHost(location);
    const std::string status = "HTTP " + std::to_string(answer.status);
    if (!to.empty() && AsciiLower(to) != AsciiLower(UrlHost(url))) {
      return Fail(prefix + status + ", a redirect to another host (" + ShownServerText(to, hide) +
                  "): not following it");
    }
    return Fail(prefix + status + ", a redirect: not following it");
  }
  answer.body = std::move(exchange.body);
  return answer;
}

}  // namespace pelrin
