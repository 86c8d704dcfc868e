#include "account/account.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/load.hpp"

namespace pelrin {
namespace {

ConfigFile Parse(std::string_view text) {
  Result<ConfigFile> file = ParseConfig(text, AccountSecretKeys());
  EXPECT_TRUE(file) << file.error().text;
  return file ? std::move(*file) : ConfigFile();
}

TEST(Account, TheKnownNamesAreTheKeysTheAccountIsReadFrom) {
  // An empty section gets every key the account looks up, each added by
  // its lookup: none of them may read as unknown.
  ConfigFile file = Parse("[global]\n");
  AccountSettings settings;
  ReadAccountSettings(file, kDefaultAccount, settings);
  std::vector<std::string_view> looked_up;
  for (const ConfigKey& key : file.FindSection("global")->keys()) looked_up.push_back(key.name());
  const std::span<const std::string_view> names = AccountKeyNames();
  EXPECT_EQ(looked_up, std::vector<std::string_view>(names.begin(), names.end()));
  EXPECT_TRUE(UnknownKeyWarnings(file, kDefaultAccount).empty());
}

TEST(Account, UnknownKeysAreNamedWithTheNearestKnownOne) {
  const ConfigFile file = Parse(
      "MAIL_USR = in DEFAULT: the defaults of every account\n"
      "[global]\n"
      "SEND_MAIL = me@%(domain)s\n"
      "domain = example.org\n"  // a helper: a reference uses it
      "MAIL_USR = me\n"
      "smtp_server = h:1\n"
      "MAIL_KEY s3cret:x\n"     // "=" lost: the name may hold the password
      "[other]\n"
      "SMTP_SERVR = h:%(port)s\n"
      "port = 25\n");
  EXPECT_EQ(UnknownKeyWarnings(file, "global"),
            (std::vector<std::string>{
                "unknown key \"MAIL_USR\" in [global] (line 5), ignored: did you mean MAIL_USER?",
                "unknown key \"smtp_server\" in [global] (line 6), ignored: did you mean "
                "SMTP_SERVER?",
                "unknown key in [global] (line 7; its name, which holds MAIL_KEY, is not shown), "
                "ignored: did you mean MAIL_KEY?",
            }));
  EXPECT_EQ(UnknownKeyWarnings(file, "other"),
            (std::vector<std::string>{"unknown key \"SMTP_SERVR\" in [other] (line 9), ignored: "
                                      "did you mean SMTP_SERVER?"}));
  EXPECT_TRUE(UnknownKeyWarnings(file, "DEFAULT").empty());
  EXPECT_TRUE(UnknownKeyWarnings(file, "absent").empty());
}

TEST(Account, TheSectionsAnAccountMayBeReadFrom) {
  EXPECT_EQ(AccountSections(Parse("a = 1\n[global]\n[work]\n[ home ]\n")),
            "[global], [work], [ home ]");
  EXPECT_EQ(AccountSections(Parse("a = 1\n")), "none");
}

TEST(Account, AReadablePasswordIsWarnedOfWhereverItIs) {
  struct Case {
    const char* text;
    mode_t mode;
    bool warned;
  } cases[] = {
      {"[global]\nMAIL_KEY = pw\n", 0100644, true},
      {"[global]\nMAIL_KEY = pw\n", 0100604, true},
      {"[global]\nMAIL_KEY = pw\n", 0100640, false},  // the group is the administrator's choice
      {"[global]\nMAIL_KEY = pw\n", 0100600, false},
      {"[work]\nMAIL_KEY = pw\n[global]\n", 0100644, true},  // another account's
      {"MAIL_KEY = pw\n", 0100644, true},                    // the default one
      {"[global]\nMAIL_KEY =\nMAIL_KEY_COMMAND = pass x\n", 0100644, false},
      {"[global]\nSEND_MAIL = a@b\n", 0100644, false},
  };
  for (const Case& c : cases) {
    LoadedConfig loaded{Parse(c.text), "/etc/pelrin.ini", 0, c.mode};
    const std::optional<std::string> warning = ReadablePasswordWarning(loaded);
    EXPECT_EQ(warning.has_value(), c.warned) << c.text << std::oct << c.mode;
  }
  LoadedConfig loaded{Parse("[global]\nMAIL_KEY = pw\n"), "/etc/pelrin.ini", 0, 0100644};
  EXPECT_EQ(ReadablePasswordWarning(loaded),
            "/etc/pelrin.ini holds MAIL_KEY and others may read it (mode 0644): chmod 600 "
            "/etc/pelrin.ini");
}

TEST(Account, AnOAuth2AccountSendsTheBearerTokenAndNeverTheClientSecret) {
  const std::string_view file_text =
      "[global]\nSEND_MAIL = me@example.org\nMAIL_KEY = client-secret-42\n"
      "SMTP_SERVER = smtp.example.org:587\nMAIL_AUTH = xoauth2\n"
      "OAUTH2_TOKEN_URL = https://login.example.org/token\nOAUTH2_GRANT = Client_Credentials\n"
      "OAUTH2_TOKEN_FILE = /var/lib/pelrin/global.token\n";
  const auto read = [&](std::string_view extra) {
    ConfigFile file = Parse(std::string(file_text) + std::string(extra));
    AccountSettings settings;
    ReadAccountSettings(file, kDefaultAccount, settings);
    return settings;
  };
  std::string asked_with;
  const BearerSource bearer = [&](const AccountSettings& settings) -> Result<Secret> {
    asked_with = std::string(settings.secret.Reveal());
    return Secret::CopyOf("bearer-token");
  };

  AccountSettings sending = read("");
  ASSERT_TRUE(CheckAccountSettings(sending, bearer));
  EXPECT_EQ(sending.secret.Reveal(), "bearer-token");
  EXPECT_EQ(asked_with, "");  // the client secret was dropped before
  EXPECT_EQ(sending.auth, "XOAUTH2");
  EXPECT_EQ(sending.oauth2_grant, "client_credentials");

  AccountSettings client = read("");
  ASSERT_TRUE(CheckOAuth2ClientSettings(client));
  EXPECT_EQ(client.secret.Reveal(), "client-secret-42");

  const struct {
    std::string_view extra;
    bool with_bearer;
    std::string_view error;
  } bad[] = {
      {"", false,
       "OAUTH2_TOKEN_URL is set, and this program gets no token from it: send with pelrin"},
      {"MAIL_AUTH =\n", true, "OAUTH2_TOKEN_URL is set: MAIL_AUTH must be XOAUTH2 or OAUTHBEARER"},
      {"OAUTH2_GRANT = password\n", true,
       "OAUTH2_GRANT \"password\" is not supported: write client_credentials or refresh_token"},
      {"OAUTH2_TOKEN_URL = http://login.example.org/token\n", true,
       "OAUTH2_TOKEN_URL: http://login.example.org/token is not https (http only to a loopback "
       "address)"},
  };
  for (const auto& row : bad) {
    AccountSettings settings = read(row.extra);
    const Status checked =
        CheckAccountSettings(settings, row.with_bearer ? bearer : BearerSource());
    ASSERT_FALSE(checked) << row.extra;
    EXPECT_EQ(checked.error().text, row.error);
    EXPECT_NE(settings.secret.Reveal(), "bearer-token");
  }
}

}  // namespace
// The guard against a setting that swallowed the password: a line the
// value ran over counts when it sets MAIL_KEY or a key MAIL_KEY draws on,
// told by the key's name.
TEST(Account, TheGuardTellsKeyLinesByTheirName) {
  const std::string refused =
      " runs on over line 4, which may hold the password (a quote left open, or a trailing "
      "backslash): not using it";
  struct Case {
    std::string text;
    std::string swallowed;  // empty: nothing swallowed
  } cases[] = {
      // A shell variable's name holds MAIL_KEY: no key line.
      {"[global]\nSEND_MAIL = a@b\nMAIL_KEY_COMMAND = `f=1 \\\n"
       "  MAIL_KEY_FILE=x; cat \"$MAIL_KEY_FILE\"`\n",
       ""},
      // A key SEND_MAIL refers to, set on a line of the command: MAIL_KEY
      // draws on nothing (there is none).
      {"[global]\nSEND_MAIL = a@%(domain)s\nMAIL_KEY_COMMAND = `printf %s \\\n"
       "  domain=%(domain)s`\ndomain = b\n",
       ""},
      // The MAIL_KEY line itself, and the line of a key it draws on (never
      // set, as the sender swallowed it).
      {"[global]\nSMTP_SERVER = h:1\nSEND_MAIL = `a@b\nMAIL_KEY = pw`\n",
       "SEND_MAIL (line 3) runs on over line 4, which may hold the password (a quote left "
       "open, or a trailing backslash): not using it"},
      {"[global]\nMAIL_KEY = %(pw)s\nSEND_MAIL = a@b\\\npw = Secr3t\n",
       "SEND_MAIL (line 3)" + refused},
      // A key only SEND_MAIL refers to, swallowed by MAIL_USER, while
      // MAIL_KEY is plain.
      {"[global]\nMAIL_KEY = pw\nMAIL_USER = u\\\ndomain = b\nSEND_MAIL = a@%(domain)s\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ConfigFile file = Parse(c.text);
    AccountSettings settings;
    ReadAccountSettings(file, kDefaultAccount, settings);
    EXPECT_EQ(settings.swallowed.value_or(""), c.swallowed);
  }
}

}  // namespace pelrin
