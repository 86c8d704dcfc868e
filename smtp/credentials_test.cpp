#include "smtp/credentials.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text/base64.hpp"

namespace pelrin {
namespace {

using namespace std::string_view_literals;

TEST(MayAuthenticate, TlsOrALoopbackPeerAndTheConfiguredHost) {
  struct Case {
    std::string server_name;
    bool tls;
    bool loopback;  // the connected peer
    std::string host;
    std::string error;  // empty: allowed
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
    auto s = MayAuthenticate(ServerAuthInfo{c.server_name, c.tls, {}, c.loopback}, c.host);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().text;
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text, c.error);
    }
  }
}

std::vector<std::string> Revealed(const std::vector<Secret>& forms) {
  std::vector<std::string> out;
  out.reserve(forms.size());
  for (const Secret& f : forms) out.emplace_back(f.Reveal());
  return out;
}

// PLAIN whenever the list holds PLAIN, or holds neither; LOGIN only for a
// list with LOGIN and without PLAIN.
TEST(PlainCredentials, TheMechanismByTheServersList) {
  struct Case {
    std::vector<std::string> listed;
    const char* mechanism;
  } cases[] = {
      {{"PLAIN"}, "PLAIN"},
      {{"LOGIN", "PLAIN"}, "PLAIN"},
      {{"PLAIN", "LOGIN"}, "PLAIN"},
      {{}, "PLAIN"},
      {{"CRAM-MD5"}, "PLAIN"},
      {{"LOGIN"}, "LOGIN"},
      {{"CRAM-MD5", "LOGIN"}, "LOGIN"},
      {{"login"}, "PLAIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.listed));
    PlainCredentials creds("", "user@example", Secret::CopyOf("p4ss\x01word"), "h");
    auto start = creds.StartAuth(ServerAuthInfo{"h", true, c.listed, false});
    ASSERT_TRUE(start);
    EXPECT_EQ(start->mechanism, c.mechanism);
    EXPECT_EQ(start->initial_response,
              c.mechanism == "PLAIN"sv ? "\0user@example\0p4ss\x01word"sv : ""sv);
  }
  PlainCredentials with_identity("admin", "u", Secret::CopyOf("p"), "h");
  auto start = with_identity.StartAuth(ServerAuthInfo{"h", true, {}, false});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->initial_response, "admin\0u\0p"sv);
}

TEST(PlainCredentials, PlainAnswersNoChallenge) {
  PlainCredentials creds("", "u", Secret::CopyOf("p"), "h");
  ASSERT_TRUE(creds.StartAuth(ServerAuthInfo{"h", true, {"PLAIN"}, false}));
  auto more = creds.NextAuth("", true);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().text, "unexpected server challenge");
  auto done = creds.NextAuth("2.7.0 ok", false);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->has_value());
}

TEST(PlainCredentials, LoginAnswersUserThenPasswordThenNothingMore) {
  PlainCredentials creds("", "me@example.org", Secret::CopyOf("Secr3t-Pass"), "h");
  ASSERT_TRUE(creds.StartAuth(ServerAuthInfo{"h", true, {"LOGIN"}, false}));
  // The prompts are not read: any challenge gets the next answer.
  for (std::string_view expected : {"me@example.org"sv, "Secr3t-Pass"sv}) {
    auto next = creds.NextAuth("whatever", true);
    ASSERT_TRUE(next);
    const AuthAnswer answer = next->value_or(AuthAnswer{"(none)", false});
    EXPECT_EQ(answer.bytes, expected);
    EXPECT_TRUE(answer.secret);
  }
  auto third = creds.NextAuth("Password:", true);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text, "unexpected server challenge");
  auto done = creds.NextAuth("", false);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->has_value());
}

// The response, then its base64 without its "=" (when it has any) and with.
std::vector<std::string> ResponseForms(const std::string& response) {
  const std::string encoded = Base64Encode(response);
  const std::string unpadded = encoded.substr(0, encoded.find('='));
  if (unpadded == encoded) return {response, encoded};
  return {response, unpadded, encoded};
}

TEST(PlainCredentials, TheFormsOfTheMechanismChosen) {
  PlainCredentials creds("", "me@example.org", Secret::CopyOf("Secr3t-Pass"), "h");
  ASSERT_TRUE(creds.StartAuth(ServerAuthInfo{"h", true, {"PLAIN"}, false}));
  CredentialForms plain = creds.Forms();
  EXPECT_EQ(Revealed(plain.sent), ResponseForms(std::string("\0me@example.org\0Secr3t-Pass", 27)));
  EXPECT_EQ(plain.bare.Reveal(), "Secr3t-Pass");
  PlainCredentials padded("", "me@example.org", Secret::CopyOf("Secr3t-Pass1"), "h");
  ASSERT_TRUE(padded.StartAuth(ServerAuthInfo{"h", true, {"PLAIN"}, false}));
  EXPECT_EQ(Revealed(padded.Forms().sent),
            ResponseForms(std::string("\0me@example.org\0Secr3t-Pass1", 28)));
  EXPECT_EQ(padded.Forms().sent.size(), 3u);

  ASSERT_EQ(plain.carriers.size(), 1u);
  EXPECT_EQ(plain.carriers[0].bytes.Reveal(), std::string("\0me@example.org\0Secr3t-Pass", 27));
  EXPECT_EQ(plain.carriers[0].begin, 16u);
  EXPECT_EQ(plain.carriers[0].end, 27u);

  ASSERT_TRUE(creds.StartAuth(ServerAuthInfo{"h", true, {"LOGIN"}, false}));
  CredentialForms login = creds.Forms();
  // base64 of the password ("U2VjcjN0LVBhc3M="), without its "=" too; the
  // user name is no secret, so its forms are not looked for.
  EXPECT_EQ(Revealed(login.sent),
            (std::vector<std::string>{"U2VjcjN0LVBhc3M", "U2VjcjN0LVBhc3M="}));
  EXPECT_EQ(login.bare.Reveal(), "Secr3t-Pass");
  ASSERT_EQ(login.carriers.size(), 1u);
  EXPECT_EQ(login.carriers[0].bytes.Reveal(), "Secr3t-Pass");
  EXPECT_EQ(login.carriers[0].begin, 0u);
  EXPECT_EQ(login.carriers[0].end, 11u);
}

TEST(BearerCredentials, TheInitialResponses) {
  struct Case {
    BearerMechanism mechanism;
    const char* name;
    std::string user;
    std::string_view response;
  } cases[] = {
      {BearerMechanism::kXoauth2, "XOAUTH2", "me@example.org",
       "user=me@example.org\x01"
       "auth=Bearer ya29.tok-en\x01\x01"},
      {BearerMechanism::kOauthBearer, "OAUTHBEARER", "me@example.org",
       "n,a=me@example.org,\x01host=smtp.example.org\x01port=587\x01"
       "auth=Bearer ya29.tok-en\x01\x01"},
      // RFC 5801 4: "," and "=" in the authzid are escaped ("=" first, so
      // "=2C" in a name stays itself).
      {BearerMechanism::kOauthBearer, "OAUTHBEARER", "a,b=c=2C",
       "n,a=a=2Cb=3Dc=3D2C,\x01host=smtp.example.org\x01port=587\x01"
       "auth=Bearer ya29.tok-en\x01\x01"},
      {BearerMechanism::kXoauth2, "XOAUTH2", "a,b=c",
       "user=a,b=c\x01"
       "auth=Bearer ya29.tok-en\x01\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    BearerCredentials creds(c.mechanism, c.user, Secret::CopyOf("ya29.tok-en"), "smtp.example.org",
                            "587");
    // Whatever the server lists.
    auto start = creds.StartAuth(ServerAuthInfo{"smtp.example.org", true, {"PLAIN"}, false});
    ASSERT_TRUE(start);
    EXPECT_EQ(start->mechanism, c.name);
    EXPECT_EQ(start->initial_response, c.response);
    CredentialForms forms = creds.Forms();
    EXPECT_EQ(Revealed(forms.sent), ResponseForms(std::string(c.response)));
    EXPECT_EQ(forms.bare.Reveal(), "ya29.tok-en");
    // The token stands just before the closing ^A ^A.
    ASSERT_EQ(forms.carriers.size(), 1u);
    const SecretCarrier& carrier = forms.carriers[0];
    EXPECT_EQ(carrier.bytes.Reveal(), c.response);
    EXPECT_EQ(carrier.bytes.Reveal().substr(carrier.begin, carrier.end - carrier.begin),
              "ya29.tok-en");
  }
}

// RFC 7628 3.2.3: the server's error comes as a 334 with JSON; the client
// answers ^A (OAUTHBEARER) or an empty line (XOAUTH2), and keeps the status
// for the log line.
TEST(BearerCredentials, TheErrorChallenge) {
  for (const auto mechanism : {BearerMechanism::kXoauth2, BearerMechanism::kOauthBearer}) {
    BearerCredentials creds(mechanism, "u", Secret::CopyOf("token-123"), "h", "465");
    ASSERT_TRUE(creds.StartAuth(ServerAuthInfo{"h", true, {}, false}));
    auto answer = creds.NextAuth(R"({"status":"401","schemes":"bearer","scope":"mail"})", true);
    ASSERT_TRUE(answer);
    const AuthAnswer given = answer->value_or(AuthAnswer{"(none)", true});
    EXPECT_EQ(given.bytes, mechanism == BearerMechanism::kOauthBearer ? "\x01"sv : ""sv);
    EXPECT_FALSE(given.secret);
    EXPECT_EQ(creds.RejectionNote(), "status 401");
    auto again = creds.NextAuth("{}", true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "unexpected server challenge");
  }
}

TEST(JsonStatus, OnlyAShortPlainString) {
  EXPECT_EQ(JsonStatus(R"({"status":"401","schemes":"bearer"})"), "401");
  EXPECT_EQ(JsonStatus(R"({ "status" : "invalid_token" })"), "invalid_token");
  EXPECT_EQ(JsonStatus(R"({"schemes":"bearer"})"), "");
  EXPECT_EQ(JsonStatus(R"({"status":401})"), "");
  EXPECT_EQ(JsonStatus(R"({"status":"a\"b"})"), "");
  EXPECT_EQ(JsonStatus("{\"status\":\"a\x1b[2Jb\"}"), "");
  EXPECT_EQ(JsonStatus(R"({"status":")" + std::string(65, 'x') + "\"}"), "");
  EXPECT_EQ(JsonStatus(R"({"status":"unterminated)"), "");
}

TEST(MakeCredentials, ByMechanism) {
  struct Case {
    std::string login;
    std::string key;
    std::string mechanism;
    std::string made;  // the mechanism StartAuth names, or the error
  } cases[] = {
      {"me@example.org", "pw", "", "PLAIN"},
      {"AKIAEXAMPLE", "pw", "", "PLAIN"},
      {"me@example.org", "tok", "XOAUTH2", "XOAUTH2"},
      {"me@example.org", "tok", "OAUTHBEARER", "OAUTHBEARER"},
      // A password may hold anything, as before; a login or token that
      // would add a field to a bearer message may not.
      {"me@example.org", "p\x01w\r\n", "", "PLAIN"},
      // But for a NUL, which would end PLAIN's field (RFC 4616 2).
      {"me@example.org", std::string("Secr3t\0-Pass", 12), "",
       "smtp: the password holds a NUL byte, which PLAIN and LOGIN cannot send"},
      {"me@example.org", "tok\x01host=evil", "XOAUTH2",
       "smtp: XOAUTH2: the token holds a control character (a line break or ^A)"},
      {"me@example.org", "tok\n", "OAUTHBEARER",
       "smtp: OAUTHBEARER: the token holds a control character (a line break or ^A)"},
      {"me\x01"
       "auth=Bearer x",
       "tok", "XOAUTH2",
       "smtp: XOAUTH2: the login name holds a control character (a line break or ^A)"},
      {"me@example.org", "tok", "CRAM-MD5",
       "smtp: unknown authentication mechanism \"CRAM-MD5\": XOAUTH2 and OAUTHBEARER are known"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mechanism + " " + c.login);
    auto made = MakeCredentials(c.login, Secret::CopyOf(c.key), c.mechanism, "h", "587");
    if (!made) {
      EXPECT_EQ(made.error().text, c.made);
      EXPECT_EQ(made.error().text.find(c.key), std::string::npos);
      continue;
    }
    EXPECT_EQ((*made)->Host(), "h");
    auto start = (*made)->StartAuth(ServerAuthInfo{"h", true, {"PLAIN"}, false});
    ASSERT_TRUE(start);
    EXPECT_EQ(start->mechanism, c.made);
    EXPECT_NE(start->initial_response.find(c.login), std::string_view::npos);
  }
}

}  // namespace
}  // namespace pelrin
