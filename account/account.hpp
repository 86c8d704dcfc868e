#pragma once
// The account, read from a section of pelrin.ini, in three stages so a front
// end keeps its own order of output: ReadAccountSettings right after the
// file is parsed (each key resolved, before the file's values are cleared);
// CheckAccountSettings once the front end may log (the guard against a
// setting that swallowed the password, the mechanism, MAIL_KEY_COMMAND);
// MakeAccount when the sending starts (the server split, the mode, the
// credentials). Every fault is an error whose text is the log line.
//
// The keys, in the order they are looked up (a lookup adds the key it
// doesn't find, and later references see it):
//   SEND_MAIL         the account's mailbox: the envelope sender, the From,
//                     and the login when MAIL_USER is empty
//   MAIL_KEY          the password or token; empty: no login
//   SMTP_SERVER       host:port
//   MAIL_USER         the login name
//   MAIL_AUTH         "", XOAUTH2 or OAUTHBEARER, in any case
//   MAIL_KEY_COMMAND  a command that prints the secret, in place of MAIL_KEY
//   SMTP_TLS, TLS_CA_FILE, TLS_FINGERPRINT, EHLO_NAME, SMTP_TIMEOUT
//                     the server's own settings (account/server_settings.hpp)
//   LOCAL_MAIL_TO     the address that takes pelrin-sendmail's mail for a
//                     recipient without a domain ("root"); empty: refused
//   OAUTH2_TOKEN_URL  the OAuth 2.0 token endpoint; when set, the bearer
//                     token for MAIL_AUTH comes from it, and MAIL_KEY (or
//                     MAIL_KEY_COMMAND) is the client secret
//   OAUTH2_CLIENT_ID  the client's id
//   OAUTH2_SCOPE      the scope, sent as given
//   OAUTH2_GRANT      client_credentials or refresh_token, in any case
//   OAUTH2_TOKEN_FILE where the tokens are kept; default
//                     $XDG_STATE_HOME/pelrin/SECTION.token
//   OAUTH2_DEVICE_URL the device authorization endpoint (RFC 8628)
//   OAUTH2_AUTH_URL   the authorization endpoint (RFC 6749 4.1)

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/load.hpp"
#include "deliver/account.hpp"
#include "text/error.hpp"
#include "text/secret.hpp"

namespace pelrin {

// The section read when no other is asked for.
inline constexpr std::string_view kDefaultAccount = "global";

// The keys whose values no error text may show (ParseConfig's secret_keys).
std::span<const std::string_view> AccountSecretKeys();

// The names of the account's keys, in the order they are looked up.
std::span<const std::string_view> AccountKeyNames();

// The sections an account may be read from, for the line that refuses a
// name with none: "[global], [home]", or "none" (DEFAULT, which every file
// has, holds the defaults of every account and is not named).
std::string AccountSections(const ConfigFile& config);

// The warning for a file that sets a non-empty MAIL_KEY in any section and
// that others may read (ReadableByOthersWarning: "... chmod 600 PATH"), or
// none. Raw values are read: ask before ClearValues.
std::optional<std::string> ReadablePasswordWarning(const LoadedConfig& loaded);

// One warning line for each key of section that pelrin doesn't know and that
// no reference in the file names (so not a helper such as "domain" for
// "%(domain)s"), in the section's order, with the known key nearest to it:
//   unknown key "MAIL_USR" in [global] (line 4), ignored: did you mean
//   MAIL_USER?
// A name that holds MAIL_KEY may be a password whose line lost its "=" (as
// "MAIL_KEY s3cret:x"); it is not shown, only its line:
//   unknown key in [global] (line 4; its name, which holds MAIL_KEY, is not
//   shown), ignored: did you mean MAIL_KEY?
// None for DEFAULT. Raw values are read: ask before ClearValues.
std::vector<std::string> UnknownKeyWarnings(const ConfigFile& config, std::string_view section);

// What the account's section says, references resolved; a missing key reads
// as the empty text.
struct AccountSettings {
  std::string section;  // the section's name, for error texts
  std::string sender;   // SEND_MAIL
  Secret secret;        // MAIL_KEY, or what MAIL_KEY_COMMAND printed: never shown
  std::string server;   // SMTP_SERVER, host and port joined by ':'
  std::string user;     // MAIL_USER
  std::string auth;     // MAIL_AUTH; upper-cased by CheckAccountSettings
  std::string command;  // MAIL_KEY_COMMAND
  // The server's own settings (account/server_settings.hpp).
  std::string tls_mode;     // SMTP_TLS
  std::string ca_file;      // TLS_CA_FILE
  std::string fingerprint;  // TLS_FINGERPRINT
  std::string ehlo_name;    // EHLO_NAME
  std::string timeout;      // SMTP_TIMEOUT
  // pelrin-sendmail's: where mail for a name without a domain goes.
  std::string local_mail_to;  // LOCAL_MAIL_TO
  // The OAUTH2_ keys. CheckAccountSettings lower-cases oauth2_grant and
  // fills in oauth2_token_file's default.
  std::string oauth2_token_url;
  std::string oauth2_client_id;
  std::string oauth2_scope;
  std::string oauth2_grant;
  std::string oauth2_token_file;
  std::string oauth2_device_url;
  std::string oauth2_auth_url;
  // The log line of the guard, when a setting the run uses, and may show,
  // could hold bytes of the password (see ReadAccountSettings).
  std::optional<std::string> swallowed;

  // The SMTP login name: MAIL_USER when set, else SEND_MAIL.
  const std::string& login() const { return user.empty() ? sender : user; }
  // Whether the bearer token comes from the token endpoint.
  bool oauth2() const { return !oauth2_token_url.empty(); }
};

// The OAUTH2_GRANT values.
inline constexpr std::string_view kClientCredentialsGrant = "client_credentials";
inline constexpr std::string_view kRefreshTokenGrant = "refresh_token";

// $XDG_STATE_HOME/pelrin/SECTION.token ($HOME/.local/state when
// XDG_STATE_HOME is unset, empty or not absolute; HOME from the password
// database when unset). Errors: "OAUTH2_TOKEN_FILE: no home directory ...".
[[nodiscard]] Result<std::string> DefaultTokenFile(std::string_view section);

// Where a sending front end gets the bearer token of an account with
// OAUTH2_TOKEN_URL (pelrin runs pelrin-oauth2); its error is the log line,
// or an empty text when the line was already written.
using BearerSource = std::function<Result<Secret>(const AccountSettings&)>;

// Reads section's keys from config into settings (which the caller holds,
// so the secret is never moved from one result to another). The guard's
// finding is kept for CheckAccountSettings: a setting whose value (or one it
// refers to) ran on over a line naming MAIL_KEY or setting a key a
// reference names (a quote left open, a trailing backslash), or that shares
// a non-empty value with MAIL_KEY's resolution, is neither used nor shown.
void ReadAccountSettings(ConfigFile& config, std::string_view section, AccountSettings& settings);

// The checks before anything connects, in this order: the guard; not both
// MAIL_KEY and MAIL_KEY_COMMAND; MAIL_AUTH empty, XOAUTH2 or OAUTHBEARER
// (settings.auth upper-cased); with OAUTH2_TOKEN_URL, its keys (each
// endpoint https, or http to a loopback address; the grant known; the
// token file's default), then bearer given (a front end without one can't
// send from such an account: "OAUTH2_TOKEN_URL is set, and this program
// gets no token from it ..."), MAIL_AUTH set, the client secret dropped and
// the secret taken from bearer; otherwise MAIL_KEY_COMMAND run and its
// output taken as the secret. The file that names the
// command was trusted when it was read (ReadConfigFile checks the
// descriptor it reads: no one but the user or root can have chosen its
// bytes), so nothing is looked up again.
[[nodiscard]] Status CheckAccountSettings(AccountSettings& settings,
                                          const BearerSource& bearer = {});

// The same checks for pelrin-oauth2, which is the client: with
// OAUTH2_TOKEN_URL, the secret (MAIL_KEY, or what MAIL_KEY_COMMAND printed)
// is the client secret, and MAIL_AUTH may be empty.
[[nodiscard]] Status CheckOAuth2ClientSettings(AccountSettings& settings);

// The account: SMTP_SERVER split once ("[section] has no SMTP_SERVER: ..."
// when empty, "SMTP_SERVER \"...\" names no port: ..." without a port), the
// mode its port stands for unless SMTP_TLS names one, the server's own
// settings (ApplyServerSettings: TLS_CA_FILE read here), and the
// credentials when there is a secret (MakeCredentials; the secret moves in).
[[nodiscard]] Result<Account> MakeAccount(AccountSettings& settings);

}  // namespace pelrin
