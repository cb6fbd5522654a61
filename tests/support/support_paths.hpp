#pragma once
// Where the support scripts live and which interpreter runs them.
#include <string>
#include <string_view>

namespace ondrel::test {

// Debian's interpreter, which has python3-websockets and python3-nacl; another python3 that
// may come first on PATH need not have them.
inline constexpr std::string_view kPython = "/usr/bin/python3";

// The path of `name` in the test support folder.
inline std::string support_file(std::string_view name) {
  return std::string(ONDREL_TEST_SUPPORT_DIR) + "/" + std::string(name);
}

}  // namespace ondrel::test
