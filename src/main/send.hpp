#pragma once
// The sending run: from the settings and options start-up gathered to the
// exit status.

#include <string>
#include <vector>

#include "src/main/startup.hpp"

namespace pelrin {

// Composes and delivers the message, logs the outcome, and returns the exit
// status: 0 when it was delivered, 1 otherwise.
int RunSending(const MailSettings& settings, const CommandOptions& options,
               const std::vector<std::string>& recipients);

}  // namespace pelrin
