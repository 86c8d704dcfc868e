#pragma once
// Test-only: an in-memory stream that hands out scripted server bytes, a few
// at a time if asked, records what the client wrote, and can fail its N-th
// operation. Library code never includes this file.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>

#include "smtp/stream.hpp"

namespace pelrin::testkit {

struct FakeStreamState {
  std::string input;                // what the "server" sends, in order
  std::size_t read_size = std::numeric_limits<std::size_t>::max();  // most bytes per read
  int fail_at = -1;                 // the operation (0-based, reads and writes) that fails
  bool tls = false;
  std::string written;              // everything the client wrote
  int operations = 0;
  bool closed = false;
  int close_calls = 0;
};

class FakeStream final : public Stream {
 public:
  explicit FakeStream(std::shared_ptr<FakeStreamState> state) : state_(std::move(state)) {}

  Result<std::size_t> ReadSome(std::span<char> buffer, const Deadline& deadline) override {
    if (auto s = Count(deadline); !s) return std::unexpected(s.error());
    std::size_t n = std::min({buffer.size(), state_->read_size, state_->input.size()});
    state_->input.copy(buffer.data(), n);
    state_->input.erase(0, n);
    return n;  // 0 once the input is used up: the server closed
  }

  Status WriteAll(std::string_view bytes, const Deadline& deadline) override {
    if (auto s = Count(deadline); !s) return s;
    state_->written += bytes;
    return {};
  }

  Status Close() override {
    ++state_->close_calls;
    state_->closed = true;
    return {};
  }
  bool IsTls() const override { return state_->tls; }
  int Socket() const override { return -1; }

 private:
  Status Count(const Deadline& deadline) {
    if (state_->closed) return Fail(StreamErrorText(deadline, "connection already closed"));
    if (state_->operations++ == state_->fail_at)
      return Fail(StreamErrorText(deadline, "injected failure"));
    return {};
  }

  std::shared_ptr<FakeStreamState> state_;
};

inline std::unique_ptr<Stream> MakeFakeStream(std::shared_ptr<FakeStreamState> state) {
  return std::make_unique<FakeStream>(std::move(state));
}

}  // namespace pelrin::testkit
