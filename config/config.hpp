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
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/error.hpp"
#include "text/wipe.hpp"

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
  // The raw value, references unresolved; may be empty.
  const std::string& value() const { return value_; }
  // The value it replaces is wiped first (text/wipe.hpp): it may have been
  // a secret.
  void set_value(std::string value) {
    Wipe(value_);
    value_ = std::move(value);
  }
  // The section that holds the key; reference resolution starts there.
  const ConfigSection& section() const { return *section_; }

 private:
  friend ConfigKey& FindOrAddKey(ConfigSection& section, std::string_view name);
  friend void WipeValues(ConfigFile& file);
  ConfigKey(const ConfigSection* section, std::string name)
      : name_(std::move(name)), section_(section) {}

  const std::string name_;
  std::string value_;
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
  friend void WipeValues(ConfigFile& file);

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
  friend void WipeValues(ConfigFile& file);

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
// texts between substitutions are wiped as they are replaced, so a value
// built from a secret leaves no copy behind but the result.
std::string ResolveValue(const ConfigKey& key);

// Wipes every key's value (text/wipe.hpp), in place: the values become
// empty, their bytes zero. For a file some of whose values were secrets,
// once what was needed has been resolved and copied out; any value may hold
// a piece of a secret, through a reference.
void WipeValues(ConfigFile& file);

// Parses a whole configuration file held in memory; the first fault ends the
// parse with its error. Error texts quote lines of the file, except that a
// line naming one of secret_keys reads "(line hidden: it names NAME)" (with
// the line's own line end), and the texts of an unclosed quoted value of a
// secret key read "(value of NAME hidden)".
[[nodiscard]] Result<ConfigFile> ParseConfig(std::string_view input,
                                             std::span<const std::string_view> secret_keys = {});

}  // namespace pelrin
