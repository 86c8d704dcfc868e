#include "text/edit_distance.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

#include "text/ascii.hpp"

namespace pelrin {

std::size_t EditDistance(std::string_view a, std::string_view b) {
  // row[j]: the distance between the part of a seen so far and b's first j
  // bytes.
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];  // the distance for (i - 1, j - 1)
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = AsciiLowerChar(a[i - 1]) == AsciiLowerChar(b[j - 1]);
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string_view NearestName(std::string_view name, std::span<const std::string_view> candidates) {
  constexpr std::size_t kCompared = 64;
  name = name.substr(0, kCompared);
  std::string_view best;
  std::size_t best_distance = 0;
  for (const std::string_view candidate : candidates) {
    const std::size_t d = EditDistance(name, candidate);
    if (best.empty() || d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace pelrin
