#include "ondrel/json/value.hpp"

#include <limits>

namespace ondrel::json {

std::optional<std::string_view> Value::number_lexeme() const {
  if (const auto* n = std::get_if<Number>(&data_)) return n->lexeme;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  const auto* n = std::get_if<Number>(&data_);
  if (n == nullptr || n->lexeme.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  // Plain digits only: a minus sign, a fraction part or an exponent is no unsigned integer.
  for (char c : n->lexeme) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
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
