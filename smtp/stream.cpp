#include "smtp/stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "text/duration.hpp"

namespace pelrin {

std::string StreamErrorText(const Deadline& deadline, std::string_view cause) {
  std::string text = "smtp: ";
  text += deadline.step;
  text += ": ";
  text += cause;
  return text;
}

std::string TimeoutText(const Deadline& deadline) {
  return StreamErrorText(deadline, "timed out after " + DurationText(deadline.limit));
}

namespace {

// Milliseconds left before the deadline, rounded up so a wait never ends
// early; 0 when it has passed.
int MillisecondsLeft(const Deadline& deadline) {
  const auto left = deadline.at - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

}  // namespace

[[nodiscard]] Status WaitForSocket(int fd, short events, const Deadline& deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int left = MillisecondsLeft(deadline);
    if (left == 0) return FailAs(ErrorKind::kTimeout, TimeoutText(deadline));
    const int r = poll(&p, 1, left);
    if (r > 0) return {};  // ready, or an error the next call reports
    if (r < 0 && errno != EINTR)
      return FailAs(ErrorKind::kIo, StreamErrorText(deadline, ErrnoText(errno)));
  }
}

namespace {

class TcpStream final : public Stream {
 public:
  explicit TcpStream(UniqueFd fd) : fd_(std::move(fd)) {
    const int flags = fcntl(fd_.Get(), F_GETFL);
    if (flags >= 0) fcntl(fd_.Get(), F_SETFL, flags | O_NONBLOCK);
  }
  ~TcpStream() override { (void)Close(); }

  [[nodiscard]] Result<std::size_t> ReadSome(std::span<char> buffer,
                                             const Deadline& deadline) override {
    if (!fd_.Valid())
      return FailAs(ErrorKind::kClosed, StreamErrorText(deadline, "connection already closed"));
    while (true) {
      const ssize_t n = recv(fd_.Get(), buffer.data(), buffer.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return FailAs(ErrorKind::kIo, StreamErrorText(deadline, ErrnoText(errno)));
      if (auto ready = WaitForSocket(fd_.Get(), POLLIN, deadline); !ready)
        return std::unexpected(ready.error());
    }
  }

  [[nodiscard]] Status WriteAll(std::string_view bytes, const Deadline& deadline) override {
    if (!fd_.Valid())
      return FailAs(ErrorKind::kClosed, StreamErrorText(deadline, "connection already closed"));
    while (!bytes.empty()) {
      // MSG_NOSIGNAL: a peer that has gone away is an error, not SIGPIPE.
      const ssize_t n = send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return FailAs(ErrorKind::kIo, StreamErrorText(deadline, ErrnoText(errno)));
      if (auto ready = WaitForSocket(fd_.Get(), POLLOUT, deadline); !ready) return ready;
    }
    return {};
  }

  [[nodiscard]] Status Close() override {
    if (!fd_.Valid()) return {};
    // Closed here rather than by the owner, so that an error is seen; the
    // descriptor is gone even when close reports one (Linux).
    const int fd = fd_.Release();
    if (close(fd) != 0 && errno != EINTR) return Fail("smtp: close: " + ErrnoText(errno));
    return {};
  }

  bool IsTls() const override { return false; }

 private:
  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<Stream> MakeTcpStream(UniqueFd connected) {
  return std::make_unique<TcpStream>(std::move(connected));
}

}  // namespace pelrin
