#pragma once
// One connection attempt: open the WebSocket, answer the server's challenge with the device's
// signature, learn the device ID. Also the two connection primitives the session uses: sending one
// client message and receiving one server message during the login.
#include <expected>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ondrel/client/connection.hpp"
#include "ondrel/client/error.hpp"
#include "ondrel/client/handle.hpp"
#include "ondrel/client/identity.hpp"
#include "ondrel/client/messages.hpp"
#include "ondrel/client/timings.hpp"
#include "ondrel/client/tls_config.hpp"

namespace ondrel::client {

// Largest JSON text of one client message.
inline constexpr std::size_t kMaxOutgoingMessageBytes = 65536;

struct LoginSuccess {
  std::shared_ptr<Connection> connection;
  DeviceId device_id = 0;
};

namespace send_outcome {
struct Sent {};
// The message is too large; the connection is unaffected.
struct BuildFailure {
  ClientError error;
};
// The connection must be treated as lost.
struct TransportFailure {
  ClientError error;
};
}  // namespace send_outcome
using SendOutcome =
    std::variant<send_outcome::Sent, send_outcome::BuildFailure, send_outcome::TransportFailure>;

// Abandoning the returned task at any wait sends nothing further and drops the connection.
boost::asio::awaitable<std::expected<LoginSuccess, LoginFailure>> connect_and_login(
    ClientConfig config, TlsConfig tls, std::shared_ptr<const Identity> identity, Timings timings);

boost::asio::awaitable<SendOutcome> send_message(std::shared_ptr<Connection> connection,
                                                 ClientMsg message, std::chrono::nanoseconds limit);

// The next server message; pings, pongs and binary messages are skipped without extending `limit`.
boost::asio::awaitable<std::expected<ServerMsg, ClientError>> recv_login_message(
    std::shared_ptr<Connection> connection, std::chrono::nanoseconds limit);

// A server message the login did not expect: the server's error keeps its code and message.
LoginFailure unexpected_login_reply(const ServerMsg& message);

}  // namespace ondrel::client
