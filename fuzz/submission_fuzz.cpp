// What a caller hands pelrin-sendmail on standard input, over arbitrary
// bytes: the first byte picks the dot rule and the size of the blocks the
// input comes in, the second the length of a -F name taken from the end.
// Beyond not crashing:
//   - the reader reads the same message, end and count of bytes used
//     whether the input comes whole or in blocks; every line of what it
//     gives ends in CR LF, no CR stands alone, and under the dot rule no
//     line is a lone ".";
//   - the header block's fields lie in order inside the block;
//   - every recipient read from To, Cc and Bcc is an address without a line
//     break;
//   - the prepared message keeps the body byte for byte, has no Bcc, a
//     From, a Date and a Message-Id, and exactly the fields it should:
//     neither the message nor the -F name adds one, and every line that
//     was not the caller's stays within 998 characters.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "message/address.hpp"
#include "submit/reader.hpp"
#include "submit/submission.hpp"
#include "testing/compose_env.hpp"
#include "text/ascii.hpp"

namespace {

using pelrin::DotLine;
using pelrin::MessageParts;
using pelrin::MessageReader;

void Require(bool ok) {
  if (!ok) std::abort();
}

struct Read {
  std::string message;
  bool ended;
  std::size_t used;
};

Read ReadInBlocks(std::string_view input, DotLine dot, std::size_t block) {
  MessageReader reader(dot);
  std::size_t used = 0;
  for (std::size_t at = 0; at < input.size() && !reader.ended(); at += block) {
    used += reader.Feed(input.substr(at, block));
  }
  const bool ended = reader.ended();
  return {reader.Finish(), ended, used};
}

bool Named(std::string_view name, std::string_view wanted) {
  return pelrin::EqualsIgnoringAsciiCase(name, wanted);
}

std::size_t Count(const MessageParts& parts, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(parts.fields.begin(), parts.fields.end(),
                    [&](const pelrin::SubmittedField& f) { return Named(f.name, name); }));
}

void CheckLines(const std::string& message, DotLine dot) {
  std::size_t pos = 0;
  while (pos < message.size()) {
    const std::size_t lf = message.find('\n', pos);
    Require(lf != std::string::npos && lf > pos && message[lf - 1] == '\r');
    Require(message.find('\r', pos) == lf - 1);
    if (dot == DotLine::kEndsMessage) Require(message.compare(pos, lf + 1 - pos, ".\r\n") != 0);
    pos = lf + 1;
  }
}

void CheckPrepared(const std::string& original, std::string_view full_name) {
  const MessageParts before = pelrin::SplitMessage(original);
  for (std::size_t i = 0; i < before.fields.size(); ++i) {
    const auto& f = before.fields[i];
    Require(f.begin < f.end && f.end <= before.body);
    if (i > 0) Require(before.fields[i - 1].end == f.begin);
  }
  Require(before.body <= original.size());
  for (const std::string& text : pelrin::HeaderRecipients(before)) {
    auto recipient = pelrin::ReadRecipient(text);
    if (recipient) Require(recipient->address.find_first_of("\r\n") == std::string::npos);
  }

  std::string prepared = original;
  const pelrin::ComposeEnv env = pelrin::testkit::FixedComposeEnv();
  Require(pelrin::PrepareHeader(prepared, pelrin::SenderRules{"robot@example.org", full_name}, env)
              .has_value());
  const std::string_view body = std::string_view(original).substr(before.body);
  Require(std::string_view(prepared).ends_with(body));

  const MessageParts after = pelrin::SplitMessage(prepared);
  Require(after.separated && after.body == prepared.size() - body.size());
  Require(Count(after, "Bcc") == 0 && Count(after, "Resent-Bcc") == 0);
  Require(Count(after, "From") >= 1 && Count(after, "Date") >= 1 &&
          Count(after, "Message-Id") >= 1);

  // The fields there should be: the caller's but Bcc, with a From of
  // pelrin's in place of the caller's when it is replaced, and a Date and a
  // Message-Id when missing.
  const std::size_t froms = Count(before, "From");
  std::size_t expected = before.fields.size() - Count(before, "Bcc") - Count(before, "Resent-Bcc");
  const std::string_view header(prepared.data(), after.body);
  const auto first_from = [](const MessageParts& parts, std::string_view message) {
    for (const auto& f : parts.fields) {
      if (Named(f.name, "From")) return message.substr(f.begin, f.end - f.begin);
    }
    return std::string_view();
  };
  // The caller's From is kept whole, or every one of them gives way to one.
  const bool from_is_ours = first_from(after, prepared) != first_from(before, original);
  if (!from_is_ours) Require(Count(after, "From") == froms);
  if (from_is_ours) expected = expected - froms + 1;
  if (Count(before, "Date") == 0) ++expected;
  if (Count(before, "Message-Id") == 0) ++expected;
  Require(after.fields.size() == expected);

  // Every line that is not the caller's is within RFC 5322 2.1.1's limit.
  const std::string_view caller(original.data(), before.body);
  std::size_t pos = 0;
  while (pos < header.size()) {
    const std::size_t lf = header.find("\r\n", pos);
    const std::size_t end = lf == std::string_view::npos ? header.size() : lf;
    const std::string_view line = header.substr(pos, end - pos);
    if (line.size() > 998) Require(caller.find(line) != std::string_view::npos);
    pos = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const DotLine dot = (data[0] & 1) != 0 ? DotLine::kIsContent : DotLine::kEndsMessage;
  const std::size_t block = 1 + (data[0] >> 1);
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t name_size = std::min<std::size_t>(data[1], rest.size());
  const std::string_view full_name = rest.substr(rest.size() - name_size);
  const std::string_view input = rest.substr(0, rest.size() - name_size);

  const Read whole = ReadInBlocks(input, dot, input.size() + 1);
  const Read blocks = ReadInBlocks(input, dot, block);
  Require(whole.message == blocks.message && whole.ended == blocks.ended &&
          whole.used == blocks.used);
  Require(whole.used <= input.size());
  CheckLines(whole.message, dot);
  CheckPrepared(whole.message, full_name);
  return 0;
}
