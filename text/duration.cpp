#include "text/duration.hpp"

namespace pelrin {

std::string DurationText(std::chrono::milliseconds bound, std::string_view seconds) {
  const auto ms = bound.count();
  if (ms % 1000 != 0) return std::to_string(ms) + " ms";
  return std::to_string(ms / 1000) + " " + std::string(seconds);
}

}  // namespace pelrin
