#include "message/address.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "message/encoded_word.hpp"
#include "message/syntax.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace pelrin {
namespace {

// Inside an address only the space and the tab are white space (RFC 5322
// WSP); a line break is no part of an unfolded address.
bool IsWsp(char c) { return c == ' ' || c == '\t'; }

// The specials a display name's loose word may hold besides atom characters
// and dots: ( ) [ ] ; @ \ , (never < > : or the double quote, which end it).
bool IsLooseSpecial(char32_t c) {
  switch (c) {
    case '(':
    case ')':
    case '[':
    case ']':
    case ';':
    case '@':
    case '\\':
    case ',': return true;
    default: return false;
  }
}

// qtext (RFC 5322 3.2.4, RFC 6532 3.2): printable ASCII but '"' and '\',
// and every character from U+0080 up.
bool IsQuotedText(char32_t c) {
  if (c >= 0x80) return true;
  return c >= '!' && c <= '~' && c != '"' && c != '\\';
}

// What a backslash may stand before in a quoted string (quoted-pair).
bool IsQuotablePair(char32_t c) {
  return c >= 0x80 || (c >= '!' && c <= '~') || c == ' ' || c == '\t';
}

enum class AtomKind { kDotAtom, kLooseWord };

// A display name that holds nothing but atom characters and dots looks like
// an address that lost its "@".
bool LooksLikeLocalPart(std::string_view name) {
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 && b != '.' && !IsAtomChar(b)) return false;
  }
  return true;
}

// Joins the comment's words, cut at spaces and tabs, with one space, each
// encoded word among them decoded.
Result<std::string> CommentName(std::string_view comment) {
  std::string name;
  std::size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && IsWsp(comment[i])) ++i;
    if (i == comment.size()) break;
    const std::size_t start = i;
    while (i < comment.size() && !IsWsp(comment[i])) ++i;
    const std::string_view word = comment.substr(start, i - start);
    auto decoded = DecodeEncodedWord(word);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (!name.empty()) name += ' ';
    if (*decoded) {
      name += **decoded;
    } else {
      name += word;
    }
  }
  return name;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // The whole text as one mailbox, or a group of exactly one.
  Result<MailAddress> Parse() {
    std::vector<MailAddress> boxes;
    bool group = false;
    if (auto st = ReadAddress(/*top=*/true, boxes, group); !st) {
      return std::unexpected(std::move(st.error()));
    }
    if (auto st = SkipCommentsAndSpace(); !st) return std::unexpected(std::move(st.error()));
    if (!Empty()) return Fail("mail: expected single address, got " + Quote(s_.substr(pos_)));
    if (group && boxes.empty()) return Fail("mail: empty group");
    if (group && boxes.size() > 1) return Fail("mail: group with multiple addresses");
    return std::move(boxes.front());
  }

 private:
  bool Empty() const { return pos_ >= s_.size(); }
  char Peek() const { return Empty() ? '\0' : s_[pos_]; }
  bool Consume(char c) {
    if (Peek() != c || Empty()) return false;
    ++pos_;
    return true;
  }
  void SkipSpace() {
    while (!Empty() && IsWsp(s_[pos_])) ++pos_;
  }

  // One mailbox (a bare address with an optional comment, or a display name
  // and an angle-addr) appended to out; at the top level a display name
  // followed by ":" opens a group instead, whose members are appended.
  Status ReadAddress(bool top, std::vector<MailAddress>& out, bool& group) {
    SkipSpace();
    if (Empty()) return Fail("mail: no address");
    const std::size_t start = pos_;

    // First try "local@domain". Its error is dropped: a text that isn't a
    // bare address may still be a name and an angle-addr.
    if (auto addr_spec = ReadAddrSpec()) {
      SkipSpace();
      std::string name;
      if (Peek() == '(') {
        auto comment = ReadComment();
        if (!comment) return Fail("mail: misformatted parenthetical comment");
        auto decoded = CommentName(*comment);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        name = std::move(*decoded);
      }
      out.push_back(MailAddress{std::move(name), std::move(*addr_spec)});
      return {};
    }
    pos_ = start;

    std::string name;
    if (Peek() != '<') {
      auto phrase = ReadPhrase();
      if (!phrase) return std::unexpected(std::move(phrase.error()));
      name = std::move(*phrase);
    }
    SkipSpace();
    if (top && Consume(':')) {
      group = true;
      return ReadGroupMembers(out);
    }
    if (!Consume('<')) {
      return Fail(LooksLikeLocalPart(name) ? "mail: missing '@' or angle-addr"
                                           : "mail: no angle-addr");
    }
    auto addr_spec = ReadAddrSpec();
    if (!addr_spec) return std::unexpected(std::move(addr_spec.error()));
    if (!Consume('>')) return Fail("mail: unclosed angle-addr");
    out.push_back(MailAddress{std::move(name), std::move(*addr_spec)});
    return {};
  }

  // group = display-name ":" [group-list] ";" (RFC 5322 3.4), the ":" read.
  Status ReadGroupMembers(std::vector<MailAddress>& out) {
    SkipSpace();
    if (Consume(';')) return {};
    bool unused = false;
    for (;;) {
      if (auto st = ReadAddress(/*top=*/false, out, unused); !st) return st;
      if (auto st = SkipCommentsAndSpace(); !st) return st;
      if (Consume(';')) return SkipCommentsAndSpace();
      if (!Consume(',')) return Fail("mail: expected comma");
    }
  }

  // addr-spec = local-part "@" domain, the local part a dot-atom or a quoted
  // string, the domain a dot-atom (no domain literals).
  Result<std::string> ReadAddrSpec() {
    SkipSpace();
    if (Empty()) return Fail("mail: no addr-spec");
    std::string local;
    if (Peek() == '"') {
      auto quoted = ReadQuotedString();
      if (!quoted || quoted->empty()) return Fail("mail: empty quoted string in addr-spec");
      local = std::move(*quoted);
    } else {
      auto atom = ReadAtom(AtomKind::kDotAtom);
      if (!atom) return std::unexpected(std::move(atom.error()));
      local = *atom;
    }
    if (!Consume('@')) return Fail("mail: missing @ in addr-spec");
    SkipSpace();
    if (Empty()) return Fail("mail: no domain in addr-spec");
    auto domain = ReadAtom(AtomKind::kDotAtom);
    if (!domain) return std::unexpected(std::move(domain.error()));
    local += '@';
    local += *domain;
    return local;
  }

  // The display name: words up to the end of the text or the first word
  // that can't be read, which is left unread. Only the first word must be
  // there.
  Result<std::string> ReadPhrase() {
    std::string name;
    bool first = true, previous_encoded = false;
    for (;;) {
      SkipSpace();
      if (Empty()) break;
      const std::size_t start = pos_;
      std::string word;
      bool encoded = false;
      std::optional<Error> error;
      if (Peek() == '"') {
        auto quoted = ReadQuotedString();
        if (quoted) {
          word = std::move(*quoted);
        } else {
          error = std::move(quoted.error());
        }
      } else {
        auto atom = ReadAtom(AtomKind::kLooseWord);
        if (!atom) {
          error = std::move(atom.error());
        } else if (auto decoded = DecodeEncodedWord(*atom); !decoded) {
          error = std::move(decoded.error());
        } else if (*decoded) {
          word = std::move(**decoded);
          encoded = true;
        } else {
          word = *atom;
        }
      }
      if (error) {
        pos_ = start;
        if (first) return Fail("mail: missing word in phrase: " + error->text);
        break;
      }
      // RFC 2047 6.2: white space between two encoded words is not shown.
      if (!first && !(previous_encoded && encoded)) name += ' ';
      name += word;
      first = false;
      previous_encoded = encoded;
    }
    return name;
  }

  // A dot-atom, or with kLooseWord a display name's word, which may also
  // hold some specials and any arrangement of dots.
  Result<std::string_view> ReadAtom(AtomKind kind) {
    std::size_t i = pos_;
    while (i < s_.size()) {
      const Rune r = DecodeRune(s_, i);
      if (r.value == kInvalidRune) {
        return Fail("mail: invalid utf-8 in address: " + Quote(s_.substr(pos_)));
      }
      const bool ok = IsAtomChar(r.value) || r.value == '.' ||
                      (kind == AtomKind::kLooseWord && IsLooseSpecial(r.value));
      if (!ok) break;
      i += r.size;
    }
    if (i == pos_) return Fail("mail: invalid string");
    const std::string_view atom = s_.substr(pos_, i - pos_);
    if (kind == AtomKind::kDotAtom) {
      if (atom.front() == '.') return Fail("mail: leading dot in atom");
      if (atom.find("..") != std::string_view::npos) return Fail("mail: double dot in atom");
      if (atom.back() == '.') return Fail("mail: trailing dot in atom");
    }
    pos_ = i;
    return atom;
  }

  // quoted-string at the '"'; the value without quotes and backslashes. The
  // position moves only when it succeeds.
  Result<std::string> ReadQuotedString() {
    std::string value;
    std::size_t i = pos_ + 1;
    for (;;) {
      if (i >= s_.size()) return Fail("mail: unclosed quoted-string");
      Rune r = DecodeRune(s_, i);
      if (r.value == kInvalidRune) {
        return Fail("mail: invalid utf-8 in quoted-string: " + Quote(s_.substr(pos_)));
      }
      if (r.value == '"') {
        ++i;
        break;
      }
      if (r.value == '\\') {
        ++i;
        if (i >= s_.size()) return Fail("mail: unclosed quoted-string");
        r = DecodeRune(s_, i);
        if (r.value == kInvalidRune) {
          return Fail("mail: invalid utf-8 in quoted-string: " + Quote(s_.substr(pos_)));
        }
        if (!IsQuotablePair(r.value)) {
          return Fail("mail: bad character in quoted-string: " + QuoteRune(r.value));
        }
      } else if (!IsQuotedText(r.value) && r.value != ' ' && r.value != '\t') {
        // Controls, CR and LF among them, can't stand in a quoted string.
        return Fail("mail: bad character in quoted-string: " + QuoteRune(r.value));
      }
      value.append(s_.substr(i, r.size));
      i += r.size;
    }
    pos_ = i;
    return value;
  }

  // comment at the '(': its text up to the matching ')', nested parentheses
  // kept, a backslash taking the next byte literally; none when unclosed.
  std::optional<std::string> ReadComment() {
    std::string text;
    std::size_t depth = 1;
    std::size_t i = pos_ + 1;
    while (i < s_.size()) {
      const char c = s_[i];
      if (c == '\\') {
        if (i + 1 >= s_.size()) break;
        text += s_[i + 1];
        i += 2;
        continue;
      }
      if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        pos_ = i + 1;
        return text;
      }
      text += c;
      ++i;
    }
    return std::nullopt;
  }

  // CFWS without line breaks: white space and comments, in any number.
  Status SkipCommentsAndSpace() {
    for (;;) {
      SkipSpace();
      if (Peek() != '(') return {};
      if (!ReadComment()) return Fail("mail: misformatted parenthetical comment");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<MailAddress> ParseMailbox(std::string_view text) { return Parser(text).Parse(); }

std::string EnvelopeAddress(std::string bare) {
  const auto at = bare.rfind('@');
  if (at == std::string::npos) return bare;
  const std::string_view local(bare.data(), at);
  if (!local.empty() && IsDotAtom(local)) return bare;
  std::string quoted = "\"";
  for (char c : local) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  quoted += bare.substr(at);
  return quoted;
}

}  // namespace pelrin
