#pragma once
// The command line of pelrin-sendmail: the options of sendmail that the
// machine's mail senders pass (cron, mailx, PHP, git send-email, the
// daemons), bundled as sendmail allows ("-oi", "-FCronDaemon", "-ti").

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "submit/reader.hpp"

namespace pelrin {

struct SendmailOptions {
  bool header_recipients = false;         // -t: To, Cc and Bcc add recipients
  DotLine dot = DotLine::kEndsMessage;    // -i, -oi: a "." line is content
  bool trace = false;                     // -v
  std::string sender;                     // -f, -r: the caller's sender
  std::string full_name;                  // -F: the caller's full name
  std::optional<std::string> account;     // -a: the section of pelrin.ini
  std::vector<std::string> recipients;    // the arguments that are no options
};

// An option pelrin-sendmail can't take, in words: "unknown option -q",
// "-bs is not supported", "option -f needs an argument".
struct UsageError {
  std::string text;
};

// The line that follows a UsageError on standard error.
inline constexpr std::string_view kSendmailUsage =
    "usage: pelrin-sendmail [-i] [-t] [-v] [-a account] [-f sender] [-F full-name] [--] "
    "[recipient ...]";

// args are the arguments after the program's name. An argument that begins
// with "-" (and is more than "-") is a bundle of option letters wherever it
// stands, until "--"; a letter that takes a value takes the rest of its
// argument, or the next argument when nothing is left. -a names the
// account (the section of pelrin.ini), as PELRIN_ACCOUNT does. Taken and ignored,
// since they change nothing here: -B, -N and every -o but -oi with their
// values, -m, -U and -bm (deliver, the one mode there is).
[[nodiscard]] std::expected<SendmailOptions, UsageError> ParseSendmailOptions(
    std::span<const std::string_view> args);

}  // namespace pelrin
