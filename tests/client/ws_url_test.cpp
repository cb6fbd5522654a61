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
      {"ws://host", {false, "host", 80, "host", "/"}},
      {"ws://host?q=1", {false, "host", 80, "host", "/?q=1"}},
      {"ws://host:/ws", {false, "host", 80, "host", "/ws"}},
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

}  // namespace
}  // namespace ondrel::client
