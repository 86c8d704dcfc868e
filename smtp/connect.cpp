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

#include "os/trace.hpp"
#include "smtp/stream.hpp"
#include "text/duration.hpp"
#include "text/host_port.hpp"

namespace pelrin {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct AddrInfoFree {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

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
// soon after. Never freed.
std::vector<LookupRequest*> abandoned_lookups;

int Lookup(const ServerAddress& address, int flags, Clock::time_point deadline, AddrInfoList& out) {
  // An address written as numbers ("127.0.0.1", "::1") needs no resolver:
  // getaddrinfo() answers it at once, without the thread the asynchronous
  // lookup starts.
  if (!address.host.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags | AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found) == 0) {
      out.reset(found);
      return 0;
    }
  }
  auto req = std::make_unique<LookupRequest>(LookupRequest{address.host, address.port});
  req->hints.ai_family = AF_UNSPEC;
  req->hints.ai_socktype = SOCK_STREAM;
  req->hints.ai_flags = flags | AI_NUMERICSERV;  // the port is checked to be a number
  req->cb.ar_name = req->host.empty() ? nullptr : req->host.c_str();
  req->cb.ar_service = req->port.c_str();
  req->cb.ar_request = &req->hints;
  gaicb* list[1] = {&req->cb};
  int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  if (rc != 0) return rc;
  while ((rc = gai_error(&req->cb)) == EAI_INPROGRESS) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      if (gai_cancel(&req->cb) == EAI_CANCELED) {
        // cancelled: the request is ours again
      } else if (gai_error(&req->cb) != EAI_INPROGRESS) {
        AddrInfoList late(req->cb.ar_result);  // finished just now: given up all the same
      } else {
        abandoned_lookups.push_back(req.release());
      }
      return kLookupTimedOut;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
    gai_suspend(list, 1, &ts);  // returns when done, at the timeout, or on a signal
  }
  AddrInfoList result(req->cb.ar_result);
  if (rc == 0) out = std::move(result);
  return rc;
}

// trace: connected to 127.0.0.1:465 (or [::1]:465): the address actually
// connected to, as numbers.
void TraceConnected(int fd) {
  if (!TraceEnabled()) return;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
      getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return;
  const bool v6 = peer.ss_family == AF_INET6;
  Trace(std::string("trace: connected to ") + (v6 ? "[" : "") + host + (v6 ? "]:" : ":") + port);
}

void EnableKeepAlive(int fd) {
  const int on = 1, period = 15;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// Every write the client makes is a whole command or the end of a block it
// has flushed on purpose, and it waits for the reply next: Nagle's algorithm
// would only hold the last short segment (the content's tail, the final ".")
// until the server's delayed ACK, some 40 ms.
void DisableNagle(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

struct Attempt {
  UniqueFd fd;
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

// The race of RFC 6555 over resolved addresses: the family listed first
// goes first, the other joins after the fallback delay or once the first has
// run dry. overall_deadline ends it; options.overall is the bound that errors
// name.
class Race {
 public:
  Race(std::string_view address, const std::vector<SocketAddress>& addresses,
       const ConnectOptions& options, Clock::time_point overall_deadline)
      : whole_(address), options_(options), overall_deadline_(overall_deadline) {
    first_family_ = addresses.empty() ? 0 : addresses.front().family;
    for (const auto& c : addresses) lanes_[c.family == first_family_ ? 0 : 1].queue.push_back(c);
  }

  [[nodiscard]] Result<UniqueFd> Run() {
    if (first_family_ == 0) return Failure("no address to connect to");
    fallback_at_ = Clock::now() + options_.fallback_delay;
    StartNext(0);
    if (!lanes_[0].active && !lanes_[1].queue.empty()) StartNext(1);

    while (!attempts_.empty()) {
      if (Clock::now() >= overall_deadline_) break;
      auto polled = PollAttempts();
      if (!polled) return std::unexpected(polled.error());
      if (polled->Valid()) return std::move(*polled);
      MoveLanesOn();
    }
    return Outcome();
  }

 private:
  std::unexpected<Error> Failure(const std::string& why) const {
    return Fail("connect " + whole_ + ": " + why);
  }

  static void Record(Lane& lane, Error e) {
    if (!lane.first_error) lane.first_error = std::move(e);
  }

  // Starts the next address of a lane; a socket that fails at once counts as
  // a failed attempt and the next address is taken.
  void StartNext(int lane_index) {
    Lane& lane = lanes_[lane_index];
    lane.started = true;
    while (!lane.queue.empty()) {
      SocketAddress c = lane.queue.front();
      lane.queue.pop_front();
      UniqueFd fd(socket(c.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!fd.Valid()) {
        Record(lane, Error{"connect " + whole_ + ": " + ErrnoText(errno)});
        continue;
      }
      if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&c.addr), c.len) != 0 &&
          errno != EINPROGRESS) {
        Record(lane, Error{"connect " + whole_ + ": " + ErrnoText(errno)});
        continue;
      }
      // Share what is left among the addresses still to come.
      const auto now = Clock::now();
      const auto left = overall_deadline_ - now;
      auto share = left / static_cast<long>(lane.queue.size() + 1);
      share = std::max<Clock::duration>(share, options_.min_attempt);
      attempts_.push_back(
          Attempt{std::move(fd), lane_index == 0, std::min(now + share, overall_deadline_)});
      lane.active = true;
      return;
    }
    lane.active = false;
  }

  // One wait for the attempts in flight. Returns the connected socket when
  // one got through (the others are given up), an empty owner when the race
  // goes on, or the error of a failed poll. Attempts that failed or ran out
  // of their share are ended here.
  [[nodiscard]] Result<UniqueFd> PollAttempts() {
    const auto now = Clock::now();
    auto wake = overall_deadline_;
    for (auto& a : attempts_) wake = std::min(wake, a.deadline);
    if (!lanes_[1].started && !lanes_[1].queue.empty()) wake = std::min(wake, fallback_at_);

    std::vector<pollfd> pfds;
    pfds.reserve(attempts_.size());
    for (auto& a : attempts_) pfds.push_back(pollfd{a.fd.Get(), POLLOUT, 0});
    const auto wait =
        std::chrono::ceil<milliseconds>(std::max(wake - now, Clock::duration::zero()));
    const int n = poll(pfds.data(), pfds.size(), static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR) {
      const int err = errno;
      attempts_.clear();
      return Failure(ErrnoText(err));
    }

    const auto after = Clock::now();
    std::vector<Attempt> still;
    for (std::size_t i = 0; i < attempts_.size(); ++i) {
      Attempt& a = attempts_[i];
      Lane& lane = lanes_[a.primary ? 0 : 1];
      if (n > 0 && pfds[i].revents != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(a.fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == 0) {
          // The first connection made wins; the others are given up.
          UniqueFd won = std::move(a.fd);
          attempts_.clear();
          EnableKeepAlive(won.Get());
          DisableNagle(won.Get());
          TraceConnected(won.Get());
          return won;
        }
        if (auto lost = LostBeforeGreeting(err)) {
          attempts_.clear();
          return std::unexpected(std::move(*lost));
        }
        Record(lane, Error{"connect " + whole_ + ": " + ErrnoText(err)});
        lane.active = false;
        continue;
      }
      // An attempt that has the whole bound to itself is ended by it in Run.
      if (after >= a.deadline && a.deadline < overall_deadline_) {
        Record(lane, Error{"connect " + whole_ + ": " + ErrnoText(ETIMEDOUT)});
        lane.active = false;
        continue;
      }
      still.push_back(std::move(a));
    }
    attempts_ = std::move(still);
    return UniqueFd();
  }

  // Moves each lane on: the next address after a failure, and the fallback
  // family after its delay or as soon as the first family has run dry.
  void MoveLanesOn() {
    if (!lanes_[0].active && !lanes_[0].queue.empty()) StartNext(0);
    const bool first_done = !lanes_[0].active && lanes_[0].queue.empty();
    Lane& second = lanes_[1];
    // Not started yet: it joins after the delay, or at once when the first
    // has run dry. Started: its next address once its attempt has failed.
    const bool due = second.started ? !second.active : first_done || Clock::now() >= fallback_at_;
    if (!second.queue.empty() && due) StartNext(1);
  }

  // The error once no attempt is left or the overall bound has passed.
  [[nodiscard]] Result<UniqueFd> Outcome() {
    // Attempts still in flight here ran into the overall bound.
    const bool timed_out = !attempts_.empty();
    attempts_.clear();
    if (timed_out)
      return Failure("no connection within " + DurationText(options_.overall, "seconds"));
    for (const Lane& lane : lanes_) {
      if (const std::optional<Error>& e = lane.first_error) return std::unexpected(*e);
    }
    return Failure("no connection");
  }

  const std::string whole_;
  const ConnectOptions& options_;
  const Clock::time_point overall_deadline_;
  int first_family_ = 0;
  Clock::time_point fallback_at_;
  Lane lanes_[2];
  std::vector<Attempt> attempts_;
};

}  // namespace

std::optional<Error> LostBeforeGreeting(int socket_error) {
  if (socket_error != ECONNRESET && socket_error != EPIPE) return std::nullopt;
  const Deadline greeting{{}, {}, "waiting for the greeting"};
  return Error{StreamErrorText(greeting, ErrnoText(socket_error)), 0, ErrorKind::kIo};
}

[[nodiscard]] Result<UniqueFd> ConnectTcp(const ServerAddress& address,
                                          const ConnectOptions& options) {
  const std::string& whole = address.text;
  auto fail = [&](std::string_view why) {
    return Fail("connect " + whole + ": " + std::string(why));
  };
  if (const auto fault = AddressFault(address)) {
    if (*fault == kPortRule)
      return std::unexpected(
          Error{"connect " + whole + ": " + std::string(kPortRule), 0, ErrorKind::kBadPort});
    return fail(*fault);
  }
  // The bound covers the name lookup too: a resolver that gets no answer
  // would otherwise hold the run for as long as resolv.conf lets it.
  const auto deadline = Clock::now() + options.overall;
  AddrInfoList list;
  int rc = Lookup(address, AI_ADDRCONFIG, deadline, list);
  // An empty host asks for the local system's addresses, which
  // AI_ADDRCONFIG may hide on a host with loopback alone.
  if (rc == EAI_BADFLAGS || (rc != 0 && rc != kLookupTimedOut && address.host.empty()))
    rc = Lookup(address, 0, deadline, list);
  if (rc != 0) {
    const std::string why = rc == kLookupTimedOut
                                ? "no answer within " + DurationText(options.overall, "seconds")
                            : rc == EAI_SYSTEM ? ErrnoText(errno)
                                               : std::string(gai_strerror(rc));
    return fail("lookup " + (address.host.empty() ? std::string("local host") : address.host) +
                ": " + why);
  }

  std::vector<SocketAddress> addresses;
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress c;
    std::memcpy(&c.addr, ai->ai_addr, ai->ai_addrlen);
    c.len = ai->ai_addrlen;
    c.family = ai->ai_family;
    addresses.push_back(c);
  }
  return Race(whole, addresses, options, deadline).Run();
}

[[nodiscard]] Result<UniqueFd> ConnectToAny(std::string_view address,
                                            const std::vector<SocketAddress>& addresses,
                                            const ConnectOptions& options) {
  return Race(address, addresses, options, Clock::now() + options.overall).Run();
}

}  // namespace pelrin
