#include "src/main/log.hpp"

#include <cstdio>
#include <string>

#include "os/stderr.hpp"

namespace pelrin {
namespace {

bool with_source = false;

}  // namespace

void UseSourceLogFormat() { with_source = true; }

std::string FormatLogLine(const std::tm& local, bool source, std::string_view file, unsigned line,
                          std::string_view message) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out = stamp;
  if (source) {
    if (const std::size_t slash = file.rfind('/'); slash != std::string_view::npos) {
      file.remove_prefix(slash + 1);
    }
    out += file;
    out += ':';
    out += std::to_string(line);
    out += ": ";
  }
  // Every line after the first begins with two spaces: a server's reply of
  // several lines (joined by LF) can't start a line that reads as one of
  // pelrin's own.
  const bool ended = message.ends_with('\n');
  if (ended) message.remove_suffix(1);
  for (std::size_t lf; (lf = message.find('\n')) != std::string_view::npos;) {
    out += message.substr(0, lf + 1);
    out += "  ";
    message.remove_prefix(lf + 1);
  }
  out += message;
  out += '\n';
  return out;
}

void WriteLog(std::string_view message, const std::source_location& where) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string text =
      FormatLogLine(local, with_source, where.file_name(), where.line(), message);
  WriteStderr(text);
}

}  // namespace pelrin
