#pragma once
// The bytes sent after DATA, handed over in order to a sink: rendered in
// memory, or made while they are written, from a file whose size was taken
// before connecting. Either way the size is known exactly before the first
// byte goes out, for the server's SIZE limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/error.hpp"

namespace pelrin {

// Where an encoder puts its bytes: the message buffer itself, one part of a
// multipart body, or the connection.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual Status Write(std::string_view bytes) = 0;
};

// Appends to a string. Room reserved up front is used without reallocating.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  [[nodiscard]] Status Write(std::string_view bytes) override;

 private:
  std::string& out_;
};

// What a delivery sends after DATA.
class MessageContent {
 public:
  virtual ~MessageContent() = default;
  // The exact number of bytes WriteTo hands over when it succeeds.
  virtual std::uint64_t Size() const = 0;
  // Hands the bytes to sink in order, once. The first failure ends it: the
  // sink's, or the source's (a file that could not be read to the size it
  // had when it was opened; kind kFile), unchanged. What went to the sink by
  // then is no whole message.
  [[nodiscard]] virtual Status WriteTo(ByteSink& sink) = 0;
};

// Bytes the caller keeps, written from where they are and never freed,
// for a caller that still needs the message after a failed delivery
// (pelrin-sendmail keeps it for dead.letter).
class KeptBytes final : public MessageContent {
 public:
  explicit KeptBytes(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  [[nodiscard]] Status WriteTo(ByteSink& sink) override { return sink.Write(bytes_); }

 private:
  std::string_view bytes_;
};

// The bytes of an attached file, given out block by block as they are
// encoded.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  // How many bytes Next gives in all.
  virtual std::uint64_t size() const = 0;
  // The next n bytes, n no more than what is left: a view valid until the
  // next call. Fails with an error ready for the log when the bytes can't be
  // had (a read error, or a file now shorter than its size).
  [[nodiscard]] virtual Result<std::string_view> Next(std::size_t n) = 0;
};

// Bytes in memory, not copied: they must outlive the source.
class MemorySource final : public ContentSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  [[nodiscard]] Result<std::string_view> Next(std::size_t n) override;

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace pelrin
