#include "text/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace pelrin {
namespace {

// Every item in exactly one piece, the pieces in a row from 0 to count, none
// smaller than min_piece unless there is only one, and no more than
// kMaxPieces of them.
TEST(ParallelFor, CoversEveryItemOnceInPiecesOfAtLeastTheMinimum) {
  struct Case {
    std::size_t count, min_piece;
  };
  for (const Case c :
       {Case{1, 1}, {7, 100}, {100, 1}, {1000, 3}, {999, 250}, {1 << 20, 4096}, {17, 0}}) {
    std::mutex lock;
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    std::vector<std::atomic<int>> seen(c.count);
    ParallelFor(c.count, c.min_piece, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
      const std::scoped_lock hold(lock);
      pieces.emplace_back(begin, end);
    });
    SCOPED_TRACE(testing::Message() << c.count << " items, pieces of " << c.min_piece);
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
    std::ranges::sort(pieces);
    ASSERT_FALSE(pieces.empty());
    EXPECT_LE(pieces.size(), kMaxPieces);
    EXPECT_EQ(pieces.front().first, 0U);
    EXPECT_EQ(pieces.back().second, c.count);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) {
        EXPECT_EQ(pieces[i].first, pieces[i - 1].second);
      }
      if (pieces.size() > 1) {
        EXPECT_GE(pieces[i].second - pieces[i].first, c.min_piece);
      }
    }
  }
}

TEST(ParallelFor, NothingToDoCallsNothing) {
  bool called = false;
  ParallelFor(0, 1, [&](std::size_t, std::size_t) { called = true; });
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace pelrin
