#include "text/wipe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace pelrin {
namespace {

// The bytes are looked at through the string's own buffer, which Wipe keeps:
// both a short text (held inside the string object) and a long one (on the
// heap) are zero where they were, not merely forgotten.
TEST(Wipe, ZeroesTheBytesInPlaceAndEmptiesTheString) {
  for (const std::string& secret : {std::string("pw"), std::string(200, 'k') + "s3cret"}) {
    std::string s = secret;
    const char* const where = s.data();
    const std::size_t capacity = s.capacity();
    Wipe(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.data(), where);
    EXPECT_EQ(s.capacity(), capacity);
    EXPECT_TRUE(std::all_of(where, where + secret.size(), [](char c) { return c == '\0'; }))
        << secret.size();
  }
  std::string empty;
  Wipe(empty);
  EXPECT_TRUE(empty.empty());
}

// A move leaves a short text behind in the moved-from string's own buffer,
// and a shortened one keeps its old bytes past the end: Wipe clears both.
TEST(Wipe, ClearsWhatAMoveOrAShorterTextLeftBehind) {
  std::string moved_from = "hunter2";
  const std::string taken = std::move(moved_from);
  // Looking at the moved-from string is the point here.
  const char* const left = moved_from.data();  // NOLINT(bugprone-use-after-move)
  Wipe(moved_from);
  EXPECT_EQ(std::string_view(left, taken.size()), std::string(taken.size(), '\0'));

  std::string shortened(100, 'k');
  const char* const bytes = shortened.data();
  shortened.resize(3);
  Wipe(shortened);
  EXPECT_TRUE(std::all_of(bytes, bytes + 100, [](char c) { return c == '\0'; }));
  EXPECT_EQ(taken, "hunter2");
}

}  // namespace
}  // namespace pelrin
