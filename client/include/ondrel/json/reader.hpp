#pragma once
// The strict JSON reader: RFC 8259 syntax, strict UTF-8 (no overlong forms, no surrogates, nothing
// beyond U+10FFFF, no lone surrogate escapes), whitespace only space, tab, line feed and carriage
// return, nothing but whitespace after the value, a bounded nesting depth, and on request a
// bounded number of values.
#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include "ondrel/json/value.hpp"

namespace ondrel::json {

// The deepest nesting of arrays and objects that a text may have, the outermost counting as one;
// it keeps any input from exhausting the stack of the code that walks the tree.
inline constexpr std::size_t kMaxDepth = 127;

// Reads one complete JSON text of at most `max_values` values (each array, object, string,
// number and literal counts one). The error text is short and for diagnostics only.
std::expected<Value, std::string> parse(
    std::string_view text, std::size_t max_values = std::numeric_limits<std::size_t>::max());

}  // namespace ondrel::json
