#include "src/main/send.hpp"

#include "src/main/log.hpp"

namespace pelrin {

int RunSending(const MailSettings&, const CommandOptions&, const std::vector<std::string>&) {
  PELRIN_LOG("sending is not available in this build");
  return 1;
}

}  // namespace pelrin
