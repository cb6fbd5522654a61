// The C++ glue around the test signaling server: it starts, listens where url() says, speaks
// WebSocket there (plain and TLS with the certificates made at test time), takes faults and
// commands, and goes away with its object. Probed with Boost.Beast directly, not with the client.
#include "test_signaling_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fstream>
#include <optional>

#include "temp_dir.hpp"

namespace ondrel::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kStepTimeout = std::chrono::seconds(5);
constexpr auto kProbeTimeout = std::chrono::seconds(20);

// What one WebSocket client saw: the first text message, or the failure and the HTTP status.
struct Probe {
  std::string first_message;
  std::string error;
  unsigned http_status = 0;
};

Probe failed(std::string error, unsigned http_status = 0) {
  Probe probe;
  probe.error = std::move(error);
  probe.http_status = http_status;
  return probe;
}

template <typename Stream>
asio::awaitable<Probe> open_and_read(websocket::stream<Stream>& ws, std::string host,
                                     std::uint16_t port) {
  Probe probe;
  auto use = asio::as_tuple(asio::use_awaitable);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), use);
  if (resolve_error) co_return failed(resolve_error.message());
  auto& tcp_layer = beast::get_lowest_layer(ws);
  tcp_layer.expires_after(kStepTimeout);
  auto [connect_error, endpoint] = co_await tcp_layer.async_connect(endpoints, use);
  if (connect_error) co_return failed(connect_error.message());
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    tcp_layer.expires_after(kStepTimeout);
    auto [tls_error] =
        co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, use);
    if (tls_error) co_return failed(tls_error.message());
  }
  tcp_layer.expires_after(kStepTimeout);
  websocket::response_type response;
  auto [upgrade_error] =
      co_await ws.async_handshake(response, host + ":" + std::to_string(port), "/ws", use);
  if (upgrade_error) {
    co_return failed(upgrade_error.message(), response.result_int());
  }
  tcp_layer.expires_after(kStepTimeout);
  beast::flat_buffer buffer;
  auto [read_error, size] = co_await ws.async_read(buffer, use);
  if (read_error) co_return failed(read_error.message());
  probe.first_message = beast::buffers_to_string(buffer.data());
  co_return probe;
}

// Connects to `server` as `host` (trusting its test authority over TLS) and reads one message.
Probe probe(const TestSignalingServer& server, std::string host = "127.0.0.1") {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  std::optional<websocket::stream<beast::tcp_stream>> plain;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;
  std::optional<Probe> result;
  auto done = [&](std::exception_ptr error, Probe probe) {
    result = error ? failed("exception") : std::move(probe);
  };
  if (server.tls() == Tls::none) {
    plain.emplace(io);
    asio::co_spawn(io, open_and_read(*plain, host, server.port()), done);
  } else {
    tls.add_certificate_authority(asio::buffer(server.ca_pem()));
    tls.set_verify_mode(asio::ssl::verify_peer);
    secure.emplace(io, tls);
    secure->next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
    asio::co_spawn(io, open_and_read(*secure, host, server.port()), done);
  }
  io.run_for(kProbeTimeout);
  return result.value_or(failed("no outcome in time"));
}

constexpr std::string_view kChallenge = R"("t":"challenge")";

TEST(TestSignalingServer, ListensAtItsUrlSendsTheChallengeAndGoesAwayWithItsObject) {
  std::uint16_t port = 0;
  {
    auto server = TestSignalingServer::start();
    ASSERT_TRUE(server) << server.error();
    port = server->port();
    EXPECT_NE(port, 0);
    EXPECT_EQ(server->url(), "ws://127.0.0.1:" + std::to_string(port) + "/ws");
    EXPECT_EQ(server->url("localhost"), "ws://localhost:" + std::to_string(port) + "/ws");
    EXPECT_TRUE(server->ca_pem().empty());
    Probe seen = probe(*server);
    EXPECT_NE(seen.first_message.find(kChallenge), std::string::npos) << seen.error;
    EXPECT_EQ(server->connections(), 1);
    auto online = server->online();
    ASSERT_TRUE(online) << online.error();
    EXPECT_TRUE(online->empty());
  }
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  EXPECT_EQ(error, asio::error::connection_refused);
}

TEST(TestSignalingServer, TlsVariantsPresentTheirCertificates) {
  struct Case {
    Tls tls;
    std::string host;
    bool trusted;
  };
  const Case cases[] = {
      {Tls::valid, "127.0.0.1", true},
      {Tls::valid, "localhost", true},
      {Tls::wrong_host, "127.0.0.1", false},
      {Tls::untrusted, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(static_cast<int>(c.tls)));
    std::filesystem::path ca_path;
    {
      auto server = TestSignalingServer::start({.tls = c.tls});
      ASSERT_TRUE(server) << server.error();
      EXPECT_TRUE(server->url().starts_with("wss://127.0.0.1:"));
      EXPECT_TRUE(server->ca_pem().starts_with("-----BEGIN CERTIFICATE-----"));
      ca_path = server->ca_path();
      EXPECT_TRUE(std::filesystem::exists(ca_path));
      Probe seen = probe(*server, c.host);
      if (c.trusted) {
        EXPECT_NE(seen.first_message.find(kChallenge), std::string::npos) << seen.error;
      } else {
        EXPECT_TRUE(seen.first_message.empty());
        EXPECT_NE(seen.error.find("certificate verify failed"), std::string::npos) << seen.error;
      }
    }
    EXPECT_FALSE(std::filesystem::exists(ca_path.parent_path()));
  }
}

TEST(TestSignalingServer, FaultsFollowTheConnectionNumber) {
  auto server = TestSignalingServer::start({.faults = {"1:http=503", "2:http=429"}});
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(probe(*server).http_status, 503u);
  EXPECT_EQ(probe(*server).http_status, 429u);
  EXPECT_NE(probe(*server).first_message.find(kChallenge), std::string::npos);
  EXPECT_EQ(server->connections(), 3);
}

TEST(TestSignalingServer, RefusedCommandsAndBadOptionsAreErrors) {
  auto server = TestSignalingServer::start();
  ASSERT_TRUE(server) << server.error();
  auto unknown = server->command("launch");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("unknown command"), std::string::npos);
  auto offline = server->command("send 123456789 {}");
  ASSERT_FALSE(offline);
  EXPECT_NE(offline.error().find("not online"), std::string::npos);
  EXPECT_FALSE(server->command("online\nonline"));
  EXPECT_EQ(server->command("online"), "");  // still in step after the refusals

  auto bad = TestSignalingServer::start({.faults = {"teleport"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("did not start"), std::string::npos);
}

TEST(TempDir, IsRemovedWithEverythingInItAndOwnedByOneObject) {
  std::filesystem::path path;
  {
    auto dir = TempDir::create();
    ASSERT_TRUE(dir) << dir.error();
    path = dir->path();
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_TRUE(std::filesystem::is_empty(path));
    std::filesystem::create_directories(*dir / "a/b");
    std::ofstream(*dir / "a/b/file.txt") << "x";
    TempDir moved = std::move(*dir);
    EXPECT_EQ(moved.path(), path);
    EXPECT_TRUE(dir->path().empty());
    auto other = TempDir::create();
    ASSERT_TRUE(other);
    EXPECT_NE(other->path(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace ondrel::test
