// One connection attempt against the test signaling server: every way it fails, with its text.
#include "ondrel/client/login.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <thread>

#include "ondrel/client/login_proof.hpp"
#include "session_support.hpp"

namespace ondrel::client {
namespace {

using namespace testing;
using test::ServerOptions;
using test::TestSignalingServer;
using test::Tls;

// The device ID of a successful attempt (its connection is dropped at once), or the failure.
std::expected<DeviceId, LoginFailure> attempt(const std::string& url, Timings timings,
                                              std::vector<std::string> anchors = {}) {
  auto tls = build_tls_config(anchors);
  EXPECT_TRUE(tls) << tls.error().full_text();
  if (!tls) return std::unexpected(ClientError("no TLS"));
  auto identity = std::make_shared<const Identity>(test_identity());
  // The connection lives on the context: both go here, the connection first.
  asio::io_context io;
  std::optional<std::expected<LoginSuccess, LoginFailure>> result;
  asio::co_spawn(io, connect_and_login(config_for(url), *tls, identity, timings),
                 [&](std::exception_ptr, std::expected<LoginSuccess, LoginFailure> r) {
                   result.emplace(std::move(r));
                 });
  io.run_for(30s);
  if (!result) return std::unexpected(ClientError("the attempt did not end"));
  if (!*result) return std::unexpected(std::move(result->error()));
  return (*result)->device_id;
}

std::string describe(const LoginFailure& failure) {
  if (auto* plain = std::get_if<ClientError>(&failure)) return "plain: " + plain->full_text();
  const auto& coded = std::get<CodedFailure>(failure);
  return "coded: " + std::string(error_code_name(coded.code)) + " " + coded.message.value_or("-");
}

std::string challenge_with(std::string_view nonce) {
  return "challenge=raw:{\"t\":\"challenge\",\"nonce\":\"" + std::string(nonce) + "\",\"proto\":1}";
}

std::string nonce_of(std::size_t size) {
  return base64_encode(std::vector<std::uint8_t>(size, 0xfb));
}

using Expected = std::variant<std::string, CodedFailure>;

// `result` failed as `expected` says: with a plain failure's exact message, or a coded failure.
void expect_failure(const std::expected<DeviceId, LoginFailure>& result, const Expected& expected) {
  ASSERT_FALSE(result) << "logged in";
  if (auto* text = std::get_if<std::string>(&expected)) {
    auto* plain = std::get_if<ClientError>(&result.error());
    ASSERT_TRUE(plain) << describe(result.error());
    EXPECT_EQ(plain->message(), *text);
  } else {
    auto* coded = std::get_if<CodedFailure>(&result.error());
    ASSERT_TRUE(coded) << describe(result.error());
    EXPECT_EQ(*coded, std::get<CodedFailure>(expected));
  }
}

struct LoginCase {
  const char* name;
  std::vector<std::string> faults;
  Expected expected;
  Tls tls = Tls::none;
  // When set, the opening's time limit, which the attempt must run into before it fails.
  std::chrono::milliseconds open{};
};

// Long enough for the status line of an answer to arrive on a loaded machine, over TLS too.
constexpr auto kStallOpenLimit = 2s;
const CodedFailure kRateLimited{ErrorCode::rate_limited, "muitas conexões deste endereço"};

class LoginFailureTest : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LoginFailureTest, FailsWithItsOwnText) {
  const LoginCase& c = GetParam();
  auto server = TestSignalingServer::start(ServerOptions{.tls = c.tls, .faults = c.faults});
  ASSERT_TRUE(server) << server.error();
  Timings timings = fast_timings();
  timings.login_reply = 400ms;
  if (c.open > 0ms) timings.open = c.open;
  std::vector<std::string> anchors;
  if (c.tls != Tls::none) anchors.push_back(server->ca_pem());
  const auto start = std::chrono::steady_clock::now();
  auto result = attempt(server->url(), timings, anchors);
  if (c.open > 0ms) {
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.open) << "ended before the limit";
  }
  expect_failure(result, c.expected);
}

std::string url_safe_nonce() {
  std::string text = nonce_of(32);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::string unpadded_nonce() {
  std::string text = nonce_of(32);
  text.pop_back();
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LoginFailureTest,
    ::testing::Values(
        LoginCase{"NoChallenge", {"silence"}, "servidor não respondeu no login"},
        // Pings every 50 ms during a 400 ms deadline: skipped, and the deadline holds.
        LoginCase{"PingsDoNotExtendTheDeadline",
                  {"silence", "ws-pings=0.05"},
                  "servidor não respondeu no login"},
        LoginCase{"ChallengeTooLate", {"delay-challenge=1"}, "servidor não respondeu no login"},
        LoginCase{"ChallengeNotJson", {"challenge=malformed"}, "mensagem inválida do servidor"},
        LoginCase{"PongForChallenge",
                  {"challenge=raw:{\"t\":\"pong\",\"ts\":1}"},
                  "resposta inesperada do servidor no login"},
        LoginCase{"Nonce31Bytes", {challenge_with(nonce_of(31))}, "challenge inválido"},
        LoginCase{"Nonce33Bytes", {challenge_with(nonce_of(33))}, "challenge inválido"},
        LoginCase{"NonceUrlSafe", {challenge_with(url_safe_nonce())}, "challenge inválido"},
        LoginCase{"NonceUnpadded", {challenge_with(unpadded_nonce())}, "challenge inválido"},
        LoginCase{"ChallengeOverTheLimit", {"challenge=oversized"}, "falha ao ler do servidor"},
        LoginCase{"WelcomeIdOutOfRange", {"welcome=bad-id"}, "mensagem inválida do servidor"},
        LoginCase{
            "WelcomeIdBelowRange", {"welcome=bad-id:99999999"}, "mensagem inválida do servidor"},
        LoginCase{"WelcomeNotJson", {"welcome=malformed"}, "mensagem inválida do servidor"},
        LoginCase{"NoWelcome", {"welcome=none"}, "servidor não respondeu no login"},
        LoginCase{"WelcomeTooLate", {"delay-welcome=1"}, "servidor não respondeu no login"},
        LoginCase{"RingingForWelcome",
                  {"welcome=raw:{\"t\":\"ringing\",\"session_id\":\"s\",\"device_name\":\"d\","
                   "\"ice_servers\":[]}"},
                  "resposta inesperada do servidor no login"},
        LoginCase{"ErrorReply",
                  {"welcome=error:unauthorized:assinatura recusada"},
                  CodedFailure{ErrorCode::unauthorized, "assinatura recusada"}},
        LoginCase{"ErrorReplyWithoutMessage",
                  {"welcome=error:unsupported_protocol"},
                  CodedFailure{ErrorCode::unsupported_protocol, std::nullopt}},
        // The session ID of a login error is dropped; its message is kept.
        LoginCase{"ErrorReplyWithSession",
                  {"welcome=raw:{\"t\":\"error\",\"code\":\"target_busy\",\"session_id\":\"s-1\","
                   "\"message\":\"ocupado\"}"},
                  CodedFailure{ErrorCode::target_busy, "ocupado"}},
        LoginCase{"ErrorForChallenge",
                  {"challenge=raw:{\"t\":\"error\",\"code\":\"internal\"}"},
                  CodedFailure{ErrorCode::internal, std::nullopt}},
        LoginCase{"Http429",
                  {"http=429"},
                  CodedFailure{ErrorCode::rate_limited, "muitas conexões deste endereço"}},
        LoginCase{"Http503", {"http=503"}, "o servidor recusou o WebSocket: HTTP 503"},
        // A refusal's body is read only up to a few KiB; the status still decides.
        LoginCase{
            "Http503SmallBody", {"http=503,4000"}, "o servidor recusou o WebSocket: HTTP 503"},
        LoginCase{
            "Http200LargeBody", {"http=200,8388608"}, "o servidor recusou o WebSocket: HTTP 200"},
        LoginCase{
            "Http503EndlessBody", {"http=503,endless"}, "o servidor recusou o WebSocket: HTTP 503"},
        LoginCase{"Http429LargeBody",
                  {"http=429,8388608"},
                  CodedFailure{ErrorCode::rate_limited, "muitas conexões deste endereço"}},
        LoginCase{"Http429EndlessBodyOverTls",
                  {"http=429,endless"},
                  CodedFailure{ErrorCode::rate_limited, "muitas conexões deste endereço"},
                  Tls::valid},
        LoginCase{"Http200LargeBodyOverTls",
                  {"http=200,8388608"},
                  "o servidor recusou o WebSocket: HTTP 200",
                  Tls::valid},
        // Once the status line has come, the status decides however the rest of the answer
        // fails: a header line over the HTTP parser's 8 KiB, a body cut short by a close, a body
        // that stalls until the opening's time limit.
        LoginCase{"Http429LongHead", {"http=429", "http-header=9000"}, kRateLimited},
        LoginCase{
            "Http429LongHeadOverTls", {"http=429", "http-header=9000"}, kRateLimited, Tls::valid},
        LoginCase{"Http429BodyCutShort", {"http=429,10/100"}, kRateLimited},
        LoginCase{"Http429BodyCutShortOverTls", {"http=429,10/100"}, kRateLimited, Tls::valid},
        LoginCase{"Http429BodyStalls",
                  {"http=429,10/100", "http-stall"},
                  kRateLimited,
                  Tls::none,
                  kStallOpenLimit},
        LoginCase{"Http429BodyStallsOverTls",
                  {"http=429,10/100", "http-stall"},
                  kRateLimited,
                  Tls::valid,
                  kStallOpenLimit},
        LoginCase{"Http503LongHead",
                  {"http=503", "http-header=9000"},
                  "o servidor recusou o WebSocket: HTTP 503"},
        LoginCase{"Http503BodyCutShortOverTls",
                  {"http=503,10/100"},
                  "o servidor recusou o WebSocket: HTTP 503",
                  Tls::valid},
        LoginCase{"Http503BodyStalls",
                  {"http=503,10/100", "http-stall"},
                  "o servidor recusou o WebSocket: HTTP 503",
                  Tls::none,
                  kStallOpenLimit},
        // A 101 is no refusal, whatever follows it.
        LoginCase{
            "Http101LongHead", {"http=101", "http-header=9000"}, "falha ao abrir o WebSocket"},
        LoginCase{"Http101WithoutUpgrade", {"http=101"}, "falha ao abrir o WebSocket"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Login, SucceedsWithTheDeviceIdTheServerAssigns) {
  auto server = TestSignalingServer::start();
  ASSERT_TRUE(server) << server.error();
  auto result = attempt(server->url(), fast_timings());
  ASSERT_TRUE(result) << describe(result.error());
  EXPECT_GE(*result, kMinDeviceId);
  EXPECT_LE(*result, kMaxDeviceId);
  // The server sends its welcome only after checking the signature over the tag and the nonce,
  // the key's and the signature's Base64 and the rest of the hello.
}

TEST(Login, RefusedUrlIsABadRequest) {
  for (const char* url : {"http://127.0.0.1/ws", "127.0.0.1/ws", "ws://", "ws://localhost/ws#x",
                          "ws://example.org/ws", "ws://10.0.0.1:8080/ws"}) {
    auto result = attempt(url, fast_timings());
    ASSERT_FALSE(result) << url;
    auto* coded = std::get_if<CodedFailure>(&result.error());
    ASSERT_TRUE(coded) << url << ": " << describe(result.error());
    EXPECT_EQ(coded->code, ErrorCode::bad_request);
    ASSERT_TRUE(coded->message);
    EXPECT_TRUE(coded->message->starts_with("server_url inválida: ")) << *coded->message;
    EXPECT_GT(coded->message->size(), std::string_view("server_url inválida: ").size());
  }
}

// A listener on loopback that accepts TCP connections and then misbehaves in a fixed way.
class RawListener {
 public:
  // With `write_and_hold` and `write_and_end`, the listener writes `answer` at once, then holds
  // the connection or ends its side of it.
  enum class Mode {
    never_answer,
    close_after_upgrade,
    end_after_upgrade,
    write_and_hold,
    write_and_end
  };

  explicit RawListener(Mode mode, std::string answer = {})
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), answer_(std::move(answer)) {
    asio::co_spawn(io_, serve(mode), [](std::exception_ptr) {});
    thread_ = std::thread([this] { io_.run_for(30s); });
  }
  ~RawListener() {
    io_.stop();
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws";
  }

 private:
  asio::awaitable<void> serve(Mode mode) {
    namespace websocket = boost::beast::websocket;
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (mode == Mode::write_and_hold || mode == Mode::write_and_end) {
      auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(answer_),
                                                            asio::as_tuple(asio::use_awaitable));
      (void)written;
      boost::system::error_code ignored;
      if (!write_ec && mode == Mode::write_and_end) {
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      }
    }
    if (mode != Mode::close_after_upgrade && mode != Mode::end_after_upgrade) {
      held_ = std::move(socket);
      co_return;
    }
    auto ws = std::make_unique<websocket::stream<boost::beast::tcp_stream>>(std::move(socket));
    auto [accept_ec] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_ec) co_return;
    if (mode == Mode::close_after_upgrade) {
      const websocket::close_reason reason(websocket::close_code::normal);
      auto [close_ec] = co_await ws->async_close(reason, asio::as_tuple(asio::use_awaitable));
      (void)close_ec;
    } else {
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(*ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both,
                                                            ignored);
    }
    kept_ = std::move(ws);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string answer_;
  std::optional<asio::ip::tcp::socket> held_;
  std::unique_ptr<boost::beast::websocket::stream<boost::beast::tcp_stream>> kept_;
  std::thread thread_;
};

TEST(Login, OpeningThatNeverFinishesTimesOut) {
  RawListener listener(RawListener::Mode::never_answer);
  Timings timings = fast_timings();
  timings.open = 300ms;
  auto result = attempt(listener.url(), timings);
  ASSERT_FALSE(result);
  auto* plain = std::get_if<ClientError>(&result.error());
  ASSERT_TRUE(plain) << describe(result.error());
  EXPECT_EQ(plain->message(), "tempo esgotado ao conectar");
}

// An answer that stops in its head, held open until the opening's limit or ended: its status
// decides once its status line's start ("HTTP/1.1 NNN") has come, unless that status is 101.
TEST(Login, AnswerThatStopsInItsHead) {
  using Mode = RawListener::Mode;
  struct Case {
    const char* answer;
    Mode mode;
    Expected expected;
  };
  const Case cases[] = {
      {"HTTP/1.1 429", Mode::write_and_hold, kRateLimited},
      {"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\n", Mode::write_and_end, kRateLimited},
      {"HTTP/1.1 503 Service Unavailable\r\n", Mode::write_and_hold,
       "o servidor recusou o WebSocket: HTTP 503"},
      {"HTTP/1.1 101 Switching Protocols\r\n", Mode::write_and_hold, "tempo esgotado ao conectar"},
      {"HTTP/1.1 101 Switching Protocols\r\n", Mode::write_and_end, "falha ao abrir o WebSocket"},
      {"HTTP/1.1 42", Mode::write_and_hold, "tempo esgotado ao conectar"},
      {"HTTP/1.1 42", Mode::write_and_end, "falha ao abrir o WebSocket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + (c.mode == Mode::write_and_hold ? " (held)" : " (ended)"));
    RawListener listener(c.mode, c.answer);
    Timings timings = fast_timings();
    timings.open = 1s;
    const auto start = std::chrono::steady_clock::now();
    auto result = attempt(listener.url(), timings);
    if (c.mode == Mode::write_and_hold) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, timings.open) << "ended before the limit";
    }
    expect_failure(result, c.expected);
  }
}

TEST(Login, ServerThatClosesBeforeTheChallenge) {
  for (auto mode : {RawListener::Mode::close_after_upgrade, RawListener::Mode::end_after_upgrade}) {
    RawListener listener(mode);
    auto result = attempt(listener.url(), fast_timings());
    ASSERT_FALSE(result);
    auto* plain = std::get_if<ClientError>(&result.error());
    ASSERT_TRUE(plain) << describe(result.error());
    EXPECT_EQ(plain->message(), "servidor fechou a conexão");
  }
}

TEST(Login, NothingListening) {
  // A port that was just free: bind, read the port, close.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  auto result = attempt("ws://127.0.0.1:" + std::to_string(port) + "/ws", fast_timings());
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::holds_alternative<ClientError>(result.error())) << describe(result.error());
}

// wss: the server's certificate must chain to a trusted root and name the host in the URL.
struct TlsCase {
  const char* name;
  Tls tls;
  bool trust_test_authority;
  const char* host;
  bool logs_in;
};

class LoginTlsTest : public ::testing::TestWithParam<TlsCase> {};

TEST_P(LoginTlsTest, ChecksTheServerCertificate) {
  const TlsCase& c = GetParam();
  auto server = TestSignalingServer::start(ServerOptions{.tls = c.tls});
  ASSERT_TRUE(server) << server.error();
  std::vector<std::string> anchors;
  if (c.trust_test_authority) anchors.push_back(server->ca_pem());
  auto result = attempt(server->url(c.host), fast_timings(), anchors);
  if (c.logs_in) {
    EXPECT_TRUE(result) << describe(result.error());
    return;
  }
  ASSERT_FALSE(result) << "logged in";
  auto* plain = std::get_if<ClientError>(&result.error());
  ASSERT_TRUE(plain) << describe(result.error());
  EXPECT_EQ(plain->message(), "falha no TLS") << plain->full_text();
  auto online = server->online();
  ASSERT_TRUE(online);
  EXPECT_TRUE(online->empty());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, LoginTlsTest,
    ::testing::Values(TlsCase{"IpAddress", Tls::valid, true, "127.0.0.1", true},
                      TlsCase{"HostName", Tls::valid, true, "localhost", true},
                      TlsCase{"AuthorityNotTrusted", Tls::valid, false, "127.0.0.1", false},
                      TlsCase{"WrongHost", Tls::wrong_host, true, "127.0.0.1", false},
                      TlsCase{"WrongHostByName", Tls::wrong_host, true, "localhost", false},
                      TlsCase{"UnknownAuthority", Tls::untrusted, true, "127.0.0.1", false},
                      TlsCase{"Expired", Tls::expired, true, "localhost", false},
                      TlsCase{"ExpiredByAddress", Tls::expired, true, "127.0.0.1", false},
                      TlsCase{"NotYetValid", Tls::not_yet_valid, true, "localhost", false},
                      // The name only in the subject's common name, no alternative names.
                      TlsCase{"CommonNameOnly", Tls::cn_only, true, "localhost", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The compiled-in roots are shared by every configuration, and a store with extra anchors by
// those given the same anchors; an extra anchor given to one must reach no other, whichever was
// built first.
TEST(TlsConfig, ExtraAnchorsStayWithTheirConfiguration) {
  auto first = TestSignalingServer::start(ServerOptions{.tls = Tls::valid});
  ASSERT_TRUE(first) << first.error();
  auto second = TestSignalingServer::start(ServerOptions{.tls = Tls::valid});
  ASSERT_TRUE(second) << second.error();
  const std::vector<std::string> none;
  const std::vector<std::string> trust_first{first->ca_pem()};
  const std::vector<std::string> trust_second{second->ca_pem()};
  const std::vector<std::string> trust_both{first->ca_pem(), second->ca_pem()};
  struct Step {
    const TestSignalingServer* server;
    const std::vector<std::string>* anchors;
    bool logs_in;
  };
  const Step steps[] = {
      {&*first, &trust_first, true},   {&*first, &none, false},
      {&*second, &trust_first, false}, {&*second, &trust_second, true},
      {&*first, &trust_second, false}, {&*first, &trust_first, true},
      {&*second, &none, false},        {&*second, &trust_both, true},
      {&*first, &trust_both, true},    {&*first, &trust_second, false},
  };
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    auto result = attempt(step.server->url(), fast_timings(), *step.anchors);
    if (step.logs_in) {
      EXPECT_TRUE(result) << describe(result.error());
    } else {
      ASSERT_FALSE(result) << "logged in without the server's authority";
      auto* plain = std::get_if<ClientError>(&result.error());
      ASSERT_TRUE(plain) << describe(result.error());
      EXPECT_EQ(plain->message(), "falha no TLS");
    }
  }
}

TEST(TlsConfig, CompiledInRootsAndExtraAnchors) {
  EXPECT_GT(builtin_root_certificates().size(), 50u);
  for (std::string_view pem : builtin_root_certificates()) {
    ASSERT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----")) << pem.substr(0, 40);
  }
  EXPECT_TRUE(build_tls_config({}));
  const std::vector<std::string> broken{
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"};
  auto failed = build_tls_config(broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "configuração TLS inválida");
  EXPECT_FALSE(build_tls_config(std::vector<std::string>{"not a certificate"}));
}

}  // namespace
}  // namespace ondrel::client
