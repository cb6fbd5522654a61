#pragma once
// The pure pieces of the login: reading the challenge's nonce and building the message that the
// device signs. No I/O.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ondrel::client {

// Fixed ASCII prefix of every signed login message; the server checks signatures over it.
inline constexpr std::string_view kLoginContextTag = "ondrel-login-v1";
inline constexpr std::size_t kNonceBytes = 32;
inline constexpr std::size_t kSignedLoginBytes = kLoginContextTag.size() + kNonceBytes;
static_assert(kLoginContextTag.size() == 15);

using Nonce = std::array<std::uint8_t, kNonceBytes>;
using SignedLoginMessage = std::array<std::uint8_t, kSignedLoginBytes>;

// Strict standard Base64 (RFC 4648 section 4, canonical padding) of exactly 32 bytes.
std::optional<Nonce> decode_nonce(std::string_view text);

// The context tag followed by the nonce.
SignedLoginMessage signed_login_message(const Nonce& nonce);

// Standard Base64 with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace ondrel::client
