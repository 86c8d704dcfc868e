#include "src/main/startup.hpp"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "account/account.hpp"
#include "account/token_program.hpp"
#include "config/config.hpp"
#include "config/load.hpp"
#include "os/stderr.hpp"
#include "os/trace.hpp"
#include "src/main/log.hpp"
#include "text/quote.hpp"
#include "text/terminal.hpp"
#include "text/utf8.hpp"

namespace pelrin {
namespace {

struct OptionDef {
  char letter;
  const char* help;
  std::string CommandOptions::* field;
};

// In the usage listing's order.
constexpr OptionDef kOptions[] = {
    {'a', "添加附件", &CommandOptions::attach},
    {'r', "接收者邮箱", &CommandOptions::recipients},
    {'s', "主题", &CommandOptions::subject},
    {'t', "文本", &CommandOptions::text},
};

// Standard output only: everything for standard error goes through
// WriteStderr (os/stderr.hpp).
void WriteStdout(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void Print(std::string_view text) {
  WriteStdout(text);
  std::fflush(stdout);
}

// The usage listing is part of the program's interface: scripts and users
// read it as it is, so its wording and layout stay.
std::string Usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const OptionDef& option : kOptions) {
    out += "  -";
    out += option.letter;
    out += " string\n    \t";
    out += option.help;
    out += '\n';
  }
  return out;
}

std::unexpected<ExitStatus> OptionError(std::string_view program, const std::string& message) {
  WriteStderr(message + "\n" + Usage(program));
  return std::unexpected(ExitStatus{2});
}

// Options are "-x value", "-x=value", or the same with two dashes; the value
// is the next argument whatever it holds. Parsing stops at the first
// argument that doesn't begin with a dash, at a lone "-", or after "--";
// what follows is ignored, and returned so start-up can say so. A repeated
// option keeps its last value.
[[nodiscard]] std::expected<std::span<const std::string_view>, ExitStatus> ParseOptions(
    std::string_view program, std::span<const std::string_view> args, CommandOptions& options) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is used up
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return OptionError(program, "bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> value;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    ++i;

    const OptionDef* option = nullptr;
    for (const OptionDef& o : kOptions) {
      if (name.size() == 1 && name[0] == o.letter) option = &o;
    }
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        WriteStderr(Usage(program));
        return std::unexpected(ExitStatus{0});
      }
      return OptionError(program, "flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i == args.size()) {
        return OptionError(program, "flag needs an argument: -" + std::string(name));
      }
      value = args[i++];
    }
    options.*(option->field) = std::string(*value);
  }
  return args.subspan(i);
}

// Arguments after the options are ignored, but not silently: "pelrin -s
// Backup done -t body" would send an empty body with status 0.
//   ignored arguments after the options: "done" "-t" "body"
std::string IgnoredArgumentsLine(std::span<const std::string_view> ignored) {
  std::string line = "ignored arguments after the options:";
  for (const std::string_view arg : ignored) {
    line += ' ';
    line += Quote(arg);
  }
  return line;
}

// PELRIN_TRACE=1, exactly, turns the SMTP trace on; anything else leaves it
// off.
bool TraceAsked() {
  const char* value = std::getenv("PELRIN_TRACE");
  return value != nullptr && std::string_view(value) == "1";
}

// The section PELRIN_ACCOUNT names, or none when it is unset or empty (the
// account is then global's, read as empty when the file has no [global]).
std::optional<std::string> AccountAsked() {
  const char* value = std::getenv("PELRIN_ACCOUNT");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<ExitStatus> StartUp(int argc, const char* const* argv, StartupResult& run) {
  std::vector<std::string_view> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);

  // 1. The configuration, before anything else: even -h needs it.
  std::string config_path;
  if (args.empty()) {
    // No invocation path, so no program directory: only the system file.
    config_path = std::string(kSystemConfigPath);
  } else {
    Result<std::string> dir = GetCurrentDirectory(args[0]);
    if (!dir) {
      PELRIN_LOG(dir.error().text);
      return ExitStatus{1};
    }
    config_path = LocateConfig(*dir);
  }
  Result<LoadedConfig> loaded = ReadConfigFile(config_path, AccountSecretKeys());
  if (!loaded) {
    // A line of the file, or the path, may hold control bytes: shown as the
    // log shows them.
    Print("Fail to read file: " + TerminalSafe(loaded.error().text));
    return ExitStatus{1};
  }
  ConfigFile& config = loaded->file;

  // 2. The account's keys, each resolved, the secret inside a Secret. An
  // account asked for by name must be there: read as empty, it would send
  // with another account's defaults or not at all, and say nothing.
  const std::optional<std::string> asked = AccountAsked();
  if (asked && config.FindSection(*asked) == nullptr) {
    PELRIN_LOG("PELRIN_ACCOUNT " + Quote(*asked) + " names no section of " + config_path +
               "; its sections: " + AccountSections(config));
    return ExitStatus{1};
  }
  const std::string account = asked.value_or(std::string(kDefaultAccount));
  // What the file says of itself, logged once the log format is set.
  std::vector<std::string> warnings;
  if (auto readable = ReadablePasswordWarning(*loaded)) warnings.push_back(std::move(*readable));
  std::ranges::move(UnknownKeyWarnings(config, account), std::back_inserter(warnings));
  ReadAccountSettings(config, account, run.settings);
  // The settings hold what the run needs: the file's copies of the password
  // go now.
  ClearValues(config);
  EnableTrace(TraceAsked());

  // 3. The options.
  const std::string_view program = args.empty() ? std::string_view() : args[0];
  const std::span<const std::string_view> rest =
      args.empty() ? std::span<const std::string_view>() : std::span(args).subspan(1);
  const auto ignored = ParseOptions(program, rest, run.options);
  if (!ignored) return ignored.error();

  // 4, 5. The recipients and their line. "TO = [...]" is part of the
  // program's interface: scripts read it as it is. What -r holds is shown
  // terminal-safe, as the log shows text from outside.
  std::string line = "TO = [";
  for (const std::string_view piece : SplitFields(run.options.recipients)) {
    if (!run.recipients.empty()) line += ' ';
    line += piece;
    run.recipients.emplace_back(piece);
  }
  line += "]\n";
  Print(TerminalSafe(line));

  // 6. Log lines name their source from here on.
  UseSourceLogFormat();
  for (const std::string& warning : warnings) PELRIN_LOG(warning);
  if (!ignored->empty()) PELRIN_LOG(IgnoredArgumentsLine(*ignored));

  // 7. What the settings ask for before anything connects: each fault is a
  // log line and status 1.
  // The token of an account with OAUTH2_TOKEN_URL comes from the
  // pelrin-oauth2 beside pelrin's own file.
  const BearerSource bearer = [&config_path](const AccountSettings& settings) -> Result<Secret> {
    Result<std::string> own = OwnFolder();
    if (!own) return std::unexpected(own.error());
    return RunTokenProgram(std::span(&*own, 1), config_path, settings);
  };
  if (const Status checked = CheckAccountSettings(run.settings, bearer); !checked) {
    // An empty text: pelrin-oauth2 has written the line.
    if (!checked.error().text.empty()) PELRIN_LOG(checked.error().text);
    return ExitStatus{1};
  }
  return std::nullopt;
}

}  // namespace pelrin
