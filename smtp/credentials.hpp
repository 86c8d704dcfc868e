#pragma once
// What AUTH (RFC 4954) is driven by. PlainCredentials is the PLAIN mechanism
// of RFC 4616, and decides for itself whether the connection is fit for the
// password.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "text/error.hpp"

namespace pelrin {

// What StartAuth is told about the server, copied from the client.
struct ServerAuthInfo {
  std::string server_name;
  bool tls = false;
  std::vector<std::string> mechanisms;  // the AUTH keyword's parameters, split at spaces
  bool peer_loopback = false;           // the connected peer is a loopback address
};

// True when socket is connected to a loopback address (127.0.0.0/8, ::1, or
// ::ffff:127.0.0.0/104), as getpeername reports it; false for any other
// peer, a socket of another family and -1.
bool IsLoopbackPeer(int socket);

// The initial response stays the credentials' own: the client encodes it
// straight into its write buffer and then wipes these bytes.
struct AuthStart {
  std::string mechanism;
  std::span<char> initial_response;  // bytes, sent base64-encoded after the mechanism
};

// Overwrites every byte s holds, up to its capacity, with OPENSSL_cleanse,
// and leaves it empty: for a buffer that held a secret.
void WipeSecret(std::string& s);

class SmtpCredentials {
 public:
  virtual ~SmtpCredentials() = default;
  // The mechanism and initial response, or a refusal.
  [[nodiscard]] virtual Result<AuthStart> StartAuth(const ServerAuthInfo& server) = 0;
  // The answer to a 334 challenge (more = true) or to the final 235 (more =
  // false); std::nullopt when there is nothing more to send. The client wipes
  // the answer once it is sent.
  [[nodiscard]] virtual Result<std::optional<std::string>> NextAuth(const std::string& challenge,
                                                                    bool more) = 0;
};

class PlainCredentials final : public SmtpCredentials {
 public:
  // The password is moved in and what the move left in the argument wiped.
  PlainCredentials(std::string identity, std::string user, std::string password, std::string host);
  // Wipes the password and the response.
  ~PlainCredentials() override;
  PlainCredentials(const PlainCredentials&) = delete;  // one copy of the password
  PlainCredentials& operator=(const PlainCredentials&) = delete;

  // "unencrypted connection" on a plain connection unless the server name is
  // "localhost", "127.0.0.1" or "::1" and the peer is a loopback address;
  // "wrong host name" when the server
  // name isn't exactly host; otherwise "PLAIN" and identity NUL user NUL
  // password, in a buffer of the credentials' own that the client wipes.
  [[nodiscard]] Result<AuthStart> StartAuth(const ServerAuthInfo& server) override;
  // "unexpected server challenge" for a 334; nothing to send after 235.
  [[nodiscard]] Result<std::optional<std::string>> NextAuth(const std::string& challenge,
                                                            bool more) override;

 private:
  std::string identity_;
  std::string user_;
  std::string password_;
  std::string host_;
  std::string response_;  // the initial response lent to the client
};

}  // namespace pelrin
