#include "ondrel/client/login_proof.hpp"

#include <sodium.h>

#include <algorithm>

namespace ondrel::client {

std::optional<Nonce> decode_nonce(std::string_view text) {
  // One byte of room beyond the nonce, so that longer input fails instead of being cut.
  std::array<std::uint8_t, kNonceBytes + 1> out{};
  std::size_t length = 0;
  const char* end = nullptr;
  const int status = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr,
                                       &length, &end, sodium_base64_VARIANT_ORIGINAL);
  // The decoder stops quietly at the first character it cannot use; anything left over is a fault.
  if (status != 0 || end != text.data() + text.size() || length != kNonceBytes) {
    return std::nullopt;
  }
  Nonce nonce{};
  std::copy_n(out.begin(), kNonceBytes, nonce.begin());
  return nonce;
}

SignedLoginMessage signed_login_message(const Nonce& nonce) {
  SignedLoginMessage message{};
  auto it = std::copy(kLoginContextTag.begin(), kLoginContextTag.end(), message.begin());
  std::copy(nonce.begin(), nonce.end(), it);
  return message;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

}  // namespace ondrel::client
