#pragma once
// The WebSocket client's reading of a server URL (ws:// or wss://). Pure; no I/O.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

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
// Plain ws:// is accepted only for this computer (see `is_loopback_host`): without TLS anyone on
// the path could rewrite the login.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url);

// 127.0.0.0/8 and ::1 (in any of its written forms); nothing else, not even mapped addresses.
bool is_loopback_address(const boost::asio::ip::address& address);
// "localhost" (any case) or a loopback address written as a strict literal. Shorthand forms
// that only a resolver reads ("127.1", "2130706433") and names below localhost are not.
bool is_loopback_host(std::string_view host);

}  // namespace ondrel::client
