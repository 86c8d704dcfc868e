#pragma once
// What composition takes from the host: the clock and local zone, the process
// id, the host name and the strong random source. Tests put fixed ones in
// their place so a message can be compared byte for byte.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "text/error.hpp"

namespace pelrin {

struct LocalTime {
  int year, month, day;       // month 1..12
  int hour, minute, second;
  int weekday;                // 0 = Sunday
  int utc_offset_seconds;     // east of UTC positive
};

struct ComposeEnv {
  // Nanoseconds since 1970-01-01 00:00:00 UTC.
  std::function<std::int64_t()> now_ns;
  // The local time zone's reading of a moment given as now_ns gives it.
  std::function<LocalTime(std::int64_t ns)> local_time;
  std::function<long()> process_id;
  // The machine's host name, or none when it can't be had.
  std::function<std::optional<std::string>()> host_name;
  // Fills the span from a cryptographically strong source, or fails.
  std::function<Status(std::span<unsigned char>)> random_bytes;
};

// The host's own: clock_gettime, localtime_r, getpid, gethostname, getrandom.
const ComposeEnv& SystemComposeEnv();

}  // namespace pelrin
