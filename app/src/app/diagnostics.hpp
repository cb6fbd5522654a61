#pragma once
// Diagnostic lines of the application: one line each on the standard error stream, beginning
// "Ondrel: ". There is no log file and no log level.
#include <string>
#include <string_view>

namespace ondrel::app {

inline constexpr std::string_view kDiagnosticPrefix = "Ondrel: ";

// The line as written: the prefix, `text` with every control character (which could break the
// line or fake another one) written as \xNN, and a line feed.
std::string diagnostic_line(std::string_view text);

// Writes diagnostic_line(text) in one system call (repeated only for what a short write left),
// so that lines from several threads do not mix.
void diagnostic(std::string_view text);

}  // namespace ondrel::app
