#pragma once
// The INI-style configuration file: its parsed form, the lookups on it and
// the resolution of "%(name)s" references between values.
//
// All text is bytes. Names are compared byte for byte (case matters), white
// space is the Unicode White_Space set read as UTF-8, and nothing is ever
// converted between character sets. This module knows nothing of what the
// keys mean.

#include <cstddef>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/error.hpp"
#include "text/secret.hpp"

namespace pelrin {

class ConfigFile;
class ConfigSection;

inline constexpr std::string_view kDefaultSectionName = "DEFAULT";

// A resolved value never grows past this: a substitution whose result would
// be longer is not made (see ResolveValue).
inline constexpr std::size_t kMaxResolvedSize = std::size_t{1} << 20;  // 1 MiB

// The most substitutions ResolveValue makes for one value.
inline constexpr int kMaxSubstitutions = 99;

class ConfigKey {
 public:
  ConfigKey(const ConfigKey&) = delete;
  ConfigKey& operator=(const ConfigKey&) = delete;

  // Never empty; a name read from a file has no white space at its ends.
  const std::string& name() const { return name_; }
  // The raw value, references unresolved; may be empty. Any value may be a
  // secret or a piece of one (through a reference), so each lives in a
  // Secret (text/secret.hpp) and is wiped when it is replaced or ends.
  std::string_view value() const { return value_.Reveal(); }
  void set_value(Secret value) { value_ = std::move(value); }
  void set_value(std::string value) { value_ = Secret(std::move(value)); }
  // The line of the file on which the key was last set, counted from 1; 0
  // for a key that a lookup added.
  std::size_t line() const { return line_; }
  // The key lines this value ran on over (a quoted value left open, a
  // trailing backslash) that may hold a secret key's value: each line that
  // sets one of ParseConfig's secret keys, or a key that a reference in the
  // file names, the first of each name, in the order read. Such a value
  // holds that line, and so perhaps the secret or a value it draws on;
  // which of them matter, the caller knows.
  struct RunOver {
    std::string key;   // the key the line sets; "" when it can't be told
    std::size_t line;  // its line, counted from 1
  };
  const std::vector<RunOver>& run_over() const { return run_over_; }
  // The section that holds the key; reference resolution starts there.
  const ConfigSection& section() const { return *section_; }

 private:
  friend ConfigKey& FindOrAddKey(ConfigSection& section, std::string_view name);
  friend void ClearValues(ConfigFile& file);
  friend class ConfigParser;
  ConfigKey(const ConfigSection* section, std::string name)
      : name_(std::move(name)), section_(section) {}

  const std::string name_;
  Secret value_;
  std::size_t line_ = 0;
  std::vector<RunOver> run_over_;
  const ConfigSection* section_;
};

class ConfigSection {
 public:
  ConfigSection(const ConfigSection&) = delete;
  ConfigSection& operator=(const ConfigSection&) = delete;

  // Never empty; for a section from a header, exactly the bytes between the
  // brackets.
  const std::string& name() const { return name_; }
  // The keys in order of first appearance.
  auto keys() const {
    return keys_ | std::views::transform(
                       [](const std::unique_ptr<ConfigKey>& k) -> const ConfigKey& { return *k; });
  }
  std::size_t key_count() const { return keys_.size(); }
  // The file's DEFAULT section, where references fall back to.
  const ConfigSection& defaults() const { return *defaults_; }

 private:
  friend class ConfigFile;
  friend ConfigSection& FindOrAddSection(ConfigFile& file, std::string_view name);
  friend const ConfigKey* FindKey(const ConfigSection& section, std::string_view name);
  friend ConfigKey& FindOrAddKey(ConfigSection& section, std::string_view name);
  friend void ClearValues(ConfigFile& file);

  // A section with few keys is searched in order; past this many its names
  // are indexed, so a section of a million keys still finds each in O(1).
  static constexpr std::size_t kIndexFrom = 8;

  ConfigSection(std::string name, const ConfigSection* defaults)
      : name_(std::move(name)), defaults_(defaults ? defaults : this) {}

  const std::string name_;
  std::vector<std::unique_ptr<ConfigKey>> keys_;
  // Views into the keys' own names, which live as long as the keys.
  std::unique_ptr<std::unordered_map<std::string_view, ConfigKey*>> index_;
  const ConfigSection* defaults_;
};

class ConfigFile {
 public:
  // A file with only its DEFAULT section.
  ConfigFile();
  ConfigFile(ConfigFile&&) = default;
  ConfigFile& operator=(ConfigFile&&) = default;

  // The sections in order of first appearance; DEFAULT is always the first.
  auto sections() const {
    return sections_ |
           std::views::transform(
               [](const std::unique_ptr<ConfigSection>& s) -> const ConfigSection& { return *s; });
  }
  std::size_t section_count() const { return sections_.size(); }
  const ConfigSection& default_section() const { return *sections_.front(); }
  // The section with exactly this name, or none.
  const ConfigSection* FindSection(std::string_view name) const;

 private:
  friend ConfigSection& FindOrAddSection(ConfigFile& file, std::string_view name);
  friend void ClearValues(ConfigFile& file);

  // Sections live on the heap so that keys' links to them, and sections'
  // links to DEFAULT, survive moves of the file.
  std::vector<std::unique_ptr<ConfigSection>> sections_;
  std::unordered_map<std::string_view, ConfigSection*> index_;
};

// The section with exactly this name; a new empty one is appended when there
// is none. name must not be empty.
ConfigSection& FindOrAddSection(ConfigFile& file, std::string_view name);

// The key with exactly this name in the section, or nullptr. Adds nothing.
const ConfigKey* FindKey(const ConfigSection& section, std::string_view name);

// Like FindKey, but appends a key with this name and the empty value when
// there is none. name must not be empty.
ConfigKey& FindOrAddKey(ConfigSection& section, std::string_view name);

// The key's value with its "%(name)s" references replaced, at most
// kMaxSubstitutions times and never past kMaxResolvedSize. Never fails. The
// text is built inside a Secret, each one between substitutions wiped as it
// is replaced, so a value built from a secret leaves no copy behind but the
// result. When sources is given, the keys whose raw values were substituted
// are appended to it, each once, in the order first used.
[[nodiscard]] Secret ResolveSecret(const ConfigKey& key,
                                   std::vector<const ConfigKey*>* sources = nullptr);

// The name of the leftmost "%(name)s" reference in text, if any: in a
// resolved value, the reference its resolution stopped at.
[[nodiscard]] std::optional<std::string> FirstReferenceName(std::string_view text);

// ResolveSecret's text as a plain string: for values that are no secret.
std::string ResolveValue(const ConfigKey& key);

// Empties every key's value, wiping its bytes in place (Secret::Clear). For
// a file some of whose values were secrets, once what was needed has been
// resolved and taken out; any value may hold a piece of a secret, through a
// reference.
void ClearValues(ConfigFile& file);

// The keys of section that are not among known and that no "%(name)s"
// reference in any raw value of the file names (such a key is a helper of
// other values, as "domain" is for "%(domain)s"), in the section's order.
// For the "unknown key" warnings; the DEFAULT section's keys are helpers by
// nature, so a caller asks only about an account's own section. Raw values
// are read: ask before ClearValues.
std::vector<const ConfigKey*> UnknownKeys(const ConfigFile& file, const ConfigSection& section,
                                          std::span<const std::string_view> known);

// Parses a whole configuration file held in memory; the first fault ends the
// parse with its error. Error texts quote lines and values of the file, but
// never one that may hold the value of one of secret_keys:
// - a line that names a secret key reads "(line N hidden: it names NAME)";
// - when secret keys are given, a line that sets a key some "%(name)s"
//   reference in the file names (a reference may bring its value into a
//   secret key), or a faulty line whose key can't be told while the file
//   holds references, reads "(line N hidden: a reference may bring it into
//   NAME)";
// - an unclosed quoted value of such a key reads as its line does.
// - a line after a value that closed on a line naming a secret key (the
//   quote that closed it may have opened the secret key's value), up to
//   the next line holding that quote, reads "(line N hidden: it may be
//   inside NAME's value from line K)".
// A hidden line keeps its own line end. Each key records the line it was set
// on and the key lines its value ran over (ConfigKey::run_over).
[[nodiscard]] Result<ConfigFile> ParseConfig(std::string_view input,
                                             std::span<const std::string_view> secret_keys = {});

}  // namespace pelrin
