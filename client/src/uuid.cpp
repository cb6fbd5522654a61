#include "ondrel/client/uuid.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "ondrel/platform/random.hpp"

namespace ondrel::client {

std::expected<std::string, std::error_code> new_uuid_v4() {
  std::array<std::byte, 16> bytes{};
  if (auto drawn = platform::fill_random(bytes); !drawn) return std::unexpected(drawn.error());
  bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40};  // version 4
  bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80};  // RFC 9562 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    const auto b = std::to_integer<std::uint8_t>(bytes[i]);
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  return text;
}

}  // namespace ondrel::client
