/*
 * Writes and reads form text field by field. PercentEncode and AppendFormField share EncodeInto,
 * which copies runs of unreserved bytes whole and escapes the bytes between them, into a plain
 * string for the first and into a Secret for the second. QueryOf cuts the query out of a URL, and
 * FormValue searches such text and decodes just the value it returns.
 */
#include "oauth2/form.hpp"

#include "text/hex.hpp"

namespace pelrin {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Appends the encoding of value to out (a std::string or a Secret) a piece
// at a time, so a Secret never holds a partial copy outside itself.
template <class Out>
void EncodeInto(Out& out, std::string_view value) {
  // Start of the run not yet written. For "a b", the space at 1 flushes "a", writes %20 and moves
  // plain to 2; the last flush writes "b".
  std::size_t plain = 0;
  const auto flush = [&](std::size_t end) {
    if (end > plain) out.append(value.substr(plain, end - plain));
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (Unreserved(c)) continue;
    flush(i);
    const char escaped[3] = {'%', HexDigit(c >> 4), HexDigit(c)};
    out.append(std::string_view(escaped, 3));
    plain = i + 1;
  }
  flush(value.size());
}

struct SecretAppender {
  Secret& secret;
  void append(std::string_view bytes) { secret.Append(bytes); }
};

}  // namespace

std::string PercentEncode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  EncodeInto(out, value);
  return out;
}

void AppendFormField(Secret& body, std::string_view name, std::string_view value) {
  SecretAppender out{body};
  if (!body.empty()) out.append("&");
  EncodeInto(out, name);
  out.append("=");
  EncodeInto(out, value);
}

std::optional<Secret> FormValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = field.find('=');
    // Names are compared whole and undecoded. A field without '=' is all name, with an empty
    // value.
    if (field.substr(0, eq) != name) continue;
    const std::string_view raw =
        eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1);
    Secret value;
    value.Reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '+') {
        c = ' ';
      } else if (c == '%') {
        // The bounds come first: in "%4" the second digit lies past the end, so lo is -1 and the
        // value is refused.
        const int hi = i + 1 < raw.size() ? HexValue(raw[i + 1]) : -1;
        const int lo = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
        if (hi < 0 || lo < 0) return std::nullopt;
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
      value.Append(std::string_view(&c, 1));
    }
    return value;
  }
  return std::nullopt;
}

std::string_view QueryOf(std::string_view url) {
  // The fragment goes first, so a '?' inside it starts no query: "/p#a?b" has none.
  const std::size_t hash = url.find('#');
  url = url.substr(0, hash);
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return {};
  return url.substr(question + 1);
}

}  // namespace pelrin
