#pragma once
// What AUTH (RFC 4954) is driven by. The credentials hold the secret (a
// password or a bearer token) as a Secret from the moment they are made,
// build the exact wire forms of their mechanism, and tell the client's
// reply hiding which forms they sent. Whether the connection is fit for a
// secret at all is decided once, by MayAuthenticate, before any mechanism
// runs.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/reply.hpp"
#include "text/error.hpp"
#include "text/secret.hpp"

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

// The rules every mechanism is held to before a byte of it is sent:
// "unencrypted connection" on a plain connection unless the server name is
// "localhost", "127.0.0.1" or "::1" and the peer is a loopback address (the
// name alone proves nothing: "localhost" can resolve to anything); "wrong
// host name" when the server name isn't exactly host.
[[nodiscard]] Status MayAuthenticate(const ServerAuthInfo& server, std::string_view host);

// The mechanism and its initial response: bytes the credentials own, valid
// until their next call, sent base64-encoded after the mechanism's name.
// Empty: the AUTH line carries no response.
struct AuthStart {
  std::string mechanism;
  std::string_view initial_response;
};

// One answer to the server: bytes the credentials own, valid until their
// next call, sent base64-encoded on a line of their own. The trace shows a
// secret answer as "(credentials hidden)", any other as it is.
struct AuthAnswer {
  std::string_view bytes;
  bool secret = true;
};

// What the reply hiding looks for in the server's replies. The user name
// is no secret: its own forms are not looked for.
struct CredentialForms {
  // Every form that carries the secret, as bytes and in base64, padded and
  // not: looked for whole in every reply from the AUTH command on.
  std::vector<Secret> sent;
  // The password or token itself: looked for only in the replies of the
  // AUTH exchange, and only when it has 6 bytes or more (a short one would
  // hide ordinary words).
  Secret bare;
  // The forms that carry it, with where it stands in each: their pieces
  // (EchoPieces) are looked for in the replies of the AUTH exchange.
  std::vector<SecretCarrier> carriers;
};

class SmtpCredentials {
 public:
  virtual ~SmtpCredentials() = default;

  // The only server name under which these credentials may be sent.
  virtual const std::string& Host() const = 0;
  // The mechanism and initial response. The client has checked
  // MayAuthenticate before it asks.
  [[nodiscard]] virtual Result<AuthStart> StartAuth(const ServerAuthInfo& server) = 0;
  // The answer to a 334 challenge (more = true, challenge decoded) or to the
  // final 235 (more = false); std::nullopt when there is nothing more to
  // send.
  [[nodiscard]] virtual Result<std::optional<AuthAnswer>> NextAuth(std::string_view challenge,
                                                                   bool more) = 0;
  // The forms of the mechanism StartAuth chose, each its own copy.
  virtual CredentialForms Forms() const = 0;
  // Words the server's rejection is reported with, from what its challenges
  // said ("status 401"); empty when there are none.
  virtual std::string RejectionNote() const { return {}; }
};

// A password: the PLAIN mechanism (RFC 4616), or LOGIN when the server's
// AUTH list holds LOGIN and not PLAIN (most servers that list only LOGIN
// reject PLAIN). Any other list, an empty one included, gets PLAIN.
class PlainCredentials final : public SmtpCredentials {
 public:
  PlainCredentials(std::string identity, std::string user, Secret password, std::string host);

  const std::string& Host() const override { return host_; }
  // PLAIN: identity NUL user NUL password as the initial response.
  // LOGIN: no initial response.
  [[nodiscard]] Result<AuthStart> StartAuth(const ServerAuthInfo& server) override;
  // PLAIN: "unexpected server challenge" for a 334; nothing to send after
  // 235. LOGIN: the user name for the first 334, the password for the
  // second, "unexpected server challenge" for a third.
  [[nodiscard]] Result<std::optional<AuthAnswer>> NextAuth(std::string_view challenge,
                                                           bool more) override;
  // PLAIN: the response, in base64 padded and not. LOGIN: the base64 of the
  // password, padded and not (the user name is no secret).
  CredentialForms Forms() const override;

 private:
  std::string identity_;
  std::string user_;
  Secret password_;
  std::string host_;
  bool login_ = false;    // StartAuth chose LOGIN
  int answers_ = 0;       // LOGIN's answers given
  Secret response_;       // PLAIN's initial response, lent to the client
};

// An OAuth 2.0 bearer token (RFC 6750): XOAUTH2 (Google's and Microsoft's
// SASL mechanism) or OAUTHBEARER (RFC 7628), whatever the server lists.
enum class BearerMechanism { kXoauth2, kOauthBearer };

class BearerCredentials final : public SmtpCredentials {
 public:
  // host and port are what OAUTHBEARER names the server by. MakeCredentials
  // refuses a login or token that the message can't carry.
  BearerCredentials(BearerMechanism mechanism, std::string user, Secret token, std::string host,
                    std::string port);

  const std::string& Host() const override { return host_; }
  // XOAUTH2: "user=" login ^A "auth=Bearer " token ^A ^A.
  // OAUTHBEARER: "n,a=" login (RFC 5801 escaped) "," ^A "host=" host ^A
  // "port=" port ^A "auth=Bearer " token ^A ^A.
  [[nodiscard]] Result<AuthStart> StartAuth(const ServerAuthInfo& server) override;
  // A 334 carries the server's error (JSON, RFC 7628 3.2.2), whose "status"
  // is kept for RejectionNote; the answer is an empty line for XOAUTH2 and
  // ^A for OAUTHBEARER, after which the server gives its final reply. A
  // second 334 is "unexpected server challenge".
  [[nodiscard]] Result<std::optional<AuthAnswer>> NextAuth(std::string_view challenge,
                                                           bool more) override;
  // The response, in base64 padded and not.
  CredentialForms Forms() const override;
  // "status " and the error's status, when a 334 gave one.
  std::string RejectionNote() const override;

 private:
  BearerMechanism mechanism_;
  std::string user_;
  Secret token_;
  std::string host_;
  std::string port_;
  bool answered_ = false;  // the one 334 has been answered
  std::string status_;     // the "status" of the server's JSON error
  Secret response_;
};

// The "status" member of a JSON object such as {"status":"401",...}, when it
// is a short string of printable ASCII without escapes; empty otherwise.
std::string JsonStatus(std::string_view json);

// The account's credentials. login is the login name (MAIL_USER, or
// SEND_MAIL when that's empty); mechanism is "" (a password: PLAIN or
// LOGIN), "XOAUTH2" or "OAUTHBEARER" (a bearer token); host and port name
// the server (SMTP_SERVER's parts). A bearer login or token holding a
// control character (^A separates the message's fields; a line break is
// most likely a helper's stray output) is refused here, before anything
// is sent, as is a password holding a NUL byte (RFC 4616 2 excludes it:
// PLAIN's fields are separated by NUL) and a mechanism of another name.
[[nodiscard]] Result<std::unique_ptr<SmtpCredentials>> MakeCredentials(
    std::string login, Secret key, std::string_view mechanism, std::string host, std::string port);

}  // namespace pelrin
