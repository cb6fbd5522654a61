#include "single_instance/handover.hpp"

namespace ondrel::app {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool continuation(unsigned char c) {
  return c >= 0x80 && c <= 0xBF;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // How many continuation bytes follow, and the range the first of them must lie in (which
    // rules out overlong forms, surrogates and values beyond U+10FFFF).
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, low = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, high = 0x9F;
    } else if (b == 0xF0) {
      need = 3, low = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, high = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t taken = 1;
    while (taken <= need && i + taken < bytes.size()) {
      auto c = static_cast<unsigned char>(bytes[i + taken]);
      bool ok = taken == 1 ? (c >= low && c <= high) : continuation(c);
      if (!ok) break;
      ++taken;
    }
    if (taken == need + 1) {
      out.append(bytes.substr(i, taken));
    } else {
      out += kReplacement;  // one for the valid start of a sequence that breaks off
    }
    i += taken;
  }
  return out;
}

std::string encode_handover(std::string_view cwd, std::span<const std::string> args) {
  std::string payload = utf8_lossy(cwd);
  for (const auto& arg : args) {
    payload += '\0';
    payload += utf8_lossy(arg);
  }
  return payload;
}

std::optional<SecondInstance> decode_handover(std::uint32_t kind, std::string_view payload) {
  char separator;
  if (kind == kHandoverKind) {
    separator = '\0';
  } else if (kind == kPipeHandoverKind) {
    separator = '|';
    payload = payload.substr(0, payload.find('\0'));
  } else {
    return std::nullopt;
  }
  std::string text = utf8_lossy(payload);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  SecondInstance out;
  out.cwd = std::move(pieces.front());
  out.args.assign(std::make_move_iterator(pieces.begin() + 1),
                  std::make_move_iterator(pieces.end()));
  return out;
}

}  // namespace ondrel::app
