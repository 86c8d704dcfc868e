#include "deliver/deliver.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message/compose.hpp"
#include "testing/compose_env.hpp"
#include "testing/quick_limits.hpp"
#include "testing/scripted_server.hpp"
#include "testing/test_certs.hpp"

namespace pelrin {
namespace {

using testkit::AcceptedTransaction;
using testkit::Await;
using testkit::Quick;
using testkit::Step;
using testkit::operator+;
using testkit::ReadData;
using testkit::Say;
using testkit::ScriptedServer;
using testkit::ServerTls;
using testkit::StartTls;

ComposeEnv FixedEnv() { return testkit::FixedComposeEnv(); }

MailMessage Message(std::vector<std::string> to = {"to@example.test"}) {
  MailMessage m;
  m.sender = "Sender <from@example.test>";
  m.recipients = std::move(to);
  m.subject = "hi";
  m.text = "line one\n.line two\n";
  return m;
}

// What the server must read after its 354: the composed message with its
// leading dots doubled, and the end-of-data line.
std::string Wire(MailMessage m, const ComposeEnv& env) {
  auto bytes = ComposeMessage(m, env);
  std::string out;
  bool start = true;
  for (char c : *bytes) {
    if (start && c == '.') out += '.';
    out += c;
    start = c == '\n';
  }
  return out + ".\r\n";
}

DeliveryOptions Options(const ComposeEnv& env) {
  DeliveryOptions o;
  o.env = &env;
  o.limits = Quick();
  return o;
}

// The test's login: "from@example.test" with the password "pw", for the
// server named 127.0.0.1.
std::unique_ptr<SmtpCredentials> Password() {
  return std::make_unique<PlainCredentials>("", "from@example.test", Secret::CopyOf("pw"),
                                            "127.0.0.1");
}

// Delivers m through an account for server in mode.
Status DeliverAs(DeliveryMode mode, MailMessage& m, const ServerAddress& server,
                 std::unique_ptr<SmtpCredentials> credentials, const DeliveryOptions& options) {
  Account account{"", server, mode, std::move(credentials)};
  return DeliverMessage(m, account, options);
}

TEST(ModeForPort, Exactly25IsPlainExactly587SubmissionTheRestTls) {
  EXPECT_EQ(ModeForPort("25"), DeliveryMode::kPlainWithStartTls);
  EXPECT_EQ(ModeForPort("587"), DeliveryMode::kStartTlsRequired);
  for (std::string_view port : {"025", "", "465", "0587", "587 ", "5870", "25 ", "2525", "smtp"})
    EXPECT_EQ(ModeForPort(port), DeliveryMode::kTlsFromStart) << port;
}

TEST(BuildEnvelope, TakesBareAddressesInOrder) {
  MailMessage m = Message({"<a@example.test>", "b@example.test (Bee)", "a@example.test",
                           "\"john doe\"@example.test", "\"x\\\"y\"@example.test"});
  auto env = BuildEnvelope(m);
  ASSERT_TRUE(env.has_value()) << env.error().text;
  EXPECT_EQ(env->sender, "from@example.test");
  // A local part that needs quoting in SMTP gets its quotes back.
  EXPECT_EQ(env->recipients,
            (std::vector<std::string>{"a@example.test", "b@example.test", "a@example.test",
                                      "\"john doe\"@example.test", "\"x\\\"y\"@example.test"}));
}

TEST(BuildEnvelope, ReportsTheFirstFaultInOrder) {
  struct Case {
    std::string sender;
    std::vector<std::string> to;
    std::string error;
  } cases[] = {
      {"from@example.test", {"bob"}, "mail: missing '@' or angle-addr"},
      {"from@example.test", {"ok@example.test", "bob@"}, "mail: no angle-addr"},
      {"", {"bob"}, "mail: missing '@' or angle-addr"},  // recipient before sender
      {"", {"ok@example.test"}, "Must specify at least one From address and one To address"},
      {"from@example.test", {}, "Must specify at least one From address and one To address"},
      {"bad sender", {}, "Must specify at least one From address and one To address"},
      {"bad sender", {"ok@example.test"}, "mail: no angle-addr"},
      {"from@example.test",
       {"a@example.test, b@example.test"},
       "mail: expected single address, got \", b@example.test\""},
  };
  for (const auto& c : cases) {
    MailMessage m = Message(c.to);
    m.sender = c.sender;
    auto env = BuildEnvelope(m);
    ASSERT_FALSE(env.has_value()) << c.sender;
    EXPECT_EQ(env.error().text, c.error);
  }
}

TEST(DeliverPlain, HeloOnlyServerGetsTheMessageWithoutAuth) {
  const ComposeEnv env = FixedEnv();
  MailMessage m = Message({"to@example.test", "to@example.test"});
  const std::string wire = Wire(m, env);
  ScriptedServer server(
      {Say("220 plain.test ESMTP"), Await("EHLO localhost"), Say("502 command not implemented"),
       Await("HELO localhost"), Say("250 plain.test"), Await("MAIL FROM:<from@example.test>"),
       Say("250 ok"), Await("RCPT TO:<to@example.test>"), Say("250 ok"),
       Await("RCPT TO:<to@example.test>"), Say("251 will forward"), Await("DATA"), Say("354 go"),
       ReadData(), Say("250 queued"), Await("QUIT"), Say("221 bye")});
  auto s = DeliverAs(DeliveryMode::kPlainWithStartTls, m, server.server_address(), Password(),
                     Options(env));
  ASSERT_TRUE(s.has_value()) << s.error().text;
  auto t = server.Finish();
  EXPECT_EQ(t.failure, "");
  EXPECT_EQ(t.data, wire);
  EXPECT_EQ(t.unexpected, "");
}

// The delivery learns from the connected socket that the peer is this
// machine: AUTH PLAIN may then go in the clear to "127.0.0.1".
TEST(DeliverPlain, AuthInTheClearToTheLoopbackPeer) {
  const ComposeEnv env = FixedEnv();
  MailMessage m = Message();
  ScriptedServer server(
      std::vector<Step>{Say("220 x"), Await("EHLO localhost"), Say("250-x"), Say("250 AUTH PLAIN"),
                        Await("AUTH PLAIN AGZyb21AZXhhbXBsZS50ZXN0AHB3"), Say("235 ok")} +
      AcceptedTransaction("MAIL FROM:<from@example.test>", {"to@example.test"}));
  auto s = DeliverAs(DeliveryMode::kPlainWithStartTls, m, server.server_address(), Password(),
                     Options(env));
  ASSERT_TRUE(s.has_value()) << s.error().text;
  EXPECT_EQ(server.Finish().failure, "");
}

// RFC 5321 4.1.1.4: after the 250 to the final "." the message is the
// server's. Whatever then becomes of QUIT, the delivery succeeded.
TEST(DeliverPlain, WhateverBecomesOfQuitAfterTheMessageItWasDelivered) {
  using namespace std::chrono_literals;
  const ComposeEnv env = FixedEnv();
  const std::vector<Step> accepted = {Say("220 x"),      Await("EHLO localhost"),
                                      Say("250 x"),      Await("MAIL FROM:<from@example.test>"),
                                      Say("250 ok"),     Await("RCPT TO:<to@example.test>"),
                                      Say("250 ok"),     Await("DATA"),
                                      Say("354 go"),     ReadData(),
                                      Say("250 queued"), Await("QUIT")};
  struct Case {
    const char* name;
    std::vector<Step> after_quit;
  } cases[] = {
      {"answered 250", {Say("250 not quite")}},
      {"the connection closed", {testkit::HangUp()}},
      {"no answer in time", {testkit::Stall()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailMessage m = Message();
    ScriptedServer server(accepted + c.after_quit);
    DeliveryOptions options = Options(env);
    options.limits.brief_quit = 300ms;  // the command's bound stays 5 s
    auto s =
        DeliverAs(DeliveryMode::kPlainWithStartTls, m, server.server_address(), nullptr, options);
    EXPECT_TRUE(s.has_value()) << s.error().text;
    EXPECT_EQ(server.Finish().unexpected, "");
  }
}

// A complete refusal of the greeting's last step is followed by QUIT too:
// of HELO after a refused EHLO.
TEST(DeliverPlain, ARefusedHeloGetsQuit) {
  const ComposeEnv env = FixedEnv();
  MailMessage m = Message();
  ScriptedServer server({Say("220 x"), Await("EHLO localhost"), Say("502 no"),
                         Await("HELO localhost"), Say("504 5.5.2 need fully-qualified hostname"),
                         Await("QUIT"), Say("221 bye"), testkit::Stall()});
  auto s = DeliverAs(DeliveryMode::kPlainWithStartTls, m, server.server_address(), nullptr,
                     Options(env));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text, "504 5.5.2 need fully-qualified hostname");
  auto t = server.Finish();
  EXPECT_EQ(t.lines, (std::vector<std::string>{"EHLO localhost", "HELO localhost", "QUIT"}));
  EXPECT_EQ(t.unexpected, "");
}

// The reply to a QUIT after a refusal is waited for at most brief_quit:
// the refusal comes back in that time, not the command's.
TEST(Transaction, AQuitAfterARefusalWaitsBriefly) {
  using namespace std::chrono_literals;
  const ComposeEnv env = FixedEnv();
  MailMessage m = Message();
  ScriptedServer server({Say("220 x"), Await("EHLO localhost"), Say("250 x"),
                         Await("MAIL FROM:<from@example.test>"), Say("550 no"), Await("QUIT"),
                         testkit::Stall()});
  DeliveryOptions options = Options(env);
  options.limits.command = 20s;
  options.limits.brief_quit = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto s =
      DeliverAs(DeliveryMode::kPlainWithStartTls, m, server.server_address(), nullptr, options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text, "550 no");
  EXPECT_EQ(server.Finish().failure, "");
}

TEST(DeliverPlain, CredentialsNeedAuthWhenTheServerAnsweredEhlo) {
  const ComposeEnv env = FixedEnv();
  MailMessage m = Message();
  // A one-line EHLO reply advertises nothing: no AUTH, and no QUIT either.
  ScriptedServer server({Say("220 x"), Await("EHLO localhost"), Say("250 x")});
  auto s = DeliverAs(DeliveryMode::kPlainWithStartTls, m, server.server_address(), Password(),
                     Options(env));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text, "smtp: server doesn't support AUTH");
  EXPECT_EQ(s.error().kind, ErrorKind::kLogin);
  auto t = server.Finish();
  EXPECT_EQ(t.failure, "");
  EXPECT_EQ(t.unexpected, "");  // closed by the client with nothing more sent
}

// EHLO that went wrong in any way but a complete reply other than 250 leaves
// the conversation out of step: the run ends with EHLO's error, and nothing
// after EHLO reaches the server. Each script answers HELO never and the rest
// of the transaction normally, so a client that fell back to HELO would read
// the rest of the EHLO reply as HELO's and send the message in the clear.
TEST(DeliverPlain, AFailedEhloEndsTheRunWithoutHelo) {
  using namespace std::chrono_literals;
  const ComposeEnv env = FixedEnv();
  std::string thousand_and_one;
  for (int i = 0; i < 1001; ++i) thousand_and_one += "250-x\r\n";
  thousand_and_one += "250 stale\r\n";
  const std::vector<Step> helo_then_transaction =
      std::vector<Step>{Await("HELO localhost")} +
      AcceptedTransaction("MAIL FROM:<from@example.test>", {"to@example.test"});
  struct Case {
    const char* name;
    std::vector<Step> ehlo_reply;
    std::string error;
  } cases[] = {
      {"1001 lines, then one more, in one write",
       {testkit::Send(thousand_and_one)},
       "smtp: waiting for the reply to EHLO: reply longer than 1000 lines"},
      {"a complete reply advertising STARTTLS and AUTH, after the time limit",
       {testkit::Pause(600), Say("250-mx"), Say("250-STARTTLS"), Say("250 AUTH PLAIN")},
       "smtp: waiting for the reply to EHLO: timed out after 400 ms"},
      {"a line of 100 KiB without a line end",
       {testkit::Send("250-" + std::string(100 * 1024, 'x'))},
       "smtp: waiting for the reply to EHLO: reply line longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailMessage m = Message();
    ScriptedServer server(std::vector<Step>{Say("220 x"), Await("EHLO localhost")} + c.ehlo_reply +
                          helo_then_transaction);
    DeliveryOptions options = Options(env);
    options.limits.command = 400ms;  // the late reply comes at 600 ms
    auto s = DeliverAs(DeliveryMode::kPlainWithStartTls, m, server.server_address(), Password(),
                       options);
    EXPECT_EQ(s ? "success" : s.error().text, c.error);
    auto t = server.Finish();
    EXPECT_EQ(t.lines, std::vector<std::string>{"EHLO localhost"});  // no HELO, no MAIL
    EXPECT_EQ(t.unexpected, "");
  }
}

// RFC 5321 4.1.1.10: a complete, well-formed rejection of any step of the
// transaction is followed by QUIT, and the error stays the rejection. After
// a reply that came too late or malformed the conversation is out of step:
// nothing more is sent.
TEST(Transaction, QuitAfterARejectionAndNothingAfterAFault) {
  using namespace std::chrono_literals;
  const ComposeEnv env = FixedEnv();
  const std::vector<Step> mail = {Await("MAIL FROM:<from@example.test>")};
  const std::vector<Step> rcpt =
      mail + std::vector<Step>{Say("250 ok"), Await("RCPT TO:<to@example.test>")};
  const std::vector<Step> data = rcpt + std::vector<Step>{Say("250 ok"), Await("DATA")};
  const std::vector<Step> end = data + std::vector<Step>{Say("354 go"), ReadData()};
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::string error;
    bool quit;
  } cases[] = {
      {"MAIL rejected", mail + std::vector<Step>{Say("550 no such sender")}, "550 no such sender",
       true},
      {"RCPT rejected", rcpt + std::vector<Step>{Say("550-no such user"), Say("550 really")},
       "550 no such user\nreally", true},
      {"DATA rejected", data + std::vector<Step>{Say("554 no valid recipients")},
       "554 no valid recipients", true},
      {"content rejected", end + std::vector<Step>{Say("552 too big")}, "552 too big", true},
      {"MAIL answered malformed", mail + std::vector<Step>{Say("5x0 what")},
       "invalid response code: 5x0 what", false},
      {"RCPT answered too late", rcpt + std::vector<Step>{testkit::Pause(600), Say("550 late")},
       "smtp: waiting for the reply to RCPT TO: timed out after 400 ms", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailMessage m = Message();
    // The QUIT a rejection must bring, answered; a QUIT where none belongs
    // is left in the transcript's unexpected bytes.
    std::vector<Step> script =
        std::vector<Step>{Say("220 x"), Await("EHLO localhost"), Say("250 x")} + c.script;
    if (c.quit) script = script + std::vector<Step>{Await("QUIT"), Say("221 bye")};
    ScriptedServer server(script + std::vector<Step>{testkit::Stall()});
    DeliveryOptions options = Options(env);
    options.limits.rcpt = 400ms;
    auto s =
        DeliverAs(DeliveryMode::kPlainWithStartTls, m, server.server_address(), nullptr, options);
    EXPECT_EQ(s ? "success" : s.error().text, c.error);
    auto t = server.Finish();
    EXPECT_EQ(t.failure, "");
    EXPECT_EQ(t.unexpected, "");
    EXPECT_EQ(!t.lines.empty() && t.lines.back() == "QUIT", c.quit);
  }
}

// RFC 1870: a message larger than the limit the server gave with SIZE ends
// before MAIL, after QUIT, with both sizes named; one that fits, and a SIZE
// without a usable limit, go out with the MAIL line unchanged.
TEST(Transaction, SizeLimitIsHonouredBeforeMail) {
  const ComposeEnv env = FixedEnv();
  const std::size_t size = [&] {
    MailMessage m = Message();
    return ComposeMessage(m, env)->size();
  }();
  const std::string too_small = std::to_string(size - 1);
  struct Case {
    std::string size_line;
    bool fits;
  } cases[] = {
      {"SIZE " + too_small, false},
      {"SIZE " + std::to_string(size), true},
      {"SIZE", true},
      {"SIZE 0", true},
      {"SIZE 99999999999999999999999", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size_line);
    MailMessage m = Message();
    const std::vector<Step> greeting = {Say("220 x"), Await("EHLO localhost"), Say("250-x"),
                                        Say("250 " + c.size_line)};
    ScriptedServer server(c.fits ? greeting + AcceptedTransaction("MAIL FROM:<from@example.test>",
                                                                  {"to@example.test"})
                                 : greeting + std::vector<Step>{Await("QUIT"), Say("221 bye")});
    auto s = DeliverAs(DeliveryMode::kPlainWithStartTls, m, server.server_address(), nullptr,
                       Options(env));
    if (c.fits) {
      EXPECT_TRUE(s.has_value()) << s.error().text;
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().text, "smtp: the message is " + std::to_string(size) +
                                    " bytes, more than the server's limit of " + too_small +
                                    " bytes (SIZE)");
      EXPECT_EQ(s.error().kind, ErrorKind::kTooLarge);
    }
    auto t = server.Finish();
    EXPECT_EQ(t.failure, "");
    EXPECT_EQ(t.unexpected, "");
  }
}

// The SIZE check follows the EHLO that listed SIZE: no AUTH (no password)
// goes out for a message the server won't take.
TEST(Transaction, SizeIsCheckedBeforeAuth) {
  const ComposeEnv env = FixedEnv();
  MailMessage m = Message();
  ScriptedServer server({Say("220 x"), Await("EHLO localhost"), Say("250-x"), Say("250-AUTH PLAIN"),
                         Say("250 SIZE 10"), Await("QUIT"), Say("221 bye"), testkit::Stall()});
  auto s = DeliverAs(DeliveryMode::kPlainWithStartTls, m, server.server_address(), Password(),
                     Options(env));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().text.ends_with("more than the server's limit of 10 bytes (SIZE)"))
      << s.error().text;
  auto t = server.Finish();
  EXPECT_EQ(t.lines, (std::vector<std::string>{"EHLO localhost", "QUIT"}));
  EXPECT_EQ(t.unexpected, "");
}

// Content that gives its first bytes, then fails as a file that can't be
// read on would.
class FailingContent final : public MessageContent {
 public:
  std::uint64_t Size() const override { return 1 << 20; }
  Status WriteTo(ByteSink& sink) override {
    if (auto s = sink.Write("Subject: x\r\n\r\n" + std::string(100'000, 'A') + "\r\n"); !s)
      return s;
    return std::unexpected(Error{"attach f: input/output error after 100 of 200 bytes", 0,
                                 ErrorKind::kFile, "read", "f", EIO});
  }
};

// RFC 5321 4.1.1.4: content that fails while it is written never gets its
// end-of-data line: the client closes the connection with nothing after
// the bytes it wrote (no ".", no QUIT, which would be read as content), and
// the content's error is the delivery's.
TEST(Transaction, ContentThatFailsMidwayIsNeverEnded) {
  const std::vector<Step> script = {Say("220 x"),  Await("EHLO localhost"),
                                    Say("250 x"),  Await("MAIL FROM:<from@example.test>"),
                                    Say("250 ok"), Await("RCPT TO:<to@example.test>"),
                                    Say("250 ok"), Await("DATA"),
                                    Say("354 go"), testkit::Stall()};
  ScriptedServer server(script);
  Account account{"", server.server_address(), DeliveryMode::kPlainWithStartTls, nullptr};
  const MailEnvelope envelope{"from@example.test", {"to@example.test"}};
  FailingContent content;
  const ComposeEnv env = FixedEnv();
  auto s = Deliver(account, envelope, content, Options(env));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text, "attach f: input/output error after 100 of 200 bytes");
  EXPECT_EQ(s.error().kind, ErrorKind::kFile);
  auto t = server.Finish();
  EXPECT_EQ(t.failure, "");
  // What went before the failure, perhaps less: never more.
  EXPECT_TRUE(t.unexpected.size() <= 100'016 &&
              std::string_view("Subject: x\r\n\r\n" + std::string(100'000, 'A') + "\r\n")
                  .starts_with(t.unexpected))
      << t.unexpected.size();
}

// A regular file attached is read while it is sent: the bytes are those of
// the file as the message was composed with it in memory, the SIZE check
// takes the exact size before MAIL, and a file cut short after it was added
// ends the transaction without the end-of-data line.
TEST(DeliverMessage, AnAttachedFileIsReadWhileItIsSent) {
  const ComposeEnv env = FixedEnv();
  testkit::TempDir dir;
  const std::string path = dir.File("data.bin");
  std::string bytes(57 * 9000 + 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
  std::ofstream(path, std::ios::binary) << bytes;
  const auto attached = [&] {
    MailMessage m = Message();
    EXPECT_TRUE(AddFileAttachment(m, path).has_value());
    EXPECT_NE(m.attachments[0].file, nullptr);
    return m;
  };
  MailMessage in_memory = Message();
  in_memory.attachments.push_back(MailAttachment{"data.bin", "", bytes, nullptr, {}});
  const std::string wire = Wire(in_memory, env);
  const std::size_t size = ComposeMessage(in_memory, env)->size();

  const std::vector<Step> greeting = {Say("220 x"), Await("EHLO localhost"), Say("250-x"),
                                      Say("250 SIZE " + std::to_string(size))};
  {
    SCOPED_TRACE("sent whole, at the limit");
    ScriptedServer server(
        greeting + AcceptedTransaction("MAIL FROM:<from@example.test>", {"to@example.test"}));
    MailMessage m = attached();
    auto s = DeliverAs(DeliveryMode::kPlainWithStartTls, m, server.server_address(), nullptr,
                       Options(env));
    ASSERT_TRUE(s.has_value()) << s.error().text;
    auto t = server.Finish();
    EXPECT_EQ(t.failure, "");
    EXPECT_TRUE(t.data == wire) << t.data.size() << " bytes of " << wire.size();
  }
  {
    SCOPED_TRACE("a byte over the limit");
    ScriptedServer server({Say("220 x"), Await("EHLO localhost"), Say("250-x"),
                           Say("250 SIZE " + std::to_string(size - 1)), Await("QUIT"),
                           Say("221 bye")});
    MailMessage m = attached();
    auto s = DeliverAs(DeliveryMode::kPlainWithStartTls, m, server.server_address(), nullptr,
                       Options(env));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text, "smtp: the message is " + std::to_string(size) +
                                  " bytes, more than the server's limit of " +
                                  std::to_string(size - 1) + " bytes (SIZE)");
    EXPECT_EQ(server.Finish().failure, "");
  }
  {
    SCOPED_TRACE("cut short after it was added");
    ScriptedServer server(greeting +
                          std::vector<Step>{Await("MAIL FROM:<from@example.test>"), Say("250 ok"),
                                            Await("RCPT TO:<to@example.test>"), Say("250 ok"),
                                            Await("DATA"), Say("354 go"), testkit::Stall()});
    MailMessage m = attached();
    std::filesystem::resize_file(path, 57 * 100);
    auto s = DeliverAs(DeliveryMode::kPlainWithStartTls, m, server.server_address(), nullptr,
                       Options(env));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text, "attach " + path + ": the file ended after 5700 of " +
                                  std::to_string(bytes.size()) +
                                  " bytes, shorter than when it was opened; the message was not "
                                  "sent");
    auto t = server.Finish();
    EXPECT_EQ(t.failure, "");
    EXPECT_EQ(t.unexpected.find("\r\n.\r\n"), std::string::npos);
    EXPECT_TRUE(wire.starts_with(t.unexpected));
  }
}

// A CA of the test's own, trusted through SSL_CERT_FILE while the test runs,
// and a certificate it issued for 127.0.0.1.
class WithTls : public ::testing::Test {
 protected:
  void SetUp() override { setenv("SSL_CERT_FILE", ca_.ca_file().c_str(), 1); }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
  ServerTls Tls() { return ServerTls{cert_.cert, cert_.key}; }

  testkit::TempDir dir_;
  testkit::TestCa ca_{dir_};
  testkit::CertFiles cert_ = ca_.Issue("server", {"127.0.0.1"});
};

using DeliverPlainTls = WithTls;
using DeliverTlsTest = WithTls;

TEST_F(DeliverPlainTls, StartTlsComesBeforeAuth) {
  const ComposeEnv env = FixedEnv();
  MailMessage m = Message();
  const std::string wire = Wire(m, env);
  // AUTH PLAIN of "\0from@example.test\0pw".
  ScriptedServer server(
      std::vector<Step>{Say("220 x"), Await("EHLO localhost"), Say("250-x"), Say("250-AUTH PLAIN"),
                        Say("250 STARTTLS"), Await("STARTTLS"), Say("220 go ahead"), StartTls(),
                        Await("EHLO localhost"), Say("250-x"), Say("250-8BITMIME"),
                        Say("250 AUTH PLAIN"), Await("AUTH PLAIN AGZyb21AZXhhbXBsZS50ZXN0AHB3"),
                        Say("235 ok")} +
          AcceptedTransaction("MAIL FROM:<from@example.test> BODY=8BITMIME", {"to@example.test"}),
      Tls());
  auto s = DeliverAs(DeliveryMode::kPlainWithStartTls, m, server.server_address(), Password(),
                     Options(env));
  ASSERT_TRUE(s.has_value()) << s.error().text;
  auto t = server.Finish();
  EXPECT_EQ(t.failure, "");
  EXPECT_EQ(t.data, wire);
}

TEST_F(DeliverTlsTest, NoAuthAdvertisedSendsUnauthenticated) {
  const ComposeEnv env = FixedEnv();
  MailMessage m = Message();
  ScriptedServer server(std::vector<Step>{StartTls(), Say("220 x"), Await("EHLO localhost"),
                                          Say("250-x"), Say("250 SMTPUTF8")} +
                            AcceptedTransaction("MAIL FROM:<from@example.test> SMTPUTF8",
                                                {"to@example.test"}),
                        Tls());
  auto s =
      DeliverAs(DeliveryMode::kTlsFromStart, m, server.server_address(), Password(), Options(env));
  ASSERT_TRUE(s.has_value()) << s.error().text;
  auto t = server.Finish();
  EXPECT_EQ(t.failure, "");
  EXPECT_TRUE(t.close_notify);
}

TEST(DeliverTls, AnEmptyHostHasNoNameToVerify) {
  const ComposeEnv env = FixedEnv();
  MailMessage m = Message();
  ScriptedServer server({});
  const ServerAddress address{"", std::to_string(server.port()),
                              ":" + std::to_string(server.port())};
  auto s = DeliverAs(DeliveryMode::kTlsFromStart, m, address, nullptr, Options(env));
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().text.find("name"), std::string::npos) << s.error().text;
  auto t = server.Finish();
  EXPECT_EQ(t.unexpected, "");  // not one byte, not even a ClientHello
}

using DeliverSubmissionTest = WithTls;

// The plain start of a 587 conversation up to the TLS handshake.
std::vector<Step> UpToStartTls(const std::vector<Step>& ehlo_reply) {
  return std::vector<Step>{Say("220 x"), Await("EHLO localhost")} + ehlo_reply +
         std::vector<Step>{Await("STARTTLS"), Say("220 go ahead"), StartTls()};
}

TEST_F(DeliverSubmissionTest, StartTlsThenEhloAuthAndTheMessageOverTls) {
  const ComposeEnv env = FixedEnv();
  MailMessage m = Message();
  const std::string wire = Wire(m, env);
  // Over TLS the server lists AUTH; in the clear it did not, and the client
  // must not care.
  ScriptedServer server(
      UpToStartTls({Say("250-x"), Say("250 STARTTLS")}) +
          std::vector<Step>{Await("EHLO localhost"), Say("250-x"), Say("250 AUTH PLAIN"),
                            Await("AUTH PLAIN AGZyb21AZXhhbXBsZS50ZXN0AHB3"), Say("235 ok")} +
          AcceptedTransaction("MAIL FROM:<from@example.test>", {"to@example.test"}),
      Tls());
  auto s = DeliverAs(DeliveryMode::kStartTlsRequired, m, server.server_address(), Password(),
                     Options(env));
  ASSERT_TRUE(s.has_value()) << s.error().text;
  auto t = server.Finish();
  EXPECT_EQ(t.failure, "");
  EXPECT_EQ(t.data, wire);
  EXPECT_TRUE(t.close_notify);
}

// Without the upgrade nothing but EHLO (HELO for a server that rejects it)
// and QUIT goes out; a refused STARTTLS and a certificate for another name
// end the run with nothing sent after them.
TEST_F(DeliverSubmissionTest, NoUpgradeNoMail) {
  const ComposeEnv env = FixedEnv();
  testkit::CertFiles other = ca_.Issue("other", {"mail.other.test"});
  struct Case {
    const char* name;
    std::vector<Step> script;
    bool other_cert;
    std::string error;  // the start of it
    std::vector<std::string> lines;
  } cases[] = {
      {"no STARTTLS listed",
       {Say("220 x"), Await("EHLO localhost"), Say("250-x"), Say("250 AUTH PLAIN"), Await("QUIT"),
        Say("221 bye")},
       false,
       "smtp: server doesn't support STARTTLS",
       {"EHLO localhost", "QUIT"}},
      {"HELO only",
       {Say("220 x"), Await("EHLO localhost"), Say("502 no"), Await("HELO localhost"), Say("250 x"),
        Await("QUIT"), Say("221 bye")},
       false,
       "smtp: server doesn't support STARTTLS",
       {"EHLO localhost", "HELO localhost", "QUIT"}},
      {"STARTTLS refused",
       {Say("220 x"), Await("EHLO localhost"), Say("250-x"), Say("250 STARTTLS"), Await("STARTTLS"),
        Say("454 TLS not available"), Await("QUIT"), Say("221 bye")},
       false,
       "454 TLS not available",
       {"EHLO localhost", "STARTTLS", "QUIT"}},
      {"a certificate for another name",
       UpToStartTls({Say("250-x"), Say("250 STARTTLS")}),
       true,
       "tls: certificate verification failed",
       {"EHLO localhost", "STARTTLS"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailMessage m = Message();
    ScriptedServer server(c.script + std::vector<Step>{testkit::Stall()},
                          c.other_cert ? ServerTls{other.cert, other.key} : Tls());
    auto s = DeliverAs(DeliveryMode::kStartTlsRequired, m, server.server_address(), Password(),
                       Options(env));
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().text.starts_with(c.error)) << s.error().text;
    auto t = server.Finish();
    EXPECT_EQ(t.lines, c.lines);
    EXPECT_EQ(t.unexpected, "");
  }
}

// No credentials (an empty MAIL_KEY): no AUTH whatever the server lists, on
// port 25 after the STARTTLS it offers as on 587.
TEST_F(DeliverPlainTls, NoCredentialsNoAuthEvenWhenListed) {
  const ComposeEnv env = FixedEnv();
  for (const bool submission : {false, true}) {
    SCOPED_TRACE(submission);
    MailMessage m = Message();
    ScriptedServer server(UpToStartTls({Say("250-x"), Say("250-AUTH PLAIN"), Say("250 STARTTLS")}) +
                              std::vector<Step>{Await("EHLO localhost"), Say("250-x"),
                                                Say("250 AUTH PLAIN LOGIN")} +
                              AcceptedTransaction("MAIL FROM:<from@example.test>",
                                                  {"to@example.test"}),
                          Tls());
    auto s = submission ? DeliverAs(DeliveryMode::kStartTlsRequired, m, server.server_address(),
                                    nullptr, Options(env))
                        : DeliverAs(DeliveryMode::kPlainWithStartTls, m, server.server_address(),
                                    nullptr, Options(env));
    ASSERT_TRUE(s.has_value()) << s.error().text;
    auto t = server.Finish();
    EXPECT_EQ(t.failure, "");
  }
}

}  // namespace
}  // namespace pelrin

namespace pelrin {
namespace {

using testkit::ScriptedServer;
using testkit::Stall;

using testkit::FingerprintOfFile;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The account's own trust, with nothing in the environment: the CA's
// certificates in place of the host's store (the name still checked), or a
// pinned fingerprint in place of every check. Every failure names the
// server's certificate; after a failed handshake nothing is sent.
TEST(DeliverAccountTrust, CaCertificatesOrAPinInPlaceOfTheHostsStore) {
  const ComposeEnv env = FixedEnv();
  testkit::TempDir dir;
  testkit::TestCa ca(dir, "corp");
  const testkit::CertFiles right = ca.Issue("right", {"127.0.0.1"});
  const testkit::CertFiles wrong_name = ca.Issue("wrong", {"mail.other.test"});
  const CertificateFingerprint right_pin = FingerprintOfFile(right.cert);
  const CertificateFingerprint wrong_name_pin = FingerprintOfFile(wrong_name.cert);
  const CertificateFingerprint zero_pin{};
  const std::string pem = ReadAll(ca.ca_file());
  struct Case {
    const char* name;
    const testkit::CertFiles* cert;
    std::string trusted_pem;
    std::optional<CertificateFingerprint> pin;
    std::string error;  // empty: delivered; else the start of the error
  } cases[] = {
      {"the host's store", &right, "", std::nullopt,
       "tls: certificate verification failed: unable to get local issuer certificate "
       "(certificate subject \"CN=127.0.0.1\", issuer \"CN=pelrin corp CA\", SHA-256 fingerprint " +
           FingerprintText(right_pin) + ")"},
      {"the CA file", &right, pem, std::nullopt, ""},
      {"the CA file, another name", &wrong_name, pem, std::nullopt,
       "tls: certificate verification failed: the certificate is not valid for \"127.0.0.1\""},
      {"the pin alone, another name", &wrong_name, "", wrong_name_pin, ""},
      {"the pin over the CA file", &right, pem, zero_pin,
       "tls: certificate verification failed: its SHA-256 fingerprint is not the pinned " +
           FingerprintText(zero_pin) +
           " (certificate subject \"CN=127.0.0.1\", issuer \"CN=pelrin corp CA\", SHA-256 "
           "fingerprint " +
           FingerprintText(right_pin) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailMessage m = Message();
    const bool delivered = c.error.empty();
    std::vector<Step> script = {StartTls()};
    if (delivered)
      script = script + std::vector<Step>{Say("220 x"), Await("EHLO localhost"), Say("250 x")} +
               AcceptedTransaction("MAIL FROM:<from@example.test>", {"to@example.test"});
    ScriptedServer server(script, ServerTls{c.cert->cert, c.cert->key});
    Account account{"", server.server_address(), DeliveryMode::kTlsFromStart, nullptr};
    account.trusted_pem = c.trusted_pem;
    account.pin = c.pin;
    auto s = DeliverMessage(m, account, Options(env));
    if (delivered) {
      EXPECT_TRUE(s.has_value()) << s.error().text;
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_TRUE(s.error().text.starts_with(c.error)) << s.error().text;
      EXPECT_NE(s.error().text.find("SHA-256 fingerprint " +
                                    FingerprintText(FingerprintOfFile(c.cert->cert))),
                std::string::npos)
          << s.error().text;
    }
    auto t = server.Finish();
    EXPECT_EQ(t.unexpected, "");
  }
}

// EHLO_NAME goes with EHLO, and with HELO after a refused EHLO.
TEST(DeliverAccount, TheEhloNameGoesWithEhloAndHelo) {
  const ComposeEnv env = FixedEnv();
  MailMessage m = Message();
  ScriptedServer server(std::vector<Step>{Say("220 x"), Await("EHLO host.example.org"),
                                          Say("502 no"), Await("HELO host.example.org"),
                                          Say("250 x")} +
                        AcceptedTransaction("MAIL FROM:<from@example.test>", {"to@example.test"}));
  Account account{"", server.server_address(), DeliveryMode::kPlainWithStartTls, nullptr};
  account.ehlo_name = "host.example.org";
  auto s = DeliverMessage(m, account, Options(env));
  EXPECT_TRUE(s.has_value()) << s.error().text;
  EXPECT_EQ(server.Finish().failure, "");
}

// The account's time-out bounds every wait that is longer: a server that
// never greets ends the run after it, and the error names the step and the
// bound.
TEST(DeliverAccount, TheTimeOutBoundsEveryLongerWait) {
  using namespace std::chrono_literals;
  const ComposeEnv env = FixedEnv();
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::string error;
  } cases[] = {
      {"no greeting", {Stall()}, "smtp: waiting for the greeting: timed out after 1 s"},
      {"no reply to MAIL",
       {Say("220 x"), Await("EHLO localhost"), Say("250 x"), Await("MAIL FROM:<from@example.test>"),
        Stall()},
       "smtp: waiting for the reply to MAIL FROM: timed out after 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailMessage m = Message();
    ScriptedServer server(c.script);
    Account account{"", server.server_address(), DeliveryMode::kPlainWithStartTls, nullptr};
    account.timeout = 1s;
    DeliveryOptions options = Options(env);
    options.limits.greeting = options.limits.mail = 30s;
    const auto start = std::chrono::steady_clock::now();
    auto s = DeliverMessage(m, account, options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text, c.error);
  }
}

}  // namespace
}  // namespace pelrin
