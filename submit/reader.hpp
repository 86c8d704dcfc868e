#pragma once
// The message a caller hands pelrin-sendmail on standard input, read as it
// comes: line ends made CR LF, and the end found (end of input, or a line
// holding a single "." unless -i said otherwise).

#include <cstddef>
#include <string>
#include <string_view>

namespace pelrin {

// Whether a line holding a single "." ends the message (sendmail's default)
// or is content like any other (-i, -oi).
enum class DotLine { kEndsMessage, kIsContent };

class MessageReader {
 public:
  explicit MessageReader(DotLine dot) : dot_(dot) {}

  // Takes the next bytes of input and returns how many it used: all of them,
  // or fewer when a "." line ended the message (the rest is not the
  // message's). Once ended, takes nothing.
  std::size_t Feed(std::string_view bytes);

  // Whether a "." line ended the message.
  bool ended() const { return ended_; }

  // The message: every line end CR LF, whether it came as CR LF, as a bare
  // LF or as a CR alone (a run of CRs before an LF is one line end), a last
  // line without a line end given one, the "." line left out. The reader is
  // empty afterwards.
  std::string Finish();

 private:
  DotLine dot_;
  std::string content_;
  bool ended_ = false;
  bool at_line_start_ = true;
  // At a line's start: how many bytes of ".\r" were read of a line that
  // may be the "." line, held back until the line shows what it is.
  std::size_t held_ = 0;
  // A CR was read and what follows it decides nothing more than that its
  // line has ended: it is not in content_ yet.
  bool pending_cr_ = false;

  void EndLine();
};

}  // namespace pelrin
