#include "ondrel/json/writer.hpp"

namespace ondrel::json {

namespace {

// The escape for one byte, or an empty view when the byte is copied unchanged.
std::string_view short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      return {};
  }
}

bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    if (auto escape = short_escape(c); !escape.empty()) {
      out += escape;
    } else {
      const char unicode[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(unicode, sizeof unicode);
    }
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out += '"';
}

void ObjectWriter::member(std::string_view name) {
  if (has_member_) out_ += ',';
  has_member_ = true;
  write_string(out_, name);
  out_ += ':';
}

void ObjectWriter::string(std::string_view name, std::string_view value) {
  member(name);
  write_string(out_, value);
}

void ObjectWriter::boolean(std::string_view name, bool value) {
  member(name);
  out_ += value ? "true" : "false";
}

void ObjectWriter::null(std::string_view name) {
  member(name);
  out_ += "null";
}

void ArrayWriter::element() {
  if (has_element_) out_ += ',';
  has_element_ = true;
}

void ArrayWriter::string(std::string_view value) {
  element();
  write_string(out_, value);
}

void ArrayWriter::boolean(bool value) {
  element();
  out_ += value ? "true" : "false";
}

void ArrayWriter::null() {
  element();
  out_ += "null";
}

}  // namespace ondrel::json
