#include "message/types.hpp"

namespace pelrin {

void HeaderMap::Set(std::string name, std::string value) {
  for (auto& [n, values] : fields_) {
    if (n == name) {
      values.clear();
      values.push_back(std::move(value));
      return;
    }
  }
  fields_.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
}

const std::vector<std::string>& HeaderMap::Get(std::string_view name) const {
  static const std::vector<std::string> kNone;
  for (const auto& [n, values] : fields_) {
    if (n == name) return values;
  }
  return kNone;
}

std::string_view HeaderMap::First(std::string_view name) const {
  const auto& v = Get(name);
  return v.empty() ? std::string_view() : std::string_view(v.front());
}

}  // namespace pelrin
