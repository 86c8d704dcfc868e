#pragma once
// The TCP connector: a server address of the form host:port to a connected
// socket. Names go through the host's resolver; when they resolve to both
// IPv4 and IPv6 addresses the two families race as RFC 6555 describes.

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "os/unique_fd.hpp"
#include "text/error.hpp"
#include "text/host_port.hpp"

namespace pelrin {

struct ConnectOptions {
  // The whole attempt, name resolution included, is bounded by this.
  std::chrono::milliseconds overall{30'000};
  // How long the first family runs alone before the other joins it.
  std::chrono::milliseconds fallback_delay{300};
  // Each address of a family gets at least this share of what is left.
  std::chrono::milliseconds min_attempt{2'000};
};

// Connects to the address's host and port (an empty host is the local
// system) and returns the connected socket, non-blocking, with TCP
// keep-alive every 15 seconds, in its owner. Errors name the address as
// written: "connect mail.example:465: connection refused". An address
// AddressFault refuses fails before anything else happens; for a port that
// is not decimal 1 to 65535 the error's kind is kBadPort.
[[nodiscard]] Result<UniqueFd> ConnectTcp(const ServerAddress& address,
                                          const ConnectOptions& options = {});

// What the error an attempt's socket reports once poll woke for it says.
// A connection reset (ECONNRESET; EPIPE after the server's FIN) was made and
// then lost before the greeting: that is the conversation's error, "smtp:
// waiting for the greeting: connection reset by peer", and no other address
// is tried (the server was reached; another address would be the same
// server). Nothing for any other error: the attempt failed to connect and
// the race moves on.
[[nodiscard]] std::optional<Error> LostBeforeGreeting(int socket_error);

// One resolved address of the server.
struct SocketAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;  // AF_INET or AF_INET6
};

// The connection race itself, over addresses already resolved, in the
// resolver's order; address names the server in error texts.
[[nodiscard]] Result<UniqueFd> ConnectToAny(std::string_view address,
                                            const std::vector<SocketAddress>& addresses,
                                            const ConnectOptions& options = {});

}  // namespace pelrin
