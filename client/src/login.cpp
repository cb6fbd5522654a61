#include "ondrel/client/login.hpp"

#include <boost/asio/this_coro.hpp>

#include "ondrel/client/login_proof.hpp"
#include "within.hpp"

namespace ondrel::client {
namespace {

namespace asio = boost::asio;

constexpr std::uint16_t kProtocolVersion = 1;
constexpr std::string_view kNoLoginReplyText = "servidor não respondeu no login";
constexpr std::string_view kInvalidMessageText = "mensagem inválida do servidor";
constexpr std::string_view kServerClosedText = "servidor fechou a conexão";
constexpr std::string_view kUnexpectedReplyText = "resposta inesperada do servidor no login";
constexpr std::string_view kInvalidChallengeText = "challenge inválido";
constexpr std::string_view kSendTimeoutText = "tempo esgotado ao enviar";
constexpr std::string_view kSendFailedText = "falha ao enviar: ";

ClientError error(std::string_view text) {
  return ClientError(std::string(text));
}

asio::awaitable<std::expected<ServerMsg, ClientError>> next_login_message(Connection& connection) {
  for (;;) {
    WsItem item = co_await connection.read();
    if (auto* text = std::get_if<ws_item::Text>(&item)) {
      auto message = deserialize_server_msg(text->text);
      if (!message) co_return std::unexpected(error(kInvalidMessageText));
      co_return std::move(*message);
    }
    if (std::holds_alternative<ws_item::Binary>(item)) continue;
    if (auto* failed = std::get_if<ws_item::Failed>(&item))
      co_return std::unexpected(failed->error);
    co_return std::unexpected(
        error(kServerClosedText));  // a close message or the end of the stream
  }
}

}  // namespace

asio::awaitable<std::expected<ServerMsg, ClientError>> recv_login_message(
    std::shared_ptr<Connection> connection, std::chrono::nanoseconds limit) {
  const std::function<void()> abort = [connection] { connection->abort(); };
  auto received = co_await detail::within(limit, next_login_message(*connection), abort);
  if (!received) co_return std::unexpected(error(kNoLoginReplyText));
  co_return std::move(*received);
}

LoginFailure unexpected_login_reply(const ServerMsg& message) {
  if (const auto* server_error = std::get_if<server_msg::Error>(&message)) {
    return CodedFailure{server_error->code, server_error->message};
  }
  return error(kUnexpectedReplyText);
}

asio::awaitable<SendOutcome> send_message(std::shared_ptr<Connection> connection, ClientMsg message,
                                          std::chrono::nanoseconds limit) {
  std::string text = serialize_client_msg(message);
  if (text.size() > kMaxOutgoingMessageBytes) {
    co_return send_outcome::BuildFailure{ClientError("mensagem de " + std::to_string(text.size()) +
                                                     " bytes passa do limite de " +
                                                     std::to_string(kMaxOutgoingMessageBytes))};
  }
  const std::function<void()> abort = [connection] { connection->abort(); };
  auto written = co_await detail::within(limit, connection->write_text(std::move(text)), abort);
  if (!written) co_return send_outcome::TransportFailure{error(kSendTimeoutText)};
  if (!*written) {
    co_return send_outcome::TransportFailure{
        ClientError(std::string(kSendFailedText) + written->error())};
  }
  co_return send_outcome::Sent{};
}

asio::awaitable<std::expected<LoginSuccess, LoginFailure>> connect_and_login(
    ClientConfig config, TlsConfig tls, std::shared_ptr<const Identity> identity, Timings timings) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto opened = co_await open_connection(executor, config.server_url, std::move(tls), timings.open);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<Connection> connection = std::move(*opened);

  auto first = co_await recv_login_message(connection, timings.login_reply);
  if (!first) co_return std::unexpected(std::move(first.error()));
  const auto* challenge = std::get_if<server_msg::Challenge>(&*first);
  if (challenge == nullptr) co_return std::unexpected(unexpected_login_reply(*first));

  const auto nonce = decode_nonce(challenge->nonce);
  if (!nonce) co_return std::unexpected(error(kInvalidChallengeText));
  const SignedLoginMessage signed_message = signed_login_message(*nonce);
  const auto signature = identity->sign(signed_message);
  const auto public_key = identity->public_key();

  client_msg::Hello hello;
  hello.proto = kProtocolVersion;
  hello.app_version = config.app_version;
  hello.platform = config.platform;
  hello.device_name = config.device_name;
  hello.public_key = base64_encode(public_key);
  hello.signature = base64_encode(signature);
  ClientMsg message = std::move(hello);
  SendOutcome sent = co_await send_message(connection, std::move(message), timings.send);
  if (auto* build = std::get_if<send_outcome::BuildFailure>(&sent)) {
    co_return std::unexpected(std::move(build->error));
  }
  if (auto* transport = std::get_if<send_outcome::TransportFailure>(&sent)) {
    co_return std::unexpected(std::move(transport->error));
  }

  auto reply = co_await recv_login_message(connection, timings.login_reply);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (const auto* welcome = std::get_if<server_msg::Welcome>(&*reply)) {
    co_return LoginSuccess{std::move(connection), welcome->device_id};
  }
  co_return std::unexpected(unexpected_login_reply(*reply));
}

}  // namespace ondrel::client
