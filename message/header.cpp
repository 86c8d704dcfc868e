#include "message/header.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "message/address.hpp"
#include "message/fold.hpp"
#include "message/syntax.hpp"
#include "text/gcc_workarounds.hpp"

namespace pelrin {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void AppendPadded(std::string& out, long value, int width) {
  std::string digits = std::to_string(value);
  if (digits.size() < static_cast<std::size_t>(width)) out.append(width - digits.size(), '0');
  out += digits;
}

// RFC 7230 3.2.6 tchar: letters, digits and "!#$%&'*+-.^_`|~", the bytes of
// a field name whose case CanonicalFieldName may change.
bool IsFieldNameChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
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

bool IsPlainName(std::string_view name) {
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(c >= ' ' && c <= '~') && c != '\t') return false;
  }
  return true;
}

// FormatAddress, with the display name as encoded words also when it could
// go as a quoted string, the first word within first_word_max.
std::string FormatMailbox(const MailAddress& addr, bool encode_name,
                          std::size_t first_word_max = std::numeric_limits<std::size_t>::max());

// "From" and "To": each comma-separated piece re-rendered when it parses as
// one mailbox.
//
// No piece can start a header line. A piece that parses is written by
// FormatAddress, whose output holds no CR or LF: the display name is quoted
// (printable ASCII, space and tab only) or encoded, the local part is a
// dot-atom or a quoted string with controls dropped, and the domain is a
// dot-atom as the parser read it. A piece that fails is written as it was,
// but ParseMailbox accepts a CR or LF only inside a comment, and the cut at
// every comma can open a comment such as "a@b (x,\nBcc: c@d)" and leave
// "\nBcc: c@d)" unparsable: CR and LF are therefore taken out of failed
// pieces, and those pieces are otherwise unchanged.
struct AddressPiece {
  std::string text;
  std::optional<MailAddress> addr;
  bool encoded = false;  // the display name went as encoded words
};

std::vector<AddressPiece> RenderAddressList(std::string_view value) {
  std::vector<AddressPiece> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    const std::string_view piece =
        value.substr(start,
                     comma == std::string_view::npos ? std::string_view::npos : comma - start);
    AddressPiece& out = pieces.emplace_back();
    if (auto addr = ParseMailbox(piece)) {
      out.text = FormatAddress(*addr);
      out.encoded = !addr->name.empty() && !IsPlainName(addr->name);
      out.addr = std::move(*addr);
    } else {
      for (const char c : piece) {
        if (c != '\r' && c != '\n') out.text += c;
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

// The pieces joined with ", ", and where each ", " leaves its blank: the
// fold points between two addresses.
std::string JoinAddresses(std::string_view name, const std::vector<AddressPiece>& pieces,
                          std::vector<std::size_t>& between) {
  std::string field = std::string(name) + ": ";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) {
      field += ',';
      between.push_back(field.size());
      field += ' ';
    }
    field += pieces[i].text;
  }
  return field;
}

// What a line of "Name: " leaves for the encoded word that follows it.
std::size_t FirstWordRoom(std::string_view start) {
  return start.size() < kEncodedLineLength ? kEncodedLineLength - start.size() : 0;
}

// RFC 5322 2.1.1: a field without encoded words that fits one line of 998
// characters is written as it is. A longer list folds after the comma
// between two addresses ("a@b,\r\n c@d"), inside an address only at its own
// white space where the address alone is longer than a line. A display
// name with a run that no fold brings within a line goes as encoded words
// instead. An address itself (local part and domain) can't be folded: RFC
// 5321 4.5.3.1 keeps it far shorter than a line.
//
// RFC 2047 2: a field with encoded display names keeps every line that
// holds one within 76 characters, folded after a comma where that fits,
// else between the words or before the address; the first name's first
// word is cut to what "Name: " leaves of its line.
std::string AddressField(std::string_view name, std::string_view value) {
  std::vector<AddressPiece> pieces = RenderAddressList(value);
  std::vector<std::size_t> between;
  std::string field = JoinAddresses(name, pieces, between);
  bool encoded = false;
  for (const AddressPiece& p : pieces) encoded = encoded || p.encoded;
  if (!encoded) {
    if (field.size() <= kMaxLineLength) return field;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      AddressPiece& p = pieces[i];
      if (!p.addr || p.addr->name.empty()) continue;
      const std::string alone =
          (i == 0 ? std::string(name) + ": " : std::string(" ")) + p.text + ",";
      if (alone.size() <= kMaxLineLength || LinesFit(FoldField(alone))) continue;
      p.text = FormatMailbox(*p.addr, /*encode_name=*/true);
      p.encoded = encoded = true;
    }
    if (!encoded) return FoldField(field, between);
    between.clear();
    field = JoinAddresses(name, pieces, between);
  }
  if (field.size() <= kEncodedLineLength) return field;
  if (const std::optional<MailAddress>& first = pieces[0].addr; first && pieces[0].encoded) {
    const std::string start = std::string(name) + ": ";
    pieces[0].text = FormatMailbox(*first, /*encode_name=*/true, FirstWordRoom(start));
    between.clear();
    field = JoinAddresses(name, pieces, between);
  }
  return FoldEncodedField(field, between);
}

// Any other field: the value, RFC 2047 encoded where it isn't plain text.
// Plain text is written as it is when it fits one line of 998 characters,
// else folded at its white space; a run that no fold brings within a line
// (a word of more than 998 characters, or as many blanks) sends the whole
// value as encoded words. Encoded words go on one line when it holds 76
// characters, else one after another on lines of at most 76 (RFC 2047 2),
// which a reader joins without the blanks between them (RFC 2047 6.2).
std::string TextField(std::string_view name, std::string_view value) {
  const std::string start = std::string(name) + ": ";
  if (IsPlainHeaderText(value)) {
    std::string field = start + std::string(value);
    if (field.size() <= kMaxLineLength) return field;
    std::string folded = FoldField(field);
    if (LinesFit(folded)) return folded;
  }
  std::string field = start + EncodeWords(Scheme::kQ, "UTF-8", value);
  if (field.size() <= kEncodedLineLength) return field;
  return FoldEncodedField(start + EncodeWords(Scheme::kQ, "UTF-8", value, FirstWordRoom(start)));
}

}  // namespace

std::string FormatDate(const LocalTime& t) {
  std::string out;
  out += kDays[((t.weekday % 7) + 7) % 7];
  out += ", ";
  AppendPadded(out, t.day, 2);
  out += ' ';
  out += kMonths[((t.month - 1) % 12 + 12) % 12];
  out += ' ';
  AppendPadded(out, t.year, 4);
  out += ' ';
  AppendPadded(out, t.hour, 2);
  out += ':';
  AppendPadded(out, t.minute, 2);
  out += ':';
  AppendPadded(out, t.second, 2);
  out += ' ';
  const long offset = t.utc_offset_seconds;
  out += offset < 0 ? '-' : '+';
  const long minutes = std::labs(offset) / 60;
  AppendPadded(out, minutes / 60, 2);
  AppendPadded(out, minutes % 60, 2);
  return out;
}

Result<std::string> MakeMessageId(const ComposeEnv& env) {
  const std::int64_t ns = env.now_ns();
  const long pid = env.process_id();

  // Uniform below 2^63 - 1: 63 random bits, drawn again in the one case
  // that is out of range.
  constexpr std::uint64_t kMask = (std::uint64_t{1} << 63) - 1;
  std::uint64_t r = 0;
  do {
    unsigned char bytes[8];
    if (auto st = env.random_bytes(bytes); !st) return std::unexpected(std::move(st.error()));
    r = 0;
    for (const unsigned char b : bytes) r = r << 8 | b;
    r &= kMask;
  } while (r == kMask);

  std::optional<std::string> host = env.host_name();
  if (!host || host->empty()) host = "localhost.localdomain";

  // GCC bug 105651: a false -Wrestrict on "literal" + std::string&&.
  PELRIN_GCC_RESTRICT_BUG_BEGIN
  return "<" + std::to_string(ns) + "." + std::to_string(pid) + "." + std::to_string(r) + "@" +
         *host + ">";
  PELRIN_GCC_RESTRICT_BUG_END
}

Result<HeaderMap> BuildMessageHeaders(const MailMessage& msg, const ComposeEnv& env) {
  HeaderMap headers;
  if (!msg.recipients.empty()) {
    std::string to;
    for (std::size_t i = 0; i < msg.recipients.size(); ++i) {
      if (i > 0) to += ", ";
      to += msg.recipients[i];
    }
    headers.Set("To", std::move(to));
  }
  if (!msg.subject.empty()) headers.Set("Subject", msg.subject);
  auto id = MakeMessageId(env);
  if (!id) return std::unexpected(std::move(id.error()));
  headers.Set("Message-Id", std::move(*id));
  headers.Set("From", msg.sender);
  headers.Set("Date", FormatDate(env.local_time(env.now_ns())));
  headers.Set("Mime-Version", "1.0");
  return headers;
}

void WriteHeaderBlock(std::string& out, const HeaderMap& headers) {
  for (const auto& [name, values] : headers.fields()) {
    for (const std::string& value : values) {
      if (name == "Content-Type") {
        // Set by composition, with its own continuation line when multipart.
        out += name;
        out += ": ";
        out += value;
      } else if (name == "From" || name == "To") {
        out += AddressField(name, value);
      } else {
        out += TextField(name, value);
      }
      out += "\r\n";
    }
  }
}

std::string CanonicalFieldName(std::string_view name) {
  for (const char c : name) {
    if (!IsFieldNameChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

namespace {

std::string FormatMailbox(const MailAddress& addr, bool encode_name, std::size_t first_word_max) {
  const std::size_t at = addr.address.rfind('@');
  const std::string_view whole = addr.address;
  const std::string_view local = at == std::string::npos ? whole : whole.substr(0, at);
  const std::string_view domain =
      at == std::string::npos ? std::string_view() : whole.substr(at + 1);

  std::string text = "<";
  if (IsDotAtom(local)) {
    text += local;
  } else {
    text += ToQuotedString(local);
  }
  text += '@';
  text += domain;
  text += '>';
  if (addr.name.empty()) return text;

  if (!encode_name && IsPlainName(addr.name)) return ToQuotedString(addr.name) + " " + text;

  // RFC 2047 5 (3): in a phrase a Q word may hold few specials; a name with
  // any of these goes out in B instead.
  constexpr std::string_view kBSpecials = "\"#$%&'(),.:;<>@[]^`{|}~";
  const Scheme scheme =
      addr.name.find_first_of(kBSpecials) != std::string::npos ? Scheme::kB : Scheme::kQ;
  return EncodeWords(scheme, "utf-8", addr.name, first_word_max) + " " + text;
}

}  // namespace

std::string FormatAddress(const MailAddress& addr) { return FormatMailbox(addr, false); }

std::string ToQuotedString(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += ch;
    } else if ((c >= ' ' && c <= '~') || c == '\t' || c >= 0x80) {
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace pelrin
