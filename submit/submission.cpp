#include "submit/submission.hpp"

#include <utility>

#include "message/address.hpp"
#include "message/encoded_word.hpp"
#include "message/header.hpp"
#include "message/syntax.hpp"
#include "message/types.hpp"
#include "text/ascii.hpp"

namespace pelrin {
namespace {

bool IsWsp(char c) { return c == ' ' || c == '\t'; }

// RFC 5322 2.2 field-name: printable ASCII but ":", then the colon (the
// obsolete syntax of 4.5 allows white space before it).
bool IsFieldLine(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] > ' ' && line[i] <= '~' && line[i] != ':') ++i;
  if (i == 0) return false;
  while (i < line.size() && IsWsp(line[i])) ++i;
  return i < line.size() && line[i] == ':';
}

std::string_view TrimWsp(std::string_view s) {
  while (!s.empty() && IsWsp(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWsp(s.back())) s.remove_suffix(1);
  return s;
}

bool IsOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  for (const std::string_view n : names) {
    if (EqualsIgnoringAsciiCase(name, n)) return true;
  }
  return false;
}

// Words of a phrase or comment joined by one space, each encoded word
// decoded; RFC 2047 6.2: the white space between two encoded words goes.
// A word in a character set the decoder doesn't know stays as it came.
std::string JoinWords(const std::vector<std::string>& words, const std::vector<bool>& quoted) {
  std::string out;
  bool previous_encoded = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    bool encoded = false;
    if (!quoted[i]) {
      if (auto decoded = DecodeEncodedWord(word); decoded.has_value()) {
        if (std::optional<std::string>& text = *decoded; text.has_value()) {
          word = std::move(*text);
          encoded = true;
        }
      }
    }
    if (i > 0 && !(previous_encoded && encoded)) out += ' ';
    out += word;
    previous_encoded = encoded;
  }
  return out;
}

// The comment's text split at white space, as words to join.
void CommentWords(std::string_view comment, std::vector<std::string>& words,
                  std::vector<bool>& quoted) {
  std::size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && IsWsp(comment[i])) ++i;
    const std::size_t start = i;
    while (i < comment.size() && !IsWsp(comment[i])) ++i;
    if (i > start) {
      words.emplace_back(comment.substr(start, i - start));
      quoted.push_back(false);
    }
  }
}

// The scanner under ParseLocalMailbox: quoted strings, comments and an
// angle-addr, each read whole; none when the text is not well formed.
class LocalScanner {
 public:
  explicit LocalScanner(std::string_view s) : s_(s) {}

  std::optional<LocalMailbox> Scan() {
    for (;;) {
      while (pos_ < s_.size() && IsWsp(s_[pos_])) ++pos_;
      if (pos_ == s_.size()) break;
      const char c = s_[pos_];
      if (c == '"') {
        auto q = Quoted();
        if (!q || angle_) return std::nullopt;
        words_.push_back(std::move(*q));
        quoted_.push_back(true);
      } else if (c == '(') {
        auto comment = Comment();
        if (!comment) return std::nullopt;
        if (!comment_) comment_ = std::move(*comment);
      } else if (c == '<') {
        if (angle_) return std::nullopt;
        const std::size_t close = s_.find('>', pos_);
        if (close == std::string_view::npos) return std::nullopt;
        angle_ = std::string(TrimWsp(s_.substr(pos_ + 1, close - pos_ - 1)));
        pos_ = close + 1;
      } else {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && IsWordChar(s_[pos_])) ++pos_;
        if (pos_ == start || angle_) return std::nullopt;
        words_.emplace_back(s_.substr(start, pos_ - start));
        quoted_.push_back(false);
      }
    }
    LocalMailbox out;
    if (angle_) {
      out.local = *angle_;
      out.name = JoinWords(words_, quoted_);
    } else {
      if (words_.size() != 1) return std::nullopt;
      out.local = words_.front();
      if (quoted_.front()) {
        out.local = "\"" + out.local + "\"";
      }
    }
    if (!IsLocalPart(out.local)) return std::nullopt;
    if (out.name.empty() && comment_) {
      std::vector<std::string> words;
      std::vector<bool> quoted;
      CommentWords(*comment_, words, quoted);
      out.name = JoinWords(words, quoted);
    }
    return out;
  }

 private:
  // An atom's characters and the dot; "@" and the other specials end it.
  static bool IsWordChar(char c) { return c == '.' || IsAtomChar(static_cast<unsigned char>(c)); }

  // A dot-atom, or a quoted string without line breaks: never an "@".
  static bool IsLocalPart(std::string_view local) {
    if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
      for (const char c : local) {
        if (c == '\r' || c == '\n') return false;
      }
      return true;
    }
    return !local.empty() && IsDotAtom(local);
  }

  std::optional<std::string> Quoted() {
    std::string value;
    for (std::size_t i = pos_ + 1; i < s_.size(); ++i) {
      const char c = s_[i];
      if (c == '\\' && i + 1 < s_.size()) {
        value += s_[++i];
      } else if (c == '"') {
        pos_ = i + 1;
        return value;
      } else if (c == '\r' || c == '\n') {
        return std::nullopt;
      } else {
        value += c;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> Comment() {
    std::string text;
    std::size_t depth = 0;
    for (std::size_t i = pos_; i < s_.size(); ++i) {
      const char c = s_[i];
      if (c == '\\' && i + 1 < s_.size()) {
        text += s_[++i];
        continue;
      }
      if (c == '(') {
        if (depth++ == 0) continue;
      } else if (c == ')' && --depth == 0) {
        pos_ = i + 1;
        return text;
      }
      text += c;
    }
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<std::string> words_;
  std::vector<bool> quoted_;
  std::optional<std::string> comment_;
  std::optional<std::string> angle_;
};

// Whether a From holds a mailbox that is an address with a domain.
bool HasDomainMailbox(std::string_view value) {
  for (const std::string& mailbox : SplitAddressList(Unfold(value))) {
    if (ParseMailbox(mailbox)) return true;
  }
  return false;
}

// The display name a From without a domain gives: its first mailbox's
// phrase or comment.
std::string LocalFromName(std::string_view value) {
  for (const std::string& mailbox : SplitAddressList(Unfold(value))) {
    if (auto local = ParseLocalMailbox(mailbox); local && !local->name.empty()) return local->name;
  }
  return {};
}

}  // namespace

MessageParts SplitMessage(std::string_view message) {
  MessageParts parts;
  std::size_t pos = 0;
  while (pos < message.size()) {
    const std::size_t eol = message.find("\r\n", pos);
    const std::size_t line_end = eol == std::string_view::npos ? message.size() : eol;
    const std::size_t next = eol == std::string_view::npos ? message.size() : eol + 2;
    const std::string_view line = message.substr(pos, line_end - pos);
    if (line.empty()) {
      parts.body = next;
      parts.separated = true;
      return parts;
    }
    if (IsWsp(line.front()) && !parts.fields.empty()) {
      SubmittedField& last = parts.fields.back();
      last.value =
          message.substr(last.value.data() - message.data(),
                         line_end - static_cast<std::size_t>(last.value.data() - message.data()));
      last.end = next;
    } else if (IsFieldLine(line)) {
      const std::size_t colon = line.find(':');
      SubmittedField field;
      field.name = TrimWsp(line.substr(0, colon));
      field.value = line.substr(colon + 1);
      field.begin = pos;
      field.end = next;
      parts.fields.push_back(field);
    } else {
      parts.body = pos;
      return parts;
    }
    pos = next;
  }
  parts.body = message.size();
  return parts;
}

std::string Unfold(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r' && i + 2 < value.size() && value[i + 1] == '\n' && IsWsp(value[i + 2])) {
      ++i;  // the CR and, with the loop's step, the LF
      continue;
    }
    out += value[i];
  }
  return out;
}

std::vector<std::string> SplitAddressList(std::string_view list) {
  std::vector<std::string> out;
  std::string piece;
  bool in_quote = false;
  bool in_angle = false;
  bool in_group = false;
  std::size_t comment = 0;
  const auto cut = [&] {
    const std::string_view trimmed = TrimWsp(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
    piece.clear();
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if ((in_quote || comment > 0) && c == '\\' && i + 1 < list.size()) {
      piece += c;
      piece += list[++i];
      continue;
    }
    if (in_quote) {
      in_quote = c != '"';
    } else if (comment > 0) {
      if (c == '(') ++comment;
      if (c == ')') --comment;
    } else if (c == '"') {
      in_quote = true;
    } else if (c == '(') {
      comment = 1;
    } else if (in_angle) {
      in_angle = c != '>';
    } else if (c == '<') {
      in_angle = true;
    } else if (c == ',') {
      cut();
      continue;
    } else if (c == ':' && !in_group) {
      // The group's display name is no mailbox.
      piece.clear();
      in_group = true;
      continue;
    } else if (c == ';' && in_group) {
      cut();
      in_group = false;
      continue;
    }
    piece += c;
  }
  cut();
  return out;
}

std::optional<LocalMailbox> ParseLocalMailbox(std::string_view text) {
  return LocalScanner(text).Scan();
}

Result<SubmittedRecipient> ReadRecipient(std::string_view text) {
  Result<MailAddress> mailbox = ParseMailbox(text);
  if (mailbox) return SubmittedRecipient{EnvelopeAddress(std::move(mailbox->address)), false};
  if (auto local = ParseLocalMailbox(text))
    return SubmittedRecipient{std::move(local->local), true};
  return std::unexpected(std::move(mailbox.error()));
}

std::vector<std::string> HeaderRecipients(const MessageParts& parts) {
  std::vector<std::string> out;
  for (const SubmittedField& field : parts.fields) {
    if (!IsOneOf(field.name, {"To", "Cc", "Bcc"})) continue;
    for (std::string& mailbox : SplitAddressList(Unfold(field.value))) {
      out.push_back(std::move(mailbox));
    }
  }
  return out;
}

Status PrepareHeader(std::string& message, const SenderRules& rules, const ComposeEnv& env) {
  const MessageParts parts = SplitMessage(message);
  const SubmittedField* from = nullptr;
  bool has_date = false;
  bool has_id = false;
  for (const SubmittedField& field : parts.fields) {
    if (from == nullptr && IsOneOf(field.name, {"From"})) from = &field;
    has_date = has_date || IsOneOf(field.name, {"Date"});
    has_id = has_id || IsOneOf(field.name, {"Message-Id"});
  }

  // Fields pelrin makes, rendered as its own header block renders them.
  HeaderMap made;
  const bool keep_from = from != nullptr && HasDomainMailbox(from->value);
  if (!keep_from) {
    std::string name = from != nullptr ? LocalFromName(from->value) : std::string();
    if (name.empty()) name = std::string(rules.full_name);
    const Result<MailAddress> sender = ParseMailbox(rules.send_mail);
    if (!name.empty() && sender) {
      made.Set("From", FormatAddress(MailAddress{std::move(name), sender->address}));
    } else {
      made.Set("From", std::string(rules.send_mail));
    }
  }
  std::string from_line;
  WriteHeaderBlock(from_line, made);

  HeaderMap added;
  if (!has_date) added.Set("Date", FormatDate(env.local_time(env.now_ns())));
  if (!has_id) {
    Result<std::string> id = MakeMessageId(env);
    if (!id) return std::unexpected(std::move(id.error()));
    added.Set("Message-Id", std::move(*id));
  }

  std::string block;
  bool from_written = false;
  for (const SubmittedField& field : parts.fields) {
    if (IsOneOf(field.name, {"Bcc", "Resent-Bcc"})) continue;
    if (!keep_from && IsOneOf(field.name, {"From"})) {
      // The new From stands where the first one stood; the rest go.
      if (!from_written) block += from_line;
      from_written = true;
      continue;
    }
    block.append(message, field.begin, field.end - field.begin);
    if (!block.ends_with("\r\n")) block += "\r\n";
  }
  if (!from_written) block += from_line;
  WriteHeaderBlock(block, added);
  block += "\r\n";
  message.replace(0, parts.body, block);
  return {};
}

}  // namespace pelrin
