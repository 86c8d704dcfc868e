#include "smtp/connect.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "text/host_port.hpp"

namespace pelrin {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct AddrInfoFree {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

// "30 seconds", or "400 ms" for a bound that isn't whole seconds.
std::string DurationText(milliseconds d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
}

// The resolver's answer, or kLookupTimedOut when the deadline passes first
// (glibc's EAI_ codes are all negative).
constexpr int kLookupTimedOut = 1;

struct LookupRequest {
  std::string host, port;
  addrinfo hints{};
  gaicb cb{};
};

// Requests given up at their deadline while the resolver still works on
// them: they must stay alive for it, and stay reachable, since the run ends
// soon after.
std::vector<LookupRequest*> abandoned_lookups;

int Lookup(const HostPort& hp, int flags, Clock::time_point deadline, addrinfo** out) {
  auto* req = new LookupRequest{hp.host, hp.port};
  req->hints.ai_family = AF_UNSPEC;
  req->hints.ai_socktype = SOCK_STREAM;
  req->hints.ai_flags = flags;
  req->cb.ar_name = req->host.empty() ? nullptr : req->host.c_str();
  req->cb.ar_service = req->port.c_str();
  req->cb.ar_request = &req->hints;
  gaicb* list[1] = {&req->cb};
  int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  if (rc != 0) {
    delete req;
    return rc;
  }
  while ((rc = gai_error(&req->cb)) == EAI_INPROGRESS) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      if (gai_cancel(&req->cb) == EAI_CANCELED) {
        delete req;
      } else if (gai_error(&req->cb) != EAI_INPROGRESS) {
        if (req->cb.ar_result) freeaddrinfo(req->cb.ar_result);
        delete req;
      } else {
        abandoned_lookups.push_back(req);
      }
      return kLookupTimedOut;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    gai_suspend(list, 1, &ts);  // returns when done, at the timeout, or on a signal
  }
  *out = rc == 0 ? req->cb.ar_result : nullptr;
  if (rc != 0 && req->cb.ar_result) freeaddrinfo(req->cb.ar_result);
  delete req;
  return rc;
}

void EnableKeepAlive(int fd) {
  const int on = 1, period = 15;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

struct Attempt {
  int fd = -1;
  bool primary = true;
  Clock::time_point deadline;
};

// One family's addresses, tried one after another.
struct Lane {
  std::deque<SocketAddress> queue;
  std::optional<Error> first_error;
  bool started = false;
  bool active = false;  // an attempt of this lane is in flight
};

Result<int> ConnectBefore(std::string_view address, const std::vector<SocketAddress>& addresses,
                          const ConnectOptions& options, Clock::time_point overall_deadline);

}  // namespace

Result<int> ConnectTcp(std::string_view address, const ConnectOptions& options) {
  const std::string whole(address);
  auto fail = [&](std::string_view why) { return Fail("connect " + whole + ": " + std::string(why)); };
  auto hp = SplitHostPortChecked(address);
  if (!hp) return fail(hp.error());

  // The bound covers the name lookup too: a resolver that gets no answer
  // would otherwise hold the run for as long as resolv.conf lets it.
  const auto deadline = Clock::now() + options.overall;
  addrinfo* raw = nullptr;
  int rc = Lookup(*hp, AI_ADDRCONFIG, deadline, &raw);
  // An empty host asks for the local system's addresses, which
  // AI_ADDRCONFIG may hide on a host with loopback alone.
  if (rc == EAI_BADFLAGS || (rc != 0 && rc != kLookupTimedOut && hp->host.empty()))
    rc = Lookup(*hp, 0, deadline, &raw);
  if (rc != 0) {
    const std::string why = rc == kLookupTimedOut ? "no answer within " + DurationText(options.overall)
                            : rc == EAI_SYSTEM    ? ErrnoText(errno)
                                                  : std::string(gai_strerror(rc));
    return fail("lookup " + (hp->host.empty() ? std::string("local host") : hp->host) + ": " + why);
  }
  std::unique_ptr<addrinfo, AddrInfoFree> list(raw);

  std::vector<SocketAddress> addresses;
  for (addrinfo* ai = raw; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress c;
    std::memcpy(&c.addr, ai->ai_addr, ai->ai_addrlen);
    c.len = ai->ai_addrlen;
    c.family = ai->ai_family;
    addresses.push_back(c);
  }
  return ConnectBefore(whole, addresses, options, deadline);
}

Result<int> ConnectToAny(std::string_view address, const std::vector<SocketAddress>& addresses,
                         const ConnectOptions& options) {
  return ConnectBefore(address, addresses, options, Clock::now() + options.overall);
}

namespace {

// The race itself; overall_deadline ends it, options.overall is the bound
// that errors name.
Result<int> ConnectBefore(std::string_view address, const std::vector<SocketAddress>& addresses,
                          const ConnectOptions& options, Clock::time_point overall_deadline) {
  const std::string whole(address);
  auto fail = [&](const std::string& why) { return Fail("connect " + whole + ": " + why); };
  // The family listed first goes first; the other is the fallback of
  // RFC 6555.
  Lane lanes[2];
  const int first_family = addresses.empty() ? 0 : addresses.front().family;
  for (const auto& c : addresses) lanes[c.family == first_family ? 0 : 1].queue.push_back(c);
  if (first_family == 0) return fail("no address to connect to");

  const auto fallback_at = Clock::now() + options.fallback_delay;
  std::vector<Attempt> attempts;

  auto close_all = [&] {
    for (auto& a : attempts) close(a.fd);
    attempts.clear();
  };
  auto record = [&](Lane& lane, Error e) {
    if (!lane.first_error) lane.first_error = std::move(e);
  };

  // Starts the next address of a lane; a socket that fails at once counts as
  // a failed attempt and the next address is taken.
  auto start_next = [&](int lane_index) {
    Lane& lane = lanes[lane_index];
    lane.started = true;
    while (!lane.queue.empty()) {
      SocketAddress c = lane.queue.front();
      lane.queue.pop_front();
      int fd = socket(c.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        record(lane, Error{"connect " + whole + ": " + ErrnoText(errno)});
        continue;
      }
      if (connect(fd, reinterpret_cast<sockaddr*>(&c.addr), c.len) != 0 && errno != EINPROGRESS) {
        record(lane, Error{"connect " + whole + ": " + ErrnoText(errno)});
        close(fd);
        continue;
      }
      // Share what is left among the addresses still to come.
      const auto now = Clock::now();
      const auto left = overall_deadline - now;
      auto share = left / static_cast<long>(lane.queue.size() + 1);
      share = std::max<Clock::duration>(share, options.min_attempt);
      attempts.push_back(Attempt{fd, lane_index == 0, std::min(now + share, overall_deadline)});
      lane.active = true;
      return;
    }
    lane.active = false;
  };

  start_next(0);
  if (!lanes[0].active && !lanes[1].queue.empty()) start_next(1);

  while (!attempts.empty()) {
    const auto now = Clock::now();
    if (now >= overall_deadline) break;
    auto wake = overall_deadline;
    for (auto& a : attempts) wake = std::min(wake, a.deadline);
    if (!lanes[1].started && !lanes[1].queue.empty()) wake = std::min(wake, fallback_at);

    std::vector<pollfd> pfds;
    for (auto& a : attempts) pfds.push_back(pollfd{a.fd, POLLOUT, 0});
    const auto wait = std::chrono::ceil<milliseconds>(std::max(wake - now, Clock::duration::zero()));
    const int n = poll(pfds.data(), pfds.size(), static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR) {
      const int err = errno;
      close_all();
      return fail(ErrnoText(err));
    }

    const auto after = Clock::now();
    std::vector<Attempt> still;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      Attempt a = attempts[i];
      Lane& lane = lanes[a.primary ? 0 : 1];
      if (n > 0 && pfds[i].revents != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == 0) {
          // The first connection made wins; the others are given up.
          for (std::size_t j = 0; j < attempts.size(); ++j)
            if (j != i) close(attempts[j].fd);
          EnableKeepAlive(a.fd);
          return a.fd;
        }
        record(lane, Error{"connect " + whole + ": " + ErrnoText(err)});
        close(a.fd);
        lane.active = false;
        continue;
      }
      // An attempt that has the whole bound to itself is ended below by it.
      if (after >= a.deadline && a.deadline < overall_deadline) {
        record(lane, Error{"connect " + whole + ": " + ErrnoText(ETIMEDOUT)});
        close(a.fd);
        lane.active = false;
        continue;
      }
      still.push_back(a);
    }
    attempts = std::move(still);

    // Move each lane on: the next address after a failure, and the fallback
    // family after its delay or as soon as the first family has run dry.
    if (!lanes[0].active && !lanes[0].queue.empty()) start_next(0);
    const bool first_done = !lanes[0].active && lanes[0].queue.empty();
    if (!lanes[1].started && !lanes[1].queue.empty() && (first_done || Clock::now() >= fallback_at))
      start_next(1);
    else if (lanes[1].started && !lanes[1].active && !lanes[1].queue.empty())
      start_next(1);
  }

  // Attempts still in flight here ran into the overall bound.
  const bool timed_out = !attempts.empty();
  close_all();
  if (timed_out) {
    return fail("no connection within " + DurationText(options.overall));
  }
  if (lanes[0].first_error) return std::unexpected(*lanes[0].first_error);
  if (lanes[1].first_error) return std::unexpected(*lanes[1].first_error);
  return fail("no connection");
}

}  // namespace

}  // namespace pelrin
