#pragma once
// The sending run: from the settings and options start-up gathered to the
// exit status.

#include "src/main/startup.hpp"

namespace pelrin {

// Composes and delivers the message, logs the outcome, and returns the exit
// status: 0 when it was delivered, 1 otherwise. Takes from run what it
// needs: the secret moves on to the account's credentials.
int RunSending(StartupResult& run);

}  // namespace pelrin
