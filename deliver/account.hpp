#pragma once
// The account a delivery is driven by: the server, the mode, the login.
// Made once at start-up (account/ reads it from the configuration), taken
// by the one delivery path (deliver/deliver.hpp).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "smtp/credentials.hpp"
#include "smtp/tls.hpp"
#include "text/host_port.hpp"

namespace pelrin {

// How a delivery starts.
enum class DeliveryMode {
  kPlainWithStartTls,  // plain SMTP, upgraded when the server offers STARTTLS
  kStartTlsRequired,   // plain SMTP, upgraded with STARTTLS or not at all
  kTlsFromStart,       // TLS from the first byte
};

struct Account {
  std::string sender;   // the mailbox the account sends from (the From)
  ServerAddress server;  // split once; its host is the server's name
  DeliveryMode mode = DeliveryMode::kTlsFromStart;
  // None: no AUTH, whatever the server lists.
  std::unique_ptr<SmtpCredentials> credentials;
  // The name sent with EHLO and HELO.
  std::string ehlo_name = "localhost";
  // The certificates the server's chain is verified against in place of
  // the host's store (PEM; empty: the host's store).
  std::string trusted_pem;
  // The server certificate's fingerprint, when pinned: then it alone is
  // the trust.
  std::optional<CertificateFingerprint> pin;
  // The bound on connecting and on every wait of the conversation, where
  // it is shorter than the default; none: the defaults.
  std::optional<std::chrono::seconds> timeout;
};

}  // namespace pelrin
