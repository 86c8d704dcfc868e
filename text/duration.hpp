#pragma once
// A time bound as error texts name it: "30 s" (or "30 seconds"), or "400 ms"
// for a bound that isn't whole seconds.

#include <chrono>
#include <string>
#include <string_view>

namespace pelrin {

// seconds is the unit written after a whole number of seconds: "s" in the
// conversation's and the command's texts, "seconds" in the connector's.
std::string DurationText(std::chrono::milliseconds bound, std::string_view seconds = "s");

}  // namespace pelrin
