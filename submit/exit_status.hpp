#pragma once
// The exit statuses of sendmail's callers (sysexits.h): cron, PHP, git and
// the daemons read them, and 75 tells a caller to try again later.

#include "text/error.hpp"

namespace pelrin {

enum SendmailExit : int {
  kExitDelivered = 0,
  kExitUsage = 64,        // EX_USAGE: an option this program can't take
  kExitDataError = 65,    // EX_DATAERR: no recipients, a recipient that is no address
  kExitNoUser = 67,       // EX_NOUSER: a recipient without a domain, no LOCAL_MAIL_TO
  kExitUnavailable = 69,  // EX_UNAVAILABLE: refused for good (5xx, over SIZE)
  kExitTempFail = 75,     // EX_TEMPFAIL: refused for now (4xx), no connection, a time-out
  kExitNoPermission = 77, // EX_NOPERM: the login was refused
  kExitConfig = 78,       // EX_CONFIG: pelrin.ini can't be read or used
};

// The status for a delivery's error: a login refused (ErrorKind::kLogin)
// is 77, or 75 when the server's refusal was temporary (4xx); a reply
// refusing the mail is 69 for 5xx and 75 for 4xx; a message over the
// server's SIZE 69; a port that is no port 78; everything else (no
// connection, a time-out, a broken or malformed conversation, TLS) 75, so
// the caller tries again rather than losing the message.
int DeliveryExitStatus(const Error& error);

}  // namespace pelrin
