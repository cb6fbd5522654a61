#pragma once
// Display names that come from people: this user's viewer name and the names that other computers
// send. A name is cleaned of control and invisible formatting characters and its white space is
// normalised before the core keeps it; lengths are counted in Unicode code points.
//
// Input is meant to be UTF-8. Bytes that are not valid UTF-8 (cannot come from the protocol reader
// or the page, whose JSON readers reject them) are never passed through: each maximal invalid
// sequence becomes one U+FFFD, which then counts as an ordinary character. Every result is valid
// UTF-8.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ondrel/platform/clock.hpp"

namespace ondrel::app {

// Longest name from another computer that the core keeps.
inline constexpr std::size_t kPeerNameMaxChars = 64;
// Window of lengths of a valid viewer name.
inline constexpr std::size_t kViewerNameMinChars = 1;
inline constexpr std::size_t kViewerNameMaxChars = 40;

// White space becomes U+0020, control and invisible formatting characters are dropped, runs of
// spaces collapse to one and both ends are trimmed.
std::string sanitize_name(std::string_view text);

// sanitize_name, then the first kPeerNameMaxChars code points; nothing is trimmed after the cut.
std::string clip_name(std::string_view text);

// sanitize_name, present only when the result has 1 to 40 code points.
std::optional<std::string> valid_viewer_name(std::string_view text);

// Whole milliseconds since the Unix epoch from the system's wall clock; 0 before 1970.
inline std::uint64_t now_ms() {
  return platform::wall_clock_ms();
}

}  // namespace ondrel::app
