/*
 * Checks the parts of the OAuth 2.0 client that need no network: JSON answers, server text made
 * fit to show, the token file's format, form encoding, PKCE and the rule for endpoint URLs. The
 * tests call the functions directly on text written here, and tables of refused input print the
 * row that fails. Just the code verifiers are random, so they are checked for length and for being
 * different. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "oauth2/answer.hpp"
#include "oauth2/form.hpp"
#include "oauth2/pkce.hpp"
#include "oauth2/token_file.hpp"
#include "text/url.hpp"

namespace pelrin {
namespace {

TEST(JsonAnswer, TakesStringsAndNumbersOfAnObjectOnly) {
  const auto json = ParseJsonAnswer(
      R"({"access_token":"ya29.a0\u0041","expires_in":3599,"ext_expires_in":"3600",)"
      R"("refresh_token":"1//0g","scope":["a"],"big":18446744073709551615,"f":12.5,"n":null})");
  if (!json) {
    ADD_FAILURE() << "no object";
    return;
  }
  const JsonAnswer& answer = *json;
  EXPECT_EQ(answer.Text("access_token"), "ya29.a0A");
  EXPECT_EQ(answer.Number("expires_in"), 3599);
  EXPECT_EQ(answer.Number("ext_expires_in"), 3600);  // as some providers send it
  // The fraction is dropped: 12.5 gives 12.
  EXPECT_EQ(answer.Number("f"), 12);
  // 18446744073709551615 is 2^64 - 1, more than a signed 64-bit number holds; it must count as no
  // number, not wrap to -1.
  EXPECT_EQ(answer.Number("big"), std::nullopt);
  // "1//0g" begins with a digit, but text after the digits makes it no number.
  EXPECT_EQ(answer.Number("refresh_token"), std::nullopt);
  EXPECT_EQ(answer.String("scope"), nullptr);
  EXPECT_EQ(answer.Text("error"), "");
  // Empty text, text that isn't JSON, JSON that is no object, an object cut short, and an object
  // with more text after it.
  for (const std::string_view body :
       {"", "<html>Bad gateway</html>", "[1]", "\"x\"", R"({"a":1)", R"({"a":1}{)"}) {
    EXPECT_FALSE(ParseJsonAnswer(body)) << body;
  }
}

TEST(ShownServerText, IsTerminalSafeCutAndHidesEveryFormOfASecret) {
  const std::vector<std::string_view> secrets = {"cs~secret/42", "tiny"};
  // The escape byte comes out as the four visible characters \x1B, so server text can't steer the
  // terminal.
  EXPECT_EQ(ShownServerText("AADSTS7000215: Invalid\x1b[31m secret", secrets),
            "AADSTS7000215: Invalid\\x1B[31m secret");
  // A four-byte secret would match ordinary words by chance, so it isn't searched for.
  EXPECT_EQ(ShownServerText("tiny is too short to be looked for", secrets),
            "tiny is too short to be looked for");
  // The secret as it is, percent-encoded, and in both base64 alphabets: "cs~" becomes Y3N+ in one
  // and Y3N- in the other.
  for (const std::string_view holds :
       {"bad secret cs~secret/42", "bad cs~secret%2F42", "Y3L+a4CmtsJ9LzBd", "Y3N-c2VjcmV0LzQy"}) {
    EXPECT_EQ(ShownServerText(holds, secrets), kServerTextHidden) << holds;
  }
  const std::string long_text(400, 'e');
  const std::string cut = ShownServerText(long_text, {});
  // 297 characters and three dots make 300, the longest text shown; a text of exactly 300 stays
  // whole.
  EXPECT_EQ(cut, std::string(297, 'e') + "...");
  const std::string exact(300, 'e');
  EXPECT_EQ(ShownServerText(exact, {}), exact);
}

TEST(TokenFile, RoundTripsAndRefusesWhatItDidNotWrite) {
  TokenFile tokens;
  tokens.refresh_token = Secret::CopyOf("1//0gAbc-def");
  tokens.access_token = Secret::CopyOf("ya29.a0 with space");
  tokens.expires_at = 1766312400;
  const Secret text = FormatTokenFile(tokens);
  // Fixes the layout: a header line, then a name, one space and the value up to the line's end,
  // which is why a space inside a value survives.
  EXPECT_EQ(text.Reveal(),
            "pelrin-oauth2 tokens 1\nrefresh_token 1//0gAbc-def\naccess_token ya29.a0 with "
            "space\nexpires_at 1766312400\n");
  auto back = ParseTokenFile(text.Reveal());
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->refresh_token.Reveal(), "1//0gAbc-def");
  EXPECT_EQ(back->access_token.Reveal(), "ya29.a0 with space");
  EXPECT_EQ(back->expires_at, 1766312400);
  // A blank line and an unknown name are passed over, and the access token and its end may be
  // absent.
  auto later = ParseTokenFile("pelrin-oauth2 tokens 1\n\nid_token x\nrefresh_token r\n");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->refresh_token.Reveal(), "r");

  const struct {
    std::string_view text;
    std::string_view error;
  } bad[] = {
      {"", "not a token file of pelrin-oauth2 (its first line is not \"pelrin-oauth2 tokens 1\")"},
      {"refresh_token r\n", "not a token file of pelrin-oauth2"},
      {"pelrin-oauth2 tokens 1\nrefresh_token\n", "line 2: no value"},
      {"pelrin-oauth2 tokens 1\naccess_token a\naccess_token b\n", "line 3: access_token twice"},
      {"pelrin-oauth2 tokens 1\nexpires_at soon\n", "line 2: expires_at is no number"},
      {"pelrin-oauth2 tokens 1\nrefresh_token r\r\n", "line 2: refresh_token holds a byte"},
  };
  for (const auto& row : bad) {
    auto parsed = ParseTokenFile(row.text);
    ASSERT_FALSE(parsed) << row.text;
    EXPECT_TRUE(parsed.error().text.starts_with(row.error)) << parsed.error().text;
    EXPECT_EQ(parsed.error().text.find("r\r"), std::string::npos);  // never quotes a line
  }
  // A token with a line break would read back as two lines of the token file. The last case is a
  // two-byte UTF-8 letter, refused because it isn't ASCII.
  EXPECT_FALSE(IsTokenText("a\nb"));
  EXPECT_FALSE(IsTokenText(""));
  EXPECT_FALSE(IsTokenText("\xc3\xa9"));
}

TEST(Form, EncodesAndDecodesFieldsAsFormsDo) {
  // The accented letter is two bytes in UTF-8, so it takes two escapes.
  EXPECT_EQ(PercentEncode("a b&c=d/é~._-"), "a%20b%26c%3Dd%2F%C3%A9~._-");
  Secret body;
  AppendFormField(body, "grant_type", "refresh_token");
  AppendFormField(body, "scope", "https://mail.google.com/ offline_access");
  EXPECT_EQ(body.Reveal(),
            "grant_type=refresh_token&scope=https%3A%2F%2Fmail.google.com%2F%20offline_access");
  EXPECT_EQ(QueryOf("/?code=4%2F0A+b&state=xyz#frag"), "code=4%2F0A+b&state=xyz");
  EXPECT_EQ(QueryOf("/no-query"), "");
  // The broken %zz spoils just its own field, since FormValue decodes no value but the one asked
  // for.
  const std::string_view query = QueryOf("/?code=4%2F0A+b&state=xyz&bad=%zz");
  EXPECT_EQ(FormValue(query, "code").value_or(Secret()).Reveal(), "4/0A b");
  EXPECT_EQ(FormValue(query, "state").value_or(Secret()).Reveal(), "xyz");
  EXPECT_FALSE(FormValue(query, "bad"));
  EXPECT_FALSE(FormValue(query, "cod"));
}

TEST(Pkce, ChallengeIsRfc7636sExample) {
  // RFC 7636 Appendix B.
  EXPECT_EQ(CodeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto a = MakeCodeVerifier();
  auto b = MakeCodeVerifier();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Reveal(), b->Reveal());
  // RFC 7636 sets this range for a verifier.
  EXPECT_GE(a->size(), 43u);
  EXPECT_LE(a->size(), 128u);
}

TEST(EndpointUrl, HttpsOrLoopbackHttpOnly) {
  for (const std::string_view url :
       {"https://login.microsoftonline.com/tenant/oauth2/v2.0/token",
        "HTTPS://oauth2.googleapis.com/token", "http://127.0.0.1:8080/token",
        "http://127.9.0.1/token", "http://[::1]:80/token"}) {
    EXPECT_TRUE(CheckEndpointUrl("OAUTH2_TOKEN_URL", url)) << url;
  }
  // The name localhost is refused because a name could resolve to another address. The row with
  // 127.0.0.1.evil.test would slip past a test of the host's first characters.
  const struct {
    std::string_view url;
    std::string_view error;
  } bad[] = {
      {"http://localhost/token",
       "OAUTH2_TOKEN_URL: http://localhost/token is not https (http only to a loopback address)"},
      {"http://127.0.0.1.evil.test/token", "is not https (http only to a loopback address)"},
      {"ftp://host/token", "OAUTH2_TOKEN_URL: ftp://host/token is not https"},
      {"https:///token", "OAUTH2_TOKEN_URL: https:///token has no host"},
      {"login.example.com/token", "is not https"},
  };
  for (const auto& row : bad) {
    const Status checked = CheckEndpointUrl("OAUTH2_TOKEN_URL", row.url);
    ASSERT_FALSE(checked) << row.url;
    EXPECT_NE(checked.error().text.find(row.error), std::string::npos) << checked.error().text;
  }
  // User, port, path and query are dropped, but case is kept, which is why PostForm lower-cases
  // both hosts before it compares them. An IPv6 address keeps its brackets.
  EXPECT_EQ(UrlHost("https://user@Login.Example.com:443/x?y"), "Login.Example.com");
  EXPECT_EQ(UrlHost("https://[2001:db8::1]:8443/token"), "[2001:db8::1]");
}

}  // namespace
}  // namespace pelrin
