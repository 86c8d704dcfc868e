#include "submit/options.hpp"

#include "text/quote.hpp"

namespace pelrin {
namespace {

// The letters that take a value, as sendmail's own: B type, F name, N dsn,
// b mode, f and r sender, o option; and a, the account.
bool TakesValue(char letter) {
  switch (letter) {
    case 'a':
    case 'B':
    case 'F':
    case 'N':
    case 'b':
    case 'f':
    case 'o':
    case 'r': return true;
    default: return false;
  }
}

std::unexpected<UsageError> Usage(std::string text) {
  return std::unexpected(UsageError{std::move(text)});
}

std::string LetterText(char letter) {
  std::string dash = "-";
  dash += letter;
  return Quote(dash);
}

}  // namespace

std::expected<SendmailOptions, UsageError> ParseSendmailOptions(
    std::span<const std::string_view> args) {
  SendmailOptions options;
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      options.recipients.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    for (std::size_t j = 1; j < arg.size(); ++j) {
      const char letter = arg[j];
      if (!TakesValue(letter)) {
        switch (letter) {
          case 't': options.header_recipients = true; break;
          case 'i': options.dot = DotLine::kIsContent; break;
          case 'v': options.trace = true; break;
          case 'm':  // also send to the sender, were it in a list: nothing here
          case 'U':  // an initial user submission: every one is
            break;
          default: return Usage("unknown option " + LetterText(letter));
        }
        continue;
      }
      std::string_view value = arg.substr(j + 1);
      if (value.empty()) {
        if (i + 1 == args.size()) return Usage("option " + LetterText(letter) + " needs a value");
        value = args[++i];
      }
      switch (letter) {
        case 'f':
        case 'r': options.sender = std::string(value); break;
        case 'F': options.full_name = std::string(value); break;
        case 'a': options.account = std::string(value); break;
        case 'o':
          // -oi is -i; -odb, -odi, -oem, -oee, -om and the rest ask for
          // sendmail's queue and error modes, which this program has not.
          if (value == "i") options.dot = DotLine::kIsContent;
          break;
        case 'b':
          if (value != "m") return Usage(Quote("-b" + std::string(value)) + " is not supported");
          break;
        default: break;  // -B, -N: the body type and the DSN wishes
      }
      break;  // the value took the rest of the argument
    }
  }
  return options;
}

}  // namespace pelrin
