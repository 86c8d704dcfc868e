// pelrin: sends one e-mail message. Start-up loads pelrin.ini and the
// options; the sending run composes, delivers and reports.

#include <sys/auxv.h>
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
  // pelrin runs as its user and reads files as that user. Installed setuid
  // or setgid it would read root's files for anyone, and show their first
  // faulty line (a configuration found through argv[0]): it ends at once.
  if (getauxval(AT_SECURE) != 0) {
    try {
      PELRIN_LOG(
          "pelrin must not be installed setuid or setgid: remove the bit (chmod u-s,g-s) and run "
          "it as the user whose mail it sends");
    } catch (const std::bad_alloc&) {
      return 1;  // no memory for the line: the status says it all the same
    }
    return 1;
  }
  try {
    pelrin::StartupResult run;
    if (const auto end = pelrin::StartUp(argc, argv, run)) return end->code;
    return pelrin::RunSending(run);
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  }
}
