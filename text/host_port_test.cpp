#include "text/host_port.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pelrin {
namespace {

using namespace std::string_view_literals;

TEST(SplitAtFirstColon, SplitsAtTheFirstColonAsWritten) {
  struct Case {
    std::string_view in, host, port;
  };
  for (const Case& c :
       {Case{"mail.example:465", "mail.example", "465"}, Case{"host:25:1", "host", "25:1"},
        Case{"[::1]:25", "[", ":1]:25"}, Case{":25", "", "25"}, Case{"host:", "host", ""}}) {
    auto hp = SplitAtFirstColon(c.in);
    if (!hp) {
      ADD_FAILURE() << c.in;
      continue;
    }
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
  EXPECT_FALSE(SplitAtFirstColon("mail.example"));
}

TEST(SplitAtBracketOrFirstColon, BracketsSplitAtTheirCloseEverythingElseAtTheFirstColon) {
  struct Case {
    std::string_view in;
    bool split;
    std::string_view host, port;
  };
  for (const Case& c : {
           Case{"[::1]:25", true, "::1", "25"},
           Case{"[2001:db8::1]:465", true, "2001:db8::1", "465"},
           Case{"[::1]:", true, "::1", ""},
           Case{"[::1]:25:1", true, "::1", "25:1"},   // the first "]:"
           Case{"[]:25", true, "", "25"},
           Case{"[a]b]:25", true, "a]b", "25"},
           Case{"[::1]", false, "", ""},
           Case{"[::1]25", false, "", ""},
           Case{"[", false, "", ""},
           // Not beginning with "[": exactly the first-colon split.
           Case{"mail.example:465", true, "mail.example", "465"},
           Case{"host:25:1", true, "host", "25:1"},
           Case{" [::1]:25", true, " [", ":1]:25"},
           Case{"::1]:25", true, "", ":1]:25"},
           Case{":25", true, "", "25"},
           Case{"mail.example", false, "", ""},
           Case{"", false, "", ""},
       }) {
    const auto hp = SplitAtBracketOrFirstColon(c.in);
    ASSERT_EQ(hp.has_value(), c.split) << c.in;
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
    if (!c.in.starts_with('[')) {
      const auto joined = [](const HostPort& h) { return h.host + "|" + h.port; };
      EXPECT_EQ(SplitAtFirstColon(c.in).transform(joined), joined(*hp)) << c.in;
    }
  }
}

TEST(HostBeforeLastColon, TakesTheHostWithoutBrackets) {
  struct Case {
    std::string_view in, host;
  };
  for (const Case& c : {Case{"mail.example:465", "mail.example"}, Case{"host:25:1", "host:25"},
                        Case{"[::1]:25", "::1"}, Case{"[::1]", "[:"}, Case{"plain", "plain"},
                        Case{"[x]", "x"}, Case{":25", ""}, Case{"[]:25", ""}}) {
    EXPECT_EQ(HostBeforeLastColon(c.in), c.host) << c.in;
  }
}

TEST(SplitHostPortChecked, AcceptsBracketedV6AndRefusesTheRest) {
  struct Case {
    std::string_view in, host, port, why;
  };
  for (const Case& c : {
           Case{"mail.example:465", "mail.example", "465", ""},
           Case{"[::1]:25", "::1", "25", ""},
           Case{":25", "", "25", ""},
           Case{"mail.example", "", "", "missing port in address"},
           Case{"mail.example:", "", "", "missing port in address"},
           Case{"::1:25", "", "", "too many colons in address"},
           Case{"[::1:25", "", "", "missing ']' in address"},
           Case{"[[::1]]:25", "", "", "unexpected bracket in address"},
           Case{"a]b:25", "", "", "unexpected bracket in address"},
           Case{"a\0b:25"sv, "", "", "invalid address"},
           // The port: decimal, 1 to 65535; nothing wraps round.
           Case{"mail.example:1", "mail.example", "1", ""},
           Case{"mail.example:65535", "mail.example", "65535", ""},
           Case{"mail.example:0465", "mail.example", "0465", ""},
           Case{"[::1]:0", "", "", kPortRule},
           Case{"mail.example:0", "", "", kPortRule},
           Case{"mail.example:65536", "", "", kPortRule},
           Case{"mail.example:66001", "", "", kPortRule},
           Case{"mail.example:4294967761", "", "", kPortRule},
           Case{"mail.example:18446744073709552081", "", "", kPortRule},
           Case{"mail.example:-25", "", "", kPortRule},
           Case{"mail.example:+25", "", "", kPortRule},
           Case{"mail.example: 25", "", "", kPortRule},
           Case{"mail.example:25 ", "", "", kPortRule},
           Case{"mail.example:0x1d", "", "", kPortRule},
           Case{"mail.example:smtps", "", "", kPortRule},
       }) {
    auto hp = SplitHostPortChecked(c.in);
    if (c.why.empty()) {
      ASSERT_TRUE(hp) << c.in;
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(hp) << c.in;
      EXPECT_EQ(hp.error(), c.why) << c.in;
    }
  }
}

}  // namespace
}  // namespace pelrin
