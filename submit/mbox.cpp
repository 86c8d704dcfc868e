#include "submit/mbox.hpp"

#include <cstdio>

namespace pelrin {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ">" * n then "From ": the lines a reader would take for an entry's start
// once their ">" are taken away.
bool NeedsQuoting(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == '>') ++i;
  return line.substr(i).starts_with("From ");
}

}  // namespace

std::string MboxEntry(std::string_view sender, const LocalTime& when, std::string_view message) {
  char stamp[64];
  // asctime(3)'s form, as the "From " line has always carried it.
  std::snprintf(stamp, sizeof stamp, "%s %s %2d %02d:%02d:%02d %04d",
                kDays[((when.weekday % 7) + 7) % 7], kMonths[((when.month - 1) % 12 + 12) % 12],
                when.day, when.hour, when.minute, when.second, when.year);
  std::string out = "From ";
  out += sender.empty() ? std::string_view("MAILER-DAEMON") : sender;
  out += ' ';
  out += stamp;
  out += '\n';
  out.reserve(out.size() + message.size() + message.size() / 64 + 2);
  std::size_t pos = 0;
  while (pos < message.size()) {
    std::size_t eol = message.find('\n', pos);
    if (eol == std::string_view::npos) eol = message.size();
    std::string_view line = message.substr(pos, eol - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (NeedsQuoting(line)) out += '>';
    out += line;
    out += '\n';
    pos = eol + 1;
  }
  out += '\n';
  return out;
}

}  // namespace pelrin
