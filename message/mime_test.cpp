#include "message/mime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "testing/compose_env.hpp"
#include "text/base64.hpp"
#include "text/quote.hpp"

namespace pelrin {
namespace {

std::string Qp(std::initializer_list<std::string> pieces) {
  std::string out;
  StringSink sink(out);
  QuotedPrintableWriter qp(sink);
  for (const auto& p : pieces) EXPECT_TRUE(qp.Write(p).has_value());
  EXPECT_TRUE(qp.Close().has_value());
  return out;
}

// RFC 2045 6.7 decoding: "=" CR LF is a soft break, "=XX" one byte.
std::string QpDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '=') {
      out += s[i++];
    } else if (s.substr(i, 3) == "=\r\n") {
      i += 3;
    } else {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 3;
    }
  }
  return out;
}

std::string L(std::size_t n, char c = 'x') { return std::string(n, c); }

TEST(QuotedPrintable, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Hello", "Hello"},
      {"a\n", "a\r\n"},
      {"a\nb\r\nc\rd", "a\r\nb\r\nc\r\nd"},
      {"\r\r\n\n\r", "\r\n\r\n\r\n\r\n"},  // CR, CR LF, LF, CR
      {"x=y", "x=3Dy"},
      {"\xC3\xA9", "=C3=A9"},
      {std::string("\x00\x7F\x1B", 3), "=00=7F=1B"},
      {".\n.", ".\r\n."},  // dot-stuffing is the SMTP layer's business
      {"tab\there", "tab\there"},
      // Soft breaks: a literal may fill the line to 75.
      {L(75), L(75)},
      {L(76), L(75) + "=\r\nx"},
      {L(100), L(75) + "=\r\n" + L(25)},
      {L(75) + "\n" + L(75), L(75) + "\r\n" + L(75)},
      // An escape may start at 72 at most.
      {L(72) + "=", L(72) + "=3D"},
      {L(73) + "=", L(73) + "=\r\n=3D"},
      // A blank that ends a line or the text is escaped ...
      {"a \n", "a=20\r\n"},
      {"a\t\r\nb", "a=09\r\nb"},
      {"a ", "a=20"},
      {"  ", " =20"},
      {" \n \n", "=20\r\n=20\r\n"},
      {L(72) + " ", L(72) + "=20"},
      {L(74) + " \n", L(74) + "=\r\n=20\r\n"},
      {L(73) + " ", L(73) + "=\r\n=20"},
      // ... but one before a soft break stays literal.
      {L(74) + " b", L(74) + " =\r\nb"},
      {L(74) + "  ", L(74) + " =\r\n=20"},
  };
  for (const auto& c : cases) EXPECT_EQ(Qp({c.in}), c.want) << Quote(c.in);
}

TEST(QuotedPrintable, StateCarriesAcrossWrites) {
  EXPECT_EQ(Qp({"a\r", "\nb"}), "a\r\nb");         // one CR LF split in two
  EXPECT_EQ(Qp({"a ", "\n"}), "a=20\r\n");          // blank then break
  EXPECT_EQ(Qp({L(40), L(40)}), L(75) + "=\r\n" + L(5));
}

// Enough text to pass the writer's internal buffer many times, with every
// kind of byte: the output must keep the line rules and decode to the text
// with each line break as CR LF.
TEST(QuotedPrintable, LargeMixedTextRoundTrips) {
  std::mt19937 rng(7);
  // Edges of the eight-byte test too: NUL, 0x1F, "~", DEL, 0xFF, "!".
  const std::string alphabet = std::string("ab =\t\r\n\xC3\xA9.\0\x1F~\x7F\xFF!", 16);
  std::string text;
  for (int i = 0; i < 300000; ++i) {
    // Mostly letters and spaces, so long lines and soft breaks occur too.
    const unsigned r = rng() % 40;
    text += r < alphabet.size() ? alphabet[r] : char('a' + r % 26);
  }
  const std::string want = testkit::CrLf(text);
  const std::string out = Qp({text});
  EXPECT_EQ(QpDecode(out), want);
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find("\r\n", start);
    if (end == std::string::npos) end = out.size();
    const std::string_view line(out.data() + start, end - start);
    ASSERT_LE(line.size(), 76u) << "line at " << start;
    for (const char c : line) {
      ASSERT_TRUE((c >= ' ' && c <= '~') || c == '\t') << "raw byte " << int(c) << " at " << start;
    }
    if (line.size() == 76) {
      ASSERT_EQ(line.back(), '=');
    }
    if (!line.empty() && line.back() != '=') {
      ASSERT_NE(line.back(), ' ');
      ASSERT_NE(line.back(), '\t');
    }
    start = end + 2;
  }
}

TEST(Base64Lines, LineSplits) {
  // The last sizes are encoded in pieces side by side (2 MiB of content or
  // more each): the pieces must meet without a gap or a doubled line.
  for (const std::size_t n :
       {0, 1, 2, 3, 56, 57, 58, 114, 115, 1000, 57 * 80000, 57 * 80001 + 13}) {
    std::string in;
    for (std::size_t i = 0; i < n; ++i) in += static_cast<char>(i * 37 + 11);
    std::string out;
    StringSink sink(out);
    WriteBase64Lines(sink, in);
    std::string want;
    const std::string all = Base64Encode(in);
    for (std::size_t i = 0; i < all.size(); i += 76) want += all.substr(i, 76) + "\r\n";
    // No EXPECT_EQ: its diff of megabytes of base64 would bury the failure.
    const auto [at, _] = std::ranges::mismatch(out, want);
    EXPECT_TRUE(out == want) << n << " bytes: output differs from offset " << (at - out.begin())
                             << ", " << out.size() << " bytes of " << want.size();
    EXPECT_EQ(out.size(), Base64LinesSize(n)) << n << " bytes";
  }
  std::string out;
  StringSink sink(out);
  WriteBase64Lines(sink, std::string(58, '\xFF'));
  EXPECT_EQ(out.substr(78), "/w==\r\n");
}

// Gives its bytes in the pieces asked for and fails once fail_at of them
// were given; records the size of each piece asked for.
class FailingSource final : public ContentSource {
 public:
  FailingSource(std::string bytes, std::size_t fail_at)
      : bytes_(std::move(bytes)), fail_at_(fail_at) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::string_view> Next(std::size_t n) override {
    asked.push_back(n);
    if (at_ + n > fail_at_) return Fail("read failed at " + std::to_string(fail_at_));
    const std::string_view next = std::string_view(bytes_).substr(at_, n);
    at_ += n;
    return next;
  }
  std::vector<std::size_t> asked;

 private:
  std::string bytes_;
  std::size_t fail_at_;
  std::size_t at_ = 0;
};

// Counts the writes it takes.
class CountingSink final : public ByteSink {
 public:
  explicit CountingSink(std::string& out) : sink_(out) {}
  Status Write(std::string_view bytes) override {
    ++writes;
    return sink_.Write(bytes);
  }
  int writes = 0;

 private:
  StringSink sink_;
};

TEST(Base64Stream, BlocksOfAnySizeGiveTheSameLines) {
  std::string in(57 * 40 + 23, '\0');
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<char>(i * 131 + i / 7);
  for (const std::size_t lines : {1, 2, 7, 40, 41, 1000}) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{57}, in.size()}) {
      std::string want;
      const std::string all = Base64Encode(in.substr(0, n));
      for (std::size_t i = 0; i < all.size(); i += 76) want += all.substr(i, 76) + "\r\n";
      FailingSource source(in.substr(0, n), n);
      std::string out;
      CountingSink sink(out);
      ASSERT_TRUE(WriteBase64Stream(source, sink, lines));
      EXPECT_EQ(out, want) << lines << " lines, " << n << " bytes";
      // One write a block, each block read in one piece of whole lines.
      EXPECT_EQ(sink.writes, static_cast<int>((n + 57 * lines - 1) / (57 * lines)));
      for (std::size_t i = 0; i + 1 < source.asked.size(); ++i) {
        EXPECT_EQ(source.asked[i], 57 * lines);
      }
    }
  }
}

TEST(Base64Stream, TheSourceFailureEndsItAfterWholeBlocks) {
  const std::string in(57 * 10, 'q');
  FailingSource source(in, 57 * 7);
  std::string out;
  StringSink sink(out);
  const Status s = WriteBase64Stream(source, sink, 3);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "read failed at 399");
  EXPECT_EQ(out.size(), 78u * 6);  // two blocks of three lines; the third never read
}

ComposeEnv RandomEnv(Status (*random)(std::span<unsigned char>)) {
  ComposeEnv env;
  env.random_bytes = random;
  return env;
}

TEST(MakeBoundary, SixtyLowerHexDigitsOrTheSourceError) {
  const auto counting = [](std::span<unsigned char> s) -> Status {
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<unsigned char>(i * 9);
    return {};
  };
  auto b = MakeBoundary(RandomEnv(counting));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, "0009121b242d363f48515a636c757e879099a2abb4bdc6cfd8e1eaf3fc05");
  EXPECT_EQ(b->size(), 60u);

  const auto failing = [](std::span<unsigned char>) -> Status {
    return Fail("random source: no entropy");
  };
  auto bad = MakeBoundary(RandomEnv(failing));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "random source: no entropy");
}

TEST(MultipartBuilder, DelimitersSortedHeadersAndFinishedParts) {
  std::string out = "HEAD\r\n\r\n";
  MultipartBuilder mp(out, "BND");
  HeaderMap h1;
  h1.Set("Content-Type", "text/plain");
  h1.Set("Content-Id", "<x>");
  h1.Set("Content-Disposition", "attachment;\r\n filename=\"x\"");
  PartWriter p1 = mp.BeginPart(h1);
  ASSERT_TRUE(p1.Write("one").has_value());
  PartWriter p2 = mp.BeginPart(HeaderMap{});
  ASSERT_TRUE(p2.Write("two").has_value());
  auto late = p1.Write("late");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text, "multipart: can't write to finished part");
  mp.FinishParts();
  EXPECT_FALSE(p2.Write("after").has_value());
  EXPECT_EQ(out,
            "HEAD\r\n\r\n"
            "--BND\r\n"
            "Content-Disposition: attachment;\r\n filename=\"x\"\r\n"
            "Content-Id: <x>\r\n"
            "Content-Type: text/plain\r\n"
            "\r\n"
            "one"
            "\r\n--BND\r\n"
            "\r\n"
            "two"
            "\r\n--BND--\r\n");
}

}  // namespace
}  // namespace pelrin
