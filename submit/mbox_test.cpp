#include "submit/mbox.hpp"

#include <gtest/gtest.h>

namespace pelrin {
namespace {

TEST(MboxEntry, FromLineQuotingAndLineEnds) {
  const LocalTime when{2026, 12, 1, 9, 5, 7, 2, 0};
  EXPECT_EQ(MboxEntry("robot@example.org", when,
                      "Subject: x\r\n\r\nFrom here\r\n>From there\r\n>>From: kept\r\nFromage\r\n"),
            "From robot@example.org Tue Dec  1 09:05:07 2026\n"
            "Subject: x\n\n>From here\n>>From there\n>>From: kept\nFromage\n\n");
  EXPECT_EQ(MboxEntry("", when, "a\nb"), "From MAILER-DAEMON Tue Dec  1 09:05:07 2026\na\nb\n\n");
}

}  // namespace
}  // namespace pelrin
