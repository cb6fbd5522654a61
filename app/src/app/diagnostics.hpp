#pragma once
// Diagnostic lines of the application: one line each on the standard error stream, beginning
// "Ondrel: ". There is no log file and no log level.
#include <string>
#include <string_view>

namespace ondrel::app {

inline constexpr std::string_view kDiagnosticPrefix = "Ondrel: ";
// Longest text from outside the program (a session ID, an error text, a name, a path) that a
// line carries whole. The server, a caller and the settings choose those texts; cut, they cannot
// flood the standard error stream.
inline constexpr std::size_t kDiagnosticTextMaxBytes = 256;
inline constexpr std::string_view kDiagnosticCutMarker = "…(+";
inline constexpr std::string_view kDiagnosticCutMarkerEnd = " bytes)";

// `text` for a diagnostic line: unchanged up to kDiagnosticTextMaxBytes bytes; a longer one cut
// there (moved back to the start of a UTF-8 sequence that would be split) and followed by
// "…(+N bytes)", N being the number of bytes cut.
std::string clipped(std::string_view text);

// The line as written: the prefix, `text` with every control character (which could break the
// line or fake another one) written as \xNN, and a line feed.
std::string diagnostic_line(std::string_view text);

// Writes diagnostic_line(text) in one system call (repeated only for what a short write left),
// so that lines from several threads do not mix.
void diagnostic(std::string_view text);

}  // namespace ondrel::app
