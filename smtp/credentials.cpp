#include "smtp/credentials.hpp"

namespace pelrin {

Result<AuthStart> PlainCredentials::StartAuth(const ServerAuthInfo& server) {
  // The password leaves in the clear only over TLS or to this very machine.
  const bool local = server.server_name == "localhost" || server.server_name == "127.0.0.1" ||
                     server.server_name == "::1";
  if (!server.tls && !local) return Fail("unencrypted connection");
  if (server.server_name != host_) return Fail("wrong host name");
  // RFC 4616 section 2: [authzid] NUL authcid NUL passwd.
  AuthStart start{"PLAIN", {}};
  start.initial_response.reserve(identity_.size() + user_.size() + password_.size() + 2);
  start.initial_response += identity_;
  start.initial_response += '\0';
  start.initial_response += user_;
  start.initial_response += '\0';
  start.initial_response += password_;
  return start;
}

Result<std::optional<std::string>> PlainCredentials::NextAuth(const std::string&, bool more) {
  if (more) return Fail("unexpected server challenge");
  return std::optional<std::string>();
}

}  // namespace pelrin
