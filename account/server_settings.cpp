/*
 * Turns the text of the account's TLS, greeting and timeout keys into typed values and puts them
 * into the Account. Each parser takes one raw value, gives a default or no value for the empty
 * text, and answers what it can't accept with an error that quotes the value. ApplyServerSettings
 * runs the parsers in a fixed order and stops at the first error. It writes to the account only
 * once all have passed, so a refused setting leaves the account as it was.
 */
#include "account/server_settings.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <utility>

#include "account/account.hpp"
#include "os/read_file.hpp"
#include "text/ascii.hpp"
#include "text/hex.hpp"
#include "text/quote.hpp"

namespace pelrin {
namespace {

constexpr std::string_view kTlsModeKey = "SMTP_TLS";
constexpr std::string_view kCaFileKey = "TLS_CA_FILE";
constexpr std::string_view kFingerprintKey = "TLS_FINGERPRINT";
constexpr std::string_view kEhloNameKey = "EHLO_NAME";
constexpr std::string_view kTimeoutKey = "SMTP_TIMEOUT";

std::unexpected<Error> Refuse(std::string_view key, std::string_view value,
                              std::string_view accepted) {
  return Fail(std::string(key) + " " + Quote(value) + " " + std::string(accepted));
}

bool StartsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoringAsciiCase(s.substr(0, prefix.size()), prefix);
}

// Plain ASCII ranges, so the answer doesn't depend on the locale and a negative char is simply no
// match.
bool IsLetDig(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Checks label by label between the dots. An empty label fails, so ".a", "a..b" and "a." are all
// refused, and a hyphen may stand only inside a label.
bool IsDomain(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || !IsLetDig(label.front()) || !IsLetDig(label.back()))
      return false;
    for (const char c : label) {
      if (!IsLetDig(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    // After a trailing dot, start equals the size; substr still allows that and gives the empty
    // label that ends the loop.
    start = dot + 1;
  }
}

bool IsAddressLiteral(std::string_view name) {
  if (name.size() < 3 || name.front() != '[' || name.back() != ']') return false;
  // A std::string, as inet_pton needs a terminated text without the brackets. The buffer has the
  // size of an IPv6 address, which also holds an IPv4 one.
  std::string inside(name.substr(1, name.size() - 2));
  unsigned char bytes[sizeof(in6_addr)];
  if (StartsWithIgnoringCase(inside, "IPv6:"))
    return inet_pton(AF_INET6, inside.c_str() + 5, bytes) == 1;
  return inet_pton(AF_INET, inside.c_str(), bytes) == 1;
}

}  // namespace

Result<std::optional<DeliveryMode>> ParseTlsMode(std::string_view value) {
  // No value here means that the mode MakeAccount took from the port stays.
  if (value.empty()) return std::nullopt;
  if (EqualsIgnoringAsciiCase(value, "tls")) return DeliveryMode::kTlsFromStart;
  if (EqualsIgnoringAsciiCase(value, "starttls")) return DeliveryMode::kStartTlsRequired;
  if (EqualsIgnoringAsciiCase(value, "opportunistic")) return DeliveryMode::kPlainWithStartTls;
  return Refuse(kTlsModeKey, value,
                "is not a TLS mode: write tls (TLS from the first byte), starttls (STARTTLS "
                "required) or opportunistic (STARTTLS when offered), or leave it empty for the "
                "port's mode");
}

Result<std::string> ReadTrustedCertificates(std::string_view path) {
  if (path.empty()) return std::string();
  auto text = ReadFile(std::string(path));
  if (!text) return Refuse(kCaFileKey, path, "can't be read: " + ErrnoText(text.error().err));
  // Checked while the settings are read, so an unusable file is refused before any connection is
  // made.
  if (auto s = CheckCertificatePem(*text); !s)
    return Refuse(kCaFileKey, path,
                  "can't be used: " + s.error().text + " (it must hold PEM certificates)");
  return std::move(*text);
}

Result<std::optional<CertificateFingerprint>> ParseFingerprint(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string_view digits = value;
  // At most one prefix is taken off, in any letter case.
  for (const std::string_view prefix : {"SHA256:", "sha256 Fingerprint="}) {
    if (StartsWithIgnoringCase(digits, prefix)) {
      digits.remove_prefix(prefix.size());
      break;
    }
  }
  CertificateFingerprint pin{};
  std::size_t count = 0;
  bool bad = false;
  for (const char c : digits) {
    if (c == ':') continue;
    const int v = HexValue(c);
    // The count is tested before the write below, which keeps count / 2 inside pin: a digit too
    // many ends the loop as bad.
    if (v < 0 || count == 2 * pin.size()) {
      bad = true;
      break;
    }
    // Two digits fill one byte, the high one first: for "A1", A leaves 0x0A, then 1 makes it 0xA1.
    pin[count / 2] = static_cast<unsigned char>(pin[count / 2] << 4 | v);
    ++count;
  }
  if (bad || count != 2 * pin.size())
    return Refuse(kFingerprintKey, value,
                  "is not a SHA-256 fingerprint: write its 64 hex digits (colons optional), as "
                  "\"openssl x509 -noout -fingerprint -sha256\" prints them");
  return pin;
}

Result<std::string> ParseEhloName(std::string_view value) {
  if (value.empty()) return std::string("localhost");
  if (IsDomain(value) || IsAddressLiteral(value)) return std::string(value);
  return Refuse(kEhloNameKey, value,
                "is neither a domain name nor an address literal: write a name such as "
                "host.example.org, or an address as [192.0.2.1] or [IPv6:2001:db8::1]");
}

Result<std::optional<std::chrono::seconds>> ParseTimeout(std::string_view value) {
  if (value.empty()) return std::nullopt;
  long seconds = 0;
  // With at most four characters the sum can't pass 9999, so it can't overflow. "0090" gives 90;
  // "90s" is refused at the s.
  bool number = value.size() <= 4;
  for (const char c : value) {
    if (c < '0' || c > '9') number = false;
    if (number) seconds = seconds * 10 + (c - '0');
  }
  if (!number || seconds < 1 || seconds > 3600)
    return Refuse(kTimeoutKey, value, "is not a whole number of seconds from 1 to 3600");
  return std::chrono::seconds(seconds);
}

Status ApplyServerSettings(const AccountSettings& settings, Account& account) {
  auto mode = ParseTlsMode(settings.tls_mode);
  if (!mode) return std::unexpected(mode.error());
  auto trusted = ReadTrustedCertificates(settings.ca_file);
  if (!trusted) return std::unexpected(trusted.error());
  auto pin = ParseFingerprint(settings.fingerprint);
  if (!pin) return std::unexpected(pin.error());
  auto ehlo = ParseEhloName(settings.ehlo_name);
  if (!ehlo) return std::unexpected(ehlo.error());
  auto timeout = ParseTimeout(settings.timeout);
  if (!timeout) return std::unexpected(timeout.error());
  // MakeAccount must have stored the port's mode before this call, as only a named mode replaces
  // it.
  if (const std::optional<DeliveryMode>& named = *mode) account.mode = *named;
  // Both set: the pin decides, and the file's certificates go unused.
  if (*pin) {
    account.pin = *pin;
  } else {
    account.trusted_pem = std::move(*trusted);
  }
  account.ehlo_name = std::move(*ehlo);
  account.timeout = *timeout;
  return {};
}

}  // namespace pelrin
