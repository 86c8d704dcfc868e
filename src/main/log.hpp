#pragma once
// Log lines on standard error:
//   "2024/05/01 09:30:00 send.cpp:42: message"
// local date and time, then the base name of the source file and the line of
// the PELRIN_LOG call. Until UseSourceLogFormat() is called (start-up does so
// once the options are read) the prefix is the date and time alone:
//   "2024/05/01 09:30:00 message"
// A message of several lines (a server's reply of several lines, joined by
// LF) goes on with two spaces at the start of each further line:
//   "2024/05/01 09:30:00 send.cpp:42: 554 5.7.1 rejected"
//   "  by policy"

#include <ctime>
#include <source_location>
#include <string>
#include <string_view>

namespace pelrin {

// From now on log lines name the file and line of their call.
void UseSourceLogFormat();

// The whole log line, line break included (added only when the message
// doesn't already end in one); every line of the message after its first
// begins with two spaces. file may be a path: its base name is used.
std::string FormatLogLine(const std::tm& local, bool with_source, std::string_view file,
                          unsigned line, std::string_view message);

// Writes one log line for the current local time to standard error through
// the one writer (os/stderr.hpp): standard output flushed first, the
// credentials hidden, the text terminal-safe.
void WriteLog(std::string_view message, const std::source_location& where);

}  // namespace pelrin

#define PELRIN_LOG(message) ::pelrin::WriteLog((message), std::source_location::current())
