// pelrin: sends one e-mail message. Start-up loads pelrin.ini and the
// options; the sending run composes, delivers and reports.

#include <sys/prctl.h>

#include <new>

#include "src/main/log.hpp"
#include "src/main/send.hpp"
#include "src/main/startup.hpp"

namespace {

// The last net: an allocation failure that no step turned into its own
// error still ends the run with a log line and status 1, never an abort
// (whose core would hold the password). What the failed step held is freed
// by now, so the line can be written; if even that fails, the status says
// it.
int OutOfMemory() {
  try {
    PELRIN_LOG("cannot allocate memory");
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, since the process will hold the password: no core dump,
  // and no ptrace or /proc/PID/mem by another process of the same user
  // (prctl(2): a non-dumpable process's /proc files belong to root).
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  try {
    pelrin::StartupResult run;
    if (const auto end = pelrin::StartUp(argc, argv, run)) return end->code;
    return pelrin::RunSending(run);
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  }
}
