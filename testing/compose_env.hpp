#pragma once
// Test-only helpers for composition; library code never includes this file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "message/platform.hpp"

namespace pelrin::testkit {

// A host that always reads the same: Sun, 20 Dec 2026 23:46:12 +0100, pid
// 4242, host name "host.example", and every random byte random_byte (0x11
// makes the boundary "11" thirty times).
inline ComposeEnv FixedComposeEnv(unsigned char random_byte = 0x11) {
  ComposeEnv env;
  env.now_ns = [] { return std::int64_t{1'797'810'372'000'000'000}; };
  env.local_time = [](std::int64_t) { return LocalTime{2026, 12, 20, 23, 46, 12, 0, 3600}; };
  env.process_id = [] { return 4242L; };
  env.host_name = [] { return std::optional<std::string>("host.example"); };
  env.random_bytes = [random_byte](std::span<unsigned char> s) -> Status {
    for (auto& b : s) b = random_byte;
    return {};
  };
  return env;
}

// Line breaks as a composed message carries its text: each CR LF, lone CR
// and lone LF becomes CR LF.
inline std::string CrLf(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      out += "\r\n";
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace pelrin::testkit
