#include "smtp/reply.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "testing/fake_stream.hpp"
#include "text/base64.hpp"
#include "text/secret.hpp"

namespace pelrin {
namespace {

using testkit::FakeStream;
using testkit::FakeStreamState;

constexpr const char* kClosed = "smtp: waiting for the reply to X: connection closed by the server";

struct Row {
  const char* name;
  std::string input;
  Expect expect;
  int code;
  std::string text;
  std::string error;  // empty: accepted
  int error_code = -1;  // -1: same as code
  ErrorKind kind = ErrorKind::kNone;  // the error's kind
};

const Row kRows[] = {
    {"single", "250 ok\r\n", Expect::Code(250), 250, "ok", ""},
    {"lf only", "250 ok\n", Expect::Code(250), 250, "ok", ""},
    {"cr inside kept", "250 a\rb\r\n", Expect::Code(250), 250, "a\rb", ""},
    {"only one cr removed", "250 a\r\r\n", Expect::Code(250), 250, "a\r", ""},
    {"empty text", "334 \r\n", Expect::Any(), 334, "", ""},
    {"multi-line", "250-a\r\n250-b\r\n250 c\r\n", Expect::Code(250), 250, "a\nb\nc", ""},
    {"three digits only", "250\r\n", Expect::Code(250), 0, "", "short response: 250", 0,
     ErrorKind::kMalformed},
    {"bad fourth byte", "250x\r\n", Expect::Code(250), 0, "", "short response: 250x", 0,
     ErrorKind::kMalformed},
    {"not a number", "2a0 ok\r\n", Expect::Code(250), 0, "", "invalid response code: 2a0 ok", 0,
     ErrorKind::kMalformed},
    {"below 100", "099 ok\r\n", Expect::Code(250), 99, "", "invalid response code: 099 ok", 0,
     ErrorKind::kMalformed},
    {"sign is no digit", "+25 ok\r\n", Expect::Any(), 0, "", "invalid response code: +25 ok", 0,
     ErrorKind::kMalformed},
    {"wrong code", "550 no such user\r\n", Expect::Code(250), 550, "no such user",
     "550 no such user", -1, ErrorKind::kReply},
    {"wrong code, two lines", "535-bad\r\n535 credentials\r\n", Expect::Code(235), 535,
     "bad\ncredentials", "535 bad\ncredentials", -1, ErrorKind::kReply},
    {"other code inside is kept whole", "250-a\r\n251 b\r\n250 c\r\n", Expect::Code(250), 250,
     "a\n251 b\nc", ""},
    {"malformed line inside is kept whole", "250-a\r\nnoise\r\n250-\r\n250 c\r\n",
     Expect::Code(250), 250, "a\nnoise\n\nc", ""},
    {"prefix 25 takes 252", "252 cannot verify\r\n", Expect::Prefix(25), 252, "cannot verify", ""},
    {"prefix 25 refuses 260", "260 x\r\n", Expect::Prefix(25), 260, "x", "260 x", -1,
     ErrorKind::kReply},
    {"prefix 25 refuses 550", "550 x\r\n", Expect::Prefix(25), 550, "x", "550 x", -1,
     ErrorKind::kReply},
    {"any", "421 closing\r\n", Expect::Any(), 421, "closing", ""},
    {"nothing at all", "", Expect::Code(250), 0, "", kClosed, 0, ErrorKind::kClosed},
    {"no line end", "250 ok", Expect::Code(250), 0, "", kClosed, 0, ErrorKind::kClosed},
    {"truncated multi-line", "250-a\r\n250-b\r\n", Expect::Code(250), 250, "a\nb", kClosed, 0,
     ErrorKind::kClosed},
    // The reply ends only at a well-formed last line with the first code.
    {"malformed first line with more", "25x-a\r\n250 b\r\n", Expect::Code(250), 0, "", kClosed, 0,
     ErrorKind::kClosed},
};

class ReplyRows : public ::testing::TestWithParam<std::size_t> {};  // read size

TEST_P(ReplyRows, EachRow) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    auto state = std::make_shared<FakeStreamState>();
    state->input = row.input + "221 next\r\n";
    if (std::string_view(row.error) == kClosed) state->input = row.input;
    state->read_size = GetParam();
    FakeStream stream(state);
    ReplyLineReader reader(stream);
    Reply reply = ReadReply(reader, row.expect, SmtpLimits{},
                            Deadline::After(std::chrono::seconds(1), "waiting for the reply to X"));
    if (row.error.empty()) {
      ASSERT_TRUE(reply.status) << reply.status.error().text;
      EXPECT_EQ(reply.code, row.code);
      EXPECT_EQ(reply.text, row.text);
    } else {
      ASSERT_FALSE(reply.status);
      EXPECT_EQ(reply.status.error().text, row.error);
      EXPECT_EQ(reply.status.error().code, row.error_code == -1 ? row.code : row.error_code);
      EXPECT_EQ(reply.status.error().kind, row.kind);
      if (row.kind == ErrorKind::kReply) {
        EXPECT_EQ(reply.code, row.code);
        EXPECT_EQ(reply.text, row.text);
      }
    }
    if (std::string_view(row.error) != kClosed) {
      // The reader stopped at the reply's end: the next reply is intact.
      Reply next = ReadReply(reader, Expect::Code(221), SmtpLimits{},
                             Deadline::After(std::chrono::seconds(1), "next"));
      ASSERT_TRUE(next.status) << next.status.error().text;
      EXPECT_EQ(next.text, "next");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ReadSizes, ReplyRows, ::testing::Values(1, 3, 4096));

TEST(ReplyError, FormatsCodeInThreeDigits) {
  EXPECT_EQ(ReplyError(0, "x").text, "000 x");
  EXPECT_EQ(ReplyError(99, "").text, "099 ");
  EXPECT_EQ(ReplyError(535, "a\nb").text, "535 a\nb");
  EXPECT_EQ(ReplyError(535, "a").code, 535);
}

// A hostile server must not make the reader keep what it sends.
TEST(ReplyBounds, LongLinesAndLongRepliesFail) {
  SmtpLimits bounds;
  bounds.max_line = 16;
  bounds.max_reply_lines = 3;
  bounds.max_reply_bytes = 40;
  struct Case {
    std::string input;
    std::string error;  // empty: accepted
  } cases[] = {
      {"250 " + std::string(12, 'a') + "\r\n", ""},  // exactly 16 bytes
      {"250 " + std::string(13, 'a') + "\r\n", "smtp: R: reply line longer than 16 bytes"},
      {"250 " + std::string(14, 'a'), "smtp: R: reply line longer than 16 bytes"},  // no LF yet
      {"250-a\r\n250-b\r\n250 c\r\n", ""},
      {"250-a\r\n250-b\r\n250-c\r\n250 d\r\n", "smtp: R: reply longer than 3 lines"},
      {"250-aaaaaaaaaaaa\r\n250-aaaaaaaaaaaa\r\n250 aaaaa\r\n",
       "smtp: R: reply longer than 40 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    for (std::size_t read_size : {std::size_t{1}, std::size_t{4096}}) {
      auto state = std::make_shared<FakeStreamState>();
      state->input = c.input;
      state->read_size = read_size;
      FakeStream stream(state);
      ReplyLineReader reader(stream);
      Reply reply = ReadReply(reader, Expect::Code(250), bounds,
                              Deadline::After(std::chrono::seconds(1), "R"));
      if (c.error.empty()) {
        EXPECT_TRUE(reply.status) << reply.status.error().text;
      } else {
        ASSERT_FALSE(reply.status);
        EXPECT_EQ(reply.status.error().text, c.error);
        EXPECT_EQ(reply.status.error().kind, ErrorKind::kLimit);
      }
    }
  }
}

// A secret split over the last two lines of a reply that a cap cut short:
// the last line is traced but never joined to the reply's text, so the
// check reads the traced lines without their codes too.
TEST(ReplyHiding, ASecretSplitAcrossTheLineThatPassedTheCap) {
  SmtpLimits bounds;
  bounds.max_reply_lines = 3;
  const Secret hide[] = {Secret::CopyOf("ya29.fuzz-token")};
  for (const std::string input : {"535-no\r\n535-ya29.fuz\r\n535-z-token\r\n535 end\r\n",
                                  "535-no\r\nya29.fuz\r\n250-z-token\r\n535 end\r\n"}) {
    SCOPED_TRACE(input);
    auto state = std::make_shared<FakeStreamState>();
    state->input = input;
    FakeStream stream(state);
    ReplyLineReader reader(stream);
    Reply reply = ReadReply(reader, Expect::Code(235), bounds,
                            Deadline::After(std::chrono::seconds(1), "R"), hide);
    EXPECT_TRUE(reply.hidden);
    EXPECT_EQ(reply.text, kReplyTextHidden);
    ASSERT_FALSE(reply.status);
    EXPECT_EQ(reply.status.error().kind, ErrorKind::kLimit);
  }
}

Reply ReadAgainst(const std::string& input, const ReplyScreen& screen) {
  auto state = std::make_shared<FakeStreamState>();
  state->input = input;
  FakeStream stream(state);
  ReplyLineReader reader(stream);
  return ReadReply(reader, Expect::Code(235), SmtpLimits{},
                   Deadline::After(std::chrono::seconds(1), "R"), screen);
}

// A reply whose every line repeats its enhanced status code (RFC 3463) is
// read without the codes, as one without them is.
TEST(ReplyHiding, EachLinesCodeAndEnhancedStatusCodeAreDroppedBeforeMatching) {
  const Secret hide[] = {Secret::CopyOf("UzNjcjN0LVBhNTV3b3JkIQ==")};
  for (const std::string input :
       {"535-5.7.8 bad password UzNjcjN0L\r\n535 5.7.8 VBhNTV3b3JkIQ==\r\n",
        "535-5.7.8 bad password UzNjcjN0L\r\n535 VBhNTV3b3JkIQ==\r\n",
        "535-4.7.0 UzNjcjN0L\r\n535-5.123.456 VBhNTV\r\n535-5.7.8\r\n535 3b3JkIQ==\r\n"}) {
    SCOPED_TRACE(input);
    EXPECT_TRUE(ReadAgainst(input, ReplyScreen{hide}).hidden);
  }
  // What only looks like a status code stays: "5.7.8x", "6.1.1", "5.1234.1".
  for (const std::string input : {"535-a UzNjcjN0L\r\n535 5.7.8xVBhNTV3b3JkIQ==\r\n",
                                  "535-a UzNjcjN0L\r\n535 6.1.1 VBhNTV3b3JkIQ==\r\n",
                                  "535-a UzNjcjN0L\r\n535 5.1234.1 VBhNTV3b3JkIQ==\r\n"}) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(ReadAgainst(input, ReplyScreen{hide}).hidden);
  }
}

// In the replies to AUTH an echo cut short hides the reply too: 8
// characters of a carrier, as bytes or in base64, that carry a bit of the
// secret, or 6 bytes of a secret of 6 or more.
TEST(ReplyHiding, PiecesOfTheSecret) {
  const std::string response("\0me@example.org\0Secr3t-Pass", 27);
  const SecretCarrier plain[] = {SecretCarrier{Secret::CopyOf(response), 16, 27}};
  const EchoPieces pieces(plain, "Secr3t-Pass");
  const std::string response64 = Base64Encode(response);  // AG1lQGV4YW1wbGUub3JnAFNlY3IzdC1QYXNz
  struct Case {
    std::string reply;
    bool hidden;
  } cases[] = {
      // The PLAIN response cut short: 8 of the password's 11 characters.
      {"501 5.5.2 bad: AG1lQGV4YW1wbGUub3JnAFNlY3IzdC1Q...", true},
      // Its last 8 characters, and 8 that straddle the user name and the
      // password.
      {"501 " + response64.substr(response64.size() - 8), true},
      {"501 x" + response64.substr(16, 8) + "y", true},
      // 8 characters of the user name's part alone carry no secret.
      {"501 " + response64.substr(0, 8), false},
      {"501 " + response64.substr(4, 8), false},
      // As bytes: 8 that hold one byte of the password; 8 of the login
      // alone.
      {"535 " + std::string("e.org\0Se", 8), true},
      {"535 me@example.org was refused", false},
      // 6 bytes of the password, and 5.
      {"535 no such user cr3t-P here", true},
      {"535 no such user Secr3 here", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(pieces.FoundIn(c.reply), c.hidden);
    const Reply reply = ReadAgainst(c.reply + "\r\n", ReplyScreen{{}, &pieces});
    EXPECT_EQ(reply.hidden, c.hidden);
    if (c.hidden) {
      EXPECT_EQ(reply.text, kReplyTextHidden);
    }
  }
  // A bearer token: "auth=Bearer " is public, so is the name of the mechanism.
  const std::string xoauth =
      "user=me@example.org\x01"
      "auth=Bearer ya29.a0Af-token\x01\x01";
  const SecretCarrier bearer[] = {
      SecretCarrier{Secret::CopyOf(xoauth), xoauth.size() - 17, xoauth.size() - 2}};
  const EchoPieces token(bearer, "ya29.a0Af-token");
  EXPECT_FALSE(token.FoundIn("{\"status\":\"401\",\"auth=Bearer \"}"));
  EXPECT_TRUE(token.FoundIn("(status ya29.a0)"));
  EXPECT_TRUE(token.FoundIn("Bearer y"));
  EXPECT_TRUE(token.FoundIn(Base64Encode(xoauth).substr(36, 12)));
  EXPECT_FALSE(token.FoundIn(Base64Encode(xoauth).substr(0, 40)));
  // A short secret has no 6-byte pieces; its forms still have 8-character
  // ones where they are long enough.
  const SecretCarrier short_one[] = {SecretCarrier{Secret::CopyOf("k9"), 0, 2}};
  EXPECT_FALSE(EchoPieces(short_one, "k9").FoundIn("k9 k9 k9 k9 azk= azk"));
}

// A 334 of the AUTH exchange is read decoded from base64 as well: the whole
// token in it, or a piece of it.
TEST(ReplyHiding, AChallengeIsReadDecodedToo) {
  const std::string token = "ya29.a0Af-token-0123";
  const SecretCarrier carrier[] = {SecretCarrier{Secret::CopyOf(token), 0, token.size()}};
  const EchoPieces pieces(carrier, token);
  const Secret whole[] = {Secret::CopyOf(token)};
  const std::string echoed = Base64Encode("{\"status\":\"" + token + "\"}");
  const std::string partial = Base64Encode("{\"status\":\"400\",\"note\":\"a0Af-t\"}");
  for (const auto& [input, decode, hidden] :
       {std::tuple<std::string, bool, bool>{"334 " + echoed + "\r\n", true, true},
        {"334 " + echoed.substr(0, echoed.find('=')) + "\r\n", true, true},  // unpadded
        {"334-" + echoed.substr(0, 8) + "\r\n334 " + echoed.substr(8) + "\r\n", true, true},
        {"334 " + partial + "\r\n", true, true},
        {"334 " + echoed + "\r\n", false, false},  // not in the exchange
        {"334 " + Base64Encode("{\"status\":\"401\"}") + "\r\n", true, false},
        {"334 not base64!\r\n", true, false}}) {
    SCOPED_TRACE(input);
    const Reply reply = ReadAgainst(input, ReplyScreen{whole, decode ? &pieces : nullptr, decode});
    EXPECT_EQ(reply.hidden, hidden);
  }
}

TEST(ReplyLineReader, ReadFailureIsTheError) {
  auto state = std::make_shared<FakeStreamState>();
  state->input = "250 ok\r\n";
  state->fail_at = 0;
  FakeStream stream(state);
  ReplyLineReader reader(stream);
  auto line = reader.ReadLine(Deadline::After(std::chrono::seconds(1), "R"), 100);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().text, "smtp: R: injected failure");
}

}  // namespace
}  // namespace pelrin
