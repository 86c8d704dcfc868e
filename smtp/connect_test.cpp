#include "smtp/connect.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "os/trace.hpp"

namespace pelrin {
namespace {

// ConnectTcp on an address split as the sending run splits it.
Result<UniqueFd> Connect(std::string_view text, const ConnectOptions& options = {}) {
  const auto address = SplitServerAddress(text);
  if (!address) return Fail("test: no host and port in " + std::string(text));
  return ConnectTcp(*address, options);
}

// A listening socket on a loopback address with an ephemeral port.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener(int family, int backlog = 16) {
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *sin;
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_addr = in6addr_loopback;
      len = sizeof *sin6;
    }
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        listen(fd, backlog) != 0) {
      if (fd >= 0) close(fd);
      fd = -1;
      return;
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

int SockOpt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST(ConnectTcp, ConnectsToLiteralsWithKeepAliveAndNoDelay) {
  Listener v4(AF_INET);
  ASSERT_GE(v4.fd, 0);
  auto fd = Connect("127.0.0.1:" + std::to_string(v4.port));
  ASSERT_TRUE(fd.has_value()) << fd.error().text;
  EXPECT_EQ(SockOpt(fd->Get(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(SockOpt(fd->Get(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(SockOpt(fd->Get(), IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(SockOpt(fd->Get(), IPPROTO_TCP, TCP_NODELAY), 1);
  fd->Reset();

  Listener v6(AF_INET6);
  if (v6.fd < 0) GTEST_SKIP() << "no IPv6 loopback";
  fd = Connect("[::1]:" + std::to_string(v6.port));
  ASSERT_TRUE(fd.has_value()) << fd.error().text;
  fd->Reset();
}

SocketAddress Loopback(int family, int port) {
  SocketAddress a;
  a.family = family;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin->sin_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_loopback;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof *sin6;
  }
  return a;
}

int PeerFamily(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  return peer.ss_family;
}

// A listener whose accept queue is full drops new SYNs, so a connection to
// it neither succeeds nor fails until a deadline ends it.
struct BlackHole {
  Listener listener{AF_INET, 0};
  std::vector<int> fillers;
  BlackHole() {
    SocketAddress a = Loopback(AF_INET, listener.port);
    for (int i = 0; i < 4; ++i) {
      int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)connect(f, reinterpret_cast<sockaddr*>(&a.addr), a.len);  // in progress, on purpose
      fillers.push_back(f);
    }
    usleep(50'000);
  }
  ~BlackHole() {
    for (int f : fillers) close(f);
  }
};

TEST(ConnectToAny, TheOtherFamilyTakesOverWhenTheFirstIsRefused) {
  Listener v6(AF_INET6);
  if (v6.fd < 0) GTEST_SKIP() << "no IPv6 loopback";
  int closed;
  {
    Listener gone(AF_INET);
    closed = gone.port;
  }
  // Two refused IPv4 addresses, then IPv6: the fallback starts as soon as the
  // first family has run dry, without waiting out its delay.
  ConnectOptions opts;
  opts.fallback_delay = std::chrono::milliseconds(5'000);
  const auto t0 = std::chrono::steady_clock::now();
  auto fd = ConnectToAny("race",
                         {Loopback(AF_INET, closed), Loopback(AF_INET, closed),
                          Loopback(AF_INET6, v6.port)},
                         opts);
  ASSERT_TRUE(fd.has_value()) << fd.error().text;
  EXPECT_EQ(PeerFamily(fd->Get()), AF_INET6);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  fd->Reset();
}

TEST(ConnectToAny, TheOtherFamilyJoinsAHangingFirstFamily) {
  Listener v6(AF_INET6);
  if (v6.fd < 0) GTEST_SKIP() << "no IPv6 loopback";
  BlackHole hole;
  auto fd =
      ConnectToAny("race", {Loopback(AF_INET, hole.listener.port), Loopback(AF_INET6, v6.port)});
  ASSERT_TRUE(fd.has_value()) << fd.error().text;
  EXPECT_EQ(PeerFamily(fd->Get()), AF_INET6);
  fd->Reset();
}

TEST(ConnectToAny, AllFailingGivesTheFirstFamilysError) {
  int closed4, closed6;
  {
    Listener a(AF_INET), b(AF_INET6);
    closed4 = a.port;
    closed6 = b.port;
  }
  auto fd =
      ConnectToAny("mail.example:25", {Loopback(AF_INET6, closed6), Loopback(AF_INET, closed4)});
  ASSERT_FALSE(fd.has_value());
  // ::1 may be unavailable (network unreachable) or refuse: either way the
  // error is the IPv6 one, listed first.
  EXPECT_EQ(fd.error().text.rfind("connect mail.example:25: ", 0), 0u) << fd.error().text;
  EXPECT_FALSE(ConnectToAny("x:1", {}).has_value());
}

TEST(ConnectTcp, ErrorsNameTheAddress) {
  int port;
  {
    Listener gone(AF_INET);
    port = gone.port;
  }
  const std::string refused = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string address, error;
  } cases[] = {
      {refused, "connect " + refused + ": connection refused"},
      {"mail.example.org:", "connect mail.example.org:: missing port in address"},
      {"[::1]:25:1", "connect [::1]:25:1: missing ']' in address"},
      {"::1:25", "connect ::1:25: too many colons in address"},
      {"a]:25", "connect a]:25: unexpected bracket in address"},
      // "66001" would wrap round to 465, "0" and "65536" go to port 0. The
      // kind lets the sending run say which setting holds the port.
      {"127.0.0.1:66001", "connect 127.0.0.1:66001: a port is a decimal number from 1 to 65535"},
      {"[::1]:0", "connect [::1]:0: a port is a decimal number from 1 to 65535"},
      {"localhost:smtps", "connect localhost:smtps: a port is a decimal number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    auto fd = Connect(c.address);
    ASSERT_FALSE(fd.has_value()) << c.address;
    EXPECT_EQ(fd.error().text, c.error);
    EXPECT_EQ(fd.error().kind == ErrorKind::kBadPort, c.error.ends_with("65535")) << c.address;
  }
}

// PELRIN_TRACE: the numeric address connected to, once connected.
TEST(ConnectTcp, TraceNamesTheAddressConnectedTo) {
  EnableTrace(true);
  Listener v4(AF_INET), v6(AF_INET6);
  ASSERT_GE(v4.fd, 0);
  struct Case {
    std::string address, line;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(v4.port),
       "trace: connected to 127.0.0.1:" + std::to_string(v4.port)},
      {"localhost:" + std::to_string(v4.port),
       "trace: connected to 127.0.0.1:" + std::to_string(v4.port)},
      {"[::1]:" + std::to_string(v6.port), "trace: connected to [::1]:" + std::to_string(v6.port)},
  };
  for (const auto& c : cases) {
    if (c.address.front() == '[' && v6.fd < 0) continue;  // no IPv6 loopback
    SCOPED_TRACE(c.address);
    ::testing::internal::CaptureStderr();
    auto fd = Connect(c.address);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line + "\n");
    EXPECT_TRUE(fd.has_value()) << fd.error().text;
  }
  int closed;
  {
    Listener gone(AF_INET);
    closed = gone.port;
  }
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Connect("127.0.0.1:" + std::to_string(closed)).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EnableTrace(false);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Connect("127.0.0.1:" + std::to_string(v4.port)).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// Each step of the connector that can fail: the error names the address
// and the step, and no socket of the attempt is left open to connect (and
// be written to) later.
TEST(ConnectTcp, EveryStepFailsCleanly) {
  int closed;
  {
    Listener gone(AF_INET);
    closed = gone.port;
  }
  BlackHole hole;
  const std::string refused = "127.0.0.1:" + std::to_string(closed);
  const std::string stalled = "127.0.0.1:" + std::to_string(hole.listener.port);
  ConnectOptions quick;
  quick.overall = std::chrono::milliseconds(300);
  quick.min_attempt = std::chrono::milliseconds(100);
  struct Case {
    const char* step;
    std::string address;
    bool out_of_descriptors;
    std::string error;
  } cases[] = {
      {"split", "[::1]:25:1", false, "connect [::1]:25:1: missing ']' in address"},
      {"port", "127.0.0.1:0", false,
       "connect 127.0.0.1:0: a port is a decimal number from 1 to 65535"},
      {"socket", refused, true, "connect " + refused + ": too many open files"},
      {"connect", refused, false, "connect " + refused + ": connection refused"},
      {"connect", "localhost:" + std::to_string(closed), false,
       "connect localhost:" + std::to_string(closed) + ": connection refused"},
      {"bound", stalled, false, "connect " + stalled + ": no connection within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const int before = OpenDescriptors();
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    if (c.out_of_descriptors) {
      // The lowest free descriptor number becomes the limit: the next
      // socket() fails with EMFILE.
      const int lowest = dup(0);
      close(lowest);
      rlimit tight = saved;
      tight.rlim_cur = static_cast<rlim_t>(lowest);
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    }
    auto fd = Connect(c.address, quick);
    if (c.out_of_descriptors) setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().text, c.error);
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

TEST(ConnectTcp, GivesUpAtTheOverallBound) {
  BlackHole hole;
  const std::string addr = "127.0.0.1:" + std::to_string(hole.listener.port);
  ConnectOptions opts;
  opts.overall = std::chrono::milliseconds(400);
  opts.min_attempt = std::chrono::milliseconds(100);
  auto fd = Connect(addr, opts);
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().text, "connect " + addr + ": no connection within 400 ms");
}

}  // namespace
}  // namespace pelrin

namespace pelrin {
namespace {

// A reset after the connection was made ends the run as the conversation's
// error; a failure to connect is an attempt that failed, and the race goes
// on to the next address.
TEST(LostBeforeGreeting, AResetIsTheConversationsErrorARefusalAFailedAttempt) {
  const Error reset = LostBeforeGreeting(ECONNRESET).value_or(Error{"none"});
  EXPECT_EQ(reset.text, "smtp: waiting for the greeting: connection reset by peer");
  EXPECT_EQ(reset.kind, ErrorKind::kIo);
  EXPECT_TRUE(LostBeforeGreeting(EPIPE).has_value());
  for (const int err : {ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH, ENETUNREACH, EADDRNOTAVAIL})
    EXPECT_FALSE(LostBeforeGreeting(err).has_value()) << err;
}

}  // namespace
}  // namespace pelrin
