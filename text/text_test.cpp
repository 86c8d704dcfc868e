#include <gtest/gtest.h>

#include <string>

#include "text/base64.hpp"
#include "text/edit_distance.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace pelrin {
namespace {

TEST(Utf8, DecodesStrictly) {
  struct Case {
    std::string in;
    char32_t value;
    std::size_t size;
  } cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x80\xA8", 0x2028, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\xAF", kInvalidRune, 1},          // overlong
      {"\xE0\x80\xAF", kInvalidRune, 1},      // overlong
      {"\xED\xA0\x80", kInvalidRune, 1},      // surrogate
      {"\xF4\x90\x80\x80", kInvalidRune, 1},  // above U+10FFFF
      {"\xC3", kInvalidRune, 1},              // cut short
      {"\x80", kInvalidRune, 1},
      {"\xFF", kInvalidRune, 1},
  };
  for (const auto& c : cases) {
    Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.value, c.value) << Quote(c.in);
    EXPECT_EQ(r.size, c.size) << Quote(c.in);
  }
}

TEST(Utf8, TrimsAndSplitsAtUnicodeWhiteSpace) {
  // U+00A0, U+3000 and U+0085 are white space; a lone 0xA0 byte is not.
  EXPECT_EQ(TrimSpace("\xC2\xA0 a b\t\xE3\x80\x80\r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xA0x\xA0"), "\xA0x\xA0");
  EXPECT_EQ(TrimRightSpace("x\xC2\x85"), "x");
  EXPECT_EQ(TrimRightSpace("x\xE2\x80\x8B"), "x\xE2\x80\x8B");  // U+200B is not
  auto f = SplitFields(
      " a\tb\xE2\x80\x83"
      "c  ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "a");
  EXPECT_EQ(f[1], "b");
  EXPECT_EQ(f[2], "c");
  EXPECT_TRUE(SplitFields(" \t ").empty());
}

TEST(Quote, EscapesControlsInvalidBytesAndNonPrintableCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xFF\xC3", "\"\\xff\\xc3\""},
      {"\xC3\xA9\xE4\xB8\xAD", "\"\xC3\xA9\xE4\xB8\xAD\""},
      {"\xC2\xA0", "\"\\u00a0\""},              // a space other than U+0020
      {"\xEF\xBB\xBF", "\"\\ufeff\""},          // format character
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},  // tag character
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out);
  EXPECT_EQ(QuoteRune('\n'), "'\\n'");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  EXPECT_EQ(QuoteRune('"'), "'\"'");
  EXPECT_EQ(QuoteRune(0x7F), "'\\x7f'");
}

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    std::string enc = Base64Encode(bytes);
    EXPECT_EQ(enc.size(), Base64EncodedSize(bytes.size()));
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec.has_value()) << enc;
    EXPECT_EQ(*dec, bytes);
    bytes += static_cast<char>(n * 37 + 200);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode(std::string("\0u\0p", 4)), "AHUAcA==");
}

TEST(Base64, ReportsTheFirstBadByte) {
  struct Case {
    std::string in;
    std::string error;  // empty: decodes
  } cases[] = {
      {"Zm9v\r\nYmFy", ""},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zm8", "illegal base64 data at input byte 0"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm=a", "illegal base64 data at input byte 2"},
      {"Zm=", "illegal base64 data at input byte 3"},
      {"Zm8=Zm8=", "illegal base64 data at input byte 4"},
      {" Zm8=", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().text, c.error) << c.in;
    }
  }
}

TEST(EditDistance, CountsSingleByteEditsWithoutAsciiCase) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t want;
  } cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"MAIL_USR", "MAIL_USER", 1},
      {"mail_user", "MAIL_USER", 0},
      {"SMTP_SREVER", "SMTP_SERVER", 2},
      {"kitten", "sitting", 3},
      {"\xC3\xA9", "e", 2},  // bytes, not characters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EditDistance(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(EditDistance, NearestNameTakesTheFirstOfTheNearest) {
  const std::string_view keys[] = {"SEND_MAIL", "MAIL_KEY", "MAIL_USER", "MAIL_AUTH"};
  EXPECT_EQ(NearestName("MAIL_USR", keys), "MAIL_USER");
  EXPECT_EQ(NearestName("mail_kee", keys), "MAIL_KEY");
  EXPECT_EQ(NearestName("MAIL_XXXX", keys), "MAIL_KEY");  // as near as the two after it
  EXPECT_EQ(NearestName("x", {}), "");
  // A name of any length costs its first 64 bytes.
  EXPECT_EQ(NearestName("MAIL_KEY" + std::string(1 << 20, 'y'), keys), "MAIL_KEY");
}

}  // namespace
}  // namespace pelrin
