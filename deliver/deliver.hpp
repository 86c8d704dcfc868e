#pragma once
// Delivery: the envelope, the rendered message, the connection and one SMTP
// conversation, in that order, driven by the account (deliver/account.hpp)
// and its mode, decided once: plain SMTP upgraded with STARTTLS when the
// server offers it, plain SMTP that must upgrade with STARTTLS before
// anything else, or TLS from the first byte. ModeForPort gives the mode a
// port stands for.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "deliver/account.hpp"
#include "message/content.hpp"
#include "message/platform.hpp"
#include "message/types.hpp"
#include "smtp/client.hpp"
#include "smtp/connect.hpp"
#include "smtp/limits.hpp"
#include "smtp/stream.hpp"
#include "smtp/tls.hpp"
#include "text/error.hpp"
#include "text/host_port.hpp"

namespace pelrin {

// The mode for the port the user wrote: exactly "25" is plain with STARTTLS
// when offered, exactly "587" plain with STARTTLS required; anything else
// ("025", "", "465", "0587") is TLS from the first byte.
DeliveryMode ModeForPort(std::string_view port);

// The mode in words, for the trace: "plain, STARTTLS when offered", "plain,
// STARTTLS required", "TLS from the first byte".
std::string_view ModeDescription(DeliveryMode mode);

struct MailEnvelope {
  std::string sender;                   // sent with MAIL FROM
  std::vector<std::string> recipients;  // one RCPT TO each, duplicates kept
};

// A connected stream, and whether its peer is a loopback address (found
// from the connected socket; the credentials ask).
struct Connection {
  std::unique_ptr<Stream> stream;
  PeerAddress peer = PeerAddress::kOther;
};

// The connection under a delivery: the TCP connector and the TLS layer. Each
// one left empty is the real one (ConnectTcp, ImplicitTlsStream,
// WrapTlsStream); the conversation fuzzer puts in-memory streams in their
// place.
struct DeliveryPlatform {
  std::function<Result<Connection>(const ServerAddress&, const ConnectOptions&)> connect;
  // TLS from the first byte: wraps and runs the handshake at once.
  std::function<Result<std::unique_ptr<Stream>>(std::unique_ptr<Stream>, const TlsClientSettings&,
                                                const SmtpLimits&)>
      implicit_tls;
  // STARTTLS: wraps; the handshake runs on the first write.
  TlsWrapper wrap_tls;
};

// What a delivery takes from the host; tests shorten the bounds and fix the
// clock and random source.
struct DeliveryOptions {
  ConnectOptions connect;
  SmtpLimits limits;
  const ComposeEnv* env = nullptr;  // SystemComposeEnv() when none
  DeliveryPlatform platform;
};

// The bare addresses of the message's recipients and sender. A recipient
// that doesn't parse is reported before a missing sender or recipient list,
// and that before a sender that doesn't parse.
[[nodiscard]] Result<MailEnvelope> BuildEnvelope(const MailMessage& msg);

// Delivers content (its bytes with CR LF line ends; dot-stuffing is the
// data writer's) to the envelope's recipients over the account's server in
// the account's mode; the line-break guard checks every address first.
// The server name is the host of account.server, and so is the name the
// certificate must be valid for (unless the account pins the certificate's
// fingerprint); the account's time-out, when set, bounds every longer wait.
// The account's credentials, when it has any, log in: with STARTTLS when
// offered, a server that answered EHLO without AUTH is an error ("smtp:
// server doesn't support AUTH"); in the other modes, and after HELO, the
// message goes without AUTH. With STARTTLS required, a server that doesn't
// list it gets QUIT and "smtp: server doesn't support STARTTLS" (RFC 8314
// 3.3, RFC 6409), and only EHLO, HELO, STARTTLS and QUIT go in the clear. In
// every mode a well-formed refusal of HELO, STARTTLS, MAIL, RCPT, DATA or
// the content is followed by QUIT; a message larger than the server's SIZE
// limit ends after the EHLO that gave it, before AUTH, after QUIT; and once
// the server took the message (250 to the final ".") the delivery has
// succeeded whatever becomes of QUIT. Each of those QUITs is waited for
// briefly (SmtpLimits::brief_quit). Content that fails while it is written
// (a file that can't be read to the size it had when it was opened) ends
// the transaction without the end-of-data line: the connection is closed,
// and the server discards what it has (RFC 5321 4.1.1.4); the content's
// error is returned.
[[nodiscard]] Status Deliver(Account& account, const MailEnvelope& envelope,
                             MessageContent& content, const DeliveryOptions& options = {});

// Builds the envelope and composes msg (ComposeContent: an attached regular
// file is read while it is sent), then Deliver. Once the content is written
// the attachments' content held in memory is released: msg keeps their
// names and headers only.
[[nodiscard]] Status DeliverMessage(MailMessage& msg, Account& account,
                                    const DeliveryOptions& options = {});

}  // namespace pelrin
