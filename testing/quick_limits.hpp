#pragma once
// Test-only: SMTP bounds short enough that a test which goes wrong ends in
// seconds, long enough for a loaded sanitizer build. Library code never
// includes this file.

#include <chrono>

#include "smtp/limits.hpp"

namespace pelrin::testkit {

// Every wait 5 seconds; the caps as in production.
inline SmtpLimits Quick() {
  using namespace std::chrono_literals;
  SmtpLimits t;
  t.greeting = t.mail = t.rcpt = t.data_command = t.data_block = t.data_end = t.command = 5s;
  return t;
}

}  // namespace pelrin::testkit
