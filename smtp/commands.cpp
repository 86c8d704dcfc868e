#include "smtp/commands.hpp"

#include "text/utf8.hpp"

namespace pelrin {

[[nodiscard]] Status RejectLineBreaks(std::string_view s) {
  if (s.find_first_of("\r\n") != std::string_view::npos)
    return Fail("smtp: A line must not contain CR or LF");
  return {};
}

std::string EhloLine(std::string_view local_name) { return "EHLO " + std::string(local_name); }

std::string HeloLine(std::string_view local_name) { return "HELO " + std::string(local_name); }

std::string AuthLinePrefix(std::string_view mechanism, bool with_response) {
  std::string line = "AUTH ";
  line += mechanism;
  line += ' ';
  // With a response the line starts with "AUTH" and ends in base64: nothing
  // to trim.
  return with_response ? line : std::string(TrimSpace(line));
}

std::size_t AuthLineLength(std::string_view mechanism, std::size_t response_size) {
  return 5 + mechanism.size() + 1 + (response_size + 2) / 3 * 4 + 2;
}

std::string MailFromLine(std::string_view address, bool body_8bitmime, bool smtputf8) {
  std::string line = "MAIL FROM:<";
  line += address;
  line += '>';
  // RFC 6152 and RFC 6531 parameters.
  if (body_8bitmime) line += " BODY=8BITMIME";
  if (smtputf8) line += " SMTPUTF8";
  return line;
}

std::string RcptToLine(std::string_view address) {
  return "RCPT TO:<" + std::string(address) + ">";
}

ExtensionTable ParseExtensions(std::string_view text) {
  ExtensionTable table;
  std::size_t pos = text.find('\n');
  if (pos == std::string_view::npos) return table;  // one line: nothing advertised
  text.remove_prefix(pos + 1);
  while (true) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    const std::size_t space = line.find(' ');
    std::string keyword(line.substr(0, space));
    std::string params(space == std::string_view::npos ? std::string_view()
                                                       : line.substr(space + 1));
    table.insert_or_assign(std::move(keyword), std::move(params));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return table;
}

std::vector<std::string> SplitMechanisms(std::string_view params) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t space = params.find(' ');
    out.emplace_back(params.substr(0, space));
    if (space == std::string_view::npos) return out;
    params.remove_prefix(space + 1);
  }
}

}  // namespace pelrin
