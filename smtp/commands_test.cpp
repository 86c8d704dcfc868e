#include "smtp/commands.hpp"

#include <gtest/gtest.h>

#include "smtp/credentials.hpp"

namespace pelrin {
namespace {

TEST(RejectLineBreaks, AnyCrOrLfAnywhere) {
  for (std::string_view s : {"a\rb", "a\nb", "\r", "\n", "x@y\r\nRSET", "x\n"}) {
    auto r = RejectLineBreaks(s);
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().text, "smtp: A line must not contain CR or LF");
  }
  for (std::string_view s : {"", "a@b", "a b\t\v\f\x85 c", "\xc2\x85"})
    EXPECT_TRUE(RejectLineBreaks(s));
}

TEST(CommandLines, ExactBytes) {
  EXPECT_EQ(EhloLine("localhost"), "EHLO localhost");
  EXPECT_EQ(HeloLine("mx.example"), "HELO mx.example");
  EXPECT_EQ(MailFromLine("a@b.example", false, false), "MAIL FROM:<a@b.example>");
  EXPECT_EQ(MailFromLine("a@b", true, false), "MAIL FROM:<a@b> BODY=8BITMIME");
  EXPECT_EQ(MailFromLine("a@b", false, true), "MAIL FROM:<a@b> SMTPUTF8");
  EXPECT_EQ(MailFromLine("a@b", true, true), "MAIL FROM:<a@b> BODY=8BITMIME SMTPUTF8");
  EXPECT_EQ(MailFromLine("", false, false), "MAIL FROM:<>");
  EXPECT_EQ(RcptToLine("c@d"), "RCPT TO:<c@d>");
  // RFC 4616: "\0user\0secret" is AHVzZXIAc2VjcmV0.
  // The client encodes the response after the prefix (the whole line is in
  // the client's tests).
  EXPECT_EQ(AuthLinePrefix("PLAIN", true), "AUTH PLAIN ");
  EXPECT_EQ(AuthLinePrefix("PLAIN", false), "AUTH PLAIN");
  EXPECT_EQ(AuthLinePrefix(" X\xc2\xa0", false),
            "AUTH  X");  // white space, Unicode too, trimmed at the ends
}

TEST(ParseExtensions, KeywordsAndParameters) {
  const ExtensionTable table = ParseExtensions(
      "mx.example greets you\nPIPELINING\nSIZE 1000\nAUTH PLAIN LOGIN\nstarttls\n"
      "AUTH=LOGIN\nSIZE 2000\nX  two  spaces");
  const ExtensionTable want = {
      {"PIPELINING", ""}, {"SIZE", "2000"},   {"AUTH", "PLAIN LOGIN"},
      {"starttls", ""},   {"AUTH=LOGIN", ""}, {"X", " two  spaces"},
  };
  EXPECT_EQ(table, want);
  EXPECT_TRUE(ParseExtensions("mx.example only").empty());
  EXPECT_EQ(ParseExtensions("mx\n"), (ExtensionTable{{"", ""}}));
}

TEST(SplitMechanisms, AtEverySingleSpace) {
  EXPECT_EQ(SplitMechanisms("PLAIN LOGIN"), (std::vector<std::string>{"PLAIN", "LOGIN"}));
  EXPECT_EQ(SplitMechanisms("A  B"), (std::vector<std::string>{"A", "", "B"}));
  EXPECT_EQ(SplitMechanisms(""), (std::vector<std::string>{""}));
}

TEST(PlainCredentials, StartAuthRules) {
  struct Case {
    std::string server_name;
    bool tls;
    bool loopback;  // the connected peer
    std::string host;
    std::string error;  // empty: PLAIN is sent
  } cases[] = {
      {"mail.example", true, true, "mail.example", ""},
      {"mail.example", false, true, "mail.example", "unencrypted connection"},
      {"localhost", false, true, "localhost", ""},
      {"127.0.0.1", false, true, "127.0.0.1", ""},
      {"::1", false, true, "::1", ""},
      // A local name whose connection ends elsewhere ("localhost" resolved
      // to another machine, a socket that is no IP connection).
      {"localhost", false, false, "localhost", "unencrypted connection"},
      {"127.0.0.1", false, false, "127.0.0.1", "unencrypted connection"},
      {"::1", false, false, "::1", "unencrypted connection"},
      {"mail.example", true, false, "mail.example", ""},  // TLS needs no loopback
      {"127.0.0.2", false, true, "127.0.0.2", "unencrypted connection"},
      {"LOCALHOST", false, true, "LOCALHOST", "unencrypted connection"},
      {"localhost", false, true, "mail.example", "wrong host name"},
      {"mail.example", true, true, "MAIL.example", "wrong host name"},
      {"mail.example", true, true, "[mail.example]", "wrong host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_name + (c.tls ? " tls " : " plain ") + (c.loopback ? "loopback " : "") +
                 c.host);
    PlainCredentials creds("", "user@example", "p4ss\x01word", c.host);
    auto start = creds.StartAuth(ServerAuthInfo{c.server_name, c.tls, {"LOGIN"}, c.loopback});
    if (c.error.empty()) {
      ASSERT_TRUE(start) << start.error().text;
      EXPECT_EQ(start->mechanism, "PLAIN");  // whatever the server lists
      EXPECT_EQ(std::string_view(start->initial_response.data(), start->initial_response.size()),
                std::string_view("\0user@example\0p4ss\x01word", 23));
    } else {
      ASSERT_FALSE(start);
      EXPECT_EQ(start.error().text, c.error);
    }
  }
  PlainCredentials with_identity("admin", "u", "p", "h");
  auto start = with_identity.StartAuth(ServerAuthInfo{"h", true, {}});
  ASSERT_TRUE(start);
  EXPECT_EQ(std::string_view(start->initial_response.data(), start->initial_response.size()),
            std::string_view("admin\0u\0p", 9));
}

TEST(PlainCredentials, NextAuth) {
  PlainCredentials creds("", "u", "p", "h");
  auto more = creds.NextAuth("", true);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().text, "unexpected server challenge");
  auto done = creds.NextAuth("2.7.0 ok", false);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->has_value());
}

}  // namespace
}  // namespace pelrin
