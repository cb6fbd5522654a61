#pragma once
// The hand-over message of a second copy of the program to the first: its working directory and
// its command-line arguments, in one payload whose kind tells how it is laid out.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::app {

// The working directory, then for each argument a NUL byte and the argument (nothing at the end).
inline constexpr std::uint32_t kHandoverKind = 1543;
// Read only: the bytes before the first NUL, the working directory and the arguments separated
// by "|".
inline constexpr std::uint32_t kPipeHandoverKind = 1542;

struct SecondInstance {
  std::string cwd;
  std::vector<std::string> args;
  friend bool operator==(const SecondInstance&, const SecondInstance&) = default;
};

// The bytes as UTF-8, with U+FFFD in place of each maximal invalid subsequence.
std::string utf8_lossy(std::string_view bytes);

// The payload of kind 1543; text that is not UTF-8 is sent with U+FFFD in its place.
std::string encode_handover(std::string_view cwd, std::span<const std::string> args);

// Decodes a payload of kind 1543 or 1542: UTF-8 with U+FFFD for invalid sequences, split at every
// separator; the first piece is the working directory, the others the arguments (empty pieces
// kept). Nothing for any other kind.
std::optional<SecondInstance> decode_handover(std::uint32_t kind, std::string_view payload);

}  // namespace ondrel::app
