#include "smtp/reply.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "os/trace.hpp"
#include "text/base64.hpp"

namespace pelrin {

Result<std::string> ReplyLineReader::ReadLine(const Deadline& deadline, std::size_t max_line) {
  std::string line;
  while (true) {
    const char* start = buffer_.data() + begin_;
    const std::size_t avail = end_ - begin_;
    if (const void* lf = std::memchr(start, '\n', avail)) {
      const std::size_t n = static_cast<const char*>(lf) - start;
      if (line.size() + n > max_line + 1) break;  // + 1: the CR is not counted
      line.append(start, n);
      begin_ += n + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > max_line) break;
      return line;
    }
    if (line.size() + avail > max_line + 1) break;
    line.append(start, avail);
    begin_ = end_ = 0;
    auto got = stream_->ReadSome(buffer_, deadline);
    if (!got) return std::unexpected(got.error());
    if (*got == 0)
      return FailAs(ErrorKind::kClosed,
                    StreamErrorText(deadline, "connection closed by the server"));
    end_ = *got;
  }
  return FailAs(ErrorKind::kLimit, "smtp: " + deadline.step + ": reply line longer than " +
                                       std::to_string(max_line) + " bytes");
}

bool Expect::Accepts(int code) const {
  switch (kind) {
    case Kind::kExact: return code == value;
    case Kind::kPrefix: return code / 10 == value;
    case Kind::kAny: break;
  }
  return true;
}

Error ReplyError(int code, std::string_view message) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03d ", code);
  return Error{digits + std::string(message), code, ErrorKind::kReply};
}

namespace {

struct CodeLine {
  int code = 0;       // the first three bytes as a number, 0 when they are none
  bool more = false;  // "-" in fourth place
  std::string_view text;
  Status status;      // MalformedReply when the line is no reply line
};

// "ddd text" or "ddd-text" (RFC 5321 4.2.1).
CodeLine ParseCodeLine(std::string_view line) {
  CodeLine out;
  if (line.size() < 4 || (line[3] != ' ' && line[3] != '-')) {
    out.status = FailAs(ErrorKind::kMalformed, "short response: " + std::string(line));
    return out;
  }
  out.more = line[3] == '-';
  out.text = line.substr(4);
  bool digits = true;
  for (int i = 0; i < 3; ++i) digits = digits && line[i] >= '0' && line[i] <= '9';
  if (digits) out.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (!digits || out.code < 100)
    out.status = FailAs(ErrorKind::kMalformed, "invalid response code: " + std::string(line));
  return out;
}

// The reply read to its end (or to the error that stopped it), each line
// as it came kept in lines.
Reply ReadWholeReply(ReplyLineReader& reader, Expect expect, const SmtpLimits& bounds,
                     const Deadline& deadline, std::vector<std::string>& lines) {
  Reply reply;
  std::size_t bytes = 0;
  // Each line counts against the reply's bounds before it is kept, so an
  // endless multi-line reply ends in an error instead of using up memory.
  auto next_line = [&]() -> Result<std::string> {
    auto line = reader.ReadLine(deadline, bounds.max_line);
    if (!line) return line;
    lines.push_back(*line);
    bytes += line->size() + 1;
    if (lines.size() > bounds.max_reply_lines)
      return FailAs(ErrorKind::kLimit, "smtp: " + deadline.step + ": reply longer than " +
                                           std::to_string(bounds.max_reply_lines) + " lines");
    if (bytes > bounds.max_reply_bytes)
      return FailAs(ErrorKind::kLimit, "smtp: " + deadline.step + ": reply longer than " +
                                           std::to_string(bounds.max_reply_bytes) + " bytes");
    return line;
  };

  auto first = next_line();
  if (!first) {
    reply.status = std::unexpected(first.error());
    return reply;
  }
  CodeLine head = ParseCodeLine(*first);
  reply.code = head.code;
  if (head.status) {
    reply.text = head.text;
    if (!expect.Accepts(head.code))
      reply.status = std::unexpected(ReplyError(head.code, head.text));
  } else {
    reply.status = head.status;
  }

  const bool multi = head.more;
  bool more = head.more;
  while (more) {
    auto line = next_line();
    if (!line) {
      reply.status = std::unexpected(line.error());
      return reply;
    }
    CodeLine next = ParseCodeLine(*line);
    reply.text += '\n';
    if (!next.status || next.code != head.code) {
      // Not a line of this reply: kept whole, and the reply goes on.
      reply.text += *line;
      continue;
    }
    reply.text += next.text;
    more = next.more;
  }
  if (multi && !reply.status) {
    // The whole reply as the error; a malformed first line keeps it
    // malformed, so no caller takes it for a well-formed rejection.
    const ErrorKind kind = reply.status.error().kind;
    reply.status = std::unexpected(ReplyError(reply.code, reply.text));
    reply.status.error().kind = kind;
  }
  return reply;
}

std::string WithoutLineFeeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    if (c != '\n') out += c;
  return out;
}

// True when line begins as a reply line does: three digits, then a space
// or "-".
bool HasCodePrefix(std::string_view line) {
  return line.size() >= 4 && (line[3] == ' ' || line[3] == '-') &&
         std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; });
}

// The text after a line's enhanced status code (RFC 3463: class "."
// subject "." detail, 1 to 3 digits each, then a space), or text itself
// when it begins with none.
std::string_view WithoutStatusCode(std::string_view text) {
  if (text.empty() || (text[0] != '2' && text[0] != '4' && text[0] != '5')) return text;
  std::size_t at = 1;
  for (int part = 0; part < 2; ++part) {
    if (at >= text.size() || text[at] != '.') return text;
    ++at;
    std::size_t digits = 0;
    while (at < text.size() && digits < 4 && text[at] >= '0' && text[at] <= '9') {
      ++at;
      ++digits;
    }
    if (digits == 0 || digits > 3) return text;
  }
  if (at == text.size()) return text.substr(at);
  return text[at] == ' ' ? text.substr(at + 1) : text;
}

// Base64 with or without its "=" padding, decoded; empty when it is no
// base64. It may hold a credential: it is wiped when it goes.
Secret DecodedText(std::string_view text) {
  Secret padded(WithoutLineFeeds(text));
  std::string_view bare = padded.Reveal();
  while (!bare.empty() && bare.back() == '=') bare.remove_suffix(1);
  if (bare.empty()) return Secret();
  Secret repadded = Secret::CopyOf(bare);
  while (repadded.size() % 4 != 0) repadded.Append("=");
  auto decoded = Base64Decode(repadded.Reveal());
  if (!decoded) return Secret();
  return Secret(std::move(*decoded));
}

// Whether any form stands in what the reply shows, read without its line
// breaks: the lines as they came (the trace), its joined text and its
// error's text (the log line), and the trace's lines read without their
// codes: those that repeat the first line's, and those of any code, the
// latter also without their enhanced status codes. The code-less readings
// matter when a cap ends the reply, and its last line is traced but never
// joined to its text; the last one when each line of a reply repeats its
// enhanced status code. A reply of the AUTH exchange is read decoded too.
bool HoldsAny(const Reply& reply, const std::vector<std::string>& lines,
              const ReplyScreen& screen) {
  std::string shown[6];
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    shown[0] += line;
    const bool coded = HasCodePrefix(line);
    const bool same_code = coded && (i == 0 || line.substr(0, 3) == lines[0].substr(0, 3));
    shown[3] += same_code ? line.substr(4) : line;
    shown[4] += coded ? line.substr(4) : line;
    shown[5] += WithoutStatusCode(coded ? line.substr(4) : line);
  }
  shown[1] = WithoutLineFeeds(reply.text);
  if (!reply.status) shown[2] = WithoutLineFeeds(reply.status.error().text);
  const Secret decoded = screen.auth_exchange ? DecodedText(shown[5]) : Secret();
  const auto holds = [&](std::string_view text) {
    for (const Secret& form : screen.whole) {
      if (!form.empty() && text.find(form.Reveal()) != std::string_view::npos) return true;
    }
    return screen.pieces != nullptr && screen.pieces->FoundIn(text);
  };
  const bool found = std::any_of(std::begin(shown), std::end(shown), holds) ||
                     (!decoded.empty() && holds(decoded.Reveal()));
  for (std::string& text : shown) Secret(std::move(text)).Clear();
  return found;
}

void HideText(Reply& reply, bool keep_challenge) {
  reply.hidden = true;
  Secret text(std::move(reply.text));  // it held a credential
  if (keep_challenge && reply.code == 334 && reply.status) reply.challenge = std::move(text);
  reply.text = kReplyTextHidden;
  if (reply.status) return;
  Error& error = reply.status.error();
  if (error.kind != ErrorKind::kReply && error.kind != ErrorKind::kMalformed)
    return;  // a time-out, a cap or a failed read: a text of pelrin's own
  const ErrorKind kind = error.kind;
  std::string prefix;
  for (const std::string_view malformed : {"short response: ", "invalid response code: "})
    if (error.text.starts_with(malformed)) prefix = malformed;
  Secret(std::move(error.text)).Clear();
  error = prefix.empty() ? ReplyError(reply.code, kReplyTextHidden)
                         : Error{prefix + std::string(kReplyTextHidden), 0, kind};
  error.kind = kind;
}

}  // namespace

// --- the pieces of a secret ----------------------------------------------

namespace {

constexpr std::uint64_t kSixBytes = (std::uint64_t{1} << 48) - 1;

std::uint64_t Pack(std::string_view bytes) {
  std::uint64_t word = 0;
  for (const char c : bytes) word = word << 8 | static_cast<unsigned char>(c);
  return word;
}

// A bit of a filter of 2^bits bits: Fibonacci hashing.
std::size_t FilterBit(std::uint64_t word, int bits) {
  return static_cast<std::size_t>((word * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
}

void WipeWords(std::vector<std::uint64_t>& words) {
  if (!words.empty()) OPENSSL_cleanse(words.data(), words.size() * sizeof words[0]);
  words.clear();
}

}  // namespace

EchoPieces::EchoPieces(std::span<const SecretCarrier> carriers, std::string_view secret) {
  for (const SecretCarrier& carrier : carriers) {
    const std::string_view bytes = carrier.bytes.Reveal();
    const std::size_t n = bytes.size();
    const std::size_t begin = std::min(carrier.begin, n);
    const std::size_t end = std::min(carrier.end, n);
    if (begin >= end) continue;
    // As bytes: the windows [i, i + 8) that overlap [begin, end).
    for (std::size_t i = begin >= 7 ? begin - 7 : 0; i < end && i + 8 <= n; ++i)
      eights_.push_back(Pack(bytes.substr(i, 8)));
    // In base64: character j carries bits of bytes 6j/8 to (6j + 5)/8.
    const Secret encoded(Base64Encode(bytes));
    const std::string_view text = encoded.Reveal();
    for (std::size_t i = 0; i + 8 <= text.size(); ++i) {
      const std::size_t first = 6 * i / 8;
      const std::size_t last = (6 * (i + 7) + 5) / 8;
      if (first < end && last >= begin) eights_.push_back(Pack(text.substr(i, 8)));
    }
  }
  // A shorter secret's pieces would be ordinary words.
  if (secret.size() >= 6) {
    for (std::size_t i = 0; i + 6 <= secret.size(); ++i)
      sixes_.push_back(Pack(secret.substr(i, 6)));
  }
  for (std::vector<std::uint64_t>* words : {&eights_, &sixes_}) {
    std::sort(words->begin(), words->end());
    words->erase(std::unique(words->begin(), words->end()), words->end());
  }
  // About 16 bits a piece, at least one word: a reply's window mostly
  // misses here.
  while ((std::size_t{1} << filter_bits_) < 16 * (eights_.size() + sixes_.size()) &&
         filter_bits_ < 30)
    ++filter_bits_;
  filter_.assign(((std::size_t{1} << filter_bits_) + 63) / 64, 0);
  for (const std::vector<std::uint64_t>* words : {&eights_, &sixes_}) {
    for (const std::uint64_t word : *words) {
      const std::size_t bit = FilterBit(word, filter_bits_);
      filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
  }
}

EchoPieces::EchoPieces(EchoPieces&& other) noexcept
    : eights_(std::move(other.eights_)),
      sixes_(std::move(other.sixes_)),
      filter_(std::move(other.filter_)),
      filter_bits_(other.filter_bits_) {}

EchoPieces& EchoPieces::operator=(EchoPieces&& other) noexcept {
  if (this != &other) {
    Clear();
    eights_ = std::move(other.eights_);
    sixes_ = std::move(other.sixes_);
    filter_ = std::move(other.filter_);
    filter_bits_ = other.filter_bits_;
  }
  return *this;
}

EchoPieces::~EchoPieces() { Clear(); }

void EchoPieces::Clear() {
  WipeWords(eights_);
  WipeWords(sixes_);
  WipeWords(filter_);
}

bool EchoPieces::FoundIn(std::string_view text) const {
  if (empty()) return false;
  const auto in = [&](const std::vector<std::uint64_t>& words, std::uint64_t word) {
    const std::size_t bit = FilterBit(word, filter_bits_);
    if ((filter_[bit / 64] & (std::uint64_t{1} << (bit % 64))) == 0) return false;
    return std::binary_search(words.begin(), words.end(), word);
  };
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    word = word << 8 | static_cast<unsigned char>(text[i]);
    if (i + 1 >= 6 && !sixes_.empty() && in(sixes_, word & kSixBytes)) return true;
    if (i + 1 >= 8 && !eights_.empty() && in(eights_, word)) return true;
  }
  return false;
}

// --- reading against a screen --------------------------------------------

Reply ReadReply(ReplyLineReader& reader, Expect expect, const SmtpLimits& bounds,
                const Deadline& deadline, std::span<const Secret> hide) {
  return ReadReply(reader, expect, bounds, deadline, ReplyScreen{hide});
}

[[nodiscard]] Reply ReadReply(ReplyLineReader& reader, Expect expect, const SmtpLimits& bounds,
                              const Deadline& deadline, const ReplyScreen& screen) {
  std::vector<std::string> lines;
  Reply reply = ReadWholeReply(reader, expect, bounds, deadline, lines);
  if ((!screen.whole.empty() || screen.pieces != nullptr) && HoldsAny(reply, lines, screen)) {
    HideText(reply, screen.auth_exchange);
    if (TraceEnabled()) {
      char digits[8];
      std::snprintf(digits, sizeof digits, "%03d ", reply.code);
      Trace("S: " + std::string(reply.code >= 100 ? digits : "") + std::string(kReplyTextHidden));
    }
    for (std::string& line : lines) Secret(std::move(line)).Clear();
    return reply;
  }
  if (TraceEnabled())
    for (const std::string& line : lines) Trace("S: " + line);
  return reply;
}

}  // namespace pelrin
