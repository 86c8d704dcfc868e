// Arbitrary server bytes through the line and reply readers: every reply
// ends, within its bounds, in a result or an error, and what is accepted is
// well-formed. Read against credentials (none, the forms sent, or the AUTH
// exchange's screen with the pieces), a hidden reply shows nothing but its
// code and the mark, and one shown holds no form (nor, in the exchange, a
// piece); only a hidden 334 of the exchange keeps its text for the
// mechanism.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/reply.hpp"
#include "testing/fake_stream.hpp"
#include "text/base64.hpp"
#include "text/secret.hpp"

using namespace pelrin;

namespace {

const std::string kResponse("\0u@example.org\0Pw-fuzz-7301", 27);

bool ShowsAny(std::string_view text, const std::vector<Secret>& forms) {
  for (const Secret& form : forms)
    if (text.find(form.Reveal()) != std::string_view::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the read size, the second the expectation (bits
  // 0-1) and the screen (bits 2-3, modulo 3).
  auto state = std::make_shared<testkit::FakeStreamState>();
  state->read_size = 1 + data[0] % 16;
  const Expect expects[] = {Expect::Any(), Expect::Code(250), Expect::Prefix(25),
                            Expect::Code(220)};
  const Expect expect = expects[data[1] % 4];
  state->input.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  testkit::FakeStream stream(state);
  ReplyLineReader reader(stream);
  SmtpLimits bounds;
  bounds.max_line = 512;
  bounds.max_reply_lines = 20;
  bounds.max_reply_bytes = 2048;
  static const std::vector<Secret> forms = [] {
    std::vector<Secret> f;
    f.push_back(Secret::CopyOf(kResponse));
    f.push_back(Secret(Base64Encode(kResponse)));
    f.push_back(Secret::CopyOf("Pw-fuzz-7301"));
    return f;
  }();
  static const SecretCarrier carriers[] = {SecretCarrier{Secret::CopyOf(kResponse), 15, 27}};
  static const EchoPieces pieces(carriers, "Pw-fuzz-7301");
  const int which = (data[1] >> 2) % 3;
  ReplyScreen screen;
  if (which >= 1) screen.whole = forms;
  if (which == 2) {
    screen.pieces = &pieces;
    screen.auth_exchange = true;
  }
  for (int i = 0; i < 1000; ++i) {
    Reply r =
        ReadReply(reader, expect, bounds, Deadline::After(std::chrono::seconds(1), "F"), screen);
    if (r.text.size() > bounds.max_reply_bytes) std::abort();
    if (r.hidden) {
      if (which == 0 || r.text != kReplyTextHidden) std::abort();
      // The server's words in the error are the mark; a cap's or a
      // time-out's error is pelrin's own text.
      if (!r.status &&
          (r.status.error().kind == ErrorKind::kReply ||
           r.status.error().kind == ErrorKind::kMalformed) &&
          !r.status.error().text.ends_with(kReplyTextHidden))
        std::abort();
    } else if (which >= 1) {
      std::string flat;
      for (const char c : r.text)
        if (c != '\n') flat += c;
      if (ShowsAny(flat, forms)) std::abort();
      if (which == 2 && pieces.FoundIn(flat)) std::abort();
    }
    if (!r.challenge.empty() && !(r.hidden && r.code == 334 && which == 2)) std::abort();
    if (r.status) {
      if (r.code < 100 || r.code > 999 || !expect.Accepts(r.code)) std::abort();
      continue;
    }
    const Error& e = r.status.error();
    if (e.text.empty()) std::abort();
    if (e.code != 0) {
      // A ReplyError: "%03d %s".
      char head[8];
      std::snprintf(head, sizeof head, "%03d ", e.code);
      if (e.text.compare(0, 4, head) != 0) std::abort();
    }
    if (state->input.empty() && reader.Buffered() == 0) break;
    // A bound was passed mid-line: the conversation would end here too.
    if (e.text.rfind("smtp: ", 0) == 0) break;
  }
  return 0;
}
