#pragma once
// The whole message as sent after DATA, and the file that rides along.
//
// Without an attachment the message is one quoted-printable text part. With
// one it is multipart/mixed: the text part (when there is text), then the
// file in base64 under its part headers.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/content.hpp"
#include "message/mime.hpp"
#include "message/platform.hpp"
#include "message/types.hpp"
#include "text/error.hpp"

namespace pelrin {

// The message as it goes after DATA: the header block, the text part and
// each attachment's part headers rendered in memory, each attachment's
// base64 lines made while they are written (from the file, for one added
// from a regular file). Its size is exact before anything is written.
class ComposedMessage final : public MessageContent {
 public:
  std::uint64_t Size() const override;
  // Once: a file is read as it is written. An attachment held in memory is
  // read from the message, which must be left unchanged until then.
  [[nodiscard]] Status WriteTo(ByteSink& sink) override;

 private:
  friend Result<ComposedMessage> ComposeContent(MailMessage& msg, const ComposeEnv& env);
  // Bytes, then the base64 lines of body when there is one.
  struct Piece {
    std::string bytes;
    std::shared_ptr<ContentSource> body;
  };
  std::vector<Piece> pieces_;
};

// The header block, the empty line and the body. Fills each attachment's
// part headers in place. Fails only when the random source does (for the
// message id or the boundary); nothing is produced then.
[[nodiscard]] Result<ComposedMessage> ComposeContent(MailMessage& msg, const ComposeEnv& env);

// ComposeContent written whole into memory; the first error of reading a
// file ends it too.
[[nodiscard]] Result<std::string> ComposeMessage(MailMessage& msg, const ComposeEnv& env);

// Appends the file at path to the message's attachments, with the media
// type its extension gives. A regular file whose size tells what it holds
// (OpenFile's "sized") stays open and is read while the message is sent, up
// to the size it has now; any other (a pipe, a /proc file, a character
// device) is read whole now, and so is one whose size no string could hold
// (it fails as memory that can't be had). On failure ("open PATH: ..." or "read PATH:
// ...", the system's text; kind kFile with the step, the path and the errno
// value as fields) the message is unchanged. The result points at the
// attachment now held by the message (not a copy: the file may be large),
// valid while msg.attachments is not changed.
//
// Reading the open file later fails, kind kFile and step "read", with
//   attach PATH: input/output error after N of M bytes; the message was not sent
//   attach PATH: the file ended after N of M bytes, shorter than when it was opened; the message was not sent
[[nodiscard]] Result<const MailAttachment*> AddFileAttachment(MailMessage& msg,
                                                              std::string_view path);

// Content-Type (always replaced), then Content-Disposition, Content-Id and
// Content-Transfer-Encoding where they have no non-empty value yet. An ASCII
// file name goes into the filename parameter as an RFC 5322 quoted-string
// and into Content-Id without control characters, so no name can end a
// header line or the quoted string early. A name with any byte from 0x80 up
// goes as an RFC 2231 extended value (filename*=utf-8''r%C3%A9sum%C3%A9.pdf,
// in sections filename*0*=, filename*1*=, ... past 76 characters) and
// percent-encoded the same way into Content-Id, so the part's header is
// 7-bit. The media type carries no name parameter.
void SetAttachmentHeaders(MailAttachment& att);

// The body text in quoted-printable: straight into out for a single-part
// message, else as a text/plain part begun on mp.
void WriteTextBody(std::string& out, std::string_view text, bool multipart, MultipartBuilder* mp);

// From the last "." of the path to its end, unless a "/" follows it; the
// "." included. Empty when there is none.
std::string_view FileExtension(std::string_view path);

// The text after the path's last "/", or the whole path.
std::string_view FileBaseName(std::string_view path);

}  // namespace pelrin
