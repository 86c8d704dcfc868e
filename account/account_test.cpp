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

}  // namespace
}  // namespace pelrin
