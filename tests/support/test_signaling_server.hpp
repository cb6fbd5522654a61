#pragma once
// The test signaling server (signaling_server.py) as a child process of a test, on 127.0.0.1.
//
//   auto server = TestSignalingServer::start({.tls = Tls::valid, .faults = {"1:http=503"}});
//   ASSERT_TRUE(server) << server.error();
//   config.server_url = server->url();          // "wss://127.0.0.1:PORT/ws"
//   trust server->ca_pem() in the client's TLS configuration
//   server->command("close 123456789 4001");   // control commands, see signaling_server.py
//
// The process ends with this object (SIGTERM, then waited for), and also by itself when this
// process dies (its stdin ends) or after `max_seconds`.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "test_certificates.hpp"

namespace ondrel::test {

// What the server presents over TLS. Every certificate comes from TestCertificates::make().
enum class Tls {
  none,           // plain ws
  valid,          // wss, certificate for 127.0.0.1 and localhost signed by ca_pem()
  wrong_host,     // wss, signed by ca_pem() but for another host name
  untrusted,      // wss, for 127.0.0.1 and localhost but signed by an authority other than ca_pem()
  expired,        // wss, like `valid` but its validity ended ten days ago
  not_yet_valid,  // wss, like `valid` but valid only from ten days on
  cn_only,        // wss, signed by ca_pem(), "localhost" only in the subject's common name
};

struct ServerOptions {
  Tls tls = Tls::none;
  // Each one is passed as "--fault SPEC": "[CONN:]NAME[=VALUE]", e.g. "1:http=503", "silence",
  // "2-:close-after-login=4001"; the list of faults is in signaling_server.py.
  std::vector<std::string> faults{};
  // Further options, e.g. {"--keepalive-secs", "5"}.
  std::vector<std::string> args{};
  // The server stops by itself after this long.
  std::chrono::seconds max_seconds{300};
};

class TestSignalingServer {
 public:
  // Starts the server and waits (bounded) until it listens.
  static std::expected<TestSignalingServer, std::string> start(ServerOptions options = {});

  TestSignalingServer(TestSignalingServer&&) noexcept = default;
  TestSignalingServer& operator=(TestSignalingServer&&) noexcept = default;
  ~TestSignalingServer() = default;  // stops the server

  std::uint16_t port() const { return port_; }
  // "ws://HOST:PORT/ws", or "wss://..." with TLS. `host` may be "localhost" too (the valid
  // certificate names both); the server listens on 127.0.0.1 only.
  std::string url(std::string_view host = "127.0.0.1") const;
  Tls tls() const { return tls_; }
  // The PEM text and file of the authority that a client should trust; empty without TLS.
  const std::string& ca_pem() const { return ca_pem_; }
  std::filesystem::path ca_path() const;

  // Sends one control command line and gives the text after "OK" (without the space), or the
  // text after "ERR" as the error. Bounded by `timeout`.
  std::expected<std::string, std::string> command(
      std::string_view line, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // How many upgrade requests to /ws arrived so far (refused ones included).
  std::expected<int, std::string> connections();
  // The device IDs logged in now, ascending.
  std::expected<std::vector<std::uint32_t>, std::string> online();

  // Stops the server (SIGTERM, waits up to 5 s, then SIGKILL). Idempotent.
  void stop();

 private:
  TestSignalingServer(ChildProcess process, std::uint16_t port, Tls tls,
                      std::unique_ptr<TestCertificates> certs, std::string ca_pem)
      : certs_(std::move(certs)),
        process_(std::move(process)),
        port_(port),
        tls_(tls),
        ca_pem_(std::move(ca_pem)) {}

  std::unique_ptr<TestCertificates> certs_;  // outlives the process that reads them
  ChildProcess process_;
  std::uint16_t port_ = 0;
  Tls tls_ = Tls::none;
  std::string ca_pem_;
};

}  // namespace ondrel::test
