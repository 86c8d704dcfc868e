#include "src/main/send.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "account/account.hpp"
#include "deliver/deliver.hpp"
#include "message/compose.hpp"
#include "message/types.hpp"
#include "os/trace.hpp"
#include "src/main/log.hpp"
#include "text/host_port.hpp"
#include "text/quote.hpp"
#include "text/terminal.hpp"

namespace pelrin {

int RunSending(StartupResult& run) {
  AccountSettings& settings = run.settings;
  CommandOptions& options = run.options;
  MailMessage msg;
  msg.sender = settings.sender;
  msg.recipients = std::move(run.recipients);
  msg.subject = std::move(options.subject);
  msg.text = std::move(options.text);

  // A file that can't be read leaves the message without it, and the text
  // still goes out; but a log line says so first, or a cron report that lost
  // its attachment would pass for a success:
  //   attach /var/log/backup.log: permission denied; sending without it
  // An empty -a means no attachment and says nothing.
  if (const auto attached = AddFileAttachment(msg, options.attach);
      !attached && !options.attach.empty()) {
    // The path is the user's, perhaps from a script's variable: a line feed
    // in it must not start a log line of its own.
    // The line names the path once, so it takes the reason alone.
    const Error& e = attached.error();
    const std::string reason = e.kind == ErrorKind::kFile ? ErrnoText(e.sys_errno) : e.text;
    PELRIN_LOG("attach " + TerminalSafeLine(options.attach) + ": " + reason +
               "; sending without it");
  }

  Result<Account> account = MakeAccount(settings);
  if (!account) {
    PELRIN_LOG(account.error().text);
    return 1;
  }
  const ServerAddress& address = account->server;
  Trace("trace: port " + address.port + ": " + std::string(ModeDescription(account->mode)));
  // "SSL mode" on standard output is part of the program's interface:
  // scripts read it to know the mode. Every mode but plain with STARTTLS
  // when offered is encrypted.
  if (account->mode != DeliveryMode::kPlainWithStartTls) {
    std::fputs("SSL mode\n", stdout);
    std::fflush(stdout);
  }
  if (const Status outcome = DeliverMessage(msg, *account); !outcome) {
    const Error& e = outcome.error();
    // The connector knows an address, not the setting it came from.
    if (e.kind == ErrorKind::kBadPort) {
      PELRIN_LOG("SMTP_SERVER " + Quote(address.text) + " has port " + Quote(address.port) + ": " +
                 std::string(kPortRule));
    } else {
      PELRIN_LOG(e.text);
    }
    return 1;
  }
  // The success line is part of the program's interface, trailing space and
  // all: scripts match it.
  PELRIN_LOG("send successfully ... ");
  return 0;
}

}  // namespace pelrin
