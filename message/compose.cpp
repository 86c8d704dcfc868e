#include "message/compose.hpp"

#include <cerrno>
#include <optional>

#include "message/fold.hpp"
#include "message/header.hpp"
#include "message/media_type.hpp"
#include "os/read_file.hpp"
#include "text/hex.hpp"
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

Result<const MailAttachment*> AddFileAttachment(MailMessage& msg, std::string_view path) {
  const std::string p(path);
  const auto file_error = [&p](std::string step, int err) {
    std::string text = step + " " + p + ": " + ErrnoText(err);
    return std::unexpected(Error{std::move(text), 0, ErrorKind::kFile, std::move(step), p, err});
  };
  if (p.find('\0') != std::string::npos) return file_error("open", EINVAL);
  // A FIFO with no writer must not hang the run: it reads as empty.
  std::expected<std::string, ReadFileError> content = ReadFile(p, FifoOpen::kDontWait);
  if (!content) {
    const ReadFileError& e = content.error();
    return file_error(e.step == ReadFileError::Step::kOpen ? "open" : "read", e.err);
  }

  MailAttachment att;
  att.media_type = LookupMediaType(FileExtension(path));
  att.file_name = std::string(FileBaseName(path));
  att.content = std::move(*content);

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

Result<std::string> ComposeMessage(MailMessage& msg, const ComposeEnv& env) {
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

  // Size the output once: a 100 MiB file must not pass through a doubling
  // reallocation, which would hold two copies of the message at once.
  for (MailAttachment& att : msg.attachments) SetAttachmentHeaders(att);
  std::size_t size = out.size() + QuotedPrintableBound(msg.text.size());
  if (mp) {
    size += mp->PartHeadSize(TextPartHeaders()) + mp->FinishSize();
    for (const MailAttachment& att : msg.attachments) {
      size += mp->PartHeadSize(att.headers) + Base64LinesSize(att.content.size());
    }
  }
  out.reserve(size);

  if (!msg.text.empty()) WriteTextBody(out, msg.text, mp.has_value(), mp ? &*mp : nullptr);
  if (mp) {  // there are attachments
    for (const MailAttachment& att : msg.attachments) {
      PartWriter part = mp->BeginPart(att.headers);
      WriteBase64Lines(part, att.content);
    }
    mp->FinishParts();
  }
  return out;
}

}  // namespace pelrin
