#pragma once
// The shell's own error value: a short English text for diagnostics and for the page, which
// treats it as an unknown error.
#include <string>

namespace ondrel::shell {

struct ShellError {
  std::string message;
  friend bool operator==(const ShellError&, const ShellError&) = default;
};

}  // namespace ondrel::shell
