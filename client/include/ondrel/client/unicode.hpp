#pragma once
// Small UTF-8 helpers over std::string_view. A byte that does not start a well-formed UTF-8
// sequence counts as one character of its own.
#include <cstddef>
#include <string_view>

namespace ondrel::client {

// The length in bytes of the character at the front of `text` (0 for an empty text).
std::size_t utf8_char_length(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// `text` without the Unicode white space at both ends.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace ondrel::client
