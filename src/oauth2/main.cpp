// pelrin-oauth2: gets, caches and renews the OAuth 2.0 access token of a
// pelrin account, and makes the first authorization of a delegated one.
//
//   pelrin-oauth2 [--config FILE] [--account NAME] token
//   pelrin-oauth2 [--config FILE] [--account NAME] authorize [--paste]
//
// The account is the section NAME (by default PELRIN_ACCOUNT's, as for
// pelrin, else "global") of pelrin.ini,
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

#include "account/account.hpp"
#include "config/config.hpp"
#include "config/load.hpp"
#include "oauth2/client.hpp"
#include "oauth2/http.hpp"
#include "os/stderr.hpp"
#include "os/trace.hpp"
#include "src/main/log.hpp"
#include "text/terminal.hpp"

namespace pelrin {
namespace {

constexpr std::string_view kUsage =
    "usage: pelrin-oauth2 [--config FILE] [--account NAME] token\n"
    "       pelrin-oauth2 [--config FILE] [--account NAME] authorize [--paste]\n";

struct Options {
  std::string config;
  std::string account;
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
  if (out.account.empty()) {
    const char* asked = std::getenv("PELRIN_ACCOUNT");
    out.account = asked != nullptr && *asked != '\0' ? asked : std::string(kDefaultAccount);
  }
  return out;
}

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
  Result<ConfigFile> config = ReadConfig(config_path, AccountSecretKeys());
  if (!config) return Fails("Fail to read file: " + TerminalSafe(config.error().text));
  AccountSettings settings;
  ReadAccountSettings(*config, options->account, settings);
  ClearValues(*config);
  const char* trace = std::getenv("PELRIN_TRACE");
  EnableTrace(trace != nullptr && std::string_view(trace) == "1");

  if (settings.oauth2_token_url.empty()) {
    return Fails("[" + TerminalSafeLine(options->account) +
                 "] has no OAUTH2_TOKEN_URL: write the provider's token endpoint");
  }
  // The account's checks, MAIL_KEY_COMMAND run: its secret is the client's.
  if (Status checked = CheckOAuth2ClientSettings(settings); !checked) {
    return Fails(checked.error().text);
  }
  OAuth2Account account;
  account.token_url = settings.oauth2_token_url;
  account.device_url = settings.oauth2_device_url;
  account.auth_url = settings.oauth2_auth_url;
  account.client_id = settings.oauth2_client_id;
  account.scope = settings.oauth2_scope;
  account.grant = settings.oauth2_grant == kClientCredentialsGrant ? Grant::kClientCredentials
                                                                   : Grant::kRefreshToken;
  account.token_file = settings.oauth2_token_file;
  // The token endpoint is trusted as the SMTP server is: TLS_CA_FILE, when
  // set, in place of the system store.
  account.ca_file = settings.ca_file;
  account.client_secret = std::move(settings.secret);
  if (options->command == "authorize" && account.grant == Grant::kClientCredentials) {
    return Fails("authorize is for OAUTH2_GRANT = refresh_token: client_credentials needs none");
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
