// pelrin-oauth2: gets, caches and renews the OAuth 2.0 access token of a
// pelrin account, and makes the first authorization of a delegated one.
//
//   pelrin-oauth2 [--config FILE] [--account NAME] token
//   pelrin-oauth2 [--config FILE] [--account NAME] authorize [--paste]
//
// The account is the section NAME ("global" by default) of pelrin.ini,
// found as pelrin finds it (beside the program, else /etc/pelrin.ini) or
// given. pelrin runs "pelrin-oauth2 --config FILE --account NAME token"
// when the account has OAUTH2_TOKEN_URL and takes what it prints as the
// bearer token.

#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/load.hpp"
#include "oauth2/client.hpp"
#include "oauth2/http.hpp"
#include "oauth2/store.hpp"
#include "os/command.hpp"
#include "os/stderr.hpp"
#include "os/trace.hpp"
#include "src/main/log.hpp"
#include "text/ascii.hpp"
#include "text/quote.hpp"
#include "text/terminal.hpp"

namespace pelrin {
namespace {

constexpr std::string_view kUsage =
    "usage: pelrin-oauth2 [--config FILE] [--account NAME] token\n"
    "       pelrin-oauth2 [--config FILE] [--account NAME] authorize [--paste]\n";

constexpr std::string_view kPasswordKey = "MAIL_KEY";
constexpr std::string_view kCommandKey = "MAIL_KEY_COMMAND";

struct Options {
  std::string config;
  std::string account = "global";
  std::string command;  // "token" or "authorize"
  bool paste = false;
};

std::optional<Options> ParseArguments(int argc, char** argv) {
  Options out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--config" || arg == "--account") && i + 1 < argc) {
      (arg == "--config" ? out.config : out.account) = argv[++i];
    } else if (arg == "--paste") {
      out.paste = true;
    } else if ((arg == "token" || arg == "authorize") && out.command.empty()) {
      out.command = arg;
    } else {
      return std::nullopt;
    }
  }
  if (out.command.empty() || (out.paste && out.command != "authorize")) return std::nullopt;
  if (out.account.empty()) return std::nullopt;
  return out;
}

// One key of the account, resolved; a value that ran on over the line of
// MAIL_KEY (a quote left open) may hold the client secret and is refused.
struct Reader {
  ConfigFile& config;
  std::string_view section;
  std::optional<std::string> fault;

  Secret Take(std::string_view name) {
    const ConfigKey& key = FindOrAddKey(FindOrAddSection(config, section), name);
    std::vector<const ConfigKey*> sources;
    Secret value = ResolveSecret(key, &sources);
    sources.push_back(&key);
    for (const ConfigKey* source : sources) {
      if (source->secret_line() != 0 && name != kPasswordKey && !fault) {
        fault = std::string(name) + " (line " + std::to_string(key.line()) +
                ") runs on over line " + std::to_string(source->secret_line()) +
                ", which may hold the password (a quote left open, or a trailing backslash): "
                "not using it";
      }
    }
    return value;
  }
  std::string Text(std::string_view name) { return std::string(Take(name).Reveal()); }
};

int Fails(const std::string& line) {
  PELRIN_LOG(line);
  return 1;
}

int Run(int argc, char** argv) {
  const std::optional<Options> options = ParseArguments(argc, argv);
  if (!options) {
    WriteStderr(kUsage);
    return 2;
  }
  std::string config_path = options->config;
  if (config_path.empty()) {
    Result<std::string> dir = GetCurrentDirectory(argc > 0 ? argv[0] : "");
    if (!dir) return Fails(dir.error().text);
    config_path = LocateConfig(*dir);
  }
  UseSourceLogFormat();
  const std::string_view secret_keys[] = {kPasswordKey};
  Result<ConfigFile> config = ReadConfig(config_path, secret_keys);
  if (!config) return Fails("Fail to read file: " + TerminalSafe(config.error().text));

  Reader read{*config, options->account, std::nullopt};
  OAuth2Account account;
  account.client_secret = read.Take(kPasswordKey);
  const std::string command = read.Text(kCommandKey);
  account.token_url = read.Text("OAUTH2_TOKEN_URL");
  account.client_id = read.Text("OAUTH2_CLIENT_ID");
  account.scope = read.Text("OAUTH2_SCOPE");
  const std::string grant = read.Text("OAUTH2_GRANT");
  std::string token_file = read.Text(kTokenFileKey);
  account.device_url = read.Text("OAUTH2_DEVICE_URL");
  account.auth_url = read.Text("OAUTH2_AUTH_URL");
  ClearValues(*config);
  const char* trace = std::getenv("PELRIN_TRACE");
  EnableTrace(trace != nullptr && std::string_view(trace) == "1");

  if (read.fault) return Fails(*read.fault);
  const std::string where = "[" + TerminalSafeLine(options->account) + "]";
  if (account.token_url.empty()) {
    return Fails(where + " has no OAUTH2_TOKEN_URL: write the provider's token endpoint");
  }
  if (Status ok = CheckEndpointUrl("OAUTH2_TOKEN_URL", account.token_url); !ok) {
    return Fails(ok.error().text);
  }
  for (const auto& [key, url] : {std::pair{"OAUTH2_DEVICE_URL", &account.device_url},
                                 std::pair{"OAUTH2_AUTH_URL", &account.auth_url}}) {
    if (url->empty()) continue;
    if (Status ok = CheckEndpointUrl(key, *url); !ok) return Fails(ok.error().text);
  }
  const std::string grant_lower = AsciiLower(grant);
  if (grant_lower == "client_credentials") {
    account.grant = Grant::kClientCredentials;
  } else if (grant_lower == "refresh_token") {
    account.grant = Grant::kRefreshToken;
  } else {
    return Fails("OAUTH2_GRANT " + Quote(grant) +
                 " is not supported: write client_credentials or refresh_token");
  }
  if (options->command == "authorize" && account.grant == Grant::kClientCredentials) {
    return Fails("authorize is for OAUTH2_GRANT = refresh_token: client_credentials needs none");
  }
  if (token_file.empty()) {
    Result<std::string> path = DefaultTokenFile(options->account);
    if (!path) return Fails(path.error().text);
    token_file = std::move(*path);
  }
  account.token_file = std::move(token_file);

  if (!account.client_secret.empty() && !command.empty()) {
    return Fails(std::string(kPasswordKey) + " and " + std::string(kCommandKey) +
                 " are both set: give only one");
  }
  if (!command.empty()) {
    if (Status trusted = CheckTrustedFile(kCommandKey, config_path); !trusted) {
      return Fails(trusted.error().text);
    }
    Result<Secret> printed = RunSecretCommand(kCommandKey, command, WriteStderr);
    if (!printed) return Fails(printed.error().text);
    account.client_secret = std::move(*printed);
  }

  const ClientEnv env = SystemClientEnv();
  if (options->command == "authorize") {
    if (Status done = Authorize(account, options->paste, env); !done) {
      return Fails(done.error().text);
    }
    return 0;
  }
  Result<Secret> token = ValidAccessToken(account, env);
  if (!token) return Fails(token.error().text);
  std::string_view text = token->Reveal();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  if (std::fflush(stdout) != 0) return Fails("standard output: cannot write the token");
  return 0;
}

}  // namespace
}  // namespace pelrin

int main(int argc, char** argv) {
  // It holds the client secret and the tokens: no core, no ptrace.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  try {
    return pelrin::Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("pelrin-oauth2: cannot allocate memory\n", stderr);
    return 1;
  }
}
