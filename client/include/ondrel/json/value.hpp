#pragma once
// A generic JSON value as the strict reader yields it: object members stay in their order with
// repeated names kept, and every number keeps its exact text, so that typed readers can decide
// for themselves which numbers they accept.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ondrel::json {

enum class Kind { null, boolean, number, string, array, object };

class Value;
using Member = std::pair<std::string, Value>;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  // A number is held as its lexeme, exactly as written in the text ("-0", "1e5", "007" never
  // reaches here because the reader rejects it).
  struct Number {
    std::string lexeme;
    friend bool operator==(const Number&, const Number&) = default;
  };

  Value() = default;
  explicit Value(std::nullptr_t) {}
  explicit Value(bool b) : data_(b) {}
  explicit Value(std::string s) : data_(std::move(s)) {}
  explicit Value(const char* s) : data_(std::string(s)) {}
  explicit Value(Array elements) : data_(std::move(elements)) {}
  explicit Value(Object members) : data_(std::move(members)) {}
  explicit Value(Number n) : data_(std::move(n)) {}
  static Value number(std::string lexeme) { return Value(Number{std::move(lexeme)}); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Each accessor returns nothing (a null pointer) when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&data_); }
  const std::string* if_string() const { return std::get_if<std::string>(&data_); }
  std::string* if_string() { return std::get_if<std::string>(&data_); }
  const Array* if_array() const { return std::get_if<Array>(&data_); }
  Array* if_array() { return std::get_if<Array>(&data_); }
  const Object* if_object() const { return std::get_if<Object>(&data_); }
  Object* if_object() { return std::get_if<Object>(&data_); }
  std::optional<std::string_view> number_lexeme() const;

  // The number as an unsigned 64-bit integer, when it is written as plain decimal digits (no
  // minus sign, also not before zero; no fraction part; no exponent) and fits.
  std::optional<std::uint64_t> as_u64() const;

  // The first member of an object with this name, or null when there is none or this value is no
  // object.
  const Value* find(std::string_view name) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  // The alternatives are in the order of Kind.
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_;
};

}  // namespace ondrel::json
