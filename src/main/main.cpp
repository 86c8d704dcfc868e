// pelrin: sends one e-mail message. Start-up loads pelrin.ini and the
// options; the sending run composes, delivers and reports.

#include "src/main/send.hpp"
#include "src/main/startup.hpp"

int main(int argc, char** argv) {
  auto start = pelrin::StartUp(argc, argv);
  if (!start) return start.error().code;
  return pelrin::RunSending(start->settings, start->options, start->recipients);
}
