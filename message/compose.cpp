#include "message/compose.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "message/fold.hpp"
#include "message/header.hpp"
#include "message/media_type.hpp"
#include "os/read_file.hpp"
#include "text/hex.hpp"
#include "text/terminal.hpp"
#include "text/utf8.hpp"

namespace pelrin {
namespace {

constexpr char kTextType[] = "text/plain; charset=UTF-8";
constexpr char kQuotedPrintable[] = "quoted-printable";

HeaderMap TextPartHeaders() {
  HeaderMap h;
  h.Set(CanonicalFieldName("Content-Type"), kTextType);
  h.Set(CanonicalFieldName("Content-Transfer-Encoding"), kQuotedPrintable);
  return h;
}

// Quoted-printable never writes more than 3 bytes per input byte, plus a
// 3-byte soft break per line of at least 25 input bytes.
constexpr std::size_t QuotedPrintableBound(std::size_t n) { return 3 * n + n / 8 + 8; }

bool HasValue(const HeaderMap& h, std::string_view name) {
  for (const std::string& v : h.Get(name)) {
    if (!v.empty()) return true;
  }
  return false;
}

// Control characters (C0 and DEL) would end or break a header line.
std::string DropControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) out += c;
  }
  return out;
}

// RFC 2231 7 (as RFC 5987 3.2.1 narrows it) attr-char: the bytes an
// extended parameter value carries as they are.
bool IsAttrChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '&':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// Every other byte as "%" and two upper-case hexadecimal digits.
void AppendPercentEncoded(std::string& out, std::string_view bytes) {
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsAttrChar(c)) {
      out += ch;
    } else {
      out += '%';
      out += HexDigit(c >> 4);
      out += HexDigit(c);
    }
  }
}

bool IsAscii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The name without control characters but tab, as the quoted-string of
// ToQuotedString carries it.
std::string DropControlsButTab(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 0x20 || c == '\t') && u != 0x7F) out += c;
  }
  return out;
}

// RFC 2183 filename parameter as a quoted-string: a '"' or '\' in the name
// is escaped and a control character dropped, so the name can't close the
// string or start a header line. A name too long for one line (RFC 5322
// 2.1.1) goes in RFC 2231 3 sections, filename*0, filename*1, ..., each a
// quoted-string on a line of its own that a reader joins back; a section
// never splits a quoted-pair.
std::string AsciiDisposition(std::string_view file_name) {
  const std::string quoted = ToQuotedString(file_name);
  constexpr std::string_view kParam = " filename=";
  if (kParam.size() + quoted.size() <= kMaxLineLength) {
    std::string out = "attachment;\r\n";
    out += kParam;
    out += quoted;
    return out;
  }

  // " filename*12=\"" and "\";" leave 60 bytes of a 78-character line.
  constexpr std::size_t kSection = 60;
  const std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
  std::string out = "attachment";
  int n = 0;
  for (std::size_t start = 0; start < inner.size();) {
    std::size_t end = start;
    while (end < inner.size()) {
      const std::size_t len = inner[end] == '\\' ? 2 : DecodeRune(inner, end).size;
      if (end > start && end + len - start > kSection) break;
      end += len;
    }
    out += ";\r\n filename*";
    out += std::to_string(n++);
    out += "=\"";
    out += inner.substr(start, end - start);
    out += '"';
    start = end;
  }
  return out;
}

// A name with a byte from 0x80 up goes as an RFC 2231 4 extended value,
// "utf-8''" and the name percent-encoded, so the header stays 7-bit and no
// relay needs SMTPUTF8 for it (RFC 6532 would need it). Control characters
// but tab are dropped as from the quoted-string. A line holds at most 76
// characters, as the lines of encoded words do: a longer value goes in
// RFC 2231 3 sections "filename*0*=utf-8''...", "filename*1*=...", one to
// a line, each of whole characters so that a reader that decodes each
// section on its own gets them right too.
std::string Disposition(std::string_view file_name) {
  if (IsAscii(file_name)) return AsciiDisposition(file_name);
  const std::string name = DropControlsButTab(file_name);
  std::string value = "utf-8''";
  AppendPercentEncoded(value, name);
  constexpr std::string_view kParam = " filename*=";
  if (kParam.size() + value.size() <= kEncodedLineLength)
    return "attachment;\r\n" + std::string(kParam) + value;

  std::string out = "attachment";
  std::string section = "utf-8''";
  bool has_char = false;  // the section holds a character yet
  int n = 0;
  const auto flush = [&] {
    out += ";\r\n filename*";
    out += std::to_string(n++);
    out += "*=";
    out += section;
    section.clear();
    has_char = false;
  };
  std::string ch;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t len = DecodeRune(name, i).size;
    ch.clear();
    AppendPercentEncoded(ch, std::string_view(name).substr(i, len));
    // " filename*N*=", the section and the ";" that a later one needs.
    const std::size_t line = std::string_view(" filename*").size() + std::to_string(n).size() + 2 +
                             section.size() + ch.size() + 1;
    if (line > kEncodedLineLength && has_char) flush();
    section += ch;
    has_char = true;
    i += len;
  }
  flush();
  return out;
}

// "<name>", the name without control characters (they would end or break
// the line), cut to whole characters that fit one line: the id only has to
// be unique within the message. A name with a byte from 0x80 up is
// percent-encoded as in its filename parameter, so the id is ASCII.
std::string ContentId(std::string_view file_name) {
  constexpr std::size_t kRoom = kMaxLineLength - std::string_view("Content-Id: <>").size();
  const std::string name = DropControls(file_name);
  const bool ascii = IsAscii(name);
  std::string id;
  std::string ch;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t len = DecodeRune(name, i).size;
    ch.clear();
    if (ascii) {
      ch = name.substr(i, len);
    } else {
      AppendPercentEncoded(ch, std::string_view(name).substr(i, len));
    }
    if (id.size() + ch.size() > kRoom) break;
    id += ch;
    i += len;
  }
  return "<" + id + ">";
}

}  // namespace

std::string_view FileExtension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return {};
  return path.substr(dot);
}

std::string_view FileBaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

// A regular file read a block at a time, up to the size it had when it was
// opened.
class FileSource final : public ContentSource {
 public:
  FileSource(OpenedFile file, std::string path) : file_(std::move(file)), path_(std::move(path)) {
    // Twice the read-ahead: the file is read once, from start to end.
    (void)::posix_fadvise(file_.fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }

  std::uint64_t size() const override { return file_.size; }

  Result<std::string_view> Next(std::size_t n) override {
    if (n > capacity_) {
      buffer_ = std::make_unique_for_overwrite<char[]>(n);
      capacity_ = n;
    }
    std::size_t got = 0;
    const auto r = ReadFull(file_.fd.Get(), std::span(buffer_.get(), n), &got);
    if (!r) return Failed(ErrnoText(r.error()) + " after " + Progress(got), r.error());
    if (*r < n) {
      return Failed("the file ended after " + Progress(*r) + ", shorter than when it was opened",
                    0);
    }
    read_ += n;
    return std::string_view(buffer_.get(), n);
  }

 private:
  std::string Progress(std::size_t more) const {
    return std::to_string(read_ + more) + " of " + std::to_string(file_.size) + " bytes";
  }

  std::unexpected<Error> Failed(const std::string& what, int err) const {
    // The path is the user's: a line feed in it must not start a log line
    // of its own.
    return std::unexpected(
        Error{"attach " + TerminalSafeLine(path_) + ": " + what + "; the message was not sent", 0,
              ErrorKind::kFile, "read", path_, err});
  }

  OpenedFile file_;
  std::string path_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::uint64_t read_ = 0;
};

}  // namespace

Result<const MailAttachment*> AddFileAttachment(MailMessage& msg, std::string_view path) {
  const std::string p(path);
  const auto file_error = [&p](std::string step, int err) {
    std::string text = step + " " + p + ": " + ErrnoText(err);
    return std::unexpected(Error{std::move(text), 0, ErrorKind::kFile, std::move(step), p, err});
  };
  const auto read_error = [&](const ReadFileError& e) {
    return file_error(e.step == ReadFileError::Step::kOpen ? "open" : "read", e.err);
  };
  if (p.find('\0') != std::string::npos) return file_error("open", EINVAL);
  // A FIFO with no writer must not hang the run: it reads as empty.
  std::expected<OpenedFile, ReadFileError> file = OpenFile(p, FifoOpen::kDontWait);
  if (!file) return read_error(file.error());

  MailAttachment att;
  att.media_type = LookupMediaType(FileExtension(path));
  att.file_name = std::string(FileBaseName(path));
  // A size no string could hold (a sparse file can claim up to 2^63 - 1
  // bytes) is refused as memory that can't be had, as when it was read whole.
  if (file->sized && file->size < att.content.max_size()) {
    att.file = std::make_shared<FileSource>(std::move(*file), p);
  } else {
    std::expected<std::string, ReadFileError> content = ReadRest(*file);
    if (!content) return read_error(content.error());
    att.content = std::move(*content);
  }

  msg.attachments.push_back(std::move(att));
  return &msg.attachments.back();
}

void SetAttachmentHeaders(MailAttachment& att) {
  HeaderMap& h = att.headers;
  // A media type from the host's tables that can't fit its line is no
  // RFC 6838 4.2 name (127 characters at most each side of the "/").
  const bool fits =
      std::string_view("Content-Type: ").size() + att.media_type.size() <= kMaxLineLength;
  h.Set(CanonicalFieldName("Content-Type"),
        att.media_type.empty() || !fits ? "application/octet-stream" : att.media_type);
  if (const std::string name = CanonicalFieldName("Content-Disposition"); !HasValue(h, name)) {
    h.Set(name, Disposition(att.file_name));
  }
  if (const std::string name = CanonicalFieldName("Content-Id"); !HasValue(h, name)) {
    h.Set(name, ContentId(att.file_name));
  }
  if (const std::string name = CanonicalFieldName("Content-Transfer-Encoding");
      !HasValue(h, name)) {
    h.Set(name, "base64");
  }
}

void WriteTextBody(std::string& out, std::string_view text, bool multipart, MultipartBuilder* mp) {
  // Writing into memory, to a part that was just begun, doesn't fail.
  if (multipart) {
    PartWriter part = mp->BeginPart(TextPartHeaders());
    QuotedPrintableWriter qp(part);
    (void)qp.Write(text);
    (void)qp.Close();
  } else {
    StringSink sink(out);
    QuotedPrintableWriter qp(sink);
    (void)qp.Write(text);
    (void)qp.Close();
  }
}

std::uint64_t ComposedMessage::Size() const {
  std::uint64_t n = 0;
  for (const Piece& p : pieces_) {
    n += p.bytes.size();
    if (p.body) n += Base64LinesSize(p.body->size());
  }
  return n;
}

Status ComposedMessage::WriteTo(ByteSink& sink) {
  for (const Piece& p : pieces_) {
    if (Status s = sink.Write(p.bytes); !s) return s;
    if (p.body) {
      if (Status s = WriteBase64Stream(*p.body, sink); !s) return s;
    }
  }
  return {};
}

Result<ComposedMessage> ComposeContent(MailMessage& msg, const ComposeEnv& env) {
  std::string out;
  out.reserve(4096);

  Result<HeaderMap> headers = BuildMessageHeaders(msg, env);
  if (!headers) return std::unexpected(std::move(headers.error()));

  std::optional<MultipartBuilder> mp;
  if (!msg.attachments.empty()) {
    Result<std::string> boundary = MakeBoundary(env);
    if (!boundary) return std::unexpected(std::move(boundary.error()));
    mp.emplace(out, std::move(*boundary));
    headers->Set(CanonicalFieldName("Content-Type"),
                 "multipart/mixed;\r\n boundary=" + mp->boundary());
  } else {
    headers->Set(CanonicalFieldName("Content-Type"), kTextType);
    headers->Set(CanonicalFieldName("Content-Transfer-Encoding"), kQuotedPrintable);
  }

  WriteHeaderBlock(out, *headers);
  out += "\r\n";
  out.reserve(out.size() + QuotedPrintableBound(msg.text.size()) + 1024);
  if (!msg.text.empty()) WriteTextBody(out, msg.text, mp.has_value(), mp ? &*mp : nullptr);

  // Everything but the base64 lines is rendered here; each attachment's
  // lines follow the bytes before them, made as they are written.
  ComposedMessage composed;
  if (mp) {  // there are attachments
    for (MailAttachment& att : msg.attachments) {
      SetAttachmentHeaders(att);
      (void)mp->BeginPart(att.headers);
      std::shared_ptr<ContentSource> body = att.file;
      if (!body) body = std::make_shared<MemorySource>(att.content);
      composed.pieces_.push_back({std::move(out), std::move(body)});
      out.clear();
    }
    mp->FinishParts();
  }
  composed.pieces_.push_back({std::move(out), nullptr});
  return composed;
}

Result<std::string> ComposeMessage(MailMessage& msg, const ComposeEnv& env) {
  Result<ComposedMessage> composed = ComposeContent(msg, env);
  if (!composed) return std::unexpected(std::move(composed.error()));
  // Sized once: a 100 MiB file must not pass through a doubling
  // reallocation, which would hold two copies of the message at once.
  std::string out;
  out.reserve(composed->Size());
  StringSink sink(out);
  if (Status s = composed->WriteTo(sink); !s) return std::unexpected(std::move(s.error()));
  return out;
}

}  // namespace pelrin
