// The home directory the password database gives the user running pelrin.
#pragma once

#include <optional>
#include <string>

namespace pelrin {

// The effective user's home directory from the password database, or none
// when it has no entry or no directory.
[[nodiscard]] std::optional<std::string> PasswdHome();

}  // namespace pelrin
