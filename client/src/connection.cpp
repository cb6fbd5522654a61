#include "ondrel/client/connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cerrno>

#include "ondrel/client/ws_url.hpp"
#include "upgrade_bound_stream.hpp"
#include "within.hpp"

namespace ondrel::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using detail::UpgradeBoundStream;
using PlainWs = websocket::stream<UpgradeBoundStream<beast::tcp_stream>>;
using TlsWs = websocket::stream<UpgradeBoundStream<beast::ssl_stream<beast::tcp_stream>>>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr unsigned kHttpSwitchingProtocols = 101;
constexpr unsigned kHttpTooManyRequests = 429;
constexpr std::string_view kOpenTimeoutText = "tempo esgotado ao conectar";
constexpr std::string_view kBadUrlText = "server_url inválida: ";
constexpr std::string_view kRateLimitedText = "muitas conexões deste endereço";
constexpr std::string_view kPlainNotLoopbackText =
    "o nome aponta para fora deste computador, e ws:// sem TLS só vale para este computador";

ClientError failure(std::string_view what, const error_code& ec) {
  return ClientError(std::string(what), {ec.message()});
}

// The refusal that the status line of the server's answer makes. Once that line has come, the
// server has said no, and whatever then goes wrong with the rest of the answer (its headers,
// its body, the connection, the opening's time limit) does not change that. A 101 is no
// refusal: what fails after it is the opening's own failure.
std::optional<LoginFailure> refusal_by(std::optional<unsigned> status) {
  if (!status || *status == kHttpSwitchingProtocols) return std::nullopt;
  if (*status == kHttpTooManyRequests) {
    return CodedFailure{ErrorCode::rate_limited, std::string(kRateLimitedText)};
  }
  return ClientError("o servidor recusou o WebSocket: HTTP " + std::to_string(*status));
}

// Host name check and SNI. An IP literal is checked against the certificate's IP addresses and
// sent without SNI, which names only host names. Only the subject-alternative names count: a
// name found only in the subject's common name is not accepted.
bool verify_server_name(SSL* ssl, const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

// Opens `socket` for `protocol` close-on-exec from the start: the web view's helper processes,
// which the main thread may start at any moment, inherit every descriptor that is not.
error_code open_close_on_exec(tcp::socket& socket, const tcp& protocol) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return error_code(errno, asio::error::get_system_category());
  error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// Tries the endpoints in order until one connects, each with a socket of its own.
template <class Endpoints>
asio::awaitable<error_code> connect_any(beast::tcp_stream& stream, const Endpoints& endpoints) {
  error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    error_code ignored;
    stream.socket().close(ignored);
    if (auto opened = open_close_on_exec(stream.socket(), entry.endpoint().protocol())) {
      last = opened;
      continue;
    }
    auto [ec] = co_await stream.async_connect(entry.endpoint(), use_tuple);
    if (!ec || ec == asio::error::operation_aborted) co_return ec;
    last = ec;
  }
  co_return last;
}

}  // namespace

struct Connection::Impl {
  template <class Ws, class... Args>
  explicit Impl(std::in_place_type_t<Ws> type, asio::any_io_executor executor, Args&... args)
      : ws(type, executor, args...), resolver(executor) {}

  std::variant<PlainWs, TlsWs> ws;
  tcp::resolver resolver;
  beast::flat_buffer buffer;
  std::function<void()> control_hook;

  void abort() {
    resolver.cancel();
    std::visit([](auto& s) { beast::get_lowest_layer(s).close(); }, ws);
  }
};

namespace {

template <class Ws>
asio::awaitable<std::expected<void, LoginFailure>> open_on(Connection::Impl& impl, Ws& ws,
                                                           const WsUrl& url) {
  const std::string service = std::to_string(url.port);
  auto [resolve_ec, endpoints] = co_await impl.resolver.async_resolve(url.host, service, use_tuple);
  if (resolve_ec) co_return std::unexpected(failure("não deu para achar o servidor", resolve_ec));
  if (!url.secure) {
    // Without TLS only this computer is trusted: a name like "localhost" must also resolve there.
    for (const auto& entry : endpoints) {
      if (!is_loopback_address(entry.endpoint().address())) {
        co_return std::unexpected(
            ClientError("não deu para achar o servidor", {std::string(kPlainNotLoopbackText)}));
      }
    }
  }
  auto& socket = beast::get_lowest_layer(ws);
  const error_code connect_ec = co_await connect_any(socket, endpoints);
  if (connect_ec) co_return std::unexpected(failure("não deu para conectar", connect_ec));
  error_code option_ec;
  socket.socket().set_option(tcp::no_delay(true), option_ec);
  if (option_ec) co_return std::unexpected(failure("não deu para configurar o TCP", option_ec));

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& tls = ws.next_layer().next_layer();
    if (!verify_server_name(tls.native_handle(), url.host)) {
      co_return std::unexpected(ClientError("não deu para configurar a verificação do servidor"));
    }
    auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (tls_ec) co_return std::unexpected(failure("falha no TLS", tls_ec));
  }

  ws.read_message_max(kMaxIncomingMessageBytes);
  ws.control_callback([&impl](websocket::frame_type, beast::string_view) {
    if (impl.control_hook) impl.control_hook();
  });
  websocket::response_type response;
  ws.next_layer().arm(kMaxUpgradeAnswerBytes);
  auto [upgrade_ec] = co_await ws.async_handshake(response, url.host_header, url.target, use_tuple);
  ws.next_layer().lift();
  if (upgrade_ec) {
    std::optional<unsigned> status = ws.next_layer().status();
    if (upgrade_ec == websocket::error::upgrade_declined) status = response.result_int();
    if (auto refusal = refusal_by(status)) co_return std::unexpected(std::move(*refusal));
    co_return std::unexpected(failure("falha ao abrir o WebSocket", upgrade_ec));
  }
  co_return std::expected<void, LoginFailure>{};
}

template <class Ws>
asio::awaitable<WsItem> read_on(Ws& ws, beast::flat_buffer& buffer) {
  buffer.clear();
  auto [ec, size] = co_await ws.async_read(buffer, use_tuple);
  if (!ec) {
    if (!ws.got_text()) co_return ws_item::Binary{};
    co_return ws_item::Text{beast::buffers_to_string(buffer.data())};
  }
  if (ec == websocket::error::closed) {
    const auto code = ws.reason().code;
    if (code == websocket::close_code::none) co_return ws_item::Close{};
    co_return ws_item::Close{static_cast<std::uint16_t>(code)};
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    co_return ws_item::Ended{};
  co_return ws_item::Failed{failure("falha ao ler do servidor", ec)};
}

template <class Ws>
asio::awaitable<std::expected<void, std::string>> write_on(Ws& ws, const std::string& text) {
  ws.text(true);
  auto [ec, size] = co_await ws.async_write(asio::buffer(text), use_tuple);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

template <class Ws>
asio::awaitable<void> close_on(Ws& ws, std::uint16_t code) {
  const websocket::close_reason reason(code);
  auto [ec] = co_await ws.async_close(reason, use_tuple);
  (void)ec;
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

asio::awaitable<WsItem> Connection::read() {
  if (auto* ws = std::get_if<TlsWs>(&impl_->ws)) co_return co_await read_on(*ws, impl_->buffer);
  co_return co_await read_on(std::get<PlainWs>(impl_->ws), impl_->buffer);
}

asio::awaitable<std::expected<void, std::string>> Connection::write_text(std::string text) {
  if (auto* ws = std::get_if<TlsWs>(&impl_->ws)) co_return co_await write_on(*ws, text);
  co_return co_await write_on(std::get<PlainWs>(impl_->ws), text);
}

asio::awaitable<void> Connection::close(std::uint16_t code) {
  if (auto* ws = std::get_if<TlsWs>(&impl_->ws)) {
    co_await close_on(*ws, code);
  } else {
    co_await close_on(std::get<PlainWs>(impl_->ws), code);
  }
}

void Connection::abort() {
  impl_->abort();
}

void Connection::on_control_frame(std::function<void()> hook) {
  impl_->control_hook = std::move(hook);
}

asio::awaitable<std::expected<std::shared_ptr<Connection>, LoginFailure>> open_connection(
    asio::any_io_executor executor, std::string url_text, TlsConfig tls,
    std::chrono::nanoseconds limit) {
  auto url = parse_ws_url(url_text);
  if (!url) {
    co_return std::unexpected(
        CodedFailure{ErrorCode::bad_request, std::string(kBadUrlText) + url.error()});
  }
  auto impl = url->secure
                  ? std::make_unique<Connection::Impl>(std::in_place_type<TlsWs>, executor, *tls)
                  : std::make_unique<Connection::Impl>(std::in_place_type<PlainWs>, executor);
  Connection::Impl& ref = *impl;
  auto steps = std::visit([&](auto& ws) { return open_on(ref, ws, *url); }, ref.ws);
  const std::function<void()> abort = [&ref] { ref.abort(); };
  auto opened = co_await detail::within(limit, std::move(steps), abort);
  if (!opened) {
    // A refusal whose answer stalled is still that refusal.
    auto status = std::visit([](auto& ws) { return ws.next_layer().status(); }, ref.ws);
    if (auto refusal = refusal_by(status)) co_return std::unexpected(std::move(*refusal));
    co_return std::unexpected(ClientError(std::string(kOpenTimeoutText)));
  }
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  co_return std::make_shared<Connection>(std::move(impl));
}

}  // namespace ondrel::client
