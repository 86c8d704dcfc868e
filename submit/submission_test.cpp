#include "submit/submission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/header.hpp"
#include "testing/compose_env.hpp"

namespace pelrin {
namespace {

using testkit::CrLf;
using testkit::FixedComposeEnv;

constexpr std::string_view kDate = "Date: Sun, 20 Dec 2026 23:46:12 +0100\r\n";

std::string IdLine() { return "Message-Id: " + *MakeMessageId(FixedComposeEnv()) + "\r\n"; }

std::string Prepared(std::string_view input, std::string_view full_name = {},
                     std::string_view send_mail = "robot@example.org") {
  std::string message = CrLf(input);
  EXPECT_TRUE(PrepareHeader(message, SenderRules{send_mail, full_name}, FixedComposeEnv()));
  return message;
}

TEST(SplitMessage, BlockAndBody) {
  const std::string m = CrLf("Subject: a\n folded\nTo : x@y\n\nbody\n");
  const MessageParts parts = SplitMessage(m);
  ASSERT_EQ(parts.fields.size(), 2U);
  EXPECT_EQ(parts.fields[0].name, "Subject");
  EXPECT_EQ(parts.fields[0].value, " a\r\n folded");
  EXPECT_EQ(m.substr(parts.fields[0].begin, parts.fields[0].end - parts.fields[0].begin),
            "Subject: a\r\n folded\r\n");
  EXPECT_EQ(parts.fields[1].name, "To");
  EXPECT_TRUE(parts.separated);
  EXPECT_EQ(m.substr(parts.body), "body\r\n");

  // No header field first: all body.
  for (const char* body : {"body line\n", " indented: x\n", ": x\n", "From me Mon\nx: y\n"}) {
    const std::string b = CrLf(body);
    const MessageParts p = SplitMessage(b);
    EXPECT_TRUE(p.fields.empty()) << body;
    EXPECT_EQ(p.body, 0U) << body;
    EXPECT_FALSE(p.separated) << body;
  }
  // A line that is no field ends the block without an empty line.
  const std::string m2 = CrLf("Subject: x\nno field here\nmore\n");
  const MessageParts p2 = SplitMessage(m2);
  EXPECT_EQ(p2.fields.size(), 1U);
  EXPECT_FALSE(p2.separated);
  EXPECT_EQ(m2.substr(p2.body), "no field here\r\nmore\r\n");
  // A block alone, no body.
  EXPECT_EQ(SplitMessage(CrLf("Subject: x\n")).body, 12U);
}

TEST(SplitAddressList, CommasOutsideQuotesCommentsAndAngles) {
  EXPECT_EQ(SplitAddressList(" a@x, \"Doe, J\" <j@x> ,b@y (c, d), <e@z>"),
            (std::vector<std::string>{"a@x", "\"Doe, J\" <j@x>", "b@y (c, d)", "<e@z>"}));
  EXPECT_EQ(SplitAddressList("team: a@x, b@y; c@z"),
            (std::vector<std::string>{"a@x", "b@y", "c@z"}));
  EXPECT_TRUE(SplitAddressList("undisclosed-recipients:;").empty());
  EXPECT_TRUE(SplitAddressList(" , ,").empty());
  EXPECT_EQ(SplitAddressList("\"a\\\",b\" <q@x>"), (std::vector<std::string>{"\"a\\\",b\" <q@x>"}));
}

TEST(ReadRecipient, DomainOrLocalName) {
  struct Case {
    std::string_view text;
    std::string address;
    bool local;
  };
  for (const Case& c : std::vector<Case>{
           {"a@example.org", "a@example.org", false},
           {"Name <a@example.org>", "a@example.org", false},
           {"a@example.org (comment)", "a@example.org", false},
           {"\"john doe\"@example.org", "\"john doe\"@example.org", false},
           {"root", "root", true},
           {"root (Cron Daemon)", "root", true},
           {"Cron Daemon <root>", "root", true},
           {"<postmaster>", "postmaster", true},
           {"first.last", "first.last", true},
       }) {
    auto got = ReadRecipient(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->address, c.address) << c.text;
    EXPECT_EQ(got->local, c.local) << c.text;
  }
  for (const std::string_view bad :
       {"a@", "two words", "<a", "a..b", "@x", "a@b@c", "x\r\nBcc: y"}) {
    auto got = ReadRecipient(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().text.starts_with("mail: ")) << bad;
  }
}

TEST(ParseLocalMailbox, DisplayNameFromPhraseOrComment) {
  const auto name = [](std::string_view text) {
    const std::optional<LocalMailbox> got = ParseLocalMailbox(text);
    return got.has_value() ? got->name : "(none)";
  };
  EXPECT_EQ(name("root (Cron Daemon)"), "Cron Daemon");
  EXPECT_EQ(name("\"Cron Daemon\" <root>"), "Cron Daemon");
  EXPECT_EQ(name("Cron Daemon <root> (ignored)"), "Cron Daemon");
  EXPECT_EQ(name("=?utf-8?q?J=C3=B6rg?= <joerg>"), "Jörg");
  EXPECT_EQ(name("root (=?utf-8?q?J=C3=B6rg?= (nested))"), "Jörg (nested)");
  EXPECT_EQ(name("root"), "");
  EXPECT_FALSE(ParseLocalMailbox("root@example.org"));
  EXPECT_FALSE(ParseLocalMailbox("root (unclosed"));
}

TEST(HeaderRecipients, ToCcAndBccInOrder) {
  const std::string m = CrLf(
      "to: a@x, b@x\nSubject: s\nCC: team: c@x;\nBcc: d@x\nReply-To: no@x\nResent-To: no@x\n\n");
  EXPECT_EQ(HeaderRecipients(SplitMessage(m)),
            (std::vector<std::string>{"a@x", "b@x", "c@x", "d@x"}));
  const std::string folded = CrLf("To: a@x,\n b@x\n\n");
  EXPECT_EQ(HeaderRecipients(SplitMessage(folded)), (std::vector<std::string>{"a@x", "b@x"}));
}

TEST(PrepareHeader, KeepsWhatHasADomainAndAddsDateAndId) {
  // Everything kept byte for byte, folding and order included; Bcc gone.
  const std::string in =
      "From: Jane <jane@example.com>\nSubject: hi\n  there\nBcc: hidden@x\nTo: a@x\n"
      "bcc: also@x\n\tcontinued\nResent-Bcc: r@x\n\nbody\n.\n";
  EXPECT_EQ(Prepared(in), CrLf("From: Jane <jane@example.com>\nSubject: hi\n  there\nTo: a@x\n") +
                              std::string(kDate) + IdLine() + "\r\nbody\r\n.\r\n");

  // A Date and Message-Id of the caller's stay, and nothing is added.
  const std::string own = "Date: yesterday\nmessage-id: <x@y>\nFrom: a@b.c\n\nbody\n";
  EXPECT_EQ(Prepared(own), CrLf(own));
}

TEST(PrepareHeader, FromWithoutDomain) {
  struct Case {
    const char* name;
    std::string input;
    std::string full_name;
    std::string from;
  };
  const std::vector<Case> cases = {
      {"cron's From", "From: root (Cron Daemon)\nTo: root\n\n", "",
       "From: \"Cron Daemon\" <robot@example.org>"},
      {"phrase before -F", "From: Backup Job <backup>\n\n", "Other",
       "From: \"Backup Job\" <robot@example.org>"},
      {"-F when the From has no name", "From: root\n\n", "CronDaemon",
       "From: \"CronDaemon\" <robot@example.org>"},
      {"no name at all", "From: root\n\n", "", "From: <robot@example.org>"},
      {"non-ASCII -F encoded", "From: root\n\n", "Jörg",
       "From: =?utf-8?q?J=C3=B6rg?= <robot@example.org>"},
      {"a line break in -F stays inside an encoded word", "From: root\n\n", "a\"b\r\nBcc: x@y",
       "From: =?utf-8?b?YSJiDQpCY2M6IHhAeQ==?= <robot@example.org>"},
      {"a quote in -F", "From: root\n\n", "a\"b", "From: \"a\\\"b\" <robot@example.org>"},
      {"unparsable From replaced", "From: @@@\n\n", "", "From: <robot@example.org>"},
  };
  for (const Case& c : cases) {
    const std::string got = Prepared(c.input, c.full_name);
    EXPECT_TRUE(got.starts_with(c.from + "\r\n")) << c.name << "\n" << got;
    EXPECT_EQ(got.find("\r\nFrom:"), std::string::npos) << c.name;
  }

  // A second From goes with the first; the new one stands where it stood.
  EXPECT_EQ(Prepared("Subject: s\nFrom: root\nFrom: daemon\nTo: x@y\n\nb\n"),
            CrLf("Subject: s\nFrom: <robot@example.org>\nTo: x@y\n") + std::string(kDate) +
                IdLine() + "\r\nb\r\n");
}

TEST(PrepareHeader, NoHeaderBlockAtAll) {
  // echo body | pelrin-sendmail root
  EXPECT_EQ(Prepared("body\n", "", "robot@example.org"),
            "From: <robot@example.org>\r\n" + std::string(kDate) + IdLine() + "\r\nbody\r\n");
  EXPECT_EQ(Prepared("", "", "robot@example.org"),
            "From: <robot@example.org>\r\n" + std::string(kDate) + IdLine() + "\r\n");
  // A block that ends at a line that is no field gets its empty line.
  EXPECT_EQ(Prepared("From: a@b.c\nDate: d\nMessage-Id: <i@d>\nbody\n"),
            CrLf("From: a@b.c\nDate: d\nMessage-Id: <i@d>\n\nbody\n"));
}

TEST(PrepareHeader, RandomSourceFailureChangesNothing) {
  ComposeEnv env = FixedComposeEnv();
  env.random_bytes = [](std::span<unsigned char>) -> Status { return Fail("random: broken"); };
  std::string message = CrLf("From: root\n\nbody\n");
  const std::string before = message;
  const Status s = PrepareHeader(message, SenderRules{"robot@example.org", ""}, env);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "random: broken");
  EXPECT_EQ(message, before);
}

}  // namespace
}  // namespace pelrin
