#pragma once
// The account's per-server keys, each optional (absent or empty: what the
// port and the defaults give), each checked before anything connects; a bad
// value is an error whose text is the log line: the key, the value and what
// is accepted.
//   SMTP_TLS         tls | starttls | opportunistic, in any case: TLS from
//                    the first byte, STARTTLS required, STARTTLS when
//                    offered. Empty: by the port (ModeForPort)
//   TLS_CA_FILE      a PEM file whose certificates the server's chain is
//                    verified against in place of the host's store
//   TLS_FINGERPRINT  the SHA-256 fingerprint the server's certificate must
//                    have, in place of every other check
//   EHLO_NAME        the name for EHLO and HELO: a domain name or an
//                    address literal. Empty: "localhost"
//   SMTP_TIMEOUT     whole seconds, 1 to 3600: the bound on connecting and
//                    on every wait, where the default is longer

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "deliver/account.hpp"
#include "smtp/tls.hpp"
#include "text/error.hpp"

namespace pelrin {

// Each key's value, parsed; nothing for an empty value.
[[nodiscard]] Result<std::optional<DeliveryMode>> ParseTlsMode(std::string_view value);
// The file's text, once it holds at least one certificate and reads whole.
[[nodiscard]] Result<std::string> ReadTrustedCertificates(std::string_view path);
// 64 hex digits, any case, colons anywhere between them optional, after an
// optional "SHA256:" or "sha256 Fingerprint=" (any case), as
// `openssl x509 -noout -fingerprint -sha256` prints it.
[[nodiscard]] Result<std::optional<CertificateFingerprint>> ParseFingerprint(
    std::string_view value);
// RFC 5321 4.1.2: a Domain (letters, digits and hyphens in labels of 1 to
// 63, no hyphen at either end, at most 255 in all) or an address literal,
// "[192.0.2.1]" or "[IPv6:2001:db8::1]". Empty: "localhost".
[[nodiscard]] Result<std::string> ParseEhloName(std::string_view value);
[[nodiscard]] Result<std::optional<std::chrono::seconds>> ParseTimeout(std::string_view value);

struct AccountSettings;

// All of them, in the order above, from the settings into account (whose
// mode the port has given already).
[[nodiscard]] Status ApplyServerSettings(const AccountSettings& settings, Account& account);

}  // namespace pelrin
