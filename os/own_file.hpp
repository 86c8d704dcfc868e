// The running program's own file, as the kernel knows it.
#pragma once

#include <string>

#include "text/error.hpp"

namespace pelrin {

// The path of the running program's file (/proc/self/exe, links resolved),
// whatever name it was started by. Errors: "cannot read /proc/self/exe:
// REASON".
[[nodiscard]] Result<std::string> OwnProgramFile();

}  // namespace pelrin
