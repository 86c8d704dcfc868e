#include "submit/reader.hpp"

#include <algorithm>

namespace pelrin {

void MessageReader::EndLine() {
  content_ += "\r\n";
  at_line_start_ = true;
}

std::size_t MessageReader::Feed(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && !ended_) {
    const char c = bytes[i];
    if (pending_cr_) {
      // RFC 5322 2.3: CR and LF occur only together. A run of CRs ends its
      // line with the LF after it, or alone, so no lone CR reaches the wire,
      // where a lenient server could take "\r.\r\n" for the end of data.
      if (c == '\r') {
        ++i;
        continue;
      }
      pending_cr_ = false;
      EndLine();
      if (c == '\n') {
        ++i;
        continue;
      }
    }
    if (at_line_start_ && dot_ == DotLine::kEndsMessage) {
      // ".", then a line end: the end of the message. Anything else puts
      // the "." back at the front of an ordinary line.
      if (held_ == 0 && c == '.') {
        held_ = 1;
        ++i;
        continue;
      }
      if (held_ == 1 && c == '\r') {
        held_ = 2;
        ++i;
        continue;
      }
      if (held_ == 2 || (held_ == 1 && c == '\n')) {
        // ".\r" ends here too; its LF, when it follows, is the line's.
        if (c == '\n') ++i;
        held_ = 0;
        ended_ = true;
        break;
      }
      if (held_ == 1) content_ += '.';
      held_ = 0;
      at_line_start_ = false;
    }
    const std::size_t end = std::min(bytes.find_first_of("\r\n", i), bytes.size());
    content_.append(bytes.substr(i, end - i));
    if (end > i) at_line_start_ = false;
    if (end == bytes.size()) {
      i = end;
      break;
    }
    // A caller's bare LF becomes CR LF; a CR waits for what follows it.
    if (bytes[end] == '\n') {
      EndLine();
    } else {
      pending_cr_ = true;
    }
    i = end + 1;
  }
  return i;
}

std::string MessageReader::Finish() {
  // A "." (or ".\r") as the input's last bytes is the "." line too.
  held_ = 0;
  if (pending_cr_ || (!content_.empty() && !content_.ends_with('\n'))) EndLine();
  pending_cr_ = false;
  std::string out = std::move(content_);
  content_.clear();
  at_line_start_ = true;
  ended_ = false;
  return out;
}

}  // namespace pelrin
