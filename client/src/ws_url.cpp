#include "ondrel/client/ws_url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace ondrel::client {
namespace {

constexpr std::uint16_t kWsPort = 80;
constexpr std::uint16_t kWssPort = 443;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_host_char(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

bool is_ipv6_char(unsigned char c) {
  return std::isxdigit(c) || c == ':' || c == '.';
}

// Characters an HTTP request line can carry unchanged in its target.
bool is_target_char(unsigned char c) {
  return c > 0x20 && c < 0x7f;
}

}  // namespace

bool is_loopback_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  return address.to_v6().is_loopback();
}

bool is_loopback_host(std::string_view host) {
  if (lower(host) == "localhost") return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && is_loopback_address(address);
}

std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    return std::unexpected("não é uma URL: " + std::string(url));
  const std::string scheme = lower(url.substr(0, scheme_end));
  WsUrl out;
  if (scheme == "ws") {
    out.secure = false;
  } else if (scheme == "wss") {
    out.secure = true;
  } else {
    return std::unexpected("esquema não suportado: " + std::string(url.substr(0, scheme_end)));
  }
  std::string_view rest = url.substr(scheme_end + 3);
  if (rest.find('#') != std::string_view::npos) {
    return std::unexpected(std::string("uma URL de WebSocket não pode ter fragmento"));
  }
  const auto authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view target =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(std::string("uma URL de WebSocket não pode ter credenciais"));
  }

  std::string_view host;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(std::string("endereço IPv6 sem ']'"));
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("servidor inválido na URL"));
      port_text = after.substr(1);
    }
    if (host.empty() ||
        !std::all_of(host.begin(), host.end(), [](unsigned char c) { return is_ipv6_char(c); })) {
      return std::unexpected(std::string("endereço IPv6 inválido na URL"));
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (!std::all_of(host.begin(), host.end(), [](unsigned char c) { return is_host_char(c); })) {
      return std::unexpected(std::string("servidor inválido na URL"));
    }
  }
  if (host.empty()) return std::unexpected(std::string("falta o servidor na URL"));
  if (!out.secure && !is_loopback_host(host)) {
    return std::unexpected("ws:// sem TLS só vale para este computador; use wss:// para " +
                           std::string(host));
  }

  out.port = out.secure ? kWssPort : kWsPort;
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535 || !std::all_of(port_text.begin(), port_text.end(), [](unsigned char c) {
          return std::isdigit(c);
        })) {
      return std::unexpected("porta inválida na URL: " + std::string(port_text));
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  if (!std::all_of(target.begin(), target.end(),
                   [](unsigned char c) { return is_target_char(c); })) {
    return std::unexpected(std::string("caminho inválido na URL"));
  }
  out.host = std::string(host);
  out.host_header = std::string(authority);
  if (authority.ends_with(':')) out.host_header.pop_back();
  out.target = target.empty()            ? "/"
               : target.starts_with('?') ? "/" + std::string(target)
                                         : std::string(target);
  return out;
}

}  // namespace ondrel::client
