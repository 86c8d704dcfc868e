#pragma once
// Reading SMTP replies (RFC 5321 section 4.2): a buffered line reader over a
// stream and the reply reader on top of it, both bounded.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/limits.hpp"
#include "smtp/stream.hpp"
#include "text/error.hpp"
#include "text/secret.hpp"

namespace pelrin {

// A 4096-byte read buffer over a stream, handing out lines.
class ReplyLineReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  explicit ReplyLineReader(Stream& stream) : stream_(&stream) {}

  // One line without its LF and a CR just before it. Fails on a read error,
  // on the end of the stream before a LF, and when the line passes max_line
  // bytes.
  [[nodiscard]] Result<std::string> ReadLine(const Deadline& deadline, std::size_t max_line);

  // Bytes read from the stream and not yet handed out.
  std::size_t Buffered() const { return end_ - begin_; }

 private:
  Stream* stream_;
  std::array<char, kBufferSize> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The code a reply must have: exactly one (250), any of a two-digit prefix
// (25: 250 to 259), or any at all.
struct Expect {
  enum class Kind {
    kAny,     // every code
    kExact,   // value is the code
    kPrefix,  // value is the first two digits
  };
  Kind kind = Kind::kAny;
  int value = 0;

  static Expect Any() { return {Kind::kAny, 0}; }
  static Expect Code(int code) { return {Kind::kExact, code}; }
  static Expect Prefix(int two_digits) { return {Kind::kPrefix, two_digits}; }
  bool Accepts(int code) const;
};

struct Reply {
  int code = 0;
  std::string text;     // the lines' texts joined by LF; kReplyTextHidden when hidden
  Status status;        // the reply's error, if any: ReplyError, MalformedReply, I/O
  bool hidden = false;  // the reply held one of the forms it was read against
  // A hidden 334 of the AUTH exchange: its text, for the mechanism to answer
  // (hiding is what the reply shows, not what the exchange does).
  Secret challenge;
};

// What a reply that holds the credentials shows in place of its text, after
// its code: on the trace and in its error.
inline constexpr std::string_view kReplyTextHidden =
    "(reply text hidden: it holds the credentials)";

// A form the credentials sent whose pieces are looked for: its bytes, and
// where the secret (the password, the token) stands in them.
struct SecretCarrier {
  Secret bytes;
  std::size_t begin = 0;  // the secret is bytes[begin, end)
  std::size_t end = 0;
};

// The pieces of the credentials that a reply to AUTH must not hold, so that
// an echo cut short shows no part of the secret either: any 8 consecutive
// characters of a carrier, as its bytes or in its base64, that carry a bit
// of the secret (a window of the public parts alone, such as "auth=Bearer "
// or the user name, is no piece), and, for a secret of 6 bytes or more, any
// 6 consecutive bytes of it. Each piece is kept as one 64-bit word, sorted
// for the look-up; the words are wiped when the set goes.
class EchoPieces {
 public:
  EchoPieces() = default;
  EchoPieces(std::span<const SecretCarrier> carriers, std::string_view secret);
  EchoPieces(EchoPieces&& other) noexcept;
  EchoPieces& operator=(EchoPieces&& other) noexcept;
  EchoPieces(const EchoPieces&) = delete;
  EchoPieces& operator=(const EchoPieces&) = delete;
  ~EchoPieces();

  bool empty() const { return eights_.empty() && sixes_.empty(); }
  // Whether text holds any piece.
  bool FoundIn(std::string_view text) const;

 private:
  void Clear();
  std::vector<std::uint64_t> eights_;  // 8-character pieces
  std::vector<std::uint64_t> sixes_;   // 6-byte pieces of the secret
  // One bit per hash of a piece: most windows of a reply are turned away
  // here, without a search.
  std::vector<std::uint64_t> filter_;
  int filter_bits_ = 6;  // the filter holds 2^filter_bits_ bits
};

// What a reply is read against.
struct ReplyScreen {
  // Forms looked for whole, in the reply as it shows (the trace, its text,
  // its error), read without line breaks, reply codes and enhanced status
  // codes.
  std::span<const Secret> whole;
  // The replies to AUTH: their pieces too (nullptr: none).
  const EchoPieces* pieces = nullptr;
  // A reply of the AUTH exchange: its text (without its codes) decoded from
  // base64, when it is base64, is read as well, and a hidden 334 keeps its
  // text in Reply::challenge.
  bool auth_exchange = false;
};

// "%03d %s": the error of a reply a step did not accept.
Error ReplyError(int code, std::string_view message);

// Reads one whole reply and tests its code. A mismatch or a malformed line
// still reads the reply to its end; the reply as a whole is bounded by
// deadline and by the line, line-count and byte bounds.
//
// The reply is looked at as a whole against screen (the credentials' forms):
// its lines joined without their line breaks, as the trace shows them and
// as its text and error show them, and with each line's reply code and
// enhanced status code (RFC 3463: "535-5.7.8 ") taken off, so a form split
// over two lines is found too. A reply that holds one is hidden whole: its text becomes
// kReplyTextHidden, its error the code and kReplyTextHidden, and the trace
// shows that one line. Nothing marks where in the reply the form stood.
// The trace ("S: " lines) is written once the reply is complete, or ended
// by an error.
[[nodiscard]] Reply ReadReply(ReplyLineReader& reader, Expect expect, const SmtpLimits& bounds,
                              const Deadline& deadline, const ReplyScreen& screen);
// The same, with hide as the forms looked for whole.
[[nodiscard]] Reply ReadReply(ReplyLineReader& reader, Expect expect, const SmtpLimits& bounds,
                              const Deadline& deadline, std::span<const Secret> hide = {});

}  // namespace pelrin
