// pelrin-sendmail: the sendmail interface the machine's own mail senders use
// (cron, mailx, PHP's mail(), git send-email, the daemons): one whole
// message on standard input, sent through the account in pelrin.ini. The
// exit status is the one sysexits.h gives such callers (submit/exit_status.hpp),
// and a message that was read and not delivered goes to $HOME/dead.letter.

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.hpp"
#include "account/token_program.hpp"
#include "config/config.hpp"
#include "config/load.hpp"
#include "deliver/deliver.hpp"
#include "message/address.hpp"
#include "message/content.hpp"
#include "message/platform.hpp"
#include "os/dead_letter.hpp"
#include "os/own_file.hpp"
#include "os/stderr.hpp"
#include "os/trace.hpp"
#include "smtp/connect.hpp"
#include "src/main/log.hpp"
#include "submit/exit_status.hpp"
#include "submit/mbox.hpp"
#include "submit/options.hpp"
#include "submit/reader.hpp"
#include "submit/submission.hpp"
#include "text/quote.hpp"

namespace pelrin {
namespace {

// The block standard input is read in.
constexpr std::size_t kReadBlock = 64 * 1024;

// PELRIN_TRACE=1, exactly, turns the SMTP trace on, as for pelrin.
bool TraceAsked() {
  const char* value = std::getenv("PELRIN_TRACE");
  return value != nullptr && std::string_view(value) == "1";
}

// The account as pelrin finds it: pelrin.ini beside the program, else the
// user's own, else /etc/pelrin.ini, read only when no other user can have
// chosen its bytes; the section -a names, else PELRIN_ACCOUNT's, else
// "global"; each key resolved and checked, the file's values cleared once
// read. A fault is the log line and EX_CONFIG; what the file says of itself
// (a password others may read, a key nothing knows) is logged as pelrin
// logs it.
struct Setup {
  AccountSettings settings;
  std::string envelope_sender;  // SEND_MAIL's bare address
  std::string local_mail_to;    // LOCAL_MAIL_TO's bare address, or empty
  Account account;              // made by MakeAccount
};

// The program's own file, links resolved (/usr/sbin/pelrin-sendmail for
// /usr/sbin/sendmail and /usr/lib/sendmail alike), or the invocation path
// when the system can't say. Callers start sendmail by a bare name too
// (mailx runs "sendmail" from PATH), and a bare name must not make the
// caller's working directory, which anyone may own, the place pelrin.ini
// is read from.
std::string ProgramPath(std::string_view invocation) {
  Result<std::string> own = OwnProgramFile();
  return own ? std::move(*own) : std::string(invocation);
}

// The section PELRIN_ACCOUNT names, or none when it is unset or empty.
std::optional<std::string> AccountFromEnvironment() {
  const char* value = std::getenv("PELRIN_ACCOUNT");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

[[nodiscard]] Status ReadSetup(std::string_view invocation, const SendmailOptions& options,
                               Setup& setup) {
  std::string config_path;
  const std::string program = ProgramPath(invocation);
  if (program.empty()) {
    config_path = std::string(kSystemConfigPath);
  } else {
    Result<std::string> dir = GetCurrentDirectory(program);
    if (!dir) return std::unexpected(dir.error());
    config_path = LocateConfig(*dir);
  }
  Result<LoadedConfig> loaded = ReadConfigFile(config_path, AccountSecretKeys());
  if (!loaded) return Fail("Fail to read file: " + loaded.error().text);
  ConfigFile& config = loaded->file;
  // An account asked for by name must be there: read as empty, it would
  // send with another account's defaults or not at all, and say nothing.
  std::optional<std::string> asked = options.account;
  std::string asked_by = "-a";
  if (!asked) {
    asked = AccountFromEnvironment();
    asked_by = "PELRIN_ACCOUNT";
  }
  if (asked && config.FindSection(*asked) == nullptr) {
    return Fail(asked_by + " " + Quote(*asked) + " names no section of " + config_path +
                "; its sections: " + AccountSections(config));
  }
  const std::string section = asked.value_or(std::string(kDefaultAccount));
  if (auto readable = ReadablePasswordWarning(*loaded)) PELRIN_LOG(*readable);
  for (const std::string& warning : UnknownKeyWarnings(config, section)) PELRIN_LOG(warning);
  ReadAccountSettings(config, section, setup.settings);
  ClearValues(config);
  // The token of an account with OAUTH2_TOKEN_URL comes from pelrin-oauth2:
  // the one beside this program's own file, else the one installed with
  // pelrin (pelrin-sendmail is in sbin, pelrin-oauth2 in bin); never one
  // found through PATH.
  const BearerSource bearer = [&config_path](const AccountSettings& settings) -> Result<Secret> {
    Result<std::string> own = OwnFolder();
    if (!own) return std::unexpected(own.error());
    const std::string folders[] = {std::move(*own), std::string(PELRIN_BINDIR)};
    return RunTokenProgram(folders, config_path, settings);
  };
  if (Status checked = CheckAccountSettings(setup.settings, bearer); !checked) return checked;

  // Every message goes from SEND_MAIL (providers refuse any other sender),
  // and LOCAL_MAIL_TO must be an address the server can deliver to.
  const AccountSettings& s = setup.settings;
  Result<MailAddress> sender = ParseMailbox(s.sender);
  if (!sender) return Fail("SEND_MAIL " + Quote(s.sender) + ": " + sender.error().text);
  setup.envelope_sender = EnvelopeAddress(std::move(sender->address));
  if (!s.local_mail_to.empty()) {
    Result<MailAddress> local = ParseMailbox(s.local_mail_to);
    if (!local) {
      return Fail("LOCAL_MAIL_TO " + Quote(s.local_mail_to) + ": " + local.error().text);
    }
    setup.local_mail_to = EnvelopeAddress(std::move(local->address));
  }
  Result<Account> account = MakeAccount(setup.settings);
  if (!account) return std::unexpected(account.error());
  setup.account = std::move(*account);
  return {};
}

// Standard input up to its end, or to the "." line the dot rule ends it
// with; line ends made CR LF.
[[nodiscard]] Result<std::string> ReadMessage(DotLine dot) {
  MessageReader reader(dot);
  std::string block(kReadBlock, '\0');
  while (!reader.ended()) {
    const ssize_t n = ::read(STDIN_FILENO, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read standard input: " + ErrnoText(errno));
    if (n == 0) break;
    (void)reader.Feed(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  return reader.Finish();
}

// An outcome that ends the run: its status, and the log line.
struct Outcome {
  int status;
  std::string line;
};

// The envelope's recipients: every argument (each may hold a list, "a@x,
// b@y"), then with -t every mailbox of To, Cc and Bcc; a local name stands
// for LOCAL_MAIL_TO. Each address once, in the order first named.
[[nodiscard]] std::expected<std::vector<std::string>, Outcome> Recipients(
    const SendmailOptions& options, const std::string& message, const Setup& setup) {
  std::vector<std::string> texts;
  for (const std::string& arg : options.recipients) {
    for (std::string& mailbox : SplitAddressList(arg)) texts.push_back(std::move(mailbox));
  }
  if (options.header_recipients) {
    for (std::string& mailbox : HeaderRecipients(SplitMessage(message)))
      texts.push_back(std::move(mailbox));
  }
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    Result<SubmittedRecipient> read = ReadRecipient(text);
    if (!read) {
      return std::unexpected(
          Outcome{kExitDataError, "recipient " + Quote(text) + ": " + read.error().text});
    }
    std::string address = std::move(read->address);
    if (read->local) {
      if (setup.local_mail_to.empty()) {
        return std::unexpected(
            Outcome{kExitNoUser, "recipient " + Quote(text) +
                                     " has no domain, and LOCAL_MAIL_TO is not set: name the "
                                     "address that takes local mail in [" +
                                     setup.settings.section + "]"});
      }
      address = setup.local_mail_to;
    }
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
  }
  if (out.empty()) {
    return std::unexpected(
        Outcome{kExitDataError, "no recipients: none in the arguments" +
                                    std::string(options.header_recipients ? " nor in To, Cc and Bcc"
                                                                          : ", and no -t")});
  }
  return out;
}

// The delivery's error as its log line; the connector knows an address, not
// the setting it came from.
std::string DeliveryLine(const Error& e, const Account& account) {
  if (e.kind == ErrorKind::kBadPort) {
    return "SMTP_SERVER " + Quote(account.server.text) + " has port " + Quote(account.server.port) +
           ": " + std::string(kPortRule);
  }
  return e.text;
}

// The message kept in $HOME/dead.letter, and the log line saying whether
// it was.
std::string KeepMessage(const std::string& line, std::string_view sender,
                        std::string_view message) {
  const ComposeEnv& env = SystemComposeEnv();
  const char* home = std::getenv("HOME");
  Result<std::string> kept =
      AppendDeadLetter(home != nullptr ? home : "",
                       MboxEntry(sender, env.local_time(env.now_ns()), message));
  if (kept) return line + "; the message is kept in " + *kept;
  return line + "; the message was not kept: " + kept.error().text;
}

int Run(std::span<const std::string_view> args) {
  const std::span<const std::string_view> rest = args.empty() ? args : args.subspan(1);
  auto options = ParseSendmailOptions(rest);
  if (!options) {
    WriteStderr("pelrin-sendmail: " + options.error().text + "\n" + std::string(kSendmailUsage) +
                "\n");
    return kExitUsage;
  }
  UseSourceLogFormat();
  EnableTrace(options->trace || TraceAsked());

  // The configuration first, as pelrin reads it first: a fault there ends
  // the run before any input is taken.
  Setup setup;
  if (Status ready = ReadSetup(args.empty() ? std::string_view() : args[0], *options, setup);
      !ready) {
    // An empty text: pelrin-oauth2 has written the line.
    if (!ready.error().text.empty()) PELRIN_LOG(ready.error().text);
    return kExitConfig;
  }
  if (options->recipients.empty() && !options->header_recipients) {
    PELRIN_LOG("no recipients: name them as arguments, or give -t to read To, Cc and Bcc");
    return kExitDataError;
  }

  Result<std::string> read = ReadMessage(options->dot);
  if (!read) {
    PELRIN_LOG(read.error().text);
    return kExitTempFail;
  }
  std::string& message = *read;

  // From here on a message that isn't delivered is kept, as the caller
  // handed it (the header block before the sender rules touched it).
  const std::size_t original_block = SplitMessage(message).body;
  const std::string original_header = message.substr(0, original_block);
  const auto fail = [&](int status, const std::string& line) {
    PELRIN_LOG(KeepMessage(line, setup.envelope_sender, message));
    return status;
  };

  auto recipients = Recipients(*options, message, setup);
  if (!recipients) return fail(recipients.error().status, recipients.error().line);

  const std::size_t body_size = message.size() - original_block;
  if (Status prepared =
          PrepareHeader(message, SenderRules{setup.settings.sender, options->full_name},
                        SystemComposeEnv());
      !prepared) {
    return fail(kExitTempFail, prepared.error().text);
  }
  const auto restore = [&] { message.replace(0, message.size() - body_size, original_header); };

  Account& account = setup.account;
  Trace("trace: port " + account.server.port + ": " + std::string(ModeDescription(account.mode)));
  const MailEnvelope envelope{setup.envelope_sender, std::move(*recipients)};
  KeptBytes content(message);
  if (const Status sent = Deliver(account, envelope, content); !sent) {
    restore();
    return fail(DeliveryExitStatus(sent.error()), DeliveryLine(sent.error(), account));
  }
  return kExitDelivered;
}

}  // namespace
}  // namespace pelrin

int main(int argc, char** argv) {
  // The process may hold the password: no core dump, no ptrace by another
  // process of the same user (prctl(2)).
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  try {
    std::vector<std::string_view> args;
    args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return pelrin::Run(args);
  } catch (const std::bad_alloc&) {
    // The last net, as in pelrin: a log line and a status that tells the
    // caller to try again (its copy of the message is all there is).
    try {
      PELRIN_LOG("cannot allocate memory");
    } catch (const std::bad_alloc&) {
      return pelrin::kExitTempFail;
    }
    return pelrin::kExitTempFail;
  }
}
