#include "ondrel/shell/semver.hpp"

#include <charconv>

namespace ondrel::shell {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits without a leading zero (0 itself is fine), fitting 64 bits.
std::expected<std::uint64_t, std::string> numeric(std::string_view part) {
  if (part.empty()) return std::unexpected(std::string("empty version number"));
  for (char c : part) {
    if (!is_digit(c)) return std::unexpected("not a number: " + std::string(part));
  }
  if (part.size() > 1 && part[0] == '0') {
    return std::unexpected("leading zero in " + std::string(part));
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) {
    return std::unexpected("version number too large: " + std::string(part));
  }
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; in a pre-release a purely numeric one
// may not have a leading zero.
bool valid_identifiers(std::string_view text, bool pre_release) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view id = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
      all_digits = all_digits && is_digit(c);
    }
    if (pre_release && all_digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer version;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) {
      return std::unexpected("invalid build metadata in " + std::string(text));
    }
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(version.pre, true)) {
      return std::unexpected("invalid pre-release in " + std::string(text));
    }
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    bool last = i == 2;
    if (last != (dot == std::string_view::npos)) {
      return std::unexpected("not major.minor.patch: " + std::string(text));
    }
    auto value = numeric(rest.substr(0, dot));
    if (!value) return std::unexpected(value.error());
    *parts[i] = *value;
    if (!last) rest = rest.substr(dot + 1);
  }
  return version;
}

}  // namespace ondrel::shell
