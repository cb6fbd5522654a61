#pragma once
// The six-digit access password and the credentials text that is copied to the clipboard.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ondrel/client/error.hpp"
#include "ondrel/client/messages.hpp"

namespace ondrel::client {

// The largest accepted draw: 4294 x 1000000 values keep r mod 1000000 uniform.
inline constexpr std::uint32_t kLargestPasswordDraw = 4293999999;

// A new password: six ASCII digits, every accepted text equally likely, none of the guessable
// patterns. Draws 4 bytes at a time from the system random generator until one is accepted.
// When the generator fails, the error's full form is "gerador aleatório do sistema
// indisponível: {error}", with which the program is to stop.
std::expected<std::string, ClientError> generate_password();

// The password that the draw `r` gives, or nothing when it has to be drawn again (r above
// kLargestPasswordDraw, or a rejected text).
std::optional<std::string> password_from_draw(std::uint32_t r);

// Whether six digits make a guessable password: all equal, an ascending or descending run (no
// wrap from 9 to 0), period 2, period 3, a mirror, or doubled pairs.
bool is_guessable_password(std::string_view six_digits);

// `text` cut into groups of three Unicode characters from the left, joined by one space.
std::string group_by_three(std::string_view text);

// "Ondrel\nID: {grouped id}\nSenha: {grouped password}": line feeds only, none at the end.
std::string credentials_text(DeviceId device_id, std::string_view password);

}  // namespace ondrel::client
