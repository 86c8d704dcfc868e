#pragma once
// How far apart two names are, for "did you mean" hints.

#include <cstddef>
#include <span>
#include <string_view>

namespace pelrin {

// The Levenshtein distance between a and b: the fewest single-byte
// insertions, deletions and replacements that turn one into the other, an
// ASCII letter and its other case counting as the same byte. O(|a| * |b|)
// time, O(|b|) memory.
std::size_t EditDistance(std::string_view a, std::string_view b);

// The candidate nearest to name by EditDistance, the first of those equally
// near; empty when there are no candidates. Only the first 64 bytes of name
// are compared, so a name of any length costs the same.
std::string_view NearestName(std::string_view name, std::span<const std::string_view> candidates);

}  // namespace pelrin
