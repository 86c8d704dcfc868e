#include "config/config.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_set>

#include "text/gcc_workarounds.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace pelrin {

// ---------------------------------------------------------------------------
// Sections and keys

ConfigFile::ConfigFile() {
  sections_.push_back(
      std::unique_ptr<ConfigSection>(new ConfigSection(std::string(kDefaultSectionName), nullptr)));
  index_.emplace(sections_.back()->name(), sections_.back().get());
}

const ConfigSection* ConfigFile::FindSection(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

ConfigSection& FindOrAddSection(ConfigFile& file, std::string_view name) {
  if (auto it = file.index_.find(name); it != file.index_.end()) return *it->second;
  auto section = std::unique_ptr<ConfigSection>(
      new ConfigSection(std::string(name), file.sections_.front().get()));
  ConfigSection& added = *section;
  file.sections_.push_back(std::move(section));
  file.index_.emplace(added.name(), &added);
  return added;
}

const ConfigKey* FindKey(const ConfigSection& section, std::string_view name) {
  if (section.index_) {
    auto it = section.index_->find(name);
    return it == section.index_->end() ? nullptr : it->second;
  }
  for (const auto& key : section.keys_) {
    if (key->name() == name) return key.get();
  }
  return nullptr;
}

ConfigKey& FindOrAddKey(ConfigSection& section, std::string_view name) {
  if (const ConfigKey* found = FindKey(section, name)) {
    // The section is ours to change, so its key is too.
    return const_cast<ConfigKey&>(*found);
  }
  section.keys_.push_back(std::unique_ptr<ConfigKey>(new ConfigKey(&section, std::string(name))));
  ConfigKey& added = *section.keys_.back();
  if (section.index_) {
    section.index_->emplace(added.name(), &added);
  } else if (section.keys_.size() > ConfigSection::kIndexFrom) {
    section.index_ = std::make_unique<std::unordered_map<std::string_view, ConfigKey*>>();
    section.index_->reserve(section.keys_.size() * 2);
    for (const auto& key : section.keys_) section.index_->emplace(key->name(), key.get());
  }
  return added;
}

// ---------------------------------------------------------------------------
// References

namespace {

// A reference "%(name)s": a percent sign, an opening parenthesis, a name of
// one or more bytes none of which is ')', a closing parenthesis and "s".
struct Reference {
  std::size_t begin;  // the '%'
  std::size_t close;  // the ')'; the 's' follows it
  std::size_t size() const { return close + 2 - begin; }
  std::string_view name(std::string_view text) const {
    return text.substr(begin + 2, close - begin - 2);
  }
};

// Finds references left to right in one text, in linear time: the first ')'
// after a "%(" is remembered, so a run of "%(" that shares one ')' costs one
// search, not one each.
class ReferenceScanner {
 public:
  explicit ReferenceScanner(std::string_view text) : text_(text) {}

  // The leftmost reference that begins at or after from. Calls must not go
  // back: from never falls below an earlier call's from.
  std::optional<Reference> Next(std::size_t from) {
    for (;;) {
      const std::size_t open = text_.find("%(", from);
      if (open == std::string_view::npos) return std::nullopt;
      if (close_ < open + 2) close_ = text_.find(')', open + 2);
      // No ')' after this "%(" means none after any later one either.
      if (close_ == std::string_view::npos) return std::nullopt;
      if (close_ > open + 2 && close_ + 1 < text_.size() && text_[close_ + 1] == 's') {
        return Reference{open, close_};
      }
      from = open + 1;
    }
  }

 private:
  std::string_view text_;
  std::size_t close_ = 0;
};

// Every occurrence of the reference's whole text, left to right. An
// occurrence of "%(name)s" is itself a reference with that name, so the
// scanner finds them all; occurrences never overlap, since the name holds
// no ')'.
template <class Visit>
void ForEachOccurrence(std::string_view text, std::string_view name, Visit visit) {
  ReferenceScanner scan(text);
  std::size_t from = 0;
  while (auto ref = scan.Next(from)) {
    if (ref->name(text) == name) {
      visit(*ref);
      from = ref->close + 2;
    } else {
      from = ref->begin + 1;
    }
  }
}

}  // namespace

// Each round replaces every occurrence of the leftmost reference with the
// raw value of the key it names: first in the key's own section (unless that
// is the key itself), then in DEFAULT. A name found nowhere ends the
// resolution, so it and everything right of it stay as written.
//
// Values whose references hold several references can double at every
// round, so a round whose result would pass kMaxResolvedSize is not made:
// the resolution stops there and returns the text as it stands, its
// references from that one onwards unresolved. A raw value already longer
// than the bound comes back unchanged unless a substitution brings it within.
Secret ResolveSecret(const ConfigKey& key, std::vector<const ConfigKey*>* sources) {
  Secret text = Secret::CopyOf(key.value());
  for (int round = 0; round < kMaxSubstitutions; ++round) {
    const std::string_view now = text.Reveal();
    ReferenceScanner scan(now);
    const std::optional<Reference> ref = scan.Next(0);
    if (!ref) break;
    const std::string name(ref->name(now));
    const ConfigKey* target = FindKey(key.section(), name);
    if (target == nullptr || target == &key) target = FindKey(key.section().defaults(), name);
    if (target == nullptr) break;

    std::size_t count = 0;
    ForEachOccurrence(now, name, [&](const Reference&) { ++count; });
    const std::size_t reference_size = ref->size();
    const std::size_t value_size = target->value().size();
    const std::size_t kept = now.size() - count * reference_size;
    // Is kept + count * value_size within the bound? (Asked without the
    // product, which could overflow.)
    if (kept > kMaxResolvedSize) break;
    if (value_size > 0 && count > (kMaxResolvedSize - kept) / value_size) break;

    Secret out;
    out.Reserve(kept + count * value_size);
    std::size_t copied = 0;
    ForEachOccurrence(now, name, [&](const Reference& r) {
      out.Append(now.substr(copied, r.begin - copied));
      out.Append(target->value());
      copied = r.close + 2;
    });
    out.Append(now.substr(copied));
    text = std::move(out);  // the text it replaces is wiped
    if (sources != nullptr && std::ranges::find(*sources, target) == sources->end()) {
      sources->push_back(target);
    }
  }
  return text;
}

std::optional<std::string> FirstReferenceName(std::string_view text) {
  ReferenceScanner scan(text);
  const std::optional<Reference> ref = scan.Next(0);
  if (!ref) return std::nullopt;
  return std::string(ref->name(text));
}

std::string ResolveValue(const ConfigKey& key) { return std::string(ResolveSecret(key).Reveal()); }

void ClearValues(ConfigFile& file) {
  for (const std::unique_ptr<ConfigSection>& section : file.sections_) {
    for (const std::unique_ptr<ConfigKey>& key : section->keys_) key->value_.Clear();
  }
}

std::vector<const ConfigKey*> UnknownKeys(const ConfigFile& file, const ConfigSection& section,
                                          std::span<const std::string_view> known) {
  std::vector<const ConfigKey*> candidates;
  for (const ConfigKey& key : section.keys()) {
    if (std::ranges::find(known, std::string_view(key.name())) == known.end()) {
      candidates.push_back(&key);
    }
  }
  if (candidates.empty()) return candidates;
  // Only the candidates' names are looked for, so a file of a million
  // references costs one scan of its values and no set of its names.
  std::unordered_set<std::string_view> unused;
  for (const ConfigKey* key : candidates) unused.insert(key->name());
  for (const ConfigSection& s : file.sections()) {
    for (const ConfigKey& key : s.keys()) {
      const std::string_view value = key.value();
      ReferenceScanner scan(value);
      std::size_t from = 0;
      while (const std::optional<Reference> ref = scan.Next(from)) {
        unused.erase(ref->name(value));
        from = ref->close + 2;
      }
    }
  }
  std::erase_if(candidates, [&](const ConfigKey* key) { return !unused.contains(key->name()); });
  return candidates;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

// The input as physical lines (a quoted value may span several). A line ends
// with a line feed, which belongs to it; no other byte ends one. Once a read
// finds no line feed the end is reached, and every later read gives the
// empty line.
class PhysicalLines {
 public:
  explicit PhysicalLines(std::string_view input) : input_(input) {}

  std::string_view Next() {
    ++number_;
    const std::size_t lf = input_.find('\n', pos_);
    if (lf == std::string_view::npos) {
      std::string_view line = input_.substr(pos_);
      pos_ = input_.size();
      at_end_ = true;
      return line;
    }
    std::string_view line = input_.substr(pos_, lf + 1 - pos_);
    pos_ = lf + 1;
    return line;
  }

  bool at_end() const { return at_end_; }
  // The number of the line Next() gave last, counted from 1.
  std::size_t number() const { return number_; }

 private:
  std::string_view input_;
  std::size_t pos_ = 0;
  std::size_t number_ = 0;
  bool at_end_ = false;
};

// The first of the bytes a and b at or after from. (find_first_of calls
// memchr once per byte, which a line of hundreds of megabytes feels.)
std::size_t FindEither(std::string_view s, char a, char b, std::size_t from = 0) {
  const std::size_t i = s.find(a, from);
  const std::size_t j = s.substr(0, i).find(b, from);
  return j != std::string_view::npos ? j : i;
}

std::string_view SkipByteOrderMark(std::string_view input) {
  if (input.starts_with("\xEF\xBB\xBF")) return input.substr(3);
  // UTF-16 marks are skipped, but what follows is read as bytes.
  if (input.starts_with("\xFE\xFF") || input.starts_with("\xFF\xFE")) return input.substr(2);
  return input;
}

// The quote that opens a key name at the start of line, or none.
std::string_view NameQuote(std::string_view line) {
  if (line.starts_with('"'))
    return line.size() > 6 && line.starts_with(R"(""")") ? R"(""")" : R"(")";
  if (line.starts_with('`')) return "`";
  return {};
}

// The name a faulty key line (no leading white space) was meant to set, as
// far as it can be told: a quoted name without its closing quote runs to the
// delimiter. None when there is no delimiter either.
std::optional<std::string_view> IntendedKeyName(std::string_view line) {
  const std::string_view quote = NameQuote(line);
  if (!quote.empty()) {
    if (const std::size_t close = line.find(quote, quote.size()); close != std::string_view::npos) {
      return TrimSpace(line.substr(quote.size(), close - quote.size()));
    }
    const std::size_t delimiter = FindEither(line, '=', ':', quote.size());
    if (delimiter == std::string_view::npos) return std::nullopt;
    return TrimSpace(line.substr(quote.size(), delimiter - quote.size()));
  }
  const std::size_t delimiter = FindEither(line, '=', ':');
  if (delimiter == std::string_view::npos) return std::nullopt;
  return TrimRightSpace(line.substr(0, delimiter));
}

// Past this many distinct names in references, a faulty line is hidden
// whatever it sets: the check stays cheap on a file of a million references.
constexpr std::size_t kMaxReferencedNames = 4096;

}  // namespace

class ConfigParser {
 public:
  ConfigParser(std::string_view input, std::span<const std::string_view> secret_keys)
      : input_(SkipByteOrderMark(input)), lines_(input_), secret_keys_(secret_keys) {}

  [[nodiscard]] Result<ConfigFile> Run() {
    while (!lines_.at_end()) {
      // Lines are classified and handled without their leading white space,
      // line end included.
      const std::string_view line = TrimLeftSpace(NextLine());
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;
      Status handled = line.front() == '[' ? Header(line) : KeyLine(line);
      if (!handled) return std::unexpected(std::move(handled.error()));
    }
    return std::move(file_);
  }

 private:
  // "[name]": the name runs to the last ']' on the line, line end included,
  // so a ']' in a comment after the header lengthens it. The rest of the
  // line is ignored.
  [[nodiscard]] Status Header(std::string_view line) {
    const std::size_t close = line.rfind(']');
    if (close == std::string_view::npos) {
      return Fail(LineErrorText("unclosed section: ", line, lines_.number(), false));
    }
    const std::string_view name = line.substr(1, close - 1);
    if (name.empty()) return Fail("empty section name");
    current_ = &FindOrAddSection(file_, name);
    counter_ = 1;
    return {};
  }

  [[nodiscard]] Status KeyLine(std::string_view line) {
    const std::size_t number = lines_.number();
    const std::string_view quote = NameQuote(line);
    std::string_view name;
    std::size_t delimiter;
    if (!quote.empty()) {
      // A quoted name may hold '=', ':', '#', ';' and any other byte; bytes
      // between its closing quote and the delimiter are ignored.
      const std::size_t close = line.find(quote, quote.size());
      if (close == std::string_view::npos) {
        return Fail(LineErrorText("missing closing key quote: ", line, number, true));
      }
      delimiter = FindEither(line, '=', ':', close + quote.size());
      if (delimiter == std::string_view::npos) {
        return Fail(LineErrorText("key-value delimiter not found: ", line, number, true));
      }
      name = TrimSpace(line.substr(quote.size(), close - quote.size()));
    } else {
      delimiter = FindEither(line, '=', ':');
      if (delimiter == std::string_view::npos) {
        return Fail(LineErrorText("key-value delimiter not found: ", line, number, true));
      }
      if (delimiter == 0) return Fail(LineErrorText("empty key name: ", line, number, true));
      name = TrimRightSpace(line.substr(0, delimiter));
    }

    // "-" keys are numbered per section: "#1", "#2", ...
    std::string key_name(name);
    // GCC bug 105651: a false -Wrestrict on "literal" + std::string&&.
    PELRIN_GCC_RESTRICT_BUG_BEGIN
    if (key_name == "-") key_name = "#" + std::to_string(counter_++);
    PELRIN_GCC_RESTRICT_BUG_END

    run_over_.clear();
    Result<Secret> value = Value(line.substr(delimiter + 1), key_name, number);
    if (!value) return std::unexpected(std::move(value.error()));
    if (key_name.empty()) return Fail("error creating new key: empty key name");
    ConfigKey& key = FindOrAddKey(*current_, key_name);
    key.value_ = std::move(*value);
    key.line_ = number;
    key.run_over_ = std::move(run_over_);
    run_over_.clear();
    return {};
  }

  // The value of a key line, from the text after its delimiter (line end
  // included). Quoted values over several lines, and continued plain values,
  // read further lines; those that may set a secret key or a value it draws
  // on are noted in run_over_. The value is built inside a Secret from the
  // first byte.
  [[nodiscard]] Result<Secret> Value(std::string_view text, std::string_view key_name,
                                     std::size_t key_line) {
    text = TrimLeftSpace(text);
    if (text.empty()) return Secret();

    // `value` or """value""": runs to the last closing quote on its line, or
    // over several lines to the last one on the first line that holds one.
    // Nothing inside is trimmed, cut at a comment or unescaped.
    std::string_view quote;
    if (text.size() > 3 && text.starts_with(R"(""")")) {
      quote = R"(""")";
    } else if (text.front() == '`') {
      quote = "`";
    }
    if (!quote.empty()) {
      const std::string_view rest = text.substr(quote.size());
      if (const std::size_t close = rest.rfind(quote); close != std::string_view::npos) {
        return Secret::CopyOf(rest.substr(0, close));
      }
      Secret value = Secret::CopyOf(rest);
      for (;;) {
        const std::string_view line = NextLine();
        NoteRunOver(line);
        if (const std::size_t close = line.rfind(quote); close != std::string_view::npos) {
          value.Append(line.substr(0, close));
          // The quote that closed this value may have opened the secret
          // key's: the lines after it, to the next such quote, may be its.
          if (std::optional<std::string_view> name = NamedSecretKey(line)) {
            shadow_ = Shadow{std::string(quote), std::string(*name), lines_.number(), 0};
          }
          return value;
        }
        value.Append(line);
        if (lines_.at_end()) return Fail(UnclosedValueText(text, line, key_name, key_line));
      }
    }

    text = TrimSpace(text);

    // A trailing backslash continues the value on the next line. Each further
    // line is trimmed; an empty one, or the end of the input, ends the value
    // and is used up. A continued value keeps comment signs and quotes.
    if (text.ends_with('\\')) {
      Secret value = Secret::CopyOf(text.substr(0, text.size() - 1));
      while (!lines_.at_end()) {
        const std::string_view line = TrimSpace(NextLine());
        if (line.empty()) break;
        NoteRunOver(line);
        if (!line.ends_with('\\')) {
          value.Append(line);
          break;
        }
        value.Append(line.substr(0, line.size() - 1));
      }
      return value;
    }

    // The first '#' or ';' anywhere starts an inline comment; quotes don't
    // protect the text from it.
    if (const std::size_t sign = FindEither(text, '#', ';'); sign != std::string_view::npos) {
      text = TrimRightSpace(text.substr(0, sign));
    }

    // 'value' or "value", with no other quote of that kind inside.
    for (const char q : {'\'', '"'}) {
      if (text.size() >= 2 && text.front() == q && text.back() == q &&
          std::count(text.begin(), text.end(), q) == 2) {
        return Secret::CopyOf(text.substr(1, text.size() - 2));
      }
    }
    return Secret::CopyOf(text);
  }

  // The next physical line; notes where a shadow (see NoteRunOver) ends.
  std::string_view NextLine() {
    const std::string_view line = lines_.Next();
    if (shadow_ && shadow_->last == 0 && lines_.number() > shadow_->from &&
        line.find(shadow_->quote) != std::string_view::npos) {
      shadow_->last = lines_.number();
    }
    return line;
  }

  // A line a value runs on over may be the line of a secret key, or of a
  // key whose value a reference may bring into one: a key line, told by its
  // key's name, that sets a secret key or a key some reference names (the
  // caller knows which of those the secret draws on). Plain text of the
  // value, whatever it holds, is no key line. Each name is noted once; past
  // the bound on referenced names any key line may matter, and the first is
  // noted as one whose key can't be told.
  void NoteRunOver(std::string_view line) {
    if (secret_keys_.empty()) return;
    const std::optional<std::string_view> name = IntendedKeyName(TrimLeftSpace(line));
    if (!name || name->empty()) return;
    const auto& names = ReferencedNames();
    std::string_view noted = *name;
    if (references_overflow_) {
      noted = {};
    } else if (std::ranges::find(secret_keys_, *name) == secret_keys_.end() &&
               !(*name == "-" && !names.empty()) && !names.contains(std::string(*name))) {
      return;
    }
    const bool seen =
        std::ranges::any_of(run_over_, [&](const ConfigKey::RunOver& r) { return r.key == noted; });
    if (!seen) run_over_.push_back({std::string(noted), lines_.number()});
  }

  // The secret key that line names (holds anywhere), if any.
  std::optional<std::string_view> NamedSecretKey(std::string_view line) const {
    for (const std::string_view name : secret_keys_) {
      if (line.find(name) != std::string_view::npos) return name;
    }
    return std::nullopt;
  }

  // "missing closing key quote from %q to %q": the value text on its key's
  // line, and the last line read. A key whose value a secret key may hold
  // shows neither.
  std::string UnclosedValueText(std::string_view first, std::string_view last,
                                std::string_view key_name, std::size_t key_line) {
    std::string from;
    std::string to;
    if (std::optional<std::string> note = KeyNote(key_name, key_line)) {
      from = std::move(*note);
      // The empty last line (the input ended with a line feed) holds
      // nothing and is shown as it is.
      if (!last.empty()) {
        to = "(line " + std::to_string(lines_.number()) + " hidden: inside the value from line " +
             std::to_string(key_line) + ")";
      }
    } else {
      from = Shown(first, key_line, false);
      to = Shown(last, lines_.number(), true);
    }
    return "missing closing key quote from " + Quote(from) + " to " + Quote(to);
  }

  // Errors quote lines of the file, but never one that may hold a secret
  // key's value (see ParseConfig).
  std::string LineErrorText(std::string_view what, std::string_view line, std::size_t number,
                            bool key_line) {
    std::string text(what);
    if (std::optional<std::string> note = HiddenLine(line, number, key_line)) {
      text += *note;
    } else {
      text += line;  // may be hundreds of megabytes: appended, not copied twice
    }
    return text;
  }

  std::string Shown(std::string_view line, std::size_t number, bool key_line) {
    std::optional<std::string> note = HiddenLine(line, number, key_line);
    return note ? std::move(*note) : std::string(line);
  }

  // The note that stands for a line that may hold a secret key's value, with
  // the line's own line end; none for other lines. A key line (or one read
  // inside a value, which may be a key line swallowed by it) is hidden too
  // when it sets a key that a reference names, or when its key can't be told
  // while the file holds references.
  std::optional<std::string> HiddenLine(std::string_view line, std::size_t number, bool key_line) {
    std::optional<std::string> note;
    if (shadow_ && number > shadow_->from && (shadow_->last == 0 || number <= shadow_->last)) {
      note = LineNote(number, "it may be inside " + shadow_->key + "'s value from line " +
                                  std::to_string(shadow_->from));
    } else if (std::optional<std::string_view> name = NamedSecretKey(line)) {
      note = LineNote(number, "it names " + std::string(*name));
    } else if (key_line && !secret_keys_.empty() && MayBeReferenced(line)) {
      note = LineNote(number, ReferenceReason());
    }
    if (!note) return std::nullopt;
    if (line.ends_with("\r\n")) {
      *note += "\r\n";
    } else if (line.ends_with('\n')) {
      *note += '\n';
    }
    return note;
  }

  // The note for a key's value when a secret key may hold it: the secret
  // key's own, or a key a reference names.
  std::optional<std::string> KeyNote(std::string_view key_name, std::size_t key_line) {
    if (std::ranges::find(secret_keys_, key_name) != secret_keys_.end()) {
      return LineNote(key_line, "it names " + std::string(key_name));
    }
    if (secret_keys_.empty()) return std::nullopt;
    const auto& names = ReferencedNames();
    if (references_overflow_ || names.contains(std::string(key_name))) {
      return LineNote(key_line, ReferenceReason());
    }
    return std::nullopt;
  }

  bool MayBeReferenced(std::string_view line) {
    const auto& names = ReferencedNames();
    if (names.empty() && !references_overflow_) return false;
    if (references_overflow_) return true;
    const std::string_view trimmed = TrimLeftSpace(line);
    if (TrimSpace(trimmed).empty()) return false;  // a blank line holds nothing
    const std::optional<std::string_view> name = IntendedKeyName(trimmed);
    // A "-" key is numbered "#N": hidden whenever any reference exists.
    return !name || *name == "-" || names.contains(std::string(*name));
  }

  std::string ReferenceReason() const {
    return "a reference may bring it into " + std::string(secret_keys_.front());
  }

  static std::string LineNote(std::size_t number, std::string_view reason) {
    return "(line " + std::to_string(number) + " hidden: " + std::string(reason) + ")";
  }

  // Every name a "%(name)s" reference in the input names, looked for once,
  // on the way to the first error that may quote a line.
  const std::unordered_set<std::string>& ReferencedNames() {
    if (referenced_) return *referenced_;
    referenced_.emplace();
    ReferenceScanner scan(input_);
    std::size_t from = 0;
    while (const std::optional<Reference> ref = scan.Next(from)) {
      if (referenced_->size() == kMaxReferencedNames) {
        references_overflow_ = true;
        break;
      }
      referenced_->emplace(ref->name(input_));
      from = ref->close + 2;
    }
    return *referenced_;
  }

  std::string_view input_;
  PhysicalLines lines_;
  std::span<const std::string_view> secret_keys_;
  ConfigFile file_;
  ConfigSection* current_ = &FindOrAddSection(file_, kDefaultSectionName);
  long long counter_ = 1;
  std::vector<ConfigKey::RunOver> run_over_;  // the lines the value being read ran over
  // After a value that closed on a line naming a secret key: the quote,
  // that key, the line, and the next line holding the quote (0: none yet).
  struct Shadow {
    std::string quote;
    std::string key;
    std::size_t from;
    std::size_t last;
  };
  std::optional<Shadow> shadow_;
  std::optional<std::unordered_set<std::string>> referenced_;
  bool references_overflow_ = false;
};

Result<ConfigFile> ParseConfig(std::string_view input,
                               std::span<const std::string_view> secret_keys) {
  return ConfigParser(input, secret_keys).Run();
}

}  // namespace pelrin
