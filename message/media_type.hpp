#pragma once
// The media type of an attached file, told from its extension: a few
// built-in entries, completed from the host's Shared MIME-info glob file or,
// on a host without one, its mime.types files.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pelrin {

// The host files the table is completed from, in the order they are tried.
struct MediaTypeFiles {
  std::vector<std::string> glob_files;        // the first that opens is read
  std::vector<std::string> mime_types_files;  // all, only when no glob file opens
};

// /usr/local/share/mime/globs2, /usr/share/mime/globs2; then /etc/mime.types
// and the Apache and httpd copies.
const MediaTypeFiles& HostMediaTypeFiles();

class MediaTypeTable {
 public:
  // The built-in entries, then the host files as described above. A file
  // that can't be opened is skipped; a read error or a line over 64 KiB ends
  // that file, keeping what was read before it.
  static MediaTypeTable Build(const MediaTypeFiles& files);

  // A table holding only the built-in entries.
  MediaTypeTable();

  // The exact entry for ext, else the entry for its lower-case form, else
  // empty text.
  std::string Lookup(std::string_view ext) const;

  // The lines of a Shared MIME-info glob file ("weight:type:*.ext[:...]").
  // An extension already in the exact map is skipped, so built-in entries
  // stay and, within the file, the first line (the highest weight) wins.
  void AddGlobLines(std::string_view text);

  // The lines of a mime.types file ("type ext ext ... # comment"). Entries
  // replace earlier ones, so a later line or file wins.
  void AddMimeTypesLines(std::string_view text);

  // Adds ext -> media type to both maps; drops the entry when the type
  // doesn't parse. A bare "text/x" type gets "; charset=utf-8".
  void Add(std::string_view ext, std::string_view media_type);

  bool HasExact(std::string_view ext) const;

 private:
  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::string> lower_;
};

// The run's table, built from the host files on the first call (under a
// one-time guard) and only read afterwards.
std::string LookupMediaType(std::string_view ext);

// Unicode lower case, one character at a time (utf8proc_tolower); bytes that
// are not valid UTF-8 stay as they are.
std::string LowerCase(std::string_view text);

// An RFC 2045 media type: type, optionally "/" subtype, then
// "; attribute=value" parameters (value a token or a quoted-string).
struct MediaType {
  std::string type;     // as written
  std::string subtype;  // as written; empty when there was no "/"
  std::vector<std::pair<std::string, std::string>> params;  // name, unquoted value
};
bool ParseMediaType(std::string_view text, MediaType& out);

}  // namespace pelrin
