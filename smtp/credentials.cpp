#include "smtp/credentials.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "text/base64.hpp"

namespace pelrin {
namespace {

constexpr std::string_view kUnexpectedChallenge = "unexpected server challenge";

// The base64 of bytes, padded and, when that differs, without its "=" (an
// echo may drop them).
void AddBase64Forms(std::vector<Secret>& forms, std::string_view bytes) {
  Secret padded(Base64Encode(bytes));
  const std::string_view text = padded.Reveal();
  const std::size_t end = text.find_last_not_of('=') + 1;
  if (end != text.size()) forms.push_back(Secret::CopyOf(text.substr(0, end)));
  forms.push_back(std::move(padded));
}

// The response itself and its base64 forms, and the response as the
// carrier of the secret, which ends it but for its last trailer_size bytes.
CredentialForms ResponseForms(const Secret& response, const Secret& bare,
                              std::size_t trailer_size = 0) {
  CredentialForms forms;
  forms.sent.reserve(3);
  forms.sent.push_back(Secret::CopyOf(response.Reveal()));
  AddBase64Forms(forms.sent, response.Reveal());
  forms.bare = Secret::CopyOf(bare.Reveal());
  const std::size_t end = response.size() >= trailer_size ? response.size() - trailer_size : 0;
  const std::size_t begin = end >= bare.size() ? end - bare.size() : 0;
  forms.carriers.push_back(SecretCarrier{Secret::CopyOf(response.Reveal()), begin, end});
  return forms;
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

}  // namespace

bool IsLoopbackPeer(int socket) {
  if (socket < 0) return false;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  if (peer.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;  // AF_UNIX and anything else: not a loopback IP peer
}

Status MayAuthenticate(const ServerAuthInfo& server, std::string_view host) {
  // A secret leaves in the clear only over TLS or to this very machine: the
  // name must say so, and the connection must really end here.
  const bool local = (server.server_name == "localhost" || server.server_name == "127.0.0.1" ||
                      server.server_name == "::1") &&
                     server.peer_loopback;
  if (!server.tls && !local) return Fail("unencrypted connection");
  if (server.server_name != host) return Fail("wrong host name");
  return {};
}

// --- a password: PLAIN or LOGIN --------------------------------------------

PlainCredentials::PlainCredentials(std::string identity, std::string user, Secret password,
                                   std::string host)
    : identity_(std::move(identity)),
      user_(std::move(user)),
      password_(std::move(password)),
      host_(std::move(host)) {}

Result<AuthStart> PlainCredentials::StartAuth(const ServerAuthInfo& server) {
  const auto lists = [&](std::string_view name) {
    return std::find(server.mechanisms.begin(), server.mechanisms.end(), name) !=
           server.mechanisms.end();
  };
  login_ = lists("LOGIN") && !lists("PLAIN");
  answers_ = 0;
  response_.Clear();
  if (login_) return AuthStart{"LOGIN", {}};
  // RFC 4616 2: [authzid] NUL authcid NUL passwd, in a Secret sized at once.
  response_.Reserve(identity_.size() + user_.size() + password_.size() + 2);
  response_.Append(identity_);
  response_.Append(std::string_view("\0", 1));
  response_.Append(user_);
  response_.Append(std::string_view("\0", 1));
  response_.Append(password_.Reveal());
  return AuthStart{"PLAIN", response_.Reveal()};
}

Result<std::optional<AuthAnswer>> PlainCredentials::NextAuth(std::string_view, bool more) {
  if (!more) return std::optional<AuthAnswer>();
  // LOGIN: the prompts ("Username:", "Password:") vary from server to server
  // and are not read; the order is what counts.
  if (login_ && answers_ < 2) {
    ++answers_;
    return std::optional<AuthAnswer>(
        AuthAnswer{answers_ == 1 ? std::string_view(user_) : password_.Reveal(), true});
  }
  return Fail(std::string(kUnexpectedChallenge));
}

CredentialForms PlainCredentials::Forms() const {
  if (!login_) return ResponseForms(response_, password_);
  CredentialForms forms;
  forms.sent.reserve(2);
  AddBase64Forms(forms.sent, password_.Reveal());
  forms.bare = Secret::CopyOf(password_.Reveal());
  forms.carriers.push_back(SecretCarrier{Secret::CopyOf(password_.Reveal()), 0, password_.size()});
  return forms;
}

// --- a bearer token: XOAUTH2 or OAUTHBEARER --------------------------------

BearerCredentials::BearerCredentials(BearerMechanism mechanism, std::string user, Secret token,
                                     std::string host, std::string port)
    : mechanism_(mechanism),
      user_(std::move(user)),
      token_(std::move(token)),
      host_(std::move(host)),
      port_(std::move(port)) {}

Result<AuthStart> BearerCredentials::StartAuth(const ServerAuthInfo&) {
  answered_ = false;
  status_.clear();
  response_.Clear();
  constexpr std::string_view kSep = "\x01";
  constexpr std::string_view kBearer = "auth=Bearer ";
  if (mechanism_ == BearerMechanism::kXoauth2) {
    response_.Reserve(user_.size() + token_.size() + 20);
    response_.Append("user=");
    response_.Append(user_);
    response_.Append(kSep);
    response_.Append(kBearer);
    response_.Append(token_.Reveal());
    response_.Append("\x01\x01");
    return AuthStart{"XOAUTH2", response_.Reveal()};
  }
  // RFC 7628 3.1: the GS2 header (RFC 5801 4: "," and "=" in the
  // authzid as "=2C" and "=3D"), then the key-value pairs.
  std::string header = "n,a=";
  for (const char c : user_) {
    if (c == ',') {
      header += "=2C";
    } else if (c == '=') {
      header += "=3D";
    } else {
      header += c;
    }
  }
  header += ',';
  response_.Reserve(header.size() + host_.size() + port_.size() + token_.size() + 30);
  response_.Append(header);
  response_.Append(kSep);
  response_.Append("host=");
  response_.Append(host_);
  response_.Append(kSep);
  response_.Append("port=");
  response_.Append(port_);
  response_.Append(kSep);
  response_.Append(kBearer);
  response_.Append(token_.Reveal());
  response_.Append("\x01\x01");
  return AuthStart{"OAUTHBEARER", response_.Reveal()};
}

Result<std::optional<AuthAnswer>> BearerCredentials::NextAuth(std::string_view challenge,
                                                              bool more) {
  if (!more) return std::optional<AuthAnswer>();
  if (answered_) return Fail(std::string(kUnexpectedChallenge));
  answered_ = true;
  status_ = JsonStatus(challenge);
  // RFC 7628 3.2.3: the client answers the error with a single ^A; Google's
  // XOAUTH2 with an empty response. Neither is a secret.
  return std::optional<AuthAnswer>(AuthAnswer{mechanism_ == BearerMechanism::kOauthBearer
                                                  ? std::string_view("\x01")
                                                  : std::string_view(),
                                              false});
}

// The token is followed by ^A ^A in either response.
CredentialForms BearerCredentials::Forms() const { return ResponseForms(response_, token_, 2); }

std::string BearerCredentials::RejectionNote() const {
  return status_.empty() ? std::string() : "status " + status_;
}

std::string JsonStatus(std::string_view json) {
  // Enough JSON for the one member: the key as a string, a colon, a string.
  constexpr std::string_view kKey = "\"status\"";
  const std::size_t key = json.find(kKey);
  if (key == std::string_view::npos) return {};
  std::size_t at = key + kKey.size();
  const auto skip_space = [&] {
    while (at < json.size() &&
           (json[at] == ' ' || json[at] == '\t' || json[at] == '\r' || json[at] == '\n'))
      ++at;
  };
  skip_space();
  if (at >= json.size() || json[at] != ':') return {};
  ++at;
  skip_space();
  if (at >= json.size() || json[at] != '"') return {};
  const std::size_t start = ++at;
  const std::size_t end = json.find('"', start);
  if (end == std::string_view::npos || end == start || end - start > 64) return {};
  const std::string_view value = json.substr(start, end - start);
  for (const char c : value)
    if (c < 0x20 || c > 0x7e || c == '\\') return {};
  return std::string(value);
}

// --- the factory -----------------------------------------------------------

Result<std::unique_ptr<SmtpCredentials>> MakeCredentials(std::string login, Secret key,
                                                         std::string_view mechanism,
                                                         std::string host, std::string port) {
  if (mechanism.empty()) {
    // RFC 4616 2: no NUL in a PLAIN password, which would end its field;
    // LOGIN's servers read it as PLAIN's.
    if (key.Reveal().find('\0') != std::string_view::npos)
      return Fail("smtp: the password holds a NUL byte, which PLAIN and LOGIN cannot send");
    return std::make_unique<PlainCredentials>("", std::move(login), std::move(key),
                                              std::move(host));
  }
  BearerMechanism bearer{};
  if (mechanism == "XOAUTH2") {
    bearer = BearerMechanism::kXoauth2;
  } else if (mechanism == "OAUTHBEARER") {
    bearer = BearerMechanism::kOauthBearer;
  } else {
    return Fail("smtp: unknown authentication mechanism \"" + std::string(mechanism) +
                "\": XOAUTH2 and OAUTHBEARER are known");
  }
  // ^A ends each field of the message: one inside the login or the token
  // would add a field of its own. Line breaks and other control bytes have
  // no place in a login or a token (RFC 6750 2.1: b64token) either.
  if (HasControl(login))
    return Fail("smtp: " + std::string(mechanism) +
                ": the login name holds a control character (a line break or ^A)");
  if (HasControl(key.Reveal()))
    return Fail("smtp: " + std::string(mechanism) +
                ": the token holds a control character (a line break or ^A)");
  return std::make_unique<BearerCredentials>(bearer, std::move(login), std::move(key),
                                             std::move(host), std::move(port));
}

}  // namespace pelrin
