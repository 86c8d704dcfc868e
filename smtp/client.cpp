#include "smtp/client.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "os/stderr.hpp"
#include "os/trace.hpp"
#include "text/base64.hpp"

namespace pelrin {

namespace {

[[nodiscard]] Status StatusOf(const Reply& reply) { return reply.status; }

}  // namespace

SmtpClient::SmtpClient(std::unique_ptr<Stream> connection, std::string server_name,
                       SmtpLimits limits, PeerAddress peer)
    : connection_(std::move(connection)),
      reader_(std::make_unique<ReplyLineReader>(*connection_)),
      limits_(limits),
      tls_(connection_->IsTls()),
      peer_loopback_(peer == PeerAddress::kLoopback),
      server_name_(std::move(server_name)) {
  write_size_ = std::max<std::size_t>(limits_.write_block, 64);
  write_buffer_ = std::make_unique_for_overwrite<char[]>(write_size_);
}

SmtpClient::~SmtpClient() { (void)connection_->Close(); }

[[nodiscard]] Result<std::unique_ptr<SmtpClient>> StartClient(std::unique_ptr<Stream> connection,
                                                              std::string server_name,
                                                              SmtpLimits limits, PeerAddress peer) {
  std::unique_ptr<SmtpClient> client(
      new SmtpClient(std::move(connection), std::move(server_name), limits, peer));
  // S: 220 mail.example ESMTP ready
  Reply greeting = ReadReply(*client->reader_, Expect::Code(220), client->limits_,
                             Deadline::After(limits.greeting, "waiting for the greeting"));
  if (!greeting.status) {
    (void)client->connection_->Close();
    return std::unexpected(greeting.status.error());
  }
  return client;
}

// --- writing ---------------------------------------------------------------

Status SmtpClient::Buffer(std::string_view bytes, const Deadline& deadline) {
  while (!bytes.empty()) {
    if (write_used_ == write_size_) {
      if (auto s = Flush(deadline); !s) return s;
    }
    const std::size_t n = std::min(bytes.size(), write_size_ - write_used_);
    std::memcpy(write_buffer_.get() + write_used_, bytes.data(), n);
    write_used_ += n;
    bytes.remove_prefix(n);
  }
  return {};
}

Status SmtpClient::Flush(const Deadline& deadline) {
  if (write_used_ == 0) return {};
  const std::string_view pending(write_buffer_.get(), write_used_);
  write_high_ = std::max(write_high_, write_used_);
  write_used_ = 0;  // what failed to go is not tried again
  return connection_->WriteAll(pending, deadline);
}

Status SmtpClient::SendLine(std::string_view line, std::string_view step) {
  if (auto s = EndData(); !s) return s;
  if (TraceEnabled()) Trace("C: " + std::string(line));
  const Deadline deadline = Deadline::After(limits_.command, "sending " + std::string(step));
  if (auto s = Buffer(line, deadline); !s) return s;
  if (auto s = Buffer("\r\n", deadline); !s) return s;
  return Flush(deadline);
}

// The secret goes from the caller's bytes to base64 in the write buffer and
// out; the buffer is wiped after the flush, so the encoded secret is left
// nowhere. The trace shows trace_as in its place.
Status SmtpClient::SendSecretLine(std::string_view prefix, std::string_view secret,
                                  std::string_view trace_as) {
  if (auto s = EndData(); !s) return s;
  Trace(trace_as);
  const Deadline deadline = Deadline::After(limits_.command, "sending AUTH");
  Status s = Buffer(prefix, deadline);
  const auto* in = reinterpret_cast<const unsigned char*>(secret.data());
  std::size_t left = secret.size();
  while (s && left > 0) {
    const std::size_t room = write_size_ - write_used_;
    if (room < 4) {
      s = Flush(deadline);
      continue;
    }
    // Whole groups of three bytes, but for the last piece, which is padded.
    const std::size_t take = std::min(left, room / 4 * 3);
    write_used_ += Base64EncodeTo(in, take, write_buffer_.get() + write_used_);
    in += take;
    left -= take;
  }
  if (s) s = Buffer("\r\n", deadline);
  if (s) s = Flush(deadline);
  OPENSSL_cleanse(write_buffer_.get(), std::max(write_high_, write_used_));
  write_used_ = 0;
  return s;
}

Reply SmtpClient::AwaitReply(std::string_view step, Expect expect,
                             std::chrono::milliseconds reply_limit) {
  return ReadReply(*reader_, expect, limits_,
                   Deadline::After(reply_limit, "waiting for the reply to " + std::string(step)),
                   Screen());
}

Reply SmtpClient::Command(std::string_view line, std::string_view step, Expect expect,
                          std::chrono::milliseconds reply_limit) {
  if (auto s = SendLine(line, step); !s) {
    Reply reply;
    reply.status = s;  // no reply is read after a failed write
    return reply;
  }
  return AwaitReply(step, expect, reply_limit);
}

// --- greeting --------------------------------------------------------------

Status SmtpClient::SetLocalName(std::string_view name) {
  if (auto s = RejectLineBreaks(name); !s) return s;
  if (greeted_) return Fail("smtp: Hello called after other methods");
  local_name_ = name;
  return Greet();
}

// C: EHLO localhost
// S: 250-mail.example
// S: 250-8BITMIME
// S: 250 AUTH PLAIN LOGIN
Status SmtpClient::Ehlo() {
  Reply reply = Command(EhloLine(local_name_), "EHLO", Expect::Code(250), limits_.command);
  if (!reply.status) return reply.status;
  extensions_ = ParseExtensions(reply.text);
  mechanisms_.clear();
  if (auto auth = extensions_->find("AUTH"); auth != extensions_->end())
    mechanisms_ = SplitMechanisms(auth->second);
  return {};
}

Status SmtpClient::Greet() {
  if (greeted_) return greeting_error_;
  greeted_ = true;
  Status ehlo = Ehlo();
  if (ehlo) return greeting_error_;
  // RFC 5321 3.2: a server that doesn't know EHLO may still know HELO, and
  // says so with a complete reply. Anything else (a time-out, a cap, a
  // malformed line, a closed or failed connection) leaves the rest of the
  // EHLO reply unread, and HELO would take it for its own: the run ends here
  // with EHLO's error.
  if (ehlo.error().kind != ErrorKind::kReply) {
    greeting_error_ = ehlo;
    return greeting_error_;
  }
  // The EHLO rejection is dropped; HELO's outcome is the greeting's.
  extensions_.reset();
  mechanisms_.clear();
  greeting_error_ =
      StatusOf(Command(HeloLine(local_name_), "HELO", Expect::Code(250), limits_.command));
  return greeting_error_;
}

bool SmtpClient::HasExtension(std::string_view keyword, std::string* parameters) {
  if (parameters != nullptr) parameters->clear();
  if (!Greet() || !extensions_) return false;
  std::string upper(keyword);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const auto it = extensions_->find(upper);
  if (it == extensions_->end()) return false;
  if (parameters != nullptr) *parameters = it->second;
  return true;
}

bool SmtpClient::HasExtensionTable() { return Greet() && extensions_.has_value(); }

// --- STARTTLS (RFC 3207) ---------------------------------------------------

// C: STARTTLS
// S: 220 ready to start TLS
//    (TLS handshake over the same socket)
// C: EHLO localhost
Status SmtpClient::UpgradeToTls(const TlsClientSettings& settings, const TlsWrapper& wrap) {
  if (auto s = Greet(); !s) return s;
  if (auto s = StatusOf(Command(kStartTlsLine, "STARTTLS", Expect::Code(220), limits_.command)); !s)
    return s;
  // Whatever the server sent after its 220 came in the clear and must not be
  // read as if TLS protected it (CVE-2021-22947): refuse it.
  if (reader_->Buffered() > 0)
    return Fail("smtp: the server sent data after its reply to STARTTLS");
  // Nothing read or buffered before the upgrade survives it.
  connection_ = wrap ? wrap(std::move(connection_), settings, limits_)
                     : WrapTlsStream(std::move(connection_), settings, limits_);
  reader_ = std::make_unique<ReplyLineReader>(*connection_);
  write_used_ = 0;
  tls_ = true;
  // The handshake runs on the EHLO's write; its error, a failed certificate
  // check included, is this step's. No HELO fallback over TLS.
  return Ehlo();
}

// --- AUTH (RFC 4954) -------------------------------------------------------

ReplyScreen SmtpClient::Screen() const {
  if (!in_auth_) return ReplyScreen{std::span(hidden_).first(hidden_sent_)};
  return ReplyScreen{hidden_, &pieces_, true};
}

void SmtpClient::WatchFor(CredentialForms forms) {
  hidden_ = std::move(forms.sent);
  hidden_sent_ = hidden_.size();
  pieces_ = EchoPieces(forms.carriers, forms.bare.Reveal());
  // A short password alone would hide ordinary words: only its forms count.
  if (forms.bare.size() >= 6) hidden_.push_back(std::move(forms.bare));
}

bool SmtpClient::ShowsCredentials(std::string_view text) const {
  return pieces_.FoundIn(text) ||
         std::any_of(hidden_.begin(), hidden_.end(), [&](const Secret& form) {
           return !form.empty() && text.find(form.Reveal()) != std::string_view::npos;
         });
}

// C: AUTH PLAIN AGFsaWNlAHNlY3JldA==
// S: 235 2.7.0 Authentication successful
//
// C: AUTH LOGIN
// S: 334 VXNlcm5hbWU6
// C: YWxpY2U=
// S: 334 UGFzc3dvcmQ6
// C: c2VjcmV0
// S: 235 2.7.0 Authentication successful
Status SmtpClient::Authenticate(SmtpCredentials& credentials) {
  if (auto s = Greet(); !s) return s;
  const ServerAuthInfo server{server_name_, tls_, mechanisms_, peer_loopback_};
  // The refusal rules hold for every mechanism, before any of it runs.
  Result<AuthStart> start = std::unexpected(Error{});
  if (auto allowed = MayAuthenticate(server, credentials.Host()); allowed) {
    start = credentials.StartAuth(server);
  } else {
    Error refused = allowed.error();
    refused.kind = ErrorKind::kLogin;  // refused here, before a byte of it went
    start = std::unexpected(std::move(refused));
  }
  if (!start) {
    (void)QuitBriefly();
    return std::unexpected(start.error());
  }
  // From the AUTH command on, every reply is read against the forms sent.
  WatchFor(credentials.Forms());
  in_auth_ = true;
  Status outcome = AuthExchange(credentials, *start);
  in_auth_ = false;
  return outcome;
}

// One line of the exchange (the AUTH command, or an answer to a 334) and the
// server's reply to it. A failed write is the reply's status: nothing is
// read after it.
Reply SmtpClient::AuthStep(std::string_view prefix, std::string_view bytes,
                           std::string_view trace_as) {
  Reply reply;
  reply.status = SendSecretLine(prefix, bytes, trace_as);
  if (reply.status) reply = AwaitReply("AUTH", Expect::Any(), limits_.command);
  return reply;
}

// The mechanism's answer to a 334 challenge (decoded from base64) or to the
// final 235 (its text as it is); nothing when there is no more to send.
Result<std::optional<AuthAnswer>> SmtpClient::MechanismAnswer(SmtpCredentials& credentials,
                                                              const Reply& reply) {
  const bool more = reply.code == 334;
  if (!more) return credentials.NextAuth(reply.text, false);
  auto challenge = Base64Decode(reply.hidden ? reply.challenge.Reveal() : reply.text);
  if (!challenge) return std::unexpected(challenge.error());
  return credentials.NextAuth(*challenge, true);
}

// A final rejection (535): the reply's error, its text hidden already by
// the reader when it had to be, and what the server's challenge said of the
// failure, unless that shows the credentials or a piece of them: "535 5.7.8
// Authentication failed (status 401)". (A 334 is answered, hidden or not.)
Error SmtpClient::AuthRejection(const SmtpCredentials& credentials, const Reply& reply) const {
  std::string text = reply.text;
  const std::string note = credentials.RejectionNote();
  if (!note.empty() && !ShowsCredentials(note)) text += " (" + note + ")";
  Error error = ReplyError(reply.code, text);
  error.kind = ErrorKind::kLogin;  // a final reply refuses the login
  return error;
}

// RFC 4954 4: "*" cancels an exchange in progress, so it answers a 334
// only; after a final reply the exchange is over. The server answers "*"
// with 501, and QUIT follows only when that answer came whole: after a
// time-out or a malformed line the conversation is out of step. The error
// stays the exchange's.
Status SmtpClient::EndAuthExchange(Error error, bool in_progress) {
  if (in_progress) {
    const Reply abort = Command(kAuthAbortLine, "AUTH", Expect::Code(501), limits_.command);
    if (!abort.status && abort.status.error().kind != ErrorKind::kReply)
      return std::unexpected(std::move(error));
  }
  in_auth_ = false;  // QUIT's reply is no reply to AUTH
  (void)QuitBriefly();
  return std::unexpected(std::move(error));
}

Status SmtpClient::AuthExchange(SmtpCredentials& credentials, const AuthStart& start) {
  std::string_view initial = start.initial_response;
  // RFC 4954 4: a line the initial response would make longer than the
  // server must take goes without it; the response answers the server's
  // empty 334 instead.
  std::string_view withheld;
  if (!initial.empty() && AuthLineLength(start.mechanism, initial.size()) > kMaxAuthLine) {
    withheld = initial;
    initial = {};
  }
  std::string trace_as = "C: AUTH " + start.mechanism;
  if (!initial.empty()) trace_as += " " + std::string(kCredentialsHidden);
  Reply reply = AuthStep(AuthLinePrefix(start.mechanism, !initial.empty()), initial, trace_as);
  while (reply.status) {
    const bool more = reply.code == 334;
    if (reply.code != 235 && !more)
      return EndAuthExchange(AuthRejection(credentials, reply), false);
    if (more && !withheld.empty()) {
      if (!reply.text.empty()) return EndAuthExchange(Error{"unexpected server challenge"}, true);
      reply = AuthStep({}, withheld, "C: " + std::string(kCredentialsHidden));
      withheld = {};
      continue;
    }
    auto answer = MechanismAnswer(credentials, reply);
    if (!answer) return EndAuthExchange(answer.error(), more);
    const std::optional<AuthAnswer>& step = *answer;
    if (!step) return {};
    const AuthAnswer& next = *step;
    reply = AuthStep({}, next.bytes,
                     next.secret ? "C: " + std::string(kCredentialsHidden)
                                 : "C: " + Base64Encode(next.bytes));
  }
  // A write or read failure, or a malformed reply: no "*", no QUIT.
  return reply.status;
}

// --- the transaction -------------------------------------------------------

Status SmtpClient::MailFrom(std::string_view sender) {
  if (auto s = RejectLineBreaks(sender); !s) return s;
  if (auto s = Greet(); !s) return s;
  // Only after EHLO; the keywords as RFC 6152 and RFC 6531 spell them.
  const bool eight_bit = extensions_ && extensions_->contains("8BITMIME");
  const bool utf8 = extensions_ && extensions_->contains("SMTPUTF8");
  return StatusOf(
      Command(MailFromLine(sender, eight_bit, utf8), "MAIL FROM", Expect::Code(250), limits_.mail));
}

Status SmtpClient::RcptTo(std::string_view recipient) {
  if (auto s = RejectLineBreaks(recipient); !s) return s;
  // 251 (will forward) and 252 (cannot verify) accept the recipient too.
  return StatusOf(Command(RcptToLine(recipient), "RCPT TO", Expect::Prefix(25), limits_.rcpt));
}

Result<DataWriter> SmtpClient::OpenData() {
  if (auto s = StatusOf(Command(kDataLine, "DATA", Expect::Code(354), limits_.data_command)); !s)
    return std::unexpected(s.error());
  data_state_ = LineState::kStartOfContent;
  data_bytes_ = 0;
  return DataWriter(this, ++data_id_);
}

Status SmtpClient::WriteData(std::uint64_t id, std::string_view bytes, std::size_t* taken) {
  if (taken != nullptr) *taken = 0;
  if (!data_state_ || id != data_id_) return Fail("smtp: the data writer is closed");
  LineState state = *data_state_;
  std::size_t done = 0;
  Status status;
  // One byte into the buffer; a full buffer goes out first, each block with
  // its own deadline.
  auto put = [&](char c) {
    if (write_used_ == write_size_)
      status = Flush(Deadline::After(limits_.data_block, "writing the message content"));
    if (status) {
      write_buffer_[write_used_++] = c;
      ++data_bytes_;
    }
    return bool(status);
  };
  while (done < bytes.size()) {
    const char c = bytes[done];
    if (state == LineState::kInLine && c != '\r' && c != '\n') {
      // The rest of the line up to its CR or LF needs no change: copy it
      // whole, as far as the buffer has room. The search stops where the
      // room does, so a long line isn't scanned again for every block.
      if (write_used_ == write_size_) {
        status = Flush(Deadline::After(limits_.data_block, "writing the message content"));
        if (!status) break;
      }
      const char* run = bytes.data() + done;
      std::size_t n = std::min(bytes.size() - done, write_size_ - write_used_);
      if (const void* lf = std::memchr(run, '\n', n)) n = static_cast<const char*>(lf) - run;
      if (const void* cr = std::memchr(run, '\r', n)) n = static_cast<const char*>(cr) - run;
      std::memcpy(write_buffer_.get() + write_used_, bytes.data() + done, n);
      write_used_ += n;
      data_bytes_ += n;
      done += n;
      continue;
    }
    if (state == LineState::kStartOfContent || state == LineState::kStartOfLine) {
      state = LineState::kInLine;
      if (c == '.' && !put('.')) break;  // RFC 5321 4.5.2: a leading "." is doubled
    }
    if (state == LineState::kAfterCr) {
      state = c == '\n' ? LineState::kStartOfLine : LineState::kInLine;
    } else if (c == '\r') {
      state = LineState::kAfterCr;
    } else if (c == '\n') {
      if (!put('\r')) break;  // a bare LF goes out as CR LF
      state = LineState::kStartOfLine;
    }
    if (!put(c)) break;
    ++done;
  }
  data_state_ = state;
  if (taken != nullptr) *taken = done;
  return status;
}

// The end-of-data line for the state the content left: the content always
// ends in CR LF before the ".". A failure to write it is the step's error: a
// reply read after it could only be out of step.
Status SmtpClient::EndData() {
  if (!data_state_) return {};
  std::string_view end;
  switch (*data_state_) {
    case LineState::kStartOfLine: end = ".\r\n"; break;
    case LineState::kAfterCr: end = "\n.\r\n"; break;
    case LineState::kInLine:
    case LineState::kStartOfContent: end = "\r\n.\r\n"; break;
  }
  data_state_.reset();
  // The trace gives the content's size on the wire (dot-stuffed, with the
  // line end added before the "."), never the content.
  if (TraceEnabled()) {
    Trace("C: (message content, " + std::to_string(data_bytes_ + end.size() - 3) + " bytes)");
    Trace("C: .");
  }
  const Deadline deadline = Deadline::After(limits_.data_block, "writing the message content");
  if (auto s = Buffer(end, deadline); !s) return s;
  return Flush(deadline);
}

// C: .
// S: 250 2.0.0 queued
Status SmtpClient::CloseData(std::uint64_t id) {
  if (!data_state_ || id != data_id_) return Fail("smtp: the data writer is closed");
  if (auto s = EndData(); !s) return s;
  return ReadReply(*reader_, Expect::Code(250), limits_,
                   Deadline::After(limits_.data_end, "waiting for the reply to the end of data"),
                   Screen())
      .status;
}

Status DataWriter::Write(std::string_view bytes, std::size_t* taken) {
  if (client_ == nullptr) return Fail("smtp: the data writer is closed");
  return client_->WriteData(id_, bytes, taken);
}

Status DataWriter::Close() {
  if (client_ == nullptr) return Fail("smtp: the data writer is closed");
  return client_->CloseData(id_);
}

// --- the end ---------------------------------------------------------------

// C: QUIT
// S: 221 bye
Status SmtpClient::QuitClient() {
  if (auto s = Greet(); !s) return s;
  return Quit(limits_.command);
}

Status SmtpClient::QuitBriefly() { return Quit(std::min(limits_.command, limits_.brief_quit)); }

Status SmtpClient::Quit(std::chrono::milliseconds reply_limit) {
  if (auto s = StatusOf(Command(kQuitLine, "QUIT", Expect::Code(221), reply_limit)); !s) return s;
  return connection_->Close();
}

Status SmtpClient::CloseClient() {
  data_state_.reset();
  write_used_ = 0;
  return connection_->Close();
}

}  // namespace pelrin
