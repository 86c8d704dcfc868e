#include "account/account.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <expected>
#include <utility>
#include <vector>

#include "account/server_settings.hpp"
#include "deliver/deliver.hpp"
#include "os/command.hpp"
#include "os/passwd_home.hpp"
#include "os/stderr.hpp"
#include "smtp/credentials.hpp"
#include "text/ascii.hpp"
#include "text/edit_distance.hpp"
#include "text/host_port.hpp"
#include "text/quote.hpp"
#include "text/url.hpp"

namespace pelrin {
namespace {

constexpr std::string_view kPasswordKey = "MAIL_KEY";
constexpr std::string_view kAuthKey = "MAIL_AUTH";
constexpr std::string_view kCommandKey = "MAIL_KEY_COMMAND";
constexpr std::string_view kTokenUrlKey = "OAUTH2_TOKEN_URL";
constexpr std::string_view kGrantKey = "OAUTH2_GRANT";
constexpr std::string_view kTokenFileKey = "OAUTH2_TOKEN_FILE";
constexpr std::string_view kDeviceUrlKey = "OAUTH2_DEVICE_URL";
constexpr std::string_view kAuthUrlKey = "OAUTH2_AUTH_URL";

constexpr std::string_view kSecretKeys[] = {kPasswordKey};

// The account's keys in the order they are looked up, each with the field
// its resolved value goes to; the one without a field is the secret, which
// is resolved inside a Secret.
struct KeyRow {
  std::string_view name;
  std::string AccountSettings::* field;
};
constexpr KeyRow kKeys[] = {
    {"SEND_MAIL", &AccountSettings::sender},
    {kPasswordKey, nullptr},
    {"SMTP_SERVER", &AccountSettings::server},
    {"MAIL_USER", &AccountSettings::user},
    {kAuthKey, &AccountSettings::auth},
    {kCommandKey, &AccountSettings::command},
    {"SMTP_TLS", &AccountSettings::tls_mode},
    {"TLS_CA_FILE", &AccountSettings::ca_file},
    {"TLS_FINGERPRINT", &AccountSettings::fingerprint},
    {"EHLO_NAME", &AccountSettings::ehlo_name},
    {"SMTP_TIMEOUT", &AccountSettings::timeout},
    {"LOCAL_MAIL_TO", &AccountSettings::local_mail_to},
    {kTokenUrlKey, &AccountSettings::oauth2_token_url},
    {"OAUTH2_CLIENT_ID", &AccountSettings::oauth2_client_id},
    {"OAUTH2_SCOPE", &AccountSettings::oauth2_scope},
    {kGrantKey, &AccountSettings::oauth2_grant},
    {kTokenFileKey, &AccountSettings::oauth2_token_file},
    {kDeviceUrlKey, &AccountSettings::oauth2_device_url},
    {kAuthUrlKey, &AccountSettings::oauth2_auth_url},
};

constexpr auto kKeyNames = [] {
  std::array<std::string_view, std::size(kKeys)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kKeys[i].name;
  return names;
}();

// The mechanisms MAIL_AUTH may name (RFC 7628 and Google's XOAUTH2); empty
// means PLAIN or LOGIN, as the server offers.
constexpr std::string_view kAuthMechanisms[] = {"XOAUTH2", "OAUTHBEARER"};

// One setting of the section, resolved, with the keys its resolution drew
// on.
struct Setting {
  std::string_view name;
  const ConfigKey* key;
  std::vector<const ConfigKey*> sources;
};

std::string KeyAt(const ConfigKey& key) {
  return key.name() + " (line " + std::to_string(key.line()) + ")";
}

// Whether a line a value ran over may hold bytes of the password: a line
// setting MAIL_KEY, or a key MAIL_KEY's value draws on (drawn: the names of
// the keys its resolution took, and the name it stopped at, which no key
// answered), or a key line whose key can't be told.
bool MayHoldThePassword(const ConfigKey::RunOver& line, const std::vector<std::string>& drawn) {
  if (line.key.empty() || line.key == kPasswordKey) return true;
  // A "-" key is numbered "#N" where it is set.
  if (line.key == "-") {
    return std::ranges::any_of(drawn,
                               [](const std::string& name) { return name.starts_with('#'); });
  }
  return std::ranges::find(drawn, line.key) != drawn.end();
}

// Whether a setting could hold bytes of the password: when its value (or one
// it refers to) ran on over a line that may (MayHoldThePassword: the MAIL_KEY
// line, or the line of a value it takes, became part of it), or when it
// shares a non-empty value with MAIL_KEY's resolution. The line says where
// to look instead. None when it is safe.
std::optional<std::string> SharesThePassword(const Setting& setting, const Setting& password,
                                             const std::vector<std::string>& drawn) {
  const auto in_password = [&](const ConfigKey* key) {
    return key == password.key ||
           std::ranges::find(password.sources, key) != password.sources.end();
  };
  const std::string where =
      std::string(setting.name) + (setting.key->line() != 0
                                       ? " (line " + std::to_string(setting.key->line()) + ")"
                                       : std::string());
  std::vector<const ConfigKey*> drawn_on = {setting.key};
  drawn_on.insert(drawn_on.end(), setting.sources.begin(), setting.sources.end());
  for (const ConfigKey* key : drawn_on) {
    for (const ConfigKey::RunOver& line : key->run_over()) {
      if (!MayHoldThePassword(line, drawn)) continue;
      const std::string holder =
          key == setting.key ? where : where + ": its reference to " + KeyAt(*key);
      return holder + " runs on over line " + std::to_string(line.line) +
             ", which may hold the password (a quote left open, or a trailing backslash): not "
             "using it";
    }
  }
  for (const ConfigKey* key : drawn_on) {
    if (!in_password(key) || key->value().empty()) continue;
    if (key == setting.key) {
      return where + " is part of " + std::string(kPasswordKey) + "'s value: not using it";
    }
    if (key == password.key) {
      return where + " refers to " + std::string(kPasswordKey) + ": not using it";
    }
    return where + " and " + std::string(kPasswordKey) + " both take the value of " + KeyAt(*key) +
           ": not using it";
  }
  return std::nullopt;
}

// MAIL_AUTH in its upper-case form, or the log line that refuses it.
Result<std::string> AuthMechanism(std::string_view value) {
  std::string upper(value);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (upper.empty()) return upper;
  for (const std::string_view known : kAuthMechanisms) {
    if (upper == known) return upper;
  }
  return Fail(std::string(kAuthKey) + " " + Quote(value) +
              " is not supported: write XOAUTH2 or OAUTHBEARER, or leave it empty for "
              "PLAIN or LOGIN");
}

// The OAUTH2_ keys of an account with OAUTH2_TOKEN_URL: each endpoint a
// URL that may be one, the grant known (lower-cased), the token file's
// default filled in.
Status CheckOAuth2Settings(AccountSettings& settings) {
  for (const auto& [key, url] : {std::pair{kTokenUrlKey, &settings.oauth2_token_url},
                                 std::pair{kDeviceUrlKey, &settings.oauth2_device_url},
                                 std::pair{kAuthUrlKey, &settings.oauth2_auth_url}}) {
    if (url->empty()) continue;
    if (Status ok = CheckEndpointUrl(key, *url); !ok) return ok;
  }
  const std::string grant = AsciiLower(settings.oauth2_grant);
  if (grant != kClientCredentialsGrant && grant != kRefreshTokenGrant) {
    return Fail(std::string(kGrantKey) + " " + Quote(settings.oauth2_grant) +
                " is not supported: write " + std::string(kClientCredentialsGrant) + " or " +
                std::string(kRefreshTokenGrant));
  }
  settings.oauth2_grant = grant;
  if (settings.oauth2_token_file.empty()) {
    Result<std::string> path = DefaultTokenFile(settings.section);
    if (!path) return std::unexpected(path.error());
    settings.oauth2_token_file = std::move(*path);
  }
  return {};
}

}  // namespace

Result<std::string> DefaultTokenFile(std::string_view section) {
  std::string base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    base = state;
  } else {
    std::string home;
    if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
      home = env;
    } else if (std::optional<std::string> passwd_home = PasswdHome()) {
      home = std::move(*passwd_home);
    }
    if (home.empty()) {
      return Fail(std::string(kTokenFileKey) +
                  ": no home directory (HOME is unset) for the default file: set it");
    }
    base = home + "/.local/state";
  }
  return base + "/pelrin/" + std::string(section) + ".token";
}

std::span<const std::string_view> AccountSecretKeys() { return kSecretKeys; }

std::span<const std::string_view> AccountKeyNames() { return kKeyNames; }

std::string AccountSections(const ConfigFile& config) {
  std::string out;
  for (const ConfigSection& section : config.sections()) {
    if (section.name() == kDefaultSectionName) continue;
    if (!out.empty()) out += ", ";
    out += "[" + section.name() + "]";
  }
  return out.empty() ? std::string("none") : out;
}

std::optional<std::string> ReadablePasswordWarning(const LoadedConfig& loaded) {
  const bool holds = std::ranges::any_of(loaded.file.sections(), [](const ConfigSection& section) {
    const ConfigKey* key = FindKey(section, kPasswordKey);
    return key != nullptr && !key->value().empty();
  });
  if (!holds) return std::nullopt;
  return ReadableByOthersWarning(loaded, kPasswordKey);
}

std::vector<std::string> UnknownKeyWarnings(const ConfigFile& config, std::string_view section) {
  std::vector<std::string> out;
  // DEFAULT's keys are the defaults of every account and the helpers of
  // their references, never one account's mistake.
  const ConfigSection* keys = config.FindSection(section);
  if (keys == nullptr || keys == &config.default_section()) return out;
  for (const ConfigKey* key : UnknownKeys(config, *keys, kKeyNames)) {
    const bool hidden = std::ranges::any_of(kSecretKeys, [&](std::string_view secret) {
      return key->name().find(secret) != std::string::npos;
    });
    std::string line = "unknown key ";
    if (!hidden) line += Quote(key->name()) + " ";
    line += "in [" + keys->name() + "] (line " + std::to_string(key->line());
    if (hidden) line += "; its name, which holds " + std::string(kPasswordKey) + ", is not shown";
    line += "), ignored: did you mean ";
    line += NearestName(key->name(), kKeyNames);
    line += '?';
    out.push_back(std::move(line));
  }
  return out;
}

void ReadAccountSettings(ConfigFile& config, std::string_view section, AccountSettings& settings) {
  settings.section = std::string(section);
  ConfigSection& keys = FindOrAddSection(config, section);
  // Each value is resolved before the next is looked up.
  std::vector<Setting> shown;
  Setting password{};
  for (const KeyRow& row : kKeys) {
    const ConfigKey& key = FindOrAddKey(keys, row.name);
    Setting setting{row.name, &key, {}};
    Secret value = ResolveSecret(key, &setting.sources);
    if (row.field == nullptr) {
      settings.secret = std::move(value);
      password = std::move(setting);
    } else {
      settings.*(row.field) = std::string(value.Reveal());
      shown.push_back(std::move(setting));
    }
  }
  // The names MAIL_KEY's value draws on: the keys its resolution took, and
  // the name it stopped at (a key whose line another value swallowed is
  // never set).
  std::vector<std::string> drawn;
  drawn.reserve(password.sources.size() + 1);
  for (const ConfigKey* key : password.sources) drawn.push_back(key->name());
  if (std::optional<std::string> stopped = FirstReferenceName(settings.secret.Reveal()))
    drawn.push_back(std::move(*stopped));
  settings.swallowed.reset();
  for (const Setting& setting : shown) {
    if (!settings.swallowed) settings.swallowed = SharesThePassword(setting, password, drawn);
  }
  for (std::string& name : drawn) Secret(std::move(name)).Clear();  // may be the password's text
}

namespace {

// CheckAccountSettings, or, with client (pelrin-oauth2), the same checks
// with the secret of an OAUTH2_TOKEN_URL account taken as the client's.
Status CheckSettings(AccountSettings& settings, const BearerSource& bearer, bool client) {
  if (settings.swallowed) return Fail(*settings.swallowed);
  if (!settings.secret.empty() && !settings.command.empty()) {
    return Fail(std::string(kPasswordKey) + " and " + std::string(kCommandKey) +
                " are both set: give only one");
  }
  Result<std::string> mechanism = AuthMechanism(settings.auth);
  if (!mechanism) return std::unexpected(mechanism.error());
  settings.auth = std::move(*mechanism);
  if (settings.oauth2()) {
    if (Status ok = CheckOAuth2Settings(settings); !ok) return ok;
    if (!client) {
      // MAIL_KEY and MAIL_KEY_COMMAND are the client secret here: sent as
      // the bearer token, they would go to the mail server.
      if (!bearer) {
        return Fail(std::string(kTokenUrlKey) +
                    " is set, and this program gets no token from it: send with pelrin");
      }
      if (settings.auth.empty()) {
        return Fail(std::string(kTokenUrlKey) + " is set: " + std::string(kAuthKey) +
                    " must be XOAUTH2 or OAUTHBEARER");
      }
      // MAIL_KEY or MAIL_KEY_COMMAND is the client secret, which the source
      // reads itself; what the run sends is the bearer token.
      settings.secret.Clear();
      Result<Secret> token = bearer(settings);
      if (!token) return std::unexpected(std::move(token.error()));
      settings.secret = std::move(*token);
      return {};
    }
  }
  if (settings.command.empty()) return {};
  Result<Secret> printed = RunSecretCommand(kCommandKey, settings.command, WriteStderr);
  if (!printed) return std::unexpected(printed.error());
  settings.secret = std::move(*printed);
  return {};
}

}  // namespace

Status CheckAccountSettings(AccountSettings& settings, const BearerSource& bearer) {
  return CheckSettings(settings, bearer, false);
}

Status CheckOAuth2ClientSettings(AccountSettings& settings) {
  return CheckSettings(settings, {}, true);
}

Result<Account> MakeAccount(AccountSettings& settings) {
  const std::string_view server = settings.server;
  if (server.empty())
    return Fail("[" + settings.section + "] has no SMTP_SERVER: write it as host:port");
  // SMTP_SERVER is host and port joined by its first colon, or an IPv6
  // literal in brackets and its port: "[::1]:25". It is split here, once.
  auto address = SplitServerAddress(server);
  if (!address)
    return Fail("SMTP_SERVER " + Quote(server) + " names no port: write it as host:port");
  Account account;
  account.sender = settings.sender;
  account.server = std::move(*address);
  account.mode = ModeForPort(account.server.port);
  if (Status s = ApplyServerSettings(settings, account); !s) return std::unexpected(s.error());
  // An empty secret means no login: no credentials, so no AUTH whatever the
  // server lists (a relay that takes mail without one). Otherwise the
  // secret moves into the credentials, its one owner from here on.
  if (!settings.secret.empty()) {
    auto made = MakeCredentials(settings.login(), std::move(settings.secret), settings.auth,
                                account.server.host, account.server.port);
    if (!made) return std::unexpected(made.error());
    account.credentials = std::move(*made);
  }
  return account;
}

}  // namespace pelrin
