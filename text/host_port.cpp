#include "text/host_port.hpp"

namespace pelrin {

std::optional<HostPort> SplitAtFirstColon(std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HostPort{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

std::optional<HostPort> SplitAtBracketOrFirstColon(std::string_view address) {
  if (!address.starts_with('[')) return SplitAtFirstColon(address);
  const auto close = address.find("]:");
  if (close == std::string_view::npos) return std::nullopt;
  return HostPort{std::string(address.substr(1, close - 1)),
                  std::string(address.substr(close + 2))};
}

std::string HostBeforeLastColon(std::string_view address) {
  const auto colon = address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::expected<HostPort, std::string_view> SplitHostPortChecked(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::unexpected("missing ']' in address");
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos)
      return std::unexpected("unexpected bracket in address");
  } else {
    if (host.find(':') != std::string_view::npos)
      return std::unexpected("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos)
      return std::unexpected("unexpected bracket in address");
  }
  if (port.empty()) return std::unexpected("missing port in address");
  if (host.find('\0') != std::string_view::npos || port.find('\0') != std::string_view::npos)
    return std::unexpected("invalid address");
  // Decimal digits only, 1 to 65535: the resolver would read a service name,
  // and wrap 66001 round to 465.
  unsigned long value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::unexpected(kPortRule);
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return std::unexpected(kPortRule);
  }
  if (value == 0) return std::unexpected(kPortRule);
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace pelrin
