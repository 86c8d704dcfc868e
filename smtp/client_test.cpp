#include "smtp/client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "os/stderr.hpp"
#include "os/trace.hpp"
#include "testing/fake_stream.hpp"
#include "testing/quick_limits.hpp"
#include "testing/scripted_server.hpp"
#include "text/base64.hpp"

namespace pelrin {
namespace {

using namespace std::chrono_literals;
using testkit::Await;
using testkit::FakeStreamState;
using testkit::Quick;
using testkit::ReadData;
using testkit::Say;
using testkit::ScriptedServer;
using testkit::Send;
using testkit::Stall;
using testkit::Step;
using testkit::Transcript;
using testkit::operator+;

constexpr const char* kPassword = "s3cret-pa55";

// A client over TCP to the scripted server on 127.0.0.1, a loopback peer.
std::unique_ptr<SmtpClient> Open(const ScriptedServer& server, std::string name = "localhost",
                                 SmtpLimits limits = Quick()) {
  auto client =
      StartClient(MakeTcpStream(server.Connect()), std::move(name), limits, PeerAddress::kLoopback);
  if (!client) ADD_FAILURE() << client.error().text;
  return client ? std::move(*client) : nullptr;
}

// The server script's start: greeting, then EHLO answered with ehlo_lines
// (the last gets the space).
std::vector<Step> Greeting(std::vector<std::string> ehlo_lines) {
  std::vector<Step> steps = {Say("220 mx.example ESMTP"), Await("EHLO localhost")};
  std::string reply;
  for (std::size_t i = 0; i < ehlo_lines.size(); ++i)
    reply += "250" + std::string(i + 1 == ehlo_lines.size() ? " " : "-") + ehlo_lines[i] + "\r\n";
  steps.push_back(Send(reply));
  return steps;
}

void ExpectClean(const Transcript& t) {
  EXPECT_EQ(t.failure, "");
  EXPECT_EQ(t.unexpected, "");
}

TEST(Conversation, WholeDelivery) {
  ScriptedServer server(std::vector<Step>{
      Send("220-mx.example ESMTP\r\n220-second line\r\n220 ready\r\n"), Await("EHLO localhost"),
      Send("250-mx.example hello\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n"
           "250 AUTH LOGIN PLAIN\r\n"),
      Await("AUTH PLAIN AHVzZXIAczNjcmV0LXBhNTU="), Say("235 2.7.0 ok"),
      Await("MAIL FROM:<a@example.org> BODY=8BITMIME SMTPUTF8"), Say("250 ok"),
      Await("RCPT TO:<b@example.org>"), Say("250 ok"), Await("RCPT TO:<c@example.org>"),
      Say("251 will forward"), Await("DATA"), Say("354 go ahead"), ReadData(), Say("250 queued"),
      Await("QUIT"), Say("221 bye")});
  auto client = Open(server);
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->IsTls());
  std::string params;
  EXPECT_TRUE(client->HasExtension("auth", &params));
  EXPECT_EQ(params, "LOGIN PLAIN");
  EXPECT_FALSE(client->HasExtension("STARTTLS"));
  PlainCredentials creds("", "user", Secret::CopyOf(kPassword), "localhost");
  ASSERT_TRUE(client->Authenticate(creds));
  ASSERT_TRUE(client->MailFrom("a@example.org"));
  ASSERT_TRUE(client->RcptTo("b@example.org"));
  ASSERT_TRUE(client->RcptTo("c@example.org"));
  auto data = client->OpenData();
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->Write("Subject: x\n\n"));
  ASSERT_TRUE(data->Write(".dot\nlast"));
  ASSERT_TRUE(data->Close());
  ASSERT_TRUE(client->QuitClient());
  // QUIT's 221 closed the connection: the server sees the end at once.
  Transcript t = server.Finish();
  ExpectClean(t);
  EXPECT_EQ(t.data, "Subject: x\r\n\r\n..dot\r\nlast\r\n.\r\n");
  EXPECT_TRUE(client->CloseClient());  // a second close is harmless
}

// PELRIN_TRACE: one line per reply line and command line, the AUTH line
// with the mechanism only, the content as its size. No credential reaches
// the trace, plain or base64, even with none registered for hiding.
TEST(Trace, TheConversationWithoutTheCredentials) {
  ScriptedServer server(std::vector<Step>{Say("220 mx.example ESMTP"), Await("EHLO localhost"),
                                          Send("250-mx.example hello\r\n250 AUTH PLAIN\r\n"),
                                          Await("AUTH PLAIN AHVzZXIAczNjcmV0LXBhNTU="),
                                          Say("235 2.7.0 ok"), Await("MAIL FROM:<a@example.org>"),
                                          Say("250 ok"), Await("RCPT TO:<b@example.org>"),
                                          Say("250 ok"), Await("DATA"), Say("354 go ahead"),
                                          ReadData(), Say("250 queued"), Await("QUIT"),
                                          Say("221 bye")});
  EnableTrace(true);
  ::testing::internal::CaptureStderr();
  Status s;
  {
    auto client = Open(server);
    ASSERT_TRUE(client);
    PlainCredentials creds("", "user", Secret::CopyOf(kPassword), "localhost");
    s = client->Authenticate(creds);
    if (s) s = client->MailFrom("a@example.org");
    if (s) s = client->RcptTo("b@example.org");
    auto data = client->OpenData();
    if (s && data) s = data->Write(".x\nsecond line");  // "..x" CR LF "second line" CR LF
    if (s && data) s = data->Close();
    if (s) s = client->QuitClient();
  }
  const std::string trace = ::testing::internal::GetCapturedStderr();
  EnableTrace(false);
  ASSERT_TRUE(s) << s.error().text;
  ExpectClean(server.Finish());
  EXPECT_EQ(trace,
            "S: 220 mx.example ESMTP\n"
            "C: EHLO localhost\n"
            "S: 250-mx.example hello\n"
            "S: 250 AUTH PLAIN\n"
            "C: AUTH PLAIN (credentials hidden)\n"
            "S: 235 2.7.0 ok\n"
            "C: MAIL FROM:<a@example.org>\n"
            "S: 250 ok\n"
            "C: RCPT TO:<b@example.org>\n"
            "S: 250 ok\n"
            "C: DATA\n"
            "S: 354 go ahead\n"
            "C: (message content, 18 bytes)\n"
            "C: .\n"
            "S: 250 queued\n"
            "C: QUIT\n"
            "S: 221 bye\n");
  for (const std::string& secret :
       {std::string(kPassword), Base64Encode(kPassword), std::string("AHVzZXIAczNjcmV0LXBhNTU="),
        std::string("czNjcmV0LXBhNTU")})
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
}

TEST(Conversation, RejectedGreetingClosesAndSendsNothing) {
  ScriptedServer server({Say("554-no service"), Say("554 go away")});
  auto client = StartClient(MakeTcpStream(server.Connect()), "localhost", Quick());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text, "554 no service\ngo away");
  EXPECT_EQ(client.error().code, 554);
  Transcript t = server.Finish();
  ExpectClean(t);
  EXPECT_TRUE(t.lines.empty());
}

TEST(Conversation, HeloFallback) {
  ScriptedServer server({Say("220 old"), Await("EHLO localhost"), Say("502 what?"),
                         Await("HELO localhost"), Say("250 old.example"), Await("MAIL FROM:<a@b>"),
                         Say("250 ok")});
  auto client = Open(server);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Greet());
  EXPECT_FALSE(client->HasExtensionTable());
  EXPECT_FALSE(client->HasExtension("8BITMIME"));
  ASSERT_TRUE(client->MailFrom("a@b"));  // no parameters without EHLO
  (void)client->CloseClient();
  ExpectClean(server.Finish());
}

// HELO only after a complete, well-formed EHLO reply other than 250 (the
// server doesn't know EHLO); every other EHLO failure is the greeting's
// error, and nothing follows EHLO.
TEST(Conversation, WhenEhloFailsHeloOnlyAfterACompleteRejection) {
  struct Case {
    const char* name;
    std::string ehlo_reply;  // then HELO's 250, then the server closes
    int fail_at;             // the stream operation that fails, or -1
    std::string error;       // empty: HELO was sent and accepted
  } cases[] = {
      {"502", "502 5.5.1 unrecognized\r\n", -1, ""},
      {"500 on two lines", "500-no\r\n500 really\r\n", -1, ""},
      {"554 with noise inside", "554-a\r\nnoise\r\n554 b\r\n", -1, ""},
      {"malformed", "25\r\n", -1, "short response: 25"},
      {"malformed first line of several", "2x0-a\r\n", -1,
       "smtp: waiting for the reply to EHLO: connection closed by the server"},
      {"closed before a reply", "", -1,
       "smtp: waiting for the reply to EHLO: connection closed by the server"},
      {"closed inside a reply", "250-mx\r\n250-AUTH", -1,
       "smtp: waiting for the reply to EHLO: connection closed by the server"},
      {"the write fails", "250 mx\r\n", 1, "smtp: sending EHLO: injected failure"},
      {"the read fails", "250 mx\r\n", 2, "smtp: waiting for the reply to EHLO: injected failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<testkit::FakeStreamState>();
    state->input = "220 mx\r\n" + c.ehlo_reply;
    if (c.error.empty()) state->input += "250 mx.example\r\n";
    state->fail_at = c.fail_at;
    state->read_size = 8;  // the greeting is one read, so the EHLO reply is the next
    auto client = StartClient(testkit::MakeFakeStream(state), "localhost", Quick());
    ASSERT_TRUE(client);
    auto s = (*client)->Greet();
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().text;
      EXPECT_FALSE((*client)->HasExtensionTable());
      EXPECT_EQ(state->written, "EHLO localhost\r\nHELO localhost\r\n");
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text, c.error);
      EXPECT_EQ(state->written, c.fail_at == 1 ? "" : "EHLO localhost\r\n");
      // The error is remembered, and nothing more goes out.
      EXPECT_EQ((*client)->MailFrom("a@b").error().text, c.error);
      EXPECT_EQ(state->written, c.fail_at == 1 ? "" : "EHLO localhost\r\n");
    }
  }
}

TEST(Conversation, HeloErrorIsRememberedAndNothingMoreIsSent) {
  ScriptedServer server({Say("220 x"), Await("EHLO localhost"), Say("500 no"),
                         Await("HELO localhost"), Say("501 bad name")});
  auto client = Open(server);
  ASSERT_TRUE(client);
  for (int i = 0; i < 2; ++i) {
    auto s = client->Greet();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "501 bad name");
  }
  auto mail = client->MailFrom("a@b");
  ASSERT_FALSE(mail);
  EXPECT_EQ(mail.error().text, "501 bad name");
  EXPECT_FALSE(client->QuitClient());
  EXPECT_FALSE(client->HasExtension("X"));
  (void)client->CloseClient();
  ExpectClean(server.Finish());
}

TEST(Conversation, ExtensionTableKeepsTheServersCase) {
  ScriptedServer server(
      Greeting({"mx", "starttls", "auth plain", "AUTH=LOGIN", "SIZE 10", "SIZE 20", "8bitmime"}) +
      std::vector<Step>{Await("MAIL FROM:<a@b>"), Say("250 ok")});
  auto client = Open(server);
  ASSERT_TRUE(client);
  std::string p;
  EXPECT_FALSE(client->HasExtension("starttls"));
  EXPECT_FALSE(client->HasExtension("AUTH"));
  EXPECT_TRUE(client->HasExtension("size", &p));
  EXPECT_EQ(p, "20");
  EXPECT_TRUE(client->HasExtensionTable());
  ASSERT_TRUE(client->MailFrom("a@b"));  // "8bitmime" is not 8BITMIME
  (void)client->CloseClient();
  ExpectClean(server.Finish());
}

TEST(Conversation, OneLineEhloGivesAnEmptyTable) {
  ScriptedServer server(Greeting({"mx.example"}));
  auto client = Open(server);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->HasExtensionTable());
  EXPECT_FALSE(client->HasExtension("AUTH"));
  (void)client->CloseClient();
  ExpectClean(server.Finish());
}

TEST(Conversation, SetLocalName) {
  ScriptedServer server({Say("220 x"), Await("EHLO client.example"), Say("250 hi")});
  auto client = Open(server);
  ASSERT_TRUE(client);
  auto bad = client->SetLocalName("a\r\nMAIL FROM:<x>");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "smtp: A line must not contain CR or LF");
  ASSERT_TRUE(client->SetLocalName("client.example"));
  auto again = client->SetLocalName("other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "smtp: Hello called after other methods");
  (void)client->CloseClient();
  ExpectClean(server.Finish());
}

// A line break in an address never reaches the server as a command.
TEST(Conversation, InjectedCommandNeverReachesTheServer) {
  ScriptedServer server(Greeting({"mx"}) +
                        std::vector<Step>{Await("MAIL FROM:<a@b>"), Say("250 ok")});
  auto client = Open(server);
  ASSERT_TRUE(client);
  for (auto s : {client->MailFrom("a@b>\r\nRCPT TO:<evil@x"), client->MailFrom("a@b\nDATA")})
    EXPECT_EQ(s.error().text, "smtp: A line must not contain CR or LF");
  ASSERT_TRUE(client->MailFrom("a@b"));
  EXPECT_EQ(client->RcptTo("c@d>\rRSET").error().text, "smtp: A line must not contain CR or LF");
  (void)client->CloseClient();
  ExpectClean(server.Finish());  // nothing after MAIL: no RCPT, no DATA
}

struct AuthCase {
  const char* name;
  std::string server_name;         // the client's
  std::vector<Step> after_ehlo;    // the AUTH exchange as the server plays it
  std::string error;               // empty: success
};

TEST(Authenticate, Paths) {
  const std::string auth_line = "AUTH PLAIN AHVzZXIAczNjcmV0LXBhNTU=";
  const AuthCase cases[] = {
      {"accepted", "localhost", {Await(auth_line), Say("235 ok")}, ""},
      // RFC 4954 4: the exchange ended with the final reply, so no "*".
      {"rejected, two lines: QUIT without a star",
       "localhost",
       {Await(auth_line), Send("535-5.7.8 bad\r\n535 credentials\r\n"), Await("QUIT"),
        Say("221 bye")},
       "535 5.7.8 bad\ncredentials"},
      {"a final reply other than 535: QUIT without a star",
       "localhost",
       {Await(auth_line), Say("454 later"), Await("QUIT"), Say("221 bye")},
       "454 later"},
      {"empty challenge",
       "localhost",
       {Await(auth_line), Say("334 "), Await("*"), Say("501 ok"), Await("QUIT"), Say("221 bye")},
       "unexpected server challenge"},
      {"challenge that isn't base64",
       "localhost",
       {Await(auth_line), Say("334 ab!d"), Await("*"), Say("501 ok"), Await("QUIT"),
        Say("221 bye")},
       "illegal base64 data at input byte 2"},
      {"star answered oddly still ends in QUIT",
       "localhost",
       {Await(auth_line), Say("334 "), Await("*"), Say("250 what"), Await("QUIT"), Say("221 bye")},
       "unexpected server challenge"},
      {"plain connection to another host: QUIT only",
       "mail.example",
       {Await("QUIT"), Say("221 bye")},
       "unencrypted connection"},
      {"another host than the credentials'",
       "127.0.0.1",
       {Await("QUIT"), Say("221 bye")},
       "wrong host name"},
      {"malformed reply: nothing more is sent",
       "localhost",
       {Await(auth_line), Say("23")},
       "short response: 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Greeting({"mx", "AUTH PLAIN"}) + c.after_ehlo);
    auto client = Open(server, c.server_name);
    ASSERT_TRUE(client);
    PlainCredentials creds("", "user", Secret::CopyOf(kPassword), "localhost");
    auto s = client->Authenticate(creds);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().text;
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text, c.error);
      EXPECT_EQ(s.error().text.find(kPassword), std::string::npos);
      // A refusal of the login, by the server's final reply or here, is
      // told apart from a broken exchange (sendmail's callers get 77).
      const bool refused = c.error.starts_with("535") || c.error.starts_with("454") ||
                           c.error == "unencrypted connection" || c.error == "wrong host name";
      EXPECT_EQ(s.error().kind == ErrorKind::kLogin, refused);
    }
    (void)client->CloseClient();
    ExpectClean(server.Finish());
  }
}

// --- what the log line and the trace show of the server's replies ---------

// One run: the greeting, AUTH with the given credentials, then MAIL and
// RCPT while they succeed; the error and the trace.
struct Shown {
  std::string error;
  std::string trace;
};

Shown RunAgainst(std::vector<Step> script, SmtpCredentials& creds) {
  ScriptedServer server(std::move(script));
  EnableTrace(true);
  ::testing::internal::CaptureStderr();
  Status s;
  {
    auto client =
        StartClient(MakeTcpStream(server.Connect()), "localhost", Quick(), PeerAddress::kLoopback);
    if (!client) {
      s = std::unexpected(client.error());
    } else {
      s = (*client)->Authenticate(creds);
      if (s) s = (*client)->MailFrom("me@example.org");
      if (s) s = (*client)->RcptTo("you@example.org");
      (void)(*client)->CloseClient();
    }
  }
  Shown shown;
  shown.trace = ::testing::internal::GetCapturedStderr();
  EnableTrace(false);
  shown.error = s ? "" : s.error().text;
  ExpectClean(server.Finish());
  return shown;
}

constexpr const char* kHidden = "(reply text hidden: it holds the credentials)";

std::string Unpadded(const std::string& b64) { return b64.substr(0, b64.find('=')); }

// A reply from AUTH on that holds a form the credentials sent is shown as
// its code and the mark, whole, on the log line and in the trace: no mark
// stands where the credential stood, and no piece of it is left.
TEST(Hiding, AReplyHoldingAFormIsHiddenWhole) {
  const std::string password = "Secr3t-Pass!";
  const std::string response = std::string("\0me@example.org\0", 16) + password;
  const std::string response64 = Base64Encode(response);
  const std::string auth_line = "AUTH PLAIN " + response64;
  ASSERT_NE(Unpadded(response64), response64);
  struct Case {
    const char* name;
    std::vector<Step> after_auth;  // the server's answer to AUTH and what follows
    std::string error;
    std::string hidden_line;  // the trace's line for the hidden reply
  } cases[] = {
      {"the response echoed in base64 without its padding",
       {Say("535 5.7.8 bad: " + Unpadded(response64)), Await("QUIT"), Say("221 bye")},
       std::string("535 ") + kHidden,
       std::string("S: 535 ") + kHidden},
      {"the password split over two lines",
       {Send("535-5.7.8 no such login Secr3t\r\n535 -Pass!\r\n"), Await("QUIT"), Say("221 bye")},
       std::string("535 ") + kHidden,
       std::string("S: 535 ") + kHidden},
      // A hidden 334 is still answered: PLAIN has no answer to give.
      {"the password in a 334",
       {Say("334 Secr3t-Pass!"), Await("*"), Say("501 ok"), Await("QUIT"), Say("221 bye")},
       "illegal base64 data at input byte 6",
       std::string("S: 334 ") + kHidden},
      {"the password in a 334, in base64",
       {Say("334 " + Base64Encode("you: Secr3t-Pass!")), Await("*"), Say("501 ok"), Await("QUIT"),
        Say("221 bye")},
       "unexpected server challenge",
       std::string("S: 334 ") + kHidden},
      {"8 characters of the response, cut short in a 501",
       {Say("501 5.5.2 bad: " + response64.substr(0, 27) + "..."), Await("QUIT"), Say("221 bye")},
       std::string("501 ") + kHidden,
       std::string("S: 501 ") + kHidden},
      {"base64 split over two lines of the reply to MAIL, each with its enhanced status code",
       {Say("235 ok"), Await("MAIL FROM:<me@example.org>"),
        Send("550-5.7.1 " + response64.substr(0, 20) + "\r\n550 5.7.1 " + response64.substr(20) +
             "\r\n")},
       std::string("550 ") + kHidden,
       std::string("S: 550 ") + kHidden},
      {"the response decoded, in the reply to MAIL",
       {Say("235 ok"), Await("MAIL FROM:<me@example.org>"), Say("550 you sent " + response)},
       std::string("550 ") + kHidden,
       std::string("S: 550 ") + kHidden},
      {"base64 split over two lines of the reply to RCPT",
       {Say("235 ok"), Await("MAIL FROM:<me@example.org>"), Say("250 ok"),
        Await("RCPT TO:<you@example.org>"),
        Send("550-" + response64.substr(0, 10) + "\r\n550 " + response64.substr(10) + "\r\n")},
       std::string("550 ") + kHidden,
       std::string("S: 550 ") + kHidden},
      {"a malformed reply that echoes it",
       {Say("xx " + response64)},
       std::string("short response: ") + kHidden,
       std::string("S: ") + kHidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainCredentials creds("", "me@example.org", Secret::CopyOf(password), "localhost");
    const Shown shown = RunAgainst(Greeting({"mx", "AUTH PLAIN"}) +
                                       std::vector<Step>{Await(auth_line)} + c.after_auth,
                                   creds);
    EXPECT_EQ(shown.error, c.error);
    EXPECT_NE(shown.trace.find(c.hidden_line + "\n"), std::string::npos) << shown.trace;
    for (const std::string& piece : {std::string("Secr3t"), std::string("-Pass"),
                                     response64.substr(0, 10), response64.substr(10, 10)}) {
      EXPECT_EQ(shown.error.find(piece), std::string::npos) << piece;
      EXPECT_EQ(shown.trace.find(piece), std::string::npos) << piece << "\n" << shown.trace;
    }
  }
}

// After the exchange only whole forms count: a later reply may hold a piece
// of the response, and the user name is no secret at all (LOGIN sent it as
// "YQ==").
TEST(Hiding, AfterTheExchangeOnlyWholeForms) {
  const std::string response64 = Base64Encode(std::string("\0me@example.org\0Secr3t-Pass!", 28));
  PlainCredentials plain("", "me@example.org", Secret::CopyOf("Secr3t-Pass!"), "localhost");
  const Shown cut =
      RunAgainst(Greeting({"mx", "AUTH PLAIN"}) +
                     std::vector<Step>{Await("AUTH PLAIN " + response64), Say("235 ok"),
                                       Await("MAIL FROM:<me@example.org>"),
                                       Say("550 5.7.1 " + response64.substr(0, 27) + " Secr3t")},
                 plain);
  EXPECT_EQ(cut.error, "550 5.7.1 " + response64.substr(0, 27) + " Secr3t");

  PlainCredentials login("", "a", Secret::CopyOf("Secr3t-Pass!"), "localhost");
  const Shown user =
      RunAgainst(Greeting({"mx", "AUTH LOGIN"}) +
                     std::vector<Step>{Await("AUTH LOGIN"), Say("334 VXNlcm5hbWU6"), Await("YQ=="),
                                       Say("334 UGFzc3dvcmQ6"), Await(Base64Encode("Secr3t-Pass!")),
                                       Say("235 ok"), Await("MAIL FROM:<me@example.org>"),
                                       Say("550 5.7.1 see https://example.net/YQ-policy")},
                 login);
  EXPECT_EQ(user.error, "550 5.7.1 see https://example.net/YQ-policy");
}

// A password that is a word of the domain stays readable wherever it can't
// be an echo: in the greeting and the EHLO reply (AUTH wasn't sent yet), in
// pelrin's own MAIL line, and in a later reply, where only the encoded forms
// are looked for.
TEST(Hiding, APasswordThatIsAWordOfTheDomainHidesNothingElse) {
  PlainCredentials creds("", "me@example.org", Secret::CopyOf("example"), "localhost");
  const Shown shown =
      RunAgainst({Say("220 mail.example.org ESMTP"), Await("EHLO localhost"),
                  Send("250-mail.example.org\r\n250 AUTH PLAIN\r\n"),
                  Await("AUTH PLAIN " + Base64Encode(std::string("\0me@example.org\0example", 23))),
                  Say("235 2.7.0 ok"), Await("MAIL FROM:<me@example.org>"),
                  Say("550 5.7.1 <me@example.org> not allowed")},
                 creds);
  EXPECT_EQ(shown.error, "550 5.7.1 <me@example.org> not allowed");
  EXPECT_EQ(shown.trace,
            "S: 220 mail.example.org ESMTP\n"
            "C: EHLO localhost\n"
            "S: 250-mail.example.org\n"
            "S: 250 AUTH PLAIN\n"
            "C: AUTH PLAIN (credentials hidden)\n"
            "S: 235 2.7.0 ok\n"
            "C: MAIL FROM:<me@example.org>\n"
            "S: 550 5.7.1 <me@example.org> not allowed\n");
}

// Nothing is looked for before AUTH went out (a server can't echo what it
// hasn't received), and the bare password only in the AUTH exchange's own
// replies.
TEST(Hiding, WhereEachFormIsLookedFor) {
  const std::string response64 = Base64Encode(std::string("\0me@example.org\0Secr3t-Pass", 27));
  PlainCredentials creds("", "me@example.org", Secret::CopyOf("Secr3t-Pass"), "localhost");
  const Shown shown =
      RunAgainst({Say("220 " + response64 + " Secr3t-Pass"), Await("EHLO localhost"),
                  Send("250-mx Secr3t-Pass\r\n250 AUTH PLAIN\r\n"),
                  Await("AUTH PLAIN " + response64), Say("235 ok"),
                  Await("MAIL FROM:<me@example.org>"), Say("550 Secr3t-Pass is no sender")},
                 creds);
  EXPECT_EQ(shown.error, "550 Secr3t-Pass is no sender");
  EXPECT_EQ(shown.trace.rfind("S: 220 " + response64 +
                                  " Secr3t-Pass\nC: EHLO localhost\n"
                                  "S: 250-mx Secr3t-Pass\n",
                              0),
            0u)
      << shown.trace;
}

// A password under 6 characters is looked for only inside the forms: alone
// it would hide ordinary words.
TEST(Hiding, AShortPasswordOnlyInsideTheForms) {
  for (const auto& [reply, error] :
       {std::pair<std::string, std::string>{"535 ok, not you", "535 ok, not you"},
        {"535 " + Base64Encode(std::string("\0u\0ok", 5)), std::string("535 ") + kHidden}}) {
    PlainCredentials creds("", "u", Secret::CopyOf("ok"), "localhost");
    const Shown shown =
        RunAgainst(Greeting({"mx", "AUTH PLAIN"}) +
                       std::vector<Step>{Await("AUTH PLAIN " +
                                               Base64Encode(std::string("\0u\0ok", 5))),
                                         Say(reply), Await("QUIT"), Say("221 bye")},
                   creds);
    EXPECT_EQ(shown.error, error);
  }
}

// RFC 4954 4, LOGIN when the list holds LOGIN and not PLAIN: no initial
// response, then the user name and the password, each in base64 on a line
// of its own in answer to a 334; the trace shows neither.
TEST(Login, UserThenPasswordEachInAnswerToA334) {
  const std::string user64 = Base64Encode("me@example.org");
  const std::string pass64 = Base64Encode("Secr3t-Pass");
  struct Case {
    const char* name;
    std::vector<Step> exchange;
    std::string error;
  } cases[] = {
      {"accepted",
       {Await("AUTH LOGIN"), Say("334 VXNlcm5hbWU6"), Await(user64), Say("334 UGFzc3dvcmQ6"),
        Await(pass64), Say("235 2.7.0 ok"), Await("MAIL FROM:<me@example.org>"), Say("250 ok"),
        Await("RCPT TO:<you@example.org>"), Say("250 ok")},
       ""},
      {"a wrong password: QUIT, no star",
       {Await("AUTH LOGIN"), Say("334 VXNlcm5hbWU6"), Await(user64), Say("334 UGFzc3dvcmQ6"),
        Await(pass64), Say("535 5.7.8 authentication failed"), Await("QUIT"), Say("221 bye")},
       "535 5.7.8 authentication failed"},
      {"the password echoed without its padding",
       {Await("AUTH LOGIN"), Say("334 VXNlcm5hbWU6"), Await(user64), Say("334 UGFzc3dvcmQ6"),
        Await(pass64), Say("535 bad " + Unpadded(pass64)), Await("QUIT"), Say("221 bye")},
       std::string("535 ") + kHidden},
      {"a third challenge: star and QUIT",
       {Await("AUTH LOGIN"), Say("334 VXNlcm5hbWU6"), Await(user64), Say("334 UGFzc3dvcmQ6"),
        Await(pass64), Say("334 UGFzc3dvcmQ6"), Await("*"), Say("501 cancelled"), Await("QUIT"),
        Say("221 bye")},
       "unexpected server challenge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainCredentials creds("", "me@example.org", Secret::CopyOf("Secr3t-Pass"), "localhost");
    const Shown shown = RunAgainst(Greeting({"mx", "AUTH LOGIN CRAM-MD5"}) + c.exchange, creds);
    EXPECT_EQ(shown.error, c.error);
    EXPECT_NE(shown.trace.find("C: AUTH LOGIN\nS: 334 VXNlcm5hbWU6\nC: (credentials hidden)\n"
                               "S: 334 UGFzc3dvcmQ6\nC: (credentials hidden)\n"),
              std::string::npos)
        << shown.trace;
    for (const std::string& form : {user64, Unpadded(pass64), std::string("Secr3t-Pass")})
      EXPECT_EQ(shown.trace.find(form), std::string::npos) << form;
  }
}

// The refusal rules come before any mechanism: LOGIN over a plain
// connection to another host sends nothing but QUIT.
TEST(Login, RefusedInTheClearLikePlain) {
  PlainCredentials creds("", "me@example.org", Secret::CopyOf("Secr3t-Pass"), "mail.example");
  ScriptedServer server(Greeting({"mx", "AUTH LOGIN"}) +
                        std::vector<Step>{Await("QUIT"), Say("221 bye")});
  auto client = Open(server, "mail.example");
  ASSERT_TRUE(client);
  auto s = client->Authenticate(creds);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "unencrypted connection");
  (void)client->CloseClient();
  ExpectClean(server.Finish());
}

// XOAUTH2 and OAUTHBEARER whatever the server lists; the server's JSON
// error comes as a 334, answered as each mechanism says, and the final
// reply is the error, with the error's status.
TEST(Bearer, TheErrorChallengeAndTheFinalReply) {
  const std::string json64 = Base64Encode(R"({"status":"401","schemes":"bearer"})");
  struct Case {
    BearerMechanism mechanism;
    std::string response;
    std::string answer;  // the line that answers the 334
  } cases[] = {
      {BearerMechanism::kXoauth2,
       "user=me@example.org\x01"
       "auth=Bearer ya29.token\x01\x01",
       ""},
      {BearerMechanism::kOauthBearer,
       "n,a=me@example.org,\x01host=localhost\x01port=587\x01"
       "auth=Bearer ya29.token\x01\x01",
       "AQ=="},
  };
  for (const auto& c : cases) {
    const std::string name = c.mechanism == BearerMechanism::kXoauth2 ? "XOAUTH2" : "OAUTHBEARER";
    SCOPED_TRACE(name);
    BearerCredentials creds(c.mechanism, "me@example.org", Secret::CopyOf("ya29.token"),
                            "localhost", "587");
    const Shown shown =
        RunAgainst(Greeting({"mx", "AUTH PLAIN LOGIN"}) +
                       std::vector<Step>{Await("AUTH " + name + " " + Base64Encode(c.response)),
                                         Say("334 " + json64), Await(c.answer),
                                         Say("535 5.7.8 Authentication failed"), Await("QUIT"),
                                         Say("221 bye")},
                   creds);
    EXPECT_EQ(shown.error, "535 5.7.8 Authentication failed (status 401)");
    std::string traced = "C: AUTH " + name;
    traced += " (credentials hidden)\nS: 334 " + json64;
    traced += "\nC: " + c.answer;
    traced += "\nS: 535 5.7.8 Authentication failed\n";
    EXPECT_NE(shown.trace.find(traced), std::string::npos) << shown.trace;
    EXPECT_EQ(shown.trace.find("ya29"), std::string::npos);
  }
}

// The 334 is read decoded: one that holds the token, or 6 bytes of it, is
// hidden in the trace, still answered, and its status is left out of the
// error.
TEST(Bearer, TheTokenEchoedIsHiddenAndAStatusHoldingItIsDropped) {
  const std::string response64 = Base64Encode(
      "user=me@example.org\x01"
      "auth=Bearer ya29.token\x01\x01");
  for (const std::string status : {"ya29.token", "401 a29.to"}) {
    SCOPED_TRACE(status);
    BearerCredentials creds(BearerMechanism::kXoauth2, "me@example.org",
                            Secret::CopyOf("ya29.token"), "localhost", "465");
    const std::string json64 = Base64Encode(R"({"status":")" + status + R"("})");
    const Shown shown =
        RunAgainst(Greeting({"mx"}) + std::vector<Step>{Await("AUTH XOAUTH2 " + response64),
                                                        Say("334 " + json64), Await(""),
                                                        Say("535 5.7.8 no"), Await("QUIT"),
                                                        Say("221 bye")},
                   creds);
    EXPECT_EQ(shown.error, "535 5.7.8 no");
    EXPECT_NE(shown.trace.find(std::string("S: 334 ") + kHidden + "\nC: \nS: 535 5.7.8 no\n"),
              std::string::npos)
        << shown.trace;
    EXPECT_EQ(shown.trace.find(json64), std::string::npos);
  }
}

// A password that holds a piece of LOGIN's prompt ("Password:") hides the
// prompt, which is still answered.
TEST(Login, APromptHiddenForThePasswordIsStillAnswered) {
  PlainCredentials creds("", "me@example.org", Secret::CopyOf("Password1"), "localhost");
  const Shown shown =
      RunAgainst(Greeting({"mx", "AUTH LOGIN"}) +
                     std::vector<Step>{Await("AUTH LOGIN"), Say("334 VXNlcm5hbWU6"),
                                       Await(Base64Encode("me@example.org")),
                                       Say("334 UGFzc3dvcmQ6"), Await(Base64Encode("Password1")),
                                       Say("235 2.7.0 ok"), Await("MAIL FROM:<me@example.org>"),
                                       Say("250 ok"), Await("RCPT TO:<you@example.org>"),
                                       Say("250 ok")},
                 creds);
  EXPECT_EQ(shown.error, "");
  EXPECT_NE(shown.trace.find(std::string("S: 334 ") + kHidden +
                             "\nC: (credentials hidden)\n"
                             "S: 235 2.7.0 ok\n"),
            std::string::npos)
      << shown.trace;
}

// Credentials of a mechanism "X" with an initial response of the test's
// choosing, answering one challenge.
class LentCredentials final : public SmtpCredentials {
 public:
  explicit LentCredentials(std::string initial) : initial_(std::move(initial)) {}
  const std::string& Host() const override { return host_; }
  Result<AuthStart> StartAuth(const ServerAuthInfo&) override { return AuthStart{"X", initial_}; }
  Result<std::optional<AuthAnswer>> NextAuth(std::string_view, bool more) override {
    if (more) return std::optional<AuthAnswer>(AuthAnswer{"second-secret", true});
    return std::optional<AuthAnswer>();
  }
  CredentialForms Forms() const override { return {}; }
  std::string initial_;
  std::string host_ = "localhost";
};

// Quick() with a write buffer of 4096 bytes, so that short lines and
// contents already fill it.
SmtpLimits SmallWrites() {
  SmtpLimits limits = Quick();
  limits.write_block = 4096;
  return limits;
}

bool AllZero(const char* p, std::size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == '\0'; });
}

// The secret, base64-encoded, lives in the client's write buffer only, which
// is wiped once the line is flushed, however long the line (the write
// buffer holds 4096 bytes here).
TEST(Authenticate, SecretsAreWipedOnceSent) {
  for (std::size_t size : {0, 1, 2, 3, 3066, 3067, 5000}) {
    SCOPED_TRACE(size);
    std::string initial(size, '\0');
    for (std::size_t i = 0; i < size; ++i) initial[i] = static_cast<char>('a' + i % 26);
    if (size >= 3) initial.replace(0, 3, std::string("\0u\0", 3));
    const std::string expected_line = size == 0 ? "AUTH X" : "AUTH X " + Base64Encode(initial);
    auto state = std::make_shared<testkit::FakeStreamState>();
    state->tls = true;
    state->input = "220 mx\r\n250-mx\r\n250 AUTH X\r\n334 \r\n235 ok\r\n";
    auto client = StartClient(testkit::MakeFakeStream(state), "localhost", SmallWrites());
    ASSERT_TRUE(client);
    LentCredentials creds(initial);
    EnableTrace(true);
    ::testing::internal::CaptureStderr();
    auto s = (*client)->Authenticate(creds);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EnableTrace(false);
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(state->written, "EHLO localhost\r\n" + expected_line + "\r\n" +
                                  Base64Encode("second-secret") + "\r\n");
    // The client's write buffer, where each AUTH write came from.
    std::size_t checked = 0;
    for (const auto& w : state->writes) {
      if (w.bytes.rfind("EHLO", 0) == 0) continue;
      EXPECT_TRUE(AllZero(w.buffer, w.bytes.size())) << "a write at operation " << w.operation;
      ++checked;
    }
    EXPECT_GE(checked, 2u);
    const std::string auth_traced = size == 0 ? "C: AUTH X\n" : "C: AUTH X (credentials hidden)\n";
    EXPECT_NE(trace.find(auth_traced + "S: 334 \nC: (credentials hidden)\n"), std::string::npos)
        << trace;
    EXPECT_EQ(trace.find(Base64Encode("second-secret")), std::string::npos);
  }
}

// RFC 4954 4: an initial response that would make the AUTH line longer than
// 12,288 octets (CR LF included) goes after the server's empty 334; one
// that fits goes on the line. A 334 with text in place of the empty one is
// no place for it.
TEST(Authenticate, AnInitialResponseTooLongForTheLineWaitsForAnEmpty334) {
  struct Case {
    std::size_t size;  // "AUTH X " + base64 + CR LF: 9 + 4 * ceil(size / 3)
    std::string replies;
    bool inline_response;
    std::string error;
  } cases[] = {
      {9207, "334 \r\n235 ok\r\n", true, ""},  // a line of 12,285 octets
      {9208, "334 \r\n334 \r\n235 ok\r\n", false, ""},  // 12,289
      {65536, "334 \r\n334 \r\n235 ok\r\n", false, ""},
      {9208, "334 bW9yZQ==\r\n501 cancelled\r\n221 bye\r\n", false, "unexpected server challenge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string initial(c.size, 'x');
    auto state = std::make_shared<testkit::FakeStreamState>();
    state->tls = true;
    state->input = "220 mx\r\n250-mx\r\n250 AUTH X\r\n" + c.replies;
    auto client = StartClient(testkit::MakeFakeStream(state), "localhost", Quick());
    ASSERT_TRUE(client);
    LentCredentials creds(initial);
    EnableTrace(true);
    ::testing::internal::CaptureStderr();
    auto s = (*client)->Authenticate(creds);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EnableTrace(false);
    EXPECT_EQ(s ? "" : s.error().text, c.error);
    const std::string second = Base64Encode("second-secret") + "\r\n";
    if (c.inline_response) {
      EXPECT_EQ(state->written,
                "EHLO localhost\r\nAUTH X " + Base64Encode(initial) + "\r\n" + second);
    } else if (c.error.empty()) {
      EXPECT_EQ(state->written,
                "EHLO localhost\r\nAUTH X\r\n" + Base64Encode(initial) + "\r\n" + second);
      EXPECT_NE(trace.find("C: AUTH X\nS: 334 \nC: (credentials hidden)\nS: 334 \n"),
                std::string::npos)
          << trace;
    } else {
      EXPECT_EQ(state->written, "EHLO localhost\r\nAUTH X\r\n*\r\nQUIT\r\n");
    }
  }
}

// PlainCredentials wipe the password and the response they lent when they
// go: built in storage the test owns, with a password short enough to live
// inside the object.
TEST(PlainCredentialsWipe, NothingLeftAfterDestruction) {
  const std::string password = "pw-0123456";
  alignas(PlainCredentials) unsigned char storage[sizeof(PlainCredentials)];
  auto* creds = new (storage) PlainCredentials("", "u", Secret::CopyOf(password), "h");
  auto start = creds->StartAuth(ServerAuthInfo{"h", true, {}, false});
  ASSERT_TRUE(start);
  auto holds = [&](std::string_view needle) {
    const auto* begin = reinterpret_cast<const char*>(storage);
    return std::search(begin, begin + sizeof storage, needle.begin(), needle.end()) !=
           begin + sizeof storage;
  };
  ASSERT_TRUE(holds(password));  // the test can see it there
  creds->~PlainCredentials();
  EXPECT_FALSE(holds(password));
  EXPECT_FALSE(holds("pw-01"));
}

// After "*" the reply must come whole before QUIT may follow: a "*" whose
// reply never came leaves the conversation out of step.
TEST(Authenticate, NoQuitAfterAnUnansweredStar) {
  auto state = std::make_shared<testkit::FakeStreamState>();
  state->tls = true;
  state->input = "220 mx\r\n250-mx\r\n250 AUTH PLAIN\r\n334 \r\n";  // then closed
  auto client = StartClient(testkit::MakeFakeStream(state), "localhost", Quick());
  ASSERT_TRUE(client);
  PlainCredentials creds("", "user", Secret::CopyOf(kPassword), "localhost");
  auto s = (*client)->Authenticate(creds);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "unexpected server challenge");
  EXPECT_EQ(state->written, "EHLO localhost\r\nAUTH PLAIN AHVzZXIAczNjcmV0LXBhNTU=\r\n*\r\n");
}

// The plain-AUTH exemption for a local server name holds only when the
// connection really ends on this machine, as the caller found it.
TEST(Authenticate, InTheClearOnlyToALoopbackPeer) {
  for (const PeerAddress peer : {PeerAddress::kLoopback, PeerAddress::kOther}) {
    const bool loopback = peer == PeerAddress::kLoopback;
    SCOPED_TRACE(loopback);
    auto state = std::make_shared<testkit::FakeStreamState>();
    state->input = "220 mx\r\n250-mx\r\n250 AUTH PLAIN\r\n" +
                   std::string(loopback ? "235 ok\r\n" : "221 bye\r\n");
    auto client = StartClient(testkit::MakeFakeStream(state), "localhost", Quick(), peer);
    ASSERT_TRUE(client) << client.error().text;
    PlainCredentials creds("", "user", Secret::CopyOf(kPassword), "localhost");
    auto s = (*client)->Authenticate(creds);
    EXPECT_EQ(s ? "ok" : s.error().text, loopback ? "ok" : "unencrypted connection");
    // QUIT, and no AUTH, when the peer isn't known to be this machine.
    EXPECT_EQ(state->written,
              "EHLO localhost\r\n" +
                  std::string(loopback ? "AUTH PLAIN AHVzZXIAczNjcmV0LXBhNTU=\r\n" : "QUIT\r\n"));
  }
}

TEST(IsLoopbackPeer, OnlyLoopbackIpPeers) {
  ScriptedServer server({});
  UniqueFd v4 = server.Connect();
  EXPECT_TRUE(IsLoopbackPeer(v4.Get()));
  // An IPv6 socket reaching 127.0.0.1 as ::ffff:127.0.0.1.
  UniqueFd mapped(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<uint16_t>(server.port()));
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr), 1);
  if (connect(mapped.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    EXPECT_TRUE(IsLoopbackPeer(mapped.Get()));
  }
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  EXPECT_FALSE(IsLoopbackPeer(a.Get()));
  UniqueFd unconnected(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(IsLoopbackPeer(unconnected.Get()));
  EXPECT_FALSE(IsLoopbackPeer(-1));
}

TEST(IsLoopbackPeer, Ipv6Loopback) {
  UniqueFd listener(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof addr;
  if (!listener.Valid() || bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0)
    GTEST_SKIP() << "no ::1 here";
  ASSERT_EQ(listen(listener.Get(), 1), 0);
  ASSERT_EQ(getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  UniqueFd client(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connect(client.Get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_TRUE(IsLoopbackPeer(client.Get()));
}

TEST(Quit, AnythingButTwoTwentyOneFailsAndKeepsTheConnection) {
  ScriptedServer server(Greeting({"mx"}) + std::vector<Step>{Await("QUIT"), Say("250 ok")});
  auto client = Open(server);
  ASSERT_TRUE(client);
  auto s = client->QuitClient();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "250 ok");
  EXPECT_EQ(s.error().code, 250);
  ASSERT_TRUE(client->CloseClient());
  ExpectClean(server.Finish());
}

// --- over an in-memory stream ----------------------------------------------

struct Fake {
  std::shared_ptr<FakeStreamState> state = std::make_shared<FakeStreamState>();
  std::unique_ptr<SmtpClient> client;

  explicit Fake(const std::string& input) {
    state->input = "220 hi\r\n" + input;
    auto c = StartClient(testkit::MakeFakeStream(state), "localhost", SmallWrites());
    if (!c) ADD_FAILURE() << c.error().text;
    if (c) client = std::move(*c);
  }
};

TEST(Rcpt, CodesTwoFiftyToTwoFiftyNine) {
  for (int code : {250, 251, 252, 259, 249, 260, 354, 450, 550}) {
    Fake f(std::to_string(code) + " x\r\n");
    ASSERT_TRUE(f.client);
    auto s = f.client->RcptTo("u@example");
    EXPECT_EQ(bool(s), code >= 250 && code <= 259) << code;
    if (!s) {
      EXPECT_EQ(s.error().code, code);
    }
    EXPECT_EQ(f.state->written, "RCPT TO:<u@example>\r\n");  // no Greet before RCPT
  }
}

TEST(Data, LineStatesAndTheEndOfData) {
  struct Case {
    std::string content;
    std::string wire;
  } cases[] = {
      {"", "\r\n.\r\n"},
      {"a", "a\r\n.\r\n"},
      {"a\r\n", "a\r\n.\r\n"},
      {"a\n", "a\r\n.\r\n"},
      {"a\r", "a\r\n.\r\n"},
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {"l1\n.l2\nl3", "l1\r\n..l2\r\nl3\r\n.\r\n"},
      {".", "..\r\n.\r\n"},
      {".\r\n", "..\r\n.\r\n"},
      {"a\r\n.\r\n", "a\r\n..\r\n.\r\n"},
      {"a\rb", "a\rb\r\n.\r\n"},
      {"a\r.b", "a\r.b\r\n.\r\n"},
      {"a\r\r\n", "a\r\r\r\n.\r\n"},
      {"a\n\n.", "a\r\n\r\n..\r\n.\r\n"},
      {"x.\n..\n", "x.\r\n...\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << ::testing::PrintToString(c.content) << (bytewise ? " byte by byte" : ""));
      Fake f("354 go\r\n250 ok\r\n");
      ASSERT_TRUE(f.client);
      auto w = f.client->OpenData();
      ASSERT_TRUE(w);
      if (bytewise) {
        for (char ch : c.content) ASSERT_TRUE(w->Write(std::string_view(&ch, 1)));
      } else {
        ASSERT_TRUE(w->Write(c.content));
      }
      ASSERT_TRUE(w->Close());
      EXPECT_EQ(f.state->written, "DATA\r\n" + c.wire);
    }
  }
}

TEST(Data, ContentLargerThanTheBufferStreamsThrough) {
  std::string content;
  std::string wire;
  for (int i = 0; i < 3000; ++i) {
    content += ".line " + std::to_string(i) + "\n";
    wire += "..line " + std::to_string(i) + "\r\n";
  }
  content += std::string(10000, 'y') + "\n.";  // one line longer than the buffer
  wire += std::string(10000, 'y') + "\r\n..\r\n";
  Fake f("354 go\r\n250 ok\r\n");
  ASSERT_TRUE(f.client);
  auto w = f.client->OpenData();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write(content));
  EXPECT_GT(f.state->operations, 3);  // written block by block, not at the close
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(f.state->written, "DATA\r\n" + wire + ".\r\n");
}

TEST(Data, AFailedWriteSaysHowMuchWasTaken) {
  Fake f("354 go\r\n250 ok\r\n");
  ASSERT_TRUE(f.client);
  auto w = f.client->OpenData();
  ASSERT_TRUE(w);
  f.state->fail_at = f.state->operations;  // the first block written
  std::size_t taken = 0;
  auto s = w->Write(std::string(10000, 'x'), &taken);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "smtp: writing the message content: injected failure");
  EXPECT_EQ(taken, 4096u);
}

TEST(Data, ACommandClosesTheOpenWriterFirst) {
  Fake f("250 mx\r\n354 go\r\n250 queued\r\n221 bye\r\n");
  ASSERT_TRUE(f.client);
  ASSERT_TRUE(f.client->Greet());
  auto w = f.client->OpenData();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("body"));
  // The end-of-data reply is not read, so QUIT meets it.
  auto quit = f.client->QuitClient();
  ASSERT_FALSE(quit);
  EXPECT_EQ(quit.error().text, "250 queued");
  EXPECT_EQ(f.state->written, "EHLO localhost\r\nDATA\r\nbody\r\n.\r\nQUIT\r\n");
  EXPECT_EQ(w->Write("more").error().text, "smtp: the data writer is closed");
  EXPECT_EQ(w->Close().error().text, "smtp: the data writer is closed");
}

TEST(Data, RejectedDataGivesNoWriter) {
  Fake f("554 no\r\n");
  ASSERT_TRUE(f.client);
  auto w = f.client->OpenData();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "554 no");
}

// The step whose name the error of a failed operation must carry: the
// command being written, or the one whose reply was awaited.
std::string StepOfFailure(const testkit::FakeStreamState& st) {
  static const std::pair<std::string_view, const char*> kCommands[] = {
      {"EHLO ", "EHLO"},           {"STARTTLS\r\n", "STARTTLS"}, {"AUTH ", "AUTH"},
      {"MAIL FROM:", "MAIL FROM"}, {"RCPT TO:", "RCPT TO"},      {"DATA\r\n", "DATA"},
      {"QUIT\r\n", "QUIT"}};
  auto command = [](std::string_view bytes) -> std::string {
    for (const auto& [prefix, name] : kCommands)
      if (bytes.substr(0, prefix.size()) == prefix) return name;
    return {};
  };
  if (st.failed_write) {
    const std::string c = command(st.failed_bytes);
    return c.empty() ? "writing the message content" : "sending " + c;
  }
  if (st.writes.empty()) return "waiting for the greeting";
  const std::string c = command(st.writes.back().bytes);
  return c.empty() ? "waiting for the reply to the end of data" : "waiting for the reply to " + c;
}

// Every read and write of a whole conversation fails in turn, and the server
// hands over one byte at a time: each run ends in an error that names the
// step that failed, and nothing is sent after the failure, until the failure
// point lies beyond the conversation.
TEST(Faults, EveryStepFailsNamingItsStepAndSendsNothingMore) {
  const std::string replies =
      "250-mx\r\n250 STARTTLS\r\n220 go\r\n250-mx\r\n250-8BITMIME\r\n250 AUTH PLAIN\r\n"
      "235 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n250 queued\r\n221 bye\r\n";
  const TlsWrapper pass_through = testkit::PassThroughTls;
  bool reached_end = false;
  for (int n = 0; n < 1000 && !reached_end; ++n) {
    SCOPED_TRACE(n);
    auto state = std::make_shared<testkit::FakeStreamState>();
    state->input = "220 hi\r\n" + replies;
    state->read_size = 1;
    state->fail_at = n;
    auto run = [&]() -> Status {
      auto client =
          StartClient(testkit::MakeFakeStream(state), "localhost", Quick(), PeerAddress::kLoopback);
      if (!client) return std::unexpected(client.error());
      SmtpClient& c = **client;
      PlainCredentials creds("", "user", Secret::CopyOf(kPassword), "localhost");
      Status s = c.UpgradeToTls(TlsClientSettings{"localhost"}, pass_through);
      if (s) s = c.Authenticate(creds);
      if (s) s = c.MailFrom("a@b");
      if (s) s = c.RcptTo("c@d");
      if (s) {
        auto w = c.OpenData();
        if (!w) {
          s = std::unexpected(w.error());
        } else {
          s = w->Write(std::string(5000, 'x') + "\n.\n");
          if (s) s = w->Close();
        }
      }
      if (s) s = c.QuitClient();
      (void)c.CloseClient();
      return s;
    };
    Status s = run();
    EXPECT_TRUE(state->closed);
    if (state->operations <= n) {
      reached_end = true;  // the failure was never injected
      EXPECT_TRUE(s) << s.error().text;
      continue;
    }
    ASSERT_FALSE(s) << "the failure at operation " << n << " went unnoticed";
    EXPECT_EQ(s.error().text, "smtp: " + StepOfFailure(*state) + ": injected failure");
    EXPECT_EQ(s.error().text.find(kPassword), std::string::npos);
    for (const auto& w : state->writes)
      EXPECT_LT(w.operation, n) << "sent after the failure: " << w.bytes;
  }
  EXPECT_TRUE(reached_end);
}

// --- bounds on a hostile or stalled server ---------------------------------

TEST(Bounds, StalledServerTimesOutNamingTheStep) {
  SmtpLimits t = Quick();
  t.greeting = 150ms;
  {
    ScriptedServer server({Stall()});
    auto client = StartClient(MakeTcpStream(server.Connect()), "localhost", t);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text, "smtp: waiting for the greeting: timed out after 150 ms");
    server.Finish();
  }
  t.mail = 200ms;
  {
    ScriptedServer server(Greeting({"mx"}) + std::vector<Step>{Await("MAIL FROM:<a@b>"), Stall()});
    auto client = Open(server, "localhost", t);
    ASSERT_TRUE(client);
    const auto start = std::chrono::steady_clock::now();
    auto s = client->MailFrom("a@b");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "smtp: waiting for the reply to MAIL FROM: timed out after 200 ms");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    (void)client->CloseClient();
    server.Finish();
  }
}

TEST(Bounds, EndlessReplyFails) {
  ScriptedServer server({Say("220 x"), Await("EHLO localhost"),
                         testkit::Flood("250-" + std::string(200, 'x') + "\r\n")});
  auto client = Open(server);
  ASSERT_TRUE(client);
  auto s = client->Greet();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "smtp: waiting for the reply to EHLO: reply longer than 1000 lines");
  (void)client->CloseClient();
  EXPECT_EQ(server.Finish().lines, std::vector<std::string>{"EHLO localhost"});  // no HELO
}

TEST(Bounds, ServerThatClosesIsAnError) {
  ScriptedServer server({Say("220 x"), Await("EHLO localhost"), testkit::HangUp()});
  auto client = Open(server);
  ASSERT_TRUE(client);
  auto s = client->Greet();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text.rfind("smtp: waiting for the reply to EHLO: ", 0), 0u) << s.error().text;
  (void)client->CloseClient();
}

}  // namespace
}  // namespace pelrin
