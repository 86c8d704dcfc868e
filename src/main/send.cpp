#include "src/main/send.hpp"

#include <cstdio>
#include <string_view>

#include "message/compose.hpp"
#include "message/types.hpp"
#include "smtp/credentials.hpp"
#include "deliver/deliver.hpp"
#include "src/main/log.hpp"
#include "text/host_port.hpp"
#include "text/quote.hpp"

namespace pelrin {

int RunSending(const MailSettings& settings, const CommandOptions& options,
               const std::vector<std::string>& recipients) {
  MailMessage msg;
  msg.sender = settings.sender;
  msg.recipients = recipients;
  msg.subject = options.subject;
  msg.text = options.text;

  // A file that can't be read leaves the message without it, silently: the
  // text still goes out.
  (void)AddFileAttachment(msg, options.attach);

  // SMTP_SERVER is host and port joined by its first colon.
  const std::string_view server = settings.server;
  const auto split = SplitAtFirstColon(server);
  if (!split) {
    PELRIN_LOG("SMTP_SERVER " + Quote(server) + " names no port: write it as host:port");
    return 1;
  }
  const std::string& host = split->host;
  const std::string_view port = split->port;
  PlainCredentials credentials("", settings.sender, settings.key, host);

  Status outcome;
  if (ModeForPort(port) == DeliveryMode::kPlainWithStartTls) {
    outcome = DeliverPlain(msg, server, &credentials);
  } else {
    // "SSL mode" on standard output is part of the program's interface:
    // scripts read it to know the mode.
    std::fputs("SSL mode\n", stdout);
    std::fflush(stdout);
    outcome = DeliverTls(msg, server, &credentials, host);
  }
  if (!outcome) {
    PELRIN_LOG(outcome.error().text);
    return 1;
  }
  // The success line is part of the program's interface, trailing space and
  // all: scripts match it.
  PELRIN_LOG("send successfully ... ");
  return 0;
}

}  // namespace pelrin
