#include "deliver/deliver.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "message/address.hpp"
#include "message/compose.hpp"
#include "os/trace.hpp"
#include "smtp/client.hpp"
#include "smtp/commands.hpp"
#include "smtp/stream.hpp"
#include "smtp/tls.hpp"
#include "text/host_port.hpp"
#include "text/terminal.hpp"

namespace pelrin {
namespace {

// RFC 5321 4.1.1.10: the client must not close without QUIT. After a
// complete, well-formed rejection the conversation is in step and QUIT goes
// out (its outcome is of no interest: the rejection stays the error); after
// a time-out, a cap, a malformed reply or a broken connection it is not, and
// nothing more is sent.
[[nodiscard]] Status QuitAfterRejection(SmtpClient& client, Status rejected) {
  if (!rejected && rejected.error().kind == ErrorKind::kReply) (void)client.QuitBriefly();
  return rejected;
}

// RFC 1870: the limit the server gave with SIZE in its (last) EHLO reply,
// or nothing when it gave none: no SIZE, SIZE alone, SIZE 0 or a parameter
// that is no decimal number. A number too large for 64 bits is no limit to
// any message either.
[[nodiscard]] std::optional<std::uint64_t> SizeLimit(SmtpClient& client) {
  std::string parameters;
  if (!client.HasExtension("SIZE", &parameters) || parameters.empty()) return std::nullopt;
  std::uint64_t limit = 0;
  for (const char c : parameters) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (limit > (UINT64_MAX - digit) / 10) return std::nullopt;
    limit = limit * 10 + digit;
  }
  if (limit == 0) return std::nullopt;
  return limit;
}

// The open data writer as the content's sink.
class DataSink final : public ByteSink {
 public:
  explicit DataSink(DataWriter& writer) : writer_(writer) {}
  [[nodiscard]] Status Write(std::string_view bytes) override { return writer_.Write(bytes); }

 private:
  DataWriter& writer_;
};

// The content's hand-over to the open data writer, the one place it goes.
[[nodiscard]] Status WriteContent(DataWriter& writer, MessageContent& content) {
  DataSink sink(writer);
  return content.WriteTo(sink);
}

// RFC 1870: a message larger than the server's SIZE limit ends here, after
// QUIT, instead of being refused after its upload; the check follows the EHLO
// that listed SIZE, so no password goes out for a message that can't go.
[[nodiscard]] Status CheckSize(SmtpClient& client, const MessageContent& content) {
  const auto limit = SizeLimit(client);
  if (!limit || content.Size() <= *limit) return {};
  (void)client.QuitBriefly();
  return std::unexpected(Error{"smtp: the message is " + std::to_string(content.Size()) +
                                   " bytes, more than the server's limit of " +
                                   std::to_string(*limit) + " bytes (SIZE)",
                               0, ErrorKind::kTooLarge});
}

// RFC 5321 4.1.1.4, 6.1: once the server answered 250 to the final ".", the
// message is its to deliver. A QUIT whose reply is then lost, or whose
// connection closes, changes nothing: the run is a success (a caller that
// retried would send the message twice), and the lost reply goes to the
// trace alone.
[[nodiscard]] Status QuitAfterDelivery(SmtpClient& client) {
  // On one line: a reply of several lines could start a trace line of its
  // own ("S: 250 ...").
  if (auto s = client.QuitBriefly(); !s)
    Trace("trace: the message was accepted; after it: " + TerminalSafeLine(s.error().text));
  return {};
}

// MAIL, one RCPT a recipient, DATA with the content, QUIT: the part of the
// conversation every mode shares.
[[nodiscard]] Status Transaction(SmtpClient& client, const MailEnvelope& env,
                                 MessageContent& content) {
  if (auto s = client.MailFrom(env.sender); !s) return QuitAfterRejection(client, s);
  for (const auto& r : env.recipients) {
    if (auto s = client.RcptTo(r); !s) return QuitAfterRejection(client, s);
  }
  auto writer = client.OpenData();
  if (!writer) return QuitAfterRejection(client, std::unexpected(writer.error()));
  if (auto s = WriteContent(*writer, content); !s) {
    // RFC 5321 4.1.1.4: a message whose end-of-data line never came is
    // discarded. Nothing more goes out: not the ".", not QUIT, which the
    // server would read as content.
    (void)client.CloseClient();
    return s;
  }
  if (auto s = writer->Close(); !s) return QuitAfterRejection(client, s);
  return QuitAfterDelivery(client);
}

const ComposeEnv& EnvOf(const DeliveryOptions& options) {
  return options.env ? *options.env : SystemComposeEnv();
}

// The line-break guard (smtp/commands.hpp) on every address of the envelope.
[[nodiscard]] Status GuardLineBreaks(const MailEnvelope& env) {
  if (auto s = RejectLineBreaks(env.sender); !s) return s;
  for (const auto& r : env.recipients) {
    if (auto s = RejectLineBreaks(r); !s) return s;
  }
  return {};
}

[[nodiscard]] Result<Connection> Connect(const ServerAddress& address,
                                         const DeliveryOptions& options) {
  if (options.platform.connect) return options.platform.connect(address, options.connect);
  auto fd = ConnectTcp(address, options.connect);
  if (!fd) return std::unexpected(fd.error());
  const PeerAddress peer = IsLoopbackPeer(fd->Get()) ? PeerAddress::kLoopback : PeerAddress::kOther;
  return Connection{MakeTcpStream(std::move(*fd)), peer};
}

// The one place the TLS settings are made: the certificate must be valid
// for the host the user named, checked against the account's certificates
// or the host's store, unless the account pins its fingerprint.
TlsClientSettings TlsSettingsFor(const Account& account) {
  return TlsClientSettings{account.server.host, account.trusted_pem, account.pin};
}

// The options with the account's time-out in place of every longer bound:
// connecting, each wait of the conversation, the handshake, close_notify.
DeliveryOptions Bounded(const DeliveryOptions& options, const Account& account) {
  DeliveryOptions bounded = options;
  if (!account.timeout) return bounded;
  const std::chrono::milliseconds bound = *account.timeout;
  SmtpLimits& l = bounded.limits;
  for (std::chrono::milliseconds* wait :
       {&l.greeting, &l.mail, &l.rcpt, &l.data_command, &l.data_block, &l.data_end, &l.command,
        &l.tls_close, &l.brief_quit, &bounded.connect.overall})
    *wait = std::min(*wait, bound);
  return bounded;
}

// The stream the conversation starts on: the plain connection, or for TLS
// from the first byte the connection after its handshake (nothing is read
// or written in the clear).
[[nodiscard]] Result<Connection> Open(const Account& account, const DeliveryOptions& options) {
  auto plain = Connect(account.server, options);
  if (!plain || account.mode != DeliveryMode::kTlsFromStart) return plain;
  const TlsClientSettings settings = TlsSettingsFor(account);
  auto tls = options.platform.implicit_tls
                 ? options.platform.implicit_tls(std::move(plain->stream), settings, options.limits)
                 : ImplicitTlsStream(std::move(plain->stream), settings, options.limits);
  if (!tls) return std::unexpected(tls.error());
  return Connection{std::move(*tls), plain->peer};
}

// RFC 3207 on a plain connection: with STARTTLS when offered, the upgrade
// is taken whenever the server lists it; with STARTTLS required (RFC 8314
// 3.3, RFC 6409) a server that doesn't list it (or answered HELO alone)
// gets QUIT. A failed handshake, a failed certificate check included, ends
// the run with nothing sent after it.
[[nodiscard]] Status Upgrade(SmtpClient& c, const Account& account,
                             const DeliveryOptions& options) {
  if (account.mode == DeliveryMode::kTlsFromStart) return {};
  if (!c.HasExtension("STARTTLS")) {
    if (account.mode == DeliveryMode::kPlainWithStartTls) return {};
    (void)c.QuitBriefly();
    return Fail("smtp: server doesn't support STARTTLS");
  }
  // A refused STARTTLS (454), or a refused EHLO over TLS, is a complete
  // reply: QUIT follows it. A failed handshake is no reply: nothing does.
  return QuitAfterRejection(c, c.UpgradeToTls(TlsSettingsFor(account), options.platform.wrap_tls));
}

// The one login policy. No credentials: no AUTH. A server that lists AUTH
// gets it. One that answered HELO knows no extensions and goes without; one
// that answered EHLO without AUTH won't take the password, which is an
// error on a connection that may still be plain (STARTTLS when offered) and
// no AUTH over TLS, where the server may simply take mail from anyone.
[[nodiscard]] Status LogIn(SmtpClient& c, const Account& account) {
  if (account.credentials == nullptr) return {};
  if (c.HasExtension("AUTH")) return c.Authenticate(*account.credentials);
  if (account.mode == DeliveryMode::kPlainWithStartTls && c.HasExtensionTable())
    return std::unexpected(Error{"smtp: server doesn't support AUTH", 0, ErrorKind::kLogin});
  return {};
}

// The composed message, and once it is written (only the writer's last
// block is still the program's) the attachments' content the message held in
// memory goes back to the system, while the server still reads what the
// connection holds: for a large piped attachment that is many milliseconds
// of unmapping not spent after the reply, at exit.
class ReleasedWhenWritten final : public MessageContent {
 public:
  ReleasedWhenWritten(MessageContent& content, MailMessage& msg) : content_(content), msg_(msg) {}
  std::uint64_t Size() const override { return content_.Size(); }
  [[nodiscard]] Status WriteTo(ByteSink& sink) override {
    Status s = content_.WriteTo(sink);
    for (MailAttachment& att : msg_.attachments) {
      std::string().swap(att.content);
      att.file.reset();
    }
    return s;
  }

 private:
  MessageContent& content_;
  MailMessage& msg_;
};

}  // namespace

DeliveryMode ModeForPort(std::string_view port) {
  if (port == "25") return DeliveryMode::kPlainWithStartTls;
  if (port == "587") return DeliveryMode::kStartTlsRequired;
  return DeliveryMode::kTlsFromStart;
}

std::string_view ModeDescription(DeliveryMode mode) {
  switch (mode) {
    case DeliveryMode::kPlainWithStartTls: return "plain, STARTTLS when offered";
    case DeliveryMode::kStartTlsRequired: return "plain, STARTTLS required";
    case DeliveryMode::kTlsFromStart: break;
  }
  return "TLS from the first byte";
}

[[nodiscard]] Result<MailEnvelope> BuildEnvelope(const MailMessage& msg) {
  MailEnvelope env;
  for (const auto& r : msg.recipients) {
    auto a = ParseMailbox(r);
    if (!a) return std::unexpected(a.error());
    env.recipients.push_back(EnvelopeAddress(std::move(a->address)));
  }
  if (msg.sender.empty() || env.recipients.empty())
    return Fail("Must specify at least one From address and one To address");
  auto s = ParseMailbox(msg.sender);
  if (!s) return std::unexpected(s.error());
  env.sender = EnvelopeAddress(std::move(s->address));
  return env;
}

[[nodiscard]] Status Deliver(Account& account, const MailEnvelope& envelope,
                             MessageContent& content, const DeliveryOptions& options) {
  if (auto s = GuardLineBreaks(envelope); !s) return s;
  const DeliveryOptions bounded = Bounded(options, account);
  auto connection = Open(account, bounded);
  if (!connection) return std::unexpected(connection.error());
  // From here on the client closes the connection on every way out.
  auto client = StartClient(std::move(connection->stream), account.server.host, bounded.limits,
                            connection->peer);
  if (!client) return std::unexpected(client.error());
  SmtpClient& c = **client;

  // A refused HELO (after a refused EHLO) is a complete reply: QUIT follows.
  if (auto s = c.SetLocalName(account.ehlo_name); !s) return QuitAfterRejection(c, s);
  if (auto s = Upgrade(c, account, bounded); !s) return s;
  if (auto s = CheckSize(c, content); !s) return s;
  if (auto s = LogIn(c, account); !s) return s;
  return Transaction(c, envelope, content);
}

[[nodiscard]] Status DeliverMessage(MailMessage& msg, Account& account,
                                    const DeliveryOptions& options) {
  auto envelope = BuildEnvelope(msg);
  if (!envelope) return std::unexpected(envelope.error());
  auto composed = ComposeContent(msg, EnvOf(options));
  if (!composed) return std::unexpected(composed.error());
  ReleasedWhenWritten content(*composed, msg);
  return Deliver(account, *envelope, content, options);
}

}  // namespace pelrin
