#include "ondrel/client/ws_url.hpp"

#include <gtest/gtest.h>

namespace ondrel::client {
namespace {

struct GoodUrl {
  const char* url;
  WsUrl expected;
};

TEST(WsUrl, ReadsServerAddresses) {
  const GoodUrl cases[] = {
      {"wss://sinal.ondrel.com.br/ws",
       {true, "sinal.ondrel.com.br", 443, "sinal.ondrel.com.br", "/ws"}},
      {"ws://127.0.0.1:8080/ws", {false, "127.0.0.1", 8080, "127.0.0.1:8080", "/ws"}},
      {"WSS://Example.org/ws?a=1&b", {true, "Example.org", 443, "Example.org", "/ws?a=1&b"}},
      {"ws://[::1]:9000/x/y", {false, "::1", 9000, "[::1]:9000", "/x/y"}},
      {"wss://[::1]/", {true, "::1", 443, "[::1]", "/"}},
      {"ws://localhost", {false, "localhost", 80, "localhost", "/"}},
      {"ws://127.0.0.1?q=1", {false, "127.0.0.1", 80, "127.0.0.1", "/?q=1"}},
      {"ws://localhost:/ws", {false, "localhost", 80, "localhost", "/ws"}},
      {"wss://host", {true, "host", 443, "host", "/"}},
      {"wss://host?q=1", {true, "host", 443, "host", "/?q=1"}},
      {"wss://host:/ws", {true, "host", 443, "host", "/ws"}},
      {"wss://host:65535/ws", {true, "host", 65535, "host:65535", "/ws"}},
  };
  for (const GoodUrl& c : cases) {
    const auto url = parse_ws_url(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error();
    EXPECT_EQ(*url, c.expected) << c.url;
  }
}

TEST(WsUrl, RefusesWhatCannotBeAWebSocketAddress) {
  const char* cases[] = {
      "",
      "sinal.ondrel.com.br/ws",
      "http://host/ws",
      "https://host/ws",
      "ftp://host/",
      "ws:/host/ws",
      "ws://",
      "ws:///ws",
      "ws://:8080/ws",
      "ws://host:0/ws",
      "ws://host:65536/ws",
      "ws://host:8o/ws",
      "ws://host:-1/ws",
      "ws://user:pass@host/ws",
      "ws://host/ws#part",
      "ws://ho st/ws",
      "ws://host/a b",
      "ws://host/a\nb",
      "ws://[::1/ws",
      "ws://[]/ws",
      "ws://[::1]x/ws",
      "ws://[zz::1]/ws",
  };
  for (const char* c : cases) {
    const auto url = parse_ws_url(c);
    EXPECT_FALSE(url) << "accepted: " << c;
    if (!url) {
      EXPECT_FALSE(url.error().empty()) << c;
    }
  }
}

// Without TLS, only this computer: 127.0.0.0/8, ::1 and localhost, each written strictly.
TEST(WsUrl, PlainOnlyToThisComputer) {
  struct PlainCase {
    const char* url;
    bool accepted;
  };
  const PlainCase cases[] = {
      {"ws://127.0.0.1:8080/ws", true},
      {"ws://127.0.0.1", true},
      {"ws://127.255.255.254/ws", true},
      {"ws://127.1.2.3:9/ws", true},
      {"ws://[::1]:8080/ws", true},
      {"ws://[0:0:0:0:0:0:0:1]/ws", true},
      {"ws://localhost:8080/ws", true},
      {"WS://LocalHost/ws", true},
      {"ws://example.org/ws", false},
      {"ws://host:8080/ws", false},
      {"ws://10.0.0.1/ws", false},
      {"ws://192.168.1.10:8080/ws", false},
      {"ws://126.255.255.255/ws", false},
      {"ws://128.0.0.1/ws", false},
      {"ws://0.0.0.0/ws", false},
      {"ws://[::]/ws", false},
      {"ws://[::2]/ws", false},
      {"ws://[fe80::1]/ws", false},
      {"ws://[::ffff:127.0.0.1]/ws", false},
      // Forms a resolver may read as 127.0.0.1, but that are not strict literals.
      {"ws://127.1/ws", false},
      {"ws://2130706433/ws", false},
      {"ws://0x7f.0.0.1/ws", false},
      {"ws://127.000.000.001/ws", false},
      {"ws://127.0.0.1./ws", false},
      {"ws://localhost./ws", false},
      {"ws://localhost.example.org/ws", false},
      {"ws://evil.localhost/ws", false},
      {"ws://localhost%2f/ws", false},
      // With TLS, any host.
      {"wss://example.org/ws", true},
      {"wss://10.0.0.1:8443/ws", true},
  };
  for (const PlainCase& c : cases) {
    const auto url = parse_ws_url(c.url);
    EXPECT_EQ(url.has_value(), c.accepted) << c.url;
    if (!url && !c.accepted) {
      EXPECT_NE(url.error().find("ws://"), std::string::npos) << c.url << ": " << url.error();
    }
  }
}

TEST(WsUrl, LoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},  {"127.255.255.255", true}, {"::1", true}, {"126.0.0.1", false},
      {"128.0.0.1", false}, {"0.0.0.0", false},        {"::", false}, {"::ffff:127.0.0.1", false},
      {"10.1.2.3", false},  {"2001:db8::1", false},
  };
  for (const auto& [text, loopback] : cases) {
    EXPECT_EQ(is_loopback_address(boost::asio::ip::make_address(text)), loopback) << text;
  }
}

}  // namespace
}  // namespace ondrel::client
