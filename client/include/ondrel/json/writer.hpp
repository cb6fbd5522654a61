#pragma once
// The compact JSON writer: no whitespace anywhere, members in the order they are written.
// Strings are escaped minimally: `"` and `\` with a reverse solidus, backspace, tab, line feed,
// form feed and carriage return as \b \t \n \f \r, other characters below U+0020 as \u00xx in
// lower-case hex; everything else (the solidus, U+007F, all of non-ASCII) is copied unchanged.
#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace ondrel::json {

// Appends `text` as a JSON string, quotation marks included.
void write_string(std::string& out, std::string_view text);

// Appends an integer as decimal digits (a minus sign only for negative values).
template <std::integral T>
requires(!std::same_as<T, bool>) void write_integer(std::string& out, T value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 24 characters hold every 64-bit value
  out.append(digits, end);
}

class ArrayWriter;

// Appends members to an object whose braces are written by whoever owns the object: the output
// buffer and whether the object has a member yet.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) {}

  // Writes a comma unless this is the first member, then the name and the colon; the caller
  // appends the value to `out()` next.
  void member(std::string_view name);
  std::string& out() { return out_; }
  bool has_member() const { return has_member_; }

  void string(std::string_view name, std::string_view value);
  template <std::integral T>
  requires(!std::same_as<T, bool>) void number(std::string_view name, T value) {
    member(name);
    write_integer(out_, value);
  }
  void boolean(std::string_view name, bool value);
  void null(std::string_view name);
  // A member whose value is an object (or array) that `fill(ObjectWriter&)` (or
  // `fill(ArrayWriter&)`) writes.
  template <class Fill>
  void object(std::string_view name, Fill&& fill);
  template <class Fill>
  void array(std::string_view name, Fill&& fill);

 private:
  std::string& out_;
  bool has_member_ = false;
};

// Appends elements to an array whose brackets are written by whoever owns the array.
class ArrayWriter {
 public:
  explicit ArrayWriter(std::string& out) : out_(out) {}

  // Writes a comma unless this is the first element; the caller appends the value next.
  void element();
  std::string& out() { return out_; }

  void string(std::string_view value);
  template <std::integral T>
  requires(!std::same_as<T, bool>) void number(T value) {
    element();
    write_integer(out_, value);
  }
  void boolean(bool value);
  void null();
  template <class Fill>
  void object(Fill&& fill);
  template <class Fill>
  void array(Fill&& fill);

 private:
  std::string& out_;
  bool has_element_ = false;
};

template <class Fill>
void ObjectWriter::object(std::string_view name, Fill&& fill) {
  member(name);
  out_ += '{';
  ObjectWriter inner(out_);
  fill(inner);
  out_ += '}';
}

template <class Fill>
void ObjectWriter::array(std::string_view name, Fill&& fill) {
  member(name);
  out_ += '[';
  ArrayWriter inner(out_);
  fill(inner);
  out_ += ']';
}

template <class Fill>
void ArrayWriter::object(Fill&& fill) {
  element();
  out_ += '{';
  ObjectWriter inner(out_);
  fill(inner);
  out_ += '}';
}

template <class Fill>
void ArrayWriter::array(Fill&& fill) {
  element();
  out_ += '[';
  ArrayWriter inner(out_);
  fill(inner);
  out_ += ']';
}

// A whole object as text: the braces around what `fill(ObjectWriter&)` writes.
template <class Fill>
std::string write_object(Fill&& fill) {
  std::string out;
  out += '{';
  ObjectWriter writer(out);
  fill(writer);
  out += '}';
  return out;
}

}  // namespace ondrel::json
