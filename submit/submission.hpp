#pragma once
// What pelrin-sendmail does to the message a caller handed it: the header
// block found, the recipients read from it, and the few fields it must add
// or replace. Everything else (the other fields, their order, their folding,
// the body) goes out as it came.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message/platform.hpp"
#include "text/error.hpp"

namespace pelrin {

// One field of the header block: its name as written and its value, from
// after the colon to the end of its last line (folding kept, the final
// CR LF not), both pointing into the message.
struct SubmittedField {
  std::string_view name;
  std::string_view value;
  std::size_t begin = 0;  // the field's bytes in the message, its lines'
  std::size_t end = 0;    // CR LF included
};

// The header block and where the body starts. A message whose first line
// is no header field is all body under an empty block.
struct MessageParts {
  std::vector<SubmittedField> fields;
  std::size_t body = 0;     // offset of the body's first byte
  bool separated = false;   // an empty line stood between block and body
};

// Reads the block of a message with CR LF line ends (MessageReader's
// output): fields ("Name:" then the value, continued on lines that begin
// with a space or a tab) up to an empty line, or up to the first line that
// is neither a field nor a continuation, which then begins the body.
MessageParts SplitMessage(std::string_view message);

// RFC 5322 3.2.2 unfolding: every CR LF before a space or tab taken out.
std::string Unfold(std::string_view value);

// The mailboxes of an RFC 5322 address-list, each as its own text: cut at
// the commas that stand outside quoted strings, comments and angle
// brackets; a group ("team: a@x, b@y;") gives its members and its name is
// dropped, an empty one ("undisclosed-recipients:;") nothing.
std::vector<std::string> SplitAddressList(std::string_view list);

// A mailbox with a local part and no domain, as daemons write them:
// "root", "root (Cron Daemon)", "Cron Daemon <root>".
struct LocalMailbox {
  std::string local;  // "root"
  std::string name;   // the phrase, else the comment; encoded words decoded
};

// The mailbox when text is one that has no "@" at all; none otherwise.
std::optional<LocalMailbox> ParseLocalMailbox(std::string_view text);

// One recipient, as the envelope takes it: the bare address of a mailbox
// with a domain, or a local name (no domain) for LOCAL_MAIL_TO to stand for.
struct SubmittedRecipient {
  std::string address;  // the envelope path (EnvelopeAddress), or the local part
  bool local = false;
};

// The recipient text (an argument, or a mailbox of To, Cc or Bcc) read, or
// the parser's error ("mail: ...") for one that is neither.
[[nodiscard]] Result<SubmittedRecipient> ReadRecipient(std::string_view text);

// The mailbox texts of every To, Cc and Bcc field (-t), in the block's order.
std::vector<std::string> HeaderRecipients(const MessageParts& parts);

// What the sender rules need from the run.
struct SenderRules {
  std::string_view send_mail;  // SEND_MAIL as configured: the envelope sender
  std::string_view full_name;  // -F, empty when not given
};

// The header block made ready to send, in place: every Bcc and Resent-Bcc
// field left out (RFC 5322 3.6.3); a From that holds no address with a
// domain (or none at all) replaced by one for SEND_MAIL, its display name
// the old From's phrase or comment, else the full name, else none; a
// missing Date and Message-Id added, made as pelrin makes them. The
// fields pelrin adds go after the caller's. Fails only when the random
// source for the Message-Id does; the message is unchanged then.
[[nodiscard]] Status PrepareHeader(std::string& message, const SenderRules& rules,
                                   const ComposeEnv& env);

}  // namespace pelrin
