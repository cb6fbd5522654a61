#pragma once
// One WebSocket connection to the signaling server, over TLS for wss:// and plain for ws://.
// Owned by one task at a time; every operation runs on the executor given to `open_connection`.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ondrel/client/error.hpp"
#include "ondrel/client/messages.hpp"
#include "ondrel/client/tls_config.hpp"

namespace ondrel::client {

// Largest message and largest frame accepted from the server.
inline constexpr std::size_t kMaxIncomingMessageBytes = 262144;
// Most bytes read for the server's answer to the HTTP upgrade: the HTTP parser's header limit
// (8 KiB) and a few KiB of a refusal's body, which is never needed.
inline constexpr std::size_t kMaxUpgradeAnswerBytes = 8192 + 4096;

// A failed connection attempt: plain, or carrying a protocol error code.
struct CodedFailure {
  ErrorCode code = ErrorCode::internal;
  std::optional<std::string> message;
  friend bool operator==(const CodedFailure&, const CodedFailure&) = default;
};
using LoginFailure = std::variant<ClientError, CodedFailure>;

// One item read from the connection. Pings and pongs are answered inside the WebSocket layer and
// reported through the control hook, not as items.
namespace ws_item {
struct Text {
  std::string text;
};
struct Binary {};
struct Close {
  std::optional<std::uint16_t> code;
};
struct Ended {};
struct Failed {
  ClientError error;
};
}  // namespace ws_item
using WsItem =
    std::variant<ws_item::Text, ws_item::Binary, ws_item::Close, ws_item::Ended, ws_item::Failed>;

class Connection {
 public:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next item. At most one read at a time.
  boost::asio::awaitable<WsItem> read();
  // One text message, written and flushed; the error is the WebSocket layer's description.
  boost::asio::awaitable<std::expected<void, std::string>> write_text(std::string text);
  // Sends a close message with `code` and an empty reason.
  boost::asio::awaitable<void> close(std::uint16_t code);
  // Closes the socket at once: every operation under way ends with an error.
  void abort();
  // Called for every ping, pong or close frame the WebSocket layer receives during a read.
  void on_control_frame(std::function<void()> hook);

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the WebSocket to `url` (name resolution, TCP, TLS for wss, HTTP upgrade) within `limit`.
boost::asio::awaitable<std::expected<std::shared_ptr<Connection>, LoginFailure>> open_connection(
    boost::asio::any_io_executor executor, std::string url, TlsConfig tls,
    std::chrono::nanoseconds limit);

}  // namespace ondrel::client
