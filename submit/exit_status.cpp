#include "submit/exit_status.hpp"

namespace pelrin {

int DeliveryExitStatus(const Error& error) {
  const bool temporary = error.code >= 400 && error.code < 500;
  switch (error.kind) {
    case ErrorKind::kLogin: return temporary ? kExitTempFail : kExitNoPermission;
    case ErrorKind::kReply: return temporary ? kExitTempFail : kExitUnavailable;
    case ErrorKind::kTooLarge: return kExitUnavailable;
    case ErrorKind::kBadPort: return kExitConfig;
    default: return kExitTempFail;
  }
}

}  // namespace pelrin
