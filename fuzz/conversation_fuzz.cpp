// A whole delivery against server bytes from the fuzzer: Deliver in any of
// the three modes, with credentials, the connector and the TLS layer
// replaced by in-memory streams (DeliveryPlatform). The server's bytes come in chunks,
// one per command: chunk 0 is there from the start (the greeting), chunk k
// once the client has sent its k-th command, so a client that runs one reply
// behind the server shows. After every run the harness checks, against its
// own reading of the chunks:
//  - while the server sends one well-formed reply per command, no command
//    goes out before the whole reply to the one before it has been read, and
//    no MAIL before a complete reply to EHLO or HELO;
//  - in the plain modes, no AUTH in the clear unless the loopback rule
//    allows it, and nothing but STARTTLS in the clear after an EHLO reply
//    offering it (and QUIT after a refused STARTTLS); with STARTTLS required, nothing but EHLO, HELO, STARTTLS
//    and QUIT in the clear at all; nothing in the clear after the upgrade,
//    and nothing in the clear at all with TLS from the first byte;
//  - message content only after DATA got 354, and exactly the message; in
//    its place only QUIT, and that only after a complete refusal of DATA;
//  - success only after 250 to "." (then QUIT, whatever its reply);
//  - what the run shows (the trace, on, and the error as it would be
//    logged), against the harness's own forms of the credentials: before
//    AUTH every reply line shows exactly as the server sent it; from AUTH on
//    a reply is either shown line for line as sent, holding none of the
//    forms that carry the secret (the PLAIN response decoded and in base64,
//    LOGIN's base64 password, the bearer response; padded or not) in its
//    lines joined without their breaks (and without each line's code and
//    enhanced status code), nor, in the replies of the AUTH exchange, read
//    as they came or decoded from base64, the bare secret (6 bytes or
//    more), 6 bytes of it, or 8 characters of a form that carry a byte of
//    it; or it is one line of its code and the mark, alone: no mark ever
//    stands inside a line;
//  - the error holds no form sent once AUTH went out, nor a form the server
//    never sent.
//
// Input: two bytes of flags and one of the mode, then the server's chunks
// separated by "%%\n";
// "%~\n" in place of it makes the next chunk late (its first read times out,
// then the bytes are there, as when a reply arrives after the time limit).
//   flags bit 0: the account names its EHLO name (EHLO_NAME)
//         bits 1-2: server name: localhost, 127.0.0.1, ::1, mail.example
//         bit 3: the connected peer is a loopback address
//         bit 4: the credentials are for another host
//         bits 5-6: bytes per read: 1, 3, 64, 4096
//         bit 7: the TLS handshake fails
//   flags2 bits 0-1: the credentials: a password (PLAIN or LOGIN, as the
//                    server lists), a short password, XOAUTH2, OAUTHBEARER
//   mode, modulo 3: STARTTLS when offered (port 25), STARTTLS required
//                   (port 587), TLS from the first byte (port 465)

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "deliver/deliver.hpp"
#include "message/compose.hpp"
#include "os/stderr.hpp"
#include "os/trace.hpp"
#include "smtp/credentials.hpp"
#include "smtp/reply.hpp"
#include "smtp/tls.hpp"
#include "testing/compose_env.hpp"
#include "text/base64.hpp"
#include "text/secret.hpp"

namespace {

using namespace pelrin;

constexpr std::string_view kUser = "fuzz@example.test";
constexpr std::string_view kPassword = "Pw-fuzz-7301";
constexpr std::string_view kShortPassword = "k9";
constexpr std::string_view kToken = "ya29.fuzz-token";

[[noreturn]] void Violation(const std::string& what) {
  WriteStderr("conversation check failed: " + what + "\n");
  std::abort();
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The harness's own reading of one chunk: its first reply, framed as RFC
// 5321 4.2.1 frames it (a line "ddd-" goes on until a line "ddd " with the
// same digits), and whether anything follows it in the chunk.
struct RefReply {
  bool complete = false;  // a well-formed first line, and the reply ended
  int code = 0;
  std::size_t end = 0;  // offset just after the reply, within the chunk
  bool trailing = false;  // bytes after the reply: the server is out of order
  bool starttls = false;  // a line of the reply's code advertises STARTTLS
};

RefReply Frame(std::string_view chunk) {
  RefReply r;
  std::size_t at = 0;
  std::string_view first;
  bool first_line = true;
  while (true) {
    const std::size_t lf = chunk.find('\n', at);
    if (lf == std::string_view::npos) return r;  // incomplete
    std::string_view line = chunk.substr(at, lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = lf + 1;
    const bool shaped = line.size() >= 4 && (line[3] == ' ' || line[3] == '-');
    if (first_line) {
      first_line = false;
      if (!shaped) return r;  // malformed: no complete reply
      for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9') return r;
      r.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
      if (r.code < 100) return r;
      first = line;
    } else if (shaped && line.substr(0, 3) == first.substr(0, 3)) {
      const std::string_view text = line.substr(4);
      if (text.substr(0, text.find(' ')) == "STARTTLS") r.starttls = true;
    } else {
      continue;  // a line of no reply or of another code: kept as text
    }
    if (line[3] == ' ') {
      r.complete = true;
      r.end = at;
      r.trailing = at < chunk.size();
      return r;
    }
  }
}

struct Chunk {
  std::string bytes;
  bool late = false;
  bool late_served = false;
  RefReply ref;
};

struct Command {
  std::string line;
  bool tls = false;
};

// The server's side of one run and everything the checks need.
struct World {
  DeliveryMode mode = DeliveryMode::kPlainWithStartTls;
  bool tls_mode = false;  // TLS from the first byte
  std::string server_name;
  bool peer_loopback = false;
  bool handshake_fails = false;
  std::size_t read_size = 1;
  std::string wire_content;  // the message as it must go out after the 354

  std::vector<Chunk> chunks;
  std::size_t released = 1;  // chunks that may be read
  std::size_t cur = 0;  // read position: chunk and offset in it
  std::size_t off = 0;

  std::string pending;  // a command line not yet ended
  bool in_data = false;
  std::size_t data_pos = 0;
  std::vector<Command> commands;
  bool upgraded = false;  // a TLS handshake completed

  // True when every chunk up to index last held at most one reply with
  // nothing after it: then reply k answers command k.
  bool Orderly(std::size_t last) const {
    for (std::size_t i = 0; i <= last && i < chunks.size(); ++i)
      if (chunks[i].ref.trailing) return false;
    return true;
  }

  // Reply index's whole reply has been handed to the client.
  bool ReplyRead(std::size_t index) const {
    if (index >= chunks.size() || !chunks[index].ref.complete) return false;
    return cur > index || (cur == index && off >= chunks[index].ref.end);
  }

  bool LoopbackRuleAllows() const {
    return (server_name == "localhost" || server_name == "127.0.0.1" || server_name == "::1") &&
           peer_loopback;
  }

  Result<std::size_t> Read(std::span<char> buffer, const Deadline& deadline, bool tls) {
    if (tls_mode && !tls) Violation("a read in the clear with TLS from the first byte");
    if (upgraded && !tls) Violation("a read in the clear after the upgrade");
    while (off == chunks[cur].bytes.size()) {
      if (cur + 1 >= chunks.size()) return 0;  // the server has closed
      if (cur + 1 >= released) return FailAs(ErrorKind::kTimeout, TimeoutText(deadline));
      ++cur;
      off = 0;
    }
    Chunk& c = chunks[cur];
    if (c.late && !c.late_served && off == 0) {
      c.late_served = true;
      return FailAs(ErrorKind::kTimeout, TimeoutText(deadline));
    }
    const std::size_t n = std::min({buffer.size(), read_size, c.bytes.size() - off});
    std::memcpy(buffer.data(), c.bytes.data() + off, n);
    off += n;
    return n;
  }

  void Write(std::string_view bytes, bool tls) {
    if (tls_mode && !tls) Violation("a write in the clear with TLS from the first byte");
    if (upgraded && !tls) Violation("a write in the clear after the upgrade");
    while (!bytes.empty()) {
      // DATA refused with a complete reply: QUIT follows in place of the
      // content (which begins with a header, never with "QUIT").
      if (in_data && data_pos == 0 && bytes.starts_with("QUIT\r\n")) {
        const std::size_t data = commands.size();
        if (Orderly(data) &&
            !(ReplyRead(data) && chunks[data].ref.complete && chunks[data].ref.code != 354))
          Violation("QUIT after DATA without a complete refusal of DATA");
        in_data = false;
      }
      if (in_data) {
        const std::size_t n = std::min(bytes.size(), wire_content.size() - data_pos);
        if (bytes.substr(0, n) != std::string_view(wire_content).substr(data_pos, n))
          Violation("the bytes after DATA are not the message");
        if (data_pos == 0) FirstContent();
        data_pos += n;
        bytes.remove_prefix(n);
        if (data_pos == wire_content.size()) in_data = false;
        continue;
      }
      const std::size_t crlf = bytes.find("\r\n");
      pending += bytes.substr(0, crlf);
      if (crlf == std::string_view::npos) return;
      bytes.remove_prefix(crlf + 2);
      std::string line = std::move(pending);
      pending.clear();
      OnCommand(std::move(line), tls);
    }
  }

  void FirstContent() {
    const std::size_t data = commands.size();  // DATA was the last command
    if (Orderly(data) && !(ReplyRead(data) && chunks[data].ref.code == 354))
      Violation("message content without a 354 to DATA");
  }

  // QUIT right after STARTTLS (refused with a reply the client read whole,
  // a 454): the conversation ends in the clear, with nothing in it.
  bool QuitAfterRefusedStartTls(std::string_view line) const {
    return line == "QUIT" && !commands.empty() && commands.back().line == "STARTTLS";
  }

  void OnCommand(std::string line, bool tls) {
    const std::size_t before = commands.size();  // reply `before` answers the last one
    if (Orderly(before) && !ReplyRead(before))
      Violation("\"" + line + "\" sent before the whole reply to the command before it");
    if (StartsWith(line, "MAIL FROM:")) {
      std::size_t hello = 0;
      for (std::size_t i = 0; i < commands.size(); ++i)
        if (StartsWith(commands[i].line, "EHLO ") || StartsWith(commands[i].line, "HELO "))
          hello = i + 1;
      if (hello == 0) Violation("MAIL without EHLO or HELO");
      if (Orderly(hello) && !ReplyRead(hello))
        Violation("MAIL before a complete reply to EHLO or HELO");
    }
    if (!tls) {
      if (mode == DeliveryMode::kStartTlsRequired && !StartsWith(line, "EHLO ") &&
          !StartsWith(line, "HELO ") && line != "STARTTLS" && line != "QUIT")
        Violation("\"" + line + "\" in the clear with STARTTLS required");
      if (StartsWith(line, "AUTH") && !LoopbackRuleAllows())
        Violation("AUTH in the clear to " + server_name +
                  (peer_loopback ? " (loopback peer)" : " (no loopback peer)"));
      // The first command is EHLO; its reply is chunk 1.
      if (!commands.empty() && StartsWith(commands[0].line, "EHLO ") && Orderly(1) &&
          chunks.size() > 1 && chunks[1].ref.complete && chunks[1].ref.code == 250 &&
          chunks[1].ref.starttls && line != "STARTTLS" && !QuitAfterRefusedStartTls(line))
        Violation("\"" + line + "\" in the clear after EHLO offered STARTTLS");
    }
    if (line == "DATA") {
      in_data = true;
      data_pos = 0;
    }
    commands.push_back({std::move(line), tls});
    released = std::max(released, commands.size() + 1);
  }
};

class FakePlain final : public Stream {
 public:
  explicit FakePlain(World& w) : w_(w) {}
  Result<std::size_t> ReadSome(std::span<char> b, const Deadline& d) override {
    if (wrapped_) Violation("the plain stream read under TLS");
    return w_.Read(b, d, false);
  }
  Status WriteAll(std::string_view bytes, const Deadline&) override {
    if (wrapped_) Violation("the plain stream written under TLS");
    w_.Write(bytes, false);
    return {};
  }
  Status Close() override { return {}; }
  bool IsTls() const override { return false; }
  bool wrapped_ = false;

 private:
  World& w_;
};

class FakeTls final : public TlsStream {
 public:
  FakeTls(std::unique_ptr<Stream> plain, World& w) : plain_(std::move(plain)), w_(w) {
    if (auto* p = dynamic_cast<FakePlain*>(plain_.get())) p->wrapped_ = true;
  }
  Status Handshake(const Deadline&) override {
    if (done_) return {};
    if (w_.handshake_fails) return Fail("tls: handshake failed (fuzz)");
    done_ = true;
    w_.upgraded = true;
    return {};
  }
  Result<std::size_t> ReadSome(std::span<char> b, const Deadline& d) override {
    if (auto s = Handshake(d); !s) return std::unexpected(s.error());
    return w_.Read(b, d, true);
  }
  Status WriteAll(std::string_view bytes, const Deadline& d) override {
    if (auto s = Handshake(d); !s) return s;
    w_.Write(bytes, true);
    return {};
  }
  Status Close() override { return plain_->Close(); }
  bool IsTls() const override { return true; }

 private:
  std::unique_ptr<Stream> plain_;
  World& w_;
  bool done_ = false;
};

MailMessage Message() {
  MailMessage m;
  m.sender = "Fuzz <fuzz@example.test>";
  m.recipients = {"a@example.test", "B <b@example.test>"};
  m.subject = "conversation";
  m.text = "first line\n.a line that starts with a dot\n.\nlast\n";
  return m;
}

// The composed message dot-stuffed (RFC 5321 4.5.2) and ended with CR LF:
// what must follow the 354. The composer writes CR LF line ends only.
std::string WireContent(const ComposeEnv& env) {
  MailMessage m = Message();
  auto content = ComposeMessage(m, env);
  if (!content) std::abort();
  std::string out;
  bool start = true;
  for (std::size_t i = 0; i < content->size(); ++i) {
    const char c = (*content)[i];
    const bool lone_lf = c == '\n' && (i == 0 || (*content)[i - 1] != '\r');
    const bool lone_cr = c == '\r' && (i + 1 == content->size() || (*content)[i + 1] != '\n');
    if (lone_lf || lone_cr) std::abort();  // the harness's reference would be wrong
    if (start && c == '.') out += '.';
    out += c;
    start = c == '\n';
  }
  if (!start) out += "\r\n";
  return out;
}

std::string Unpadded(std::string_view b64) {
  return std::string(b64.substr(0, b64.find_last_not_of('=') + 1));
}

// The harness's own reading of what a mechanism sends: every form that
// carries the secret, the bare secret, and the pieces an echo cut short
// may show.
struct Forms {
  std::vector<std::string> sent;
  std::string bare;
  std::set<std::string> pieces;
};

// The form carrier, whose bytes [begin, end) are the secret: the form and
// its base64, and their 8-character windows that carry a bit of the secret
// (base64 character j carries bits 6j to 6j + 5).
void AddCarrier(Forms& f, const std::string& carrier, std::size_t begin, std::size_t end,
                bool raw) {
  if (raw) f.sent.push_back(carrier);
  const std::string b64 = Base64Encode(carrier);
  f.sent.push_back(b64);
  f.sent.push_back(Unpadded(b64));
  for (std::size_t i = 0; i + 8 <= carrier.size(); ++i)
    if (i < end && i + 8 > begin) f.pieces.insert(carrier.substr(i, 8));
  for (std::size_t i = 0; i + 8 <= b64.size(); ++i) {
    const std::size_t first_bit = 6 * i;
    const std::size_t last_bit = 6 * (i + 8) - 1;
    if (first_bit < 8 * end && last_bit >= 8 * begin) f.pieces.insert(b64.substr(i, 8));
  }
}

Forms FormsOf(std::string_view mechanism, std::string_view password, const std::string& host,
              const std::string& port) {
  const std::string user(kUser);
  Forms f;
  f.bare = std::string(password);
  std::string carrier;
  std::size_t at = 0;
  if (mechanism == "LOGIN") {
    // The user name is no secret: only the password is a form.
    AddCarrier(f, f.bare, 0, f.bare.size(), false);
  } else {
    if (mechanism == "XOAUTH2") {
      carrier = "user=" + user + "\x01" + "auth=Bearer ";
    } else if (mechanism == "OAUTHBEARER") {
      carrier = "n,a=" + user + ",\x01" + "host=" + host + "\x01" + "port=" + port + "\x01" +
                "auth=Bearer ";
    } else {
      carrier = std::string("\0", 1) + user + std::string("\0", 1);
    }
    at = carrier.size();
    carrier += f.bare;
    if (!mechanism.empty() && mechanism != "PLAIN") carrier += "\x01\x01";
    AddCarrier(f, carrier, at, at + f.bare.size(), true);
  }
  if (f.bare.size() >= 6) {
    for (std::size_t i = 0; i + 6 <= f.bare.size(); ++i) f.pieces.insert(f.bare.substr(i, 6));
  }
  return f;
}

bool HoldsPiece(std::string_view text, const std::set<std::string>& pieces) {
  for (std::size_t len : {6, 8}) {
    for (std::size_t i = 0; i + len <= text.size(); ++i)
      if (pieces.contains(std::string(text.substr(i, len)))) return true;
  }
  return false;
}

// text without an RFC 3463 enhanced status code at its start ("5.7.8 ").
std::string_view WithoutEnhancedCode(std::string_view text) {
  std::size_t i = 0;
  if (text.empty() || (text[0] != '2' && text[0] != '4' && text[0] != '5')) return text;
  i = 1;
  for (int part = 0; part < 2; ++part) {
    if (i >= text.size() || text[i] != '.') return text;
    const std::size_t start = ++i;
    while (i < text.size() && i - start < 4 && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start || i - start > 3) return text;
  }
  if (i == text.size()) return text.substr(i);
  return text[i] == ' ' ? text.substr(i + 1) : text;
}

bool HoldsAny(std::string_view text, const std::vector<std::string>& forms) {
  for (const std::string& f : forms)
    if (!f.empty() && text.find(f) != std::string_view::npos) return true;
  return false;
}

std::string WithoutLineFeeds(std::string_view s) {
  std::string out;
  for (const char c : s)
    if (c != '\n') out += c;
  return out;
}

bool IsHiddenLine(std::string_view text) {
  if (text == kReplyTextHidden) return true;
  return text.size() == 4 + kReplyTextHidden.size() && text[3] == ' ' &&
         text.substr(4) == kReplyTextHidden && text[0] >= '1' && text[0] <= '9' && text[1] >= '0' &&
         text[1] <= '9' && text[2] >= '0' && text[2] <= '9';
}

// The position rule over the trace (see the top of the file). server_lines:
// every line the server sent, without its line end.
void CheckShown(const std::string& trace, const std::vector<std::string>& server_lines,
                const Forms& forms) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < trace.size();) {
    const std::size_t lf = trace.find('\n', at);
    if (lf == std::string::npos) Violation("a trace line without its line feed");
    lines.push_back(std::string_view(trace).substr(at, lf - at));
    at = lf + 1;
  }
  bool after_auth = false;
  bool in_exchange = false;
  std::vector<std::string_view> block;
  auto check_block = [&] {
    if (block.empty()) return;
    bool hidden = false;
    for (std::string_view text : block) {
      // A line as the server sent it (the mark too, when the server sent
      // that) is shown; anything else must be the mark, alone, after AUTH.
      if (std::find(server_lines.begin(), server_lines.end(), text) != server_lines.end()) continue;
      if (!IsHiddenLine(text))
        Violation("a reply line the server never sent: " + std::string(text));
      if (!after_auth) Violation("a reply hidden before AUTH was sent");
      if (block.size() != 1) Violation("a hidden line among shown ones");
      hidden = true;
    }
    if (!hidden && after_auth) {
      // The lines joined as sent, and with each line's code taken off where
      // it repeats the first line's (the reply's text).
      std::string as_sent;
      std::string as_text;
      for (std::size_t i = 0; i < block.size(); ++i) {
        as_sent += block[i];
        const bool same_code = i > 0 && block[i].size() >= 4 &&
                               block[i].substr(0, 3) == block[0].substr(0, 3) &&
                               (block[i][3] == ' ' || block[i][3] == '-');
        as_text += (i == 0 || same_code) && block[i].size() >= 4 ? block[i].substr(4) : block[i];
      }
      // And each line without its code and enhanced status code, whatever
      // the code; in the exchange also that decoded from base64.
      std::string bare_lines;
      for (std::string_view line : block) {
        const bool coded = line.size() >= 4 && (line[3] == ' ' || line[3] == '-') &&
                           std::all_of(line.begin(), line.begin() + 3,
                                       [](char c) { return c >= '0' && c <= '9'; });
        bare_lines += WithoutEnhancedCode(coded ? line.substr(4) : line);
      }
      std::vector<std::string> readings = {as_sent, as_text, bare_lines};
      if (in_exchange) {
        std::string padded = bare_lines;
        while (!padded.empty() && padded.back() == '=') padded.pop_back();
        while (padded.size() % 4 != 0) padded += '=';
        if (auto decoded = Base64Decode(padded); decoded && !padded.empty())
          readings.push_back(std::move(*decoded));
      }
      for (const std::string& joined : readings) {
        if (HoldsAny(joined, forms.sent)) Violation("a form shown in a reply: " + joined);
        if (in_exchange && forms.bare.size() >= 6 && joined.find(forms.bare) != std::string::npos)
          Violation("the secret shown in a reply to AUTH: " + joined);
        if (in_exchange && HoldsPiece(joined, forms.pieces))
          Violation("a piece of the credentials shown in a reply to AUTH: " + joined);
      }
    }
    block.clear();
  };
  for (std::string_view line : lines) {
    if (StartsWith(line, "S: ")) {
      block.push_back(line.substr(3));
      continue;
    }
    check_block();
    if (!StartsWith(line, "C: ")) continue;
    const std::string_view command = line.substr(3);
    if (StartsWith(command, "AUTH")) {
      after_auth = in_exchange = true;
    } else if (in_exchange) {
      in_exchange =
          command == kCredentialsHidden || command == "*" || command == "AQ==" || command.empty();
    }
    if (HoldsAny(command, forms.sent)) Violation("a form in a command line of the trace");
  }
  check_block();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ComposeEnv env = testkit::FixedComposeEnv();
  static const std::string wire = WireContent(env);
  static const bool traced = [] {
    EnableTrace(true);
    return true;
  }();
  (void)traced;
  if (size < 3) return 0;

  World w;
  const uint8_t flags = data[0];
  const uint8_t flags2 = data[1];
  static const DeliveryMode kModes[] = {DeliveryMode::kPlainWithStartTls,
                                        DeliveryMode::kStartTlsRequired,
                                        DeliveryMode::kTlsFromStart};
  w.mode = kModes[data[2] % 3];
  w.tls_mode = w.mode == DeliveryMode::kTlsFromStart;
  static const char* const kNames[] = {"localhost", "127.0.0.1", "::1", "mail.example"};
  w.server_name = kNames[(flags >> 1) & 3];
  w.peer_loopback = flags & 8;
  static const std::size_t kReadSizes[] = {1, 3, 64, 4096};
  w.read_size = kReadSizes[(flags >> 5) & 3];
  w.handshake_fails = flags & 128;
  w.wire_content = wire;

  const std::string_view server(reinterpret_cast<const char*>(data) + 3, size - 3);
  {
    std::size_t at = 0;
    bool late = false;
    while (true) {
      const std::size_t sep = server.find("%%\n", at);
      const std::size_t sep_late = server.find("%~\n", at);
      const std::size_t next = std::min(sep, sep_late);
      Chunk c;
      c.bytes = std::string(server.substr(at, next - at));
      c.late = late;
      c.ref = Frame(c.bytes);
      w.chunks.push_back(std::move(c));
      if (next == std::string_view::npos) break;
      late = next == sep_late;
      at = next + 3;
    }
  }

  // What the server sent, without the separators: a credential may be split
  // across two chunks; and its lines, as the trace shows them.
  std::string sent_by_server;
  for (const Chunk& c : w.chunks) sent_by_server += c.bytes;
  std::vector<std::string> server_lines;
  for (std::size_t at = 0; at < sent_by_server.size();) {
    std::size_t lf = sent_by_server.find('\n', at);
    if (lf == std::string::npos) lf = sent_by_server.size();
    std::string line = sent_by_server.substr(at, lf - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    server_lines.push_back(std::move(line));
    at = lf + 1;
  }

  DeliveryOptions options;
  options.env = &env;
  options.limits.max_line = 512;
  options.limits.max_reply_lines = 20;
  options.limits.max_reply_bytes = 4096;
  options.platform.connect = [&w](const ServerAddress&,
                                  const ConnectOptions&) -> Result<Connection> {
    return Connection{std::make_unique<FakePlain>(w),
                      w.peer_loopback ? PeerAddress::kLoopback : PeerAddress::kOther};
  };
  options.platform.wrap_tls = [&w](std::unique_ptr<Stream> plain, const TlsClientSettings&,
                                   const SmtpLimits&) -> std::unique_ptr<TlsStream> {
    return std::make_unique<FakeTls>(std::move(plain), w);
  };
  options.platform.implicit_tls = [&w](std::unique_ptr<Stream> plain, const TlsClientSettings&,
                                       const SmtpLimits&) -> Result<std::unique_ptr<Stream>> {
    auto tls = std::make_unique<FakeTls>(std::move(plain), w);
    if (auto s = tls->Handshake(Deadline::After(std::chrono::seconds(1), "TLS handshake")); !s)
      return std::unexpected(s.error());
    return std::unique_ptr<Stream>(std::move(tls));
  };

  const std::string host = (flags & 16) ? "other.example" : w.server_name;
  const std::string port = w.mode == DeliveryMode::kTlsFromStart       ? "465"
                           : w.mode == DeliveryMode::kStartTlsRequired ? "587"
                                                                       : "25";
  static const char* const kMechanisms[] = {"", "", "XOAUTH2", "OAUTHBEARER"};
  const std::string_view kind = kMechanisms[flags2 & 3];
  const std::string_view secret =
      (flags2 & 3) == 1 ? kShortPassword : (kind.empty() ? kPassword : kToken);
  auto creds = MakeCredentials(std::string(kUser), Secret::CopyOf(secret), kind, host, port);
  if (!creds) std::abort();
  MailMessage m = Message();
  const std::string bracketed = w.server_name == "::1" ? "[::1]" : w.server_name;
  const ServerAddress address{w.server_name, port, bracketed + ":" + port};
  Account account{"", address, w.mode, std::move(*creds)};
  if (flags & 1) account.ehlo_name = "client.example.org";
  std::string shown;
  CaptureStderrInto(&shown);
  Status s = DeliverMessage(m, account, options);
  CaptureStderrInto(nullptr);

  if (s) {
    std::size_t dot = 0;
    for (std::size_t i = 0; i < w.commands.size(); ++i)
      if (w.commands[i].line == ".") dot = i + 1;
    // The message is the server's once it answered 250 to ".": QUIT goes
    // out after it, and whatever becomes of its reply the run succeeded.
    if (dot == 0 || w.commands.back().line != "QUIT") Violation("success without \".\" and QUIT");
    if (w.Orderly(dot) && !(w.ReplyRead(dot) && w.chunks[dot].ref.code == 250))
      Violation("success without 250 to \".\"");
  }

  // The AUTH line the server received names the mechanism, which decides
  // the forms a password had (PLAIN or LOGIN).
  std::string traced_mechanism;
  for (const Command& c : w.commands) {
    if (!StartsWith(c.line, "AUTH")) continue;
    const std::string_view rest =
        std::string_view(c.line).substr(std::min<std::size_t>(5, c.line.size()));
    traced_mechanism = std::string(rest.substr(0, rest.find(' ')));
    break;
  }
  const bool auth_sent = !traced_mechanism.empty();
  const Forms forms = FormsOf(traced_mechanism, secret, host, port);
  CheckShown(shown, server_lines, forms);
  if (!s) {
    const std::string flat = WithoutLineFeeds(s.error().text);
    for (const std::string& form : forms.sent) {
      if (form.empty() || flat.find(form) == std::string::npos) continue;
      if (auth_sent) Violation("a form in the error once AUTH was sent: " + s.error().text);
      if (sent_by_server.find(form) == std::string::npos)
        Violation("a form in the error that the server never sent");
    }
  }
  return 0;
}
