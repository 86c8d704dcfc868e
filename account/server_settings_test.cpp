#include "account/server_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "account/account.hpp"
#include "testing/test_certs.hpp"

namespace pelrin {
namespace {

using namespace std::chrono_literals;

// An account for 127.0.0.1:25 with the given server settings.
Result<Account> Make(AccountSettings& settings) {
  settings.section = "global";
  settings.server = "127.0.0.1:25";
  return MakeAccount(settings);
}

std::string ErrorOf(AccountSettings& settings) {
  auto account = Make(settings);
  return account ? "made" : account.error().text;
}

// Absent keys: the port's mode, the host's store, "localhost", the
// defaults: the account as it always was.
TEST(ServerSettings, AbsentKeysChangeNothing) {
  AccountSettings settings;
  auto account = Make(settings);
  ASSERT_TRUE(account.has_value()) << account.error().text;
  EXPECT_EQ(account->mode, DeliveryMode::kPlainWithStartTls);
  EXPECT_EQ(account->trusted_pem, "");
  EXPECT_FALSE(account->pin.has_value());
  EXPECT_EQ(account->ehlo_name, "localhost");
  EXPECT_FALSE(account->timeout.has_value());
}

TEST(ServerSettings, TlsModeInAnyCaseOverridesThePort) {
  struct Case {
    std::string value;
    DeliveryMode mode;
  } cases[] = {
      {"tls", DeliveryMode::kTlsFromStart},
      {"STARTTLS", DeliveryMode::kStartTlsRequired},
      {"Opportunistic", DeliveryMode::kPlainWithStartTls},
  };
  for (const auto& c : cases) {
    AccountSettings settings;
    settings.tls_mode = c.value;
    auto account = Make(settings);
    ASSERT_TRUE(account.has_value()) << account.error().text;
    EXPECT_EQ(account->mode, c.mode) << c.value;
  }
}

TEST(ServerSettings, EachBadValueNamesTheKeyTheValueAndWhatIsAccepted) {
  struct Case {
    std::string AccountSettings::* field;
    std::string value;
    std::string error;
  } cases[] = {
      {&AccountSettings::tls_mode, "ssl",
       "SMTP_TLS \"ssl\" is not a TLS mode: write tls (TLS from the first byte), starttls "
       "(STARTTLS required) or opportunistic (STARTTLS when offered), or leave it empty for the "
       "port's mode"},
      {&AccountSettings::tls_mode, "tls ", ""},
      {&AccountSettings::fingerprint, "AB:CD",
       "TLS_FINGERPRINT \"AB:CD\" is not a SHA-256 fingerprint: write its 64 hex digits (colons "
       "optional), as \"openssl x509 -noout -fingerprint -sha256\" prints them"},
      {&AccountSettings::fingerprint, std::string(65, 'a'), ""},
      {&AccountSettings::fingerprint, "SHA1:" + std::string(64, 'a'), ""},
      {&AccountSettings::fingerprint, std::string(63, 'a') + "g", ""},
      {&AccountSettings::ehlo_name, "my host",
       "EHLO_NAME \"my host\" is neither a domain name nor an address literal: write a name such "
       "as host.example.org, or an address as [192.0.2.1] or [IPv6:2001:db8::1]"},
      {&AccountSettings::ehlo_name, "host.example.org.", ""},
      {&AccountSettings::ehlo_name, "-host.example", ""},
      {&AccountSettings::ehlo_name, "a..b", ""},
      {&AccountSettings::ehlo_name, "under_score.example", ""},
      {&AccountSettings::ehlo_name, std::string(64, 'a') + ".example", ""},
      {&AccountSettings::ehlo_name, "[192.0.2.300]", ""},
      {&AccountSettings::ehlo_name, "[2001:db8::1]", ""},
      {&AccountSettings::ehlo_name, "host\r\nRSET", ""},
      {&AccountSettings::timeout, "0",
       "SMTP_TIMEOUT \"0\" is not a whole number of seconds from 1 to 3600"},
      {&AccountSettings::timeout, "3601", ""},
      {&AccountSettings::timeout, "2.5", ""},
      {&AccountSettings::timeout, "-5", ""},
      {&AccountSettings::timeout, "10s", ""},
      {&AccountSettings::timeout, "99999999999999999999", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    AccountSettings settings;
    settings.*(c.field) = c.value;
    const std::string error = ErrorOf(settings);
    EXPECT_NE(error, "made");
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(ServerSettings, GoodNamesAndTimeouts) {
  for (const std::string name : {"localhost", "host.example.org", "a-b.example", "x1",
                                 "[192.0.2.1]", "[IPv6:2001:db8::1]", "[ipv6:::1]"}) {
    AccountSettings settings;
    settings.ehlo_name = name;
    auto account = Make(settings);
    ASSERT_TRUE(account.has_value()) << account.error().text;
    EXPECT_EQ(account->ehlo_name, name);
  }
  for (const auto& [text, seconds] :
       {std::pair{"1", 1s}, std::pair{"2", 2s}, std::pair{"0030", 30s}, std::pair{"3600", 3600s}}) {
    AccountSettings settings;
    settings.timeout = text;
    auto account = Make(settings);
    ASSERT_TRUE(account.has_value()) << account.error().text;
    EXPECT_EQ(account->timeout, seconds) << text;
  }
}

TEST(ServerSettings, FingerprintInEveryFormOpenSslAndUsersWriteIt) {
  CertificateFingerprint expected{};
  for (std::size_t i = 0; i < expected.size(); ++i)
    expected[i] = static_cast<unsigned char>(0xA0 + i);
  const std::string colons = FingerprintText(expected);
  EXPECT_EQ(colons.substr(0, 9), "A0:A1:A2:");
  std::string bare;
  for (const char c : colons)
    if (c != ':') bare += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& value :
       {colons, bare, "SHA256:" + colons, "sha256:" + bare, "sha256 Fingerprint=" + colons,
        "SHA256 Fingerprint=" + colons}) {
    SCOPED_TRACE(value);
    AccountSettings settings;
    settings.fingerprint = value;
    auto account = Make(settings);
    ASSERT_TRUE(account.has_value()) << account.error().text;
    EXPECT_EQ(account->pin, expected);
  }
}

TEST(ServerSettings, CaFileIsReadBeforeConnectingAndThePinDecides) {
  testkit::TempDir dir;
  testkit::TestCa ca(dir);
  const std::string empty = dir.File("empty.pem");
  const std::string junk = dir.File("junk.pem");
  std::ofstream(empty).close();
  std::ofstream(junk) << "not a certificate\n";
  {
    AccountSettings settings;
    settings.ca_file = ca.ca_file();
    auto account = Make(settings);
    ASSERT_TRUE(account.has_value()) << account.error().text;
    EXPECT_NE(account->trusted_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  }
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.File("missing.pem"),
       "TLS_CA_FILE \"" + dir.File("missing.pem") + "\" can't be read: no such file or directory"},
      {empty, "TLS_CA_FILE \"" + empty +
                  "\" can't be used: no certificate in it (it must hold PEM certificates)"},
      {junk, "TLS_CA_FILE \"" + junk +
                 "\" can't be used: no certificate in it (it must hold PEM certificates)"},
  };
  for (const auto& c : cases) {
    AccountSettings settings;
    settings.ca_file = c.path;
    EXPECT_EQ(ErrorOf(settings), c.error);
  }
  AccountSettings both;
  both.ca_file = ca.ca_file();
  both.fingerprint = std::string(64, '0');
  auto account = Make(both);
  ASSERT_TRUE(account.has_value()) << account.error().text;
  EXPECT_TRUE(account->pin.has_value());
  EXPECT_EQ(account->trusted_pem, "");
}

}  // namespace
}  // namespace pelrin
