#include "text/wipe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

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

}  // namespace
}  // namespace pelrin
