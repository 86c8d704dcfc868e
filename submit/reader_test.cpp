#include "submit/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelrin {
namespace {

// The input fed whole, then again one byte at a time (a "." line, a CR LF
// and the held bytes cut at every point), which must read the same.
struct Read {
  std::string message;
  bool ended;
  std::size_t used;
};

Read FeedWhole(std::string_view input, DotLine dot) {
  MessageReader reader(dot);
  const std::size_t used = reader.Feed(input);
  const bool ended = reader.ended();
  return {reader.Finish(), ended, used};
}

Read FeedBytes(std::string_view input, DotLine dot) {
  MessageReader reader(dot);
  std::size_t used = 0;
  for (std::size_t i = 0; i < input.size() && !reader.ended(); ++i) {
    used += reader.Feed(input.substr(i, 1));
  }
  const bool ended = reader.ended();
  return {reader.Finish(), ended, used};
}

TEST(MessageReader, LineEndsAndTheDotLine) {
  struct Case {
    const char* name;
    std::string input;
    DotLine dot;
    std::string message;
    bool ended;
    std::size_t used;
  };
  const DotLine ends = DotLine::kEndsMessage;
  const DotLine content = DotLine::kIsContent;
  const std::vector<Case> cases = {
      {"bare LF becomes CR LF", "a\nb\n", ends, "a\r\nb\r\n", false, 4},
      {"CR LF stays one", "a\r\nb\r\n", ends, "a\r\nb\r\n", false, 6},
      {"last line gets a line end", "a\nb", ends, "a\r\nb\r\n", false, 3},
      {"lone CR ends its line", "a\rb\n", ends, "a\r\nb\r\n", false, 4},
      {"CRs before LF are one line end", "a\r\r\nb", ends, "a\r\nb\r\n", false, 5},
      {"CR at the end of input", "a\r", ends, "a\r\n", false, 2},
      {"-i: no lone CR before a dot line", "a\r.\r\nRSET\r\n", content, "a\r\n.\r\nRSET\r\n", false,
       11},
      {"a dot line after a lone CR ends", "a\r.\r\nRSET\r\n", ends, "a\r\n", true, 5},
      {"dot line ends, rest unread", "a\n.\nafter\n", ends, "a\r\n", true, 4},
      {"dot CR LF ends too", "a\r\n.\r\nafter", ends, "a\r\n", true, 6},
      {"dot line first", ".\nafter", ends, "", true, 2},
      {"dot at end of input", "a\n.", ends, "a\r\n", false, 3},
      {"dot with text is content", "a\n..\n.x\n", ends, "a\r\n..\r\n.x\r\n", false, 8},
      {"dot and a lone CR end too", "a\n.\rx\n", ends, "a\r\n", true, 4},
      {"-i: dot line is content", "a\n.\nb\n", content, "a\r\n.\r\nb\r\n", false, 6},
      {"empty input", "", ends, "", false, 0},
      {"blank lines kept", "\n\n", ends, "\r\n\r\n", false, 2},
  };
  for (const Case& c : cases) {
    for (const auto feed : {FeedWhole, FeedBytes}) {
      const Read got = feed(c.input, c.dot);
      EXPECT_EQ(got.message, c.message) << c.name;
      EXPECT_EQ(got.ended, c.ended) << c.name;
      EXPECT_EQ(got.used, c.used) << c.name;
    }
  }
}

TEST(MessageReader, TakesNothingOnceEnded) {
  MessageReader reader(DotLine::kEndsMessage);
  EXPECT_EQ(reader.Feed("x\n.\n"), 4U);
  EXPECT_EQ(reader.Feed("more\n"), 0U);
  EXPECT_EQ(reader.Finish(), "x\r\n");
}

}  // namespace
}  // namespace pelrin
