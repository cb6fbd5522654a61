#include "app/names.hpp"

namespace ondrel::app {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point from the front of `in` and advances it. An invalid sequence yields
// U+FFFD and consumes its maximal subpart (the longest prefix that could begin a valid sequence),
// or one byte when not even the first byte can.
char32_t next_code_point(std::string_view& in) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    in.remove_prefix(1);
    return lead;
  }
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    in.remove_prefix(1);
    return kReplacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const bool in_range =
        i < in.size() && byte(i) >= (i == 1 ? low : 0x80) && byte(i) <= (i == 1 ? high : 0xBF);
    if (!in_range) {
      in.remove_prefix(i);
      return kReplacement;
    }
    value = (value << 6) | (byte(i) & 0x3F);
  }
  in.remove_prefix(length);
  return value;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Controls, zero-width characters, direction marks, embeddings, overrides, isolates, invisible
// operators and the byte-order mark. Other format characters (soft hyphen, ...) stay.
bool is_dropped(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
}

// Byte length of the first `count` code points of valid UTF-8 (the whole text when shorter).
std::size_t prefix_bytes(std::string_view utf8, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80 && seen++ == count) return i;
  }
  return utf8.size();
}

std::size_t code_points(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string sanitize_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Splitting at spaces and joining the non-empty pieces with one space is the same as writing a
  // space only between two kept characters that had white space somewhere between them.
  bool space_pending = false;
  while (!text.empty()) {
    char32_t cp = next_code_point(text);
    if (is_white_space(cp)) {
      space_pending = !out.empty();
      continue;
    }
    if (is_dropped(cp)) continue;
    if (space_pending) out += ' ';
    space_pending = false;
    append_utf8(out, cp);
  }
  return out;
}

std::string clip_name(std::string_view text) {
  std::string name = sanitize_name(text);
  name.resize(prefix_bytes(name, kPeerNameMaxChars));
  return name;
}

std::optional<std::string> valid_viewer_name(std::string_view text) {
  std::string name = sanitize_name(text);
  const std::size_t n = code_points(name);
  if (n < kViewerNameMinChars || n > kViewerNameMaxChars) return std::nullopt;
  return name;
}

}  // namespace ondrel::app
