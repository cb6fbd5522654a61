#include "ondrel/json/value.hpp"

#include <charconv>

namespace ondrel::json {

std::optional<std::string_view> Value::number_lexeme() const {
  if (const auto* n = std::get_if<Number>(&data_)) return n->lexeme;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  const auto* n = std::get_if<Number>(&data_);
  if (n == nullptr || n->lexeme.empty()) return std::nullopt;
  const std::string_view text = n->lexeme;
  // Plain digits only: from_chars alone would stop quietly before a fraction or an exponent.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const Value* Value::find(std::string_view name) const {
  const auto* members = if_object();
  if (members == nullptr) return nullptr;
  for (const auto& [member_name, value] : *members) {
    if (member_name == name) return &value;
  }
  return nullptr;
}

}  // namespace ondrel::json
