#include "submit/exit_status.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pelrin {
namespace {

TEST(DeliveryExitStatus, KindAndReplyCode) {
  struct Case {
    ErrorKind kind;
    int code;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {ErrorKind::kLogin, 535, kExitNoPermission},
           {ErrorKind::kLogin, 0, kExitNoPermission},  // refused here: no TLS, another host
           {ErrorKind::kLogin, 454, kExitTempFail},
           {ErrorKind::kReply, 550, kExitUnavailable},
           {ErrorKind::kReply, 554, kExitUnavailable},
           {ErrorKind::kReply, 451, kExitTempFail},
           {ErrorKind::kReply, 421, kExitTempFail},
           {ErrorKind::kTooLarge, 0, kExitUnavailable},
           {ErrorKind::kBadPort, 0, kExitConfig},
           {ErrorKind::kTimeout, 0, kExitTempFail},
           {ErrorKind::kClosed, 0, kExitTempFail},
           {ErrorKind::kMalformed, 0, kExitTempFail},
           {ErrorKind::kIo, 0, kExitTempFail},
           {ErrorKind::kNone, 0, kExitTempFail},  // TLS, a certificate, a refused STARTTLS
       }) {
    EXPECT_EQ(DeliveryExitStatus(Error{"x", c.code, c.kind}), c.status)
        << static_cast<int>(c.kind) << " " << c.code;
  }
}

}  // namespace
}  // namespace pelrin
