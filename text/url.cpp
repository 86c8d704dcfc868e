#include "text/url.hpp"

#include "text/ascii.hpp"
#include "text/terminal.hpp"

namespace pelrin {
namespace {

bool LoopbackHost(std::string_view host) {
  if (host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (const char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

std::string UrlHost(std::string_view url) {
  std::size_t start = 0;
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    start = scheme + 3;
  }
  std::string_view rest = url.substr(start);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest = rest.substr(at + 1);
  }
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    return std::string(rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

Status CheckEndpointUrl(std::string_view name, std::string_view url) {
  const std::string prefix = std::string(name) + ": " + TerminalSafeLine(url);
  const bool https = AsciiLower(url.substr(0, 8)) == "https://";
  const bool http = AsciiLower(url.substr(0, 7)) == "http://";
  if (!https && !http) return Fail(prefix + " is not https");
  const std::string host = UrlHost(url);
  if (host.empty()) return Fail(prefix + " has no host");
  if (http && !LoopbackHost(host)) {
    return Fail(prefix + " is not https (http only to a loopback address)");
  }
  return {};
}

}  // namespace pelrin
