#pragma once
// The WebSocket client's reading of a server URL (ws:// or wss://). Pure; no I/O.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ondrel::client {

struct WsUrl {
  bool secure = false;
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  std::string host_header;  // host and, when the URL names one, port, as the URL writes them
  std::string target;       // path and query; "/" when the URL has no path
  friend bool operator==(const WsUrl&, const WsUrl&) = default;
};

// The URL's parts, or a short description of why it cannot serve as a WebSocket address.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

}  // namespace ondrel::client
