#pragma once
// The account a delivery is driven by: the server, the mode, the login.
// Made once at start-up (account/ reads it from the configuration), taken
// by the one delivery path (deliver/deliver.hpp).

#include <memory>
#include <string>

#include "smtp/credentials.hpp"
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
};

}  // namespace pelrin
