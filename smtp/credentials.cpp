#include "smtp/credentials.hpp"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

namespace pelrin {

void WipeSecret(std::string& s) {
  // resize writes zeros up to the capacity without moving the buffer, so the
  // bytes past the end are covered too; then cleanse, which no optimizer drops.
  s.resize(s.capacity());
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

PlainCredentials::PlainCredentials(std::string identity, std::string user, std::string password,
                                   std::string host)
    : identity_(std::move(identity)),
      user_(std::move(user)),
      password_(std::move(password)),
      host_(std::move(host)) {
  WipeSecret(password);  // a short password was copied, not moved, out of it
}

PlainCredentials::~PlainCredentials() {
  WipeSecret(password_);
  WipeSecret(response_);
}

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

Result<AuthStart> PlainCredentials::StartAuth(const ServerAuthInfo& server) {
  // The password leaves in the clear only over TLS or to this very machine:
  // the name must say so, and the connection must really end here ("localhost"
  // can resolve to anything).
  const bool local = (server.server_name == "localhost" || server.server_name == "127.0.0.1" ||
                      server.server_name == "::1") &&
                     server.peer_loopback;
  if (!server.tls && !local) return Fail("unencrypted connection");
  if (server.server_name != host_) return Fail("wrong host name");
  // RFC 4616 section 2: [authzid] NUL authcid NUL passwd, in one buffer
  // sized at once so that no reallocation leaves a copy behind.
  WipeSecret(response_);
  std::string response;
  response.reserve(identity_.size() + user_.size() + password_.size() + 2);
  response += identity_;
  response += '\0';
  response += user_;
  response += '\0';
  response += password_;
  response_ = std::move(response);
  return AuthStart{"PLAIN", std::span<char>(response_.data(), response_.size())};
}

Result<std::optional<std::string>> PlainCredentials::NextAuth(const std::string&, bool more) {
  if (more) return Fail("unexpected server challenge");
  return std::optional<std::string>();
}

}  // namespace pelrin
