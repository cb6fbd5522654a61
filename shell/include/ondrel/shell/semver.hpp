#pragma once
// Semantic versions (semver.org 2.0.0): major.minor.patch, an optional pre-release after "-" and
// optional build metadata after "+".
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ondrel::shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // empty: no pre-release
  std::string build;  // empty: no build metadata
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

std::expected<SemVer, std::string> parse_semver(std::string_view text);

}  // namespace ondrel::shell
