#include "app/diagnostics.hpp"

#include <unistd.h>

#include <cerrno>

namespace ondrel::app {

std::string clipped(std::string_view text) {
  if (text.size() <= kDiagnosticTextMaxBytes) return std::string(text);
  // A UTF-8 sequence is at most 4 bytes: at most 3 continuation bytes to step back over.
  constexpr std::size_t kMaxContinuationBytes = 3;
  auto continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  std::size_t cut = kDiagnosticTextMaxBytes;
  for (std::size_t back = 0; back < kMaxContinuationBytes && continuation(cut); ++back) --cut;
  if (continuation(cut)) cut = kDiagnosticTextMaxBytes;  // not UTF-8 there: any place will do
  std::string out(text.substr(0, cut));
  out += kDiagnosticCutMarker;
  out += std::to_string(text.size() - cut);
  out += kDiagnosticCutMarkerEnd;
  return out;
}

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
