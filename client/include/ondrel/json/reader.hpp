#pragma once
// The strict JSON reader: RFC 8259 syntax, strict UTF-8 (no overlong forms, no surrogates, nothing
// beyond U+10FFFF, no lone surrogate escapes), whitespace only space, tab, line feed and carriage
// return, nothing but whitespace after the value, and a bounded nesting depth.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "ondrel/json/value.hpp"

namespace ondrel::json {

// The deepest nesting of arrays and objects that a text may have, the outermost counting as one;
// it keeps any input from exhausting the stack of the code that walks the tree.
inline constexpr std::size_t kMaxDepth = 127;

// Reads one complete JSON text. The error text is short and for diagnostics only.
std::expected<Value, std::string> parse(std::string_view text);

}  // namespace ondrel::json
