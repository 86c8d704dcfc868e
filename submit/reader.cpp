#include "submit/reader.hpp"

#include <cstring>

namespace pelrin {

std::size_t MessageReader::Feed(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && !ended_) {
    if (at_line_start_ && dot_ == DotLine::kEndsMessage) {
      // ".", then LF or CR LF: the end of the message. Anything else puts
      // the held bytes back at the front of an ordinary line.
      const char c = bytes[i];
      if (held_ == 0 && c == '.') {
        held_ = 1;
        ++i;
        continue;
      }
      if (held_ > 0 && c == '\n') {
        held_ = 0;
        ended_ = true;
        ++i;
        break;
      }
      if (held_ == 1 && c == '\r') {
        held_ = 2;
        ++i;
        continue;
      }
      content_.append(".\r", held_);
      held_ = 0;
      at_line_start_ = false;
    }
    const void* lf = std::memchr(bytes.data() + i, '\n', bytes.size() - i);
    const std::size_t end =
        lf == nullptr ? bytes.size()
                      : static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data());
    content_.append(bytes.substr(i, end - i));
    if (lf == nullptr) {
      if (end > i) at_line_start_ = false;
      i = end;
      break;
    }
    // RFC 5322 2.3: lines end in CR LF; a caller's bare LF becomes one.
    if (content_.empty() || content_.back() != '\r') content_ += '\r';
    content_ += '\n';
    at_line_start_ = true;
    i = end + 1;
  }
  return i;
}

std::string MessageReader::Finish() {
  // A "." (or ".\r") as the input's last bytes is the "." line too.
  held_ = 0;
  if (!content_.empty() && !content_.ends_with('\n')) {
    if (!content_.ends_with('\r')) content_ += '\r';
    content_ += '\n';
  }
  std::string out = std::move(content_);
  content_.clear();
  at_line_start_ = true;
  ended_ = false;
  return out;
}

}  // namespace pelrin
