#pragma once
// The sending run: from the settings and options start-up gathered to the
// exit status.

#include "src/main/startup.hpp"

namespace pelrin {

// Composes and delivers the message, logs the outcome, and returns the exit
// status: 0 when it was delivered, 1 otherwise. Takes from run what it
// needs: the password moves on to the credentials, and run's copy is wiped.
int RunSending(StartupResult& run);

}  // namespace pelrin
