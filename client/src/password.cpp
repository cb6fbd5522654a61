#include "ondrel/client/password.hpp"

#include <array>
#include <cstddef>
#include <span>

#include "ondrel/client/texts.hpp"
#include "ondrel/client/unicode.hpp"
#include "ondrel/platform/random.hpp"

namespace ondrel::client {
namespace {

constexpr std::uint32_t kPasswordRange = 1000000;
constexpr std::size_t kPasswordLength = 6;

}  // namespace

bool is_guessable_password(std::string_view text) {
  if (text.size() != kPasswordLength) return true;  // not a password at all
  std::array<int, kPasswordLength> d{};
  for (std::size_t i = 0; i < kPasswordLength; ++i) d[i] = text[i] - '0';
  bool all_equal = true, ascending = true, descending = true;
  for (std::size_t i = 0; i + 1 < kPasswordLength; ++i) {
    all_equal = all_equal && d[i + 1] == d[i];
    ascending = ascending && d[i + 1] == d[i] + 1;
    descending = descending && d[i + 1] == d[i] - 1;
  }
  const bool period2 = d[0] == d[2] && d[2] == d[4] && d[1] == d[3] && d[3] == d[5];
  const bool period3 = d[0] == d[3] && d[1] == d[4] && d[2] == d[5];
  const bool mirror = d[0] == d[5] && d[1] == d[4] && d[2] == d[3];
  const bool doubled_pairs = d[0] == d[1] && d[2] == d[3] && d[4] == d[5];
  return all_equal || ascending || descending || period2 || period3 || mirror || doubled_pairs;
}

std::optional<std::string> password_from_draw(std::uint32_t r) {
  if (r > kLargestPasswordDraw) return std::nullopt;
  std::string text(kPasswordLength, '0');
  std::uint32_t rest = r % kPasswordRange;
  for (std::size_t i = kPasswordLength; i-- > 0; rest /= 10)
    text[i] = static_cast<char>('0' + rest % 10);
  if (is_guessable_password(text)) return std::nullopt;
  return text;
}

std::expected<std::string, ClientError> generate_password() {
  for (;;) {
    std::uint32_t r = 0;
    if (auto drawn = platform::fill_random(std::as_writable_bytes(std::span(&r, 1))); !drawn) {
      return std::unexpected(
          ClientError::caused_by(std::string(text::kRandomUnavailable), drawn.error()));
    }
    if (auto password = password_from_draw(r)) return std::move(*password);
  }
}

std::string group_by_three(std::string_view text) {
  std::string grouped;
  grouped.reserve(text.size() + text.size() / 3);
  std::size_t in_group = 0;
  while (!text.empty()) {
    if (in_group == 3) {
      grouped += ' ';
      in_group = 0;
    }
    const std::size_t length = utf8_char_length(text);
    grouped += text.substr(0, length);
    text.remove_prefix(length);
    ++in_group;
  }
  return grouped;
}

std::string credentials_text(DeviceId device_id, std::string_view password) {
  return "Ondrel\nID: " + group_by_three(std::to_string(device_id)) +
         "\nSenha: " + group_by_three(password);
}

}  // namespace ondrel::client
