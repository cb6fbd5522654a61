#include "app/diagnostics.hpp"

#include <unistd.h>

#include <cerrno>

namespace ondrel::app {

std::string diagnostic_line(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line(kDiagnosticPrefix);
  line.reserve(line.size() + text.size() + 1);
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0x0f];
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

void diagnostic(std::string_view text) {
  std::string line = diagnostic_line(text);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere to write: the line is lost, nothing else to do
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace ondrel::app
