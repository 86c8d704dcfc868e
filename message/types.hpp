#pragma once
// The message record that the front end fills and composition renders.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "message/content.hpp"

namespace pelrin {

// Header field name (in CanonicalFieldName form) to its values, one header
// line per value. Fields keep the order in which they were first set, so a
// composition is reproducible byte for byte.
class HeaderMap {
 public:
  using Field = std::pair<std::string, std::vector<std::string>>;

  // Replaces the field's values with the one value given.
  void Set(std::string name, std::string value);
  // The field's values; empty when it is not set.
  const std::vector<std::string>& Get(std::string_view name) const;
  // The first value, or empty text.
  std::string_view First(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct MailAddress {
  std::string name;     // display name, decoded; may be empty
  std::string address;  // local part, "@", domain
};

struct MailAttachment {
  std::string file_name;   // last element of the path
  std::string media_type;  // may be empty
  std::string content;     // the whole file, read when it was added
  // A regular file read while the message is sent, in place of content:
  // its size when it was opened is what goes out.
  std::shared_ptr<ContentSource> file;
  HeaderMap headers;  // part headers, filled during composition
};

struct MailMessage {
  std::string sender;
  std::vector<std::string> recipients;
  std::string subject;
  std::string text;  // bytes, taken as UTF-8 and never converted
  HeaderMap extra_headers;
  std::vector<MailAttachment> attachments;
};

}  // namespace pelrin
