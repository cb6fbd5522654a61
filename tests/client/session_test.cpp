// The session task against the test signaling server: the events the application sees, the
// pauses between attempts, keepalive, the sessions hung up when a connection ends, and stopping.
#include "ondrel/client/session.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>

#include "ondrel/client/login.hpp"
#include "ondrel/client/texts.hpp"
#include "session_support.hpp"

namespace ondrel::client {
namespace {

using namespace testing;
using test::ServerOptions;
using test::TestSignalingServer;
using test::Tls;

SessionOptions options_with(Timings timings = fast_timings()) {
  SessionOptions options;
  options.timings = timings;
  return options;
}

struct Running {
  TestSignalingServer server;
  SpawnedSession session;
};

std::optional<Running> start(ServerOptions server_options, SessionOptions options = options_with(),
                             std::string host = "127.0.0.1") {
  auto server = TestSignalingServer::start(std::move(server_options));
  EXPECT_TRUE(server) << server.error();
  if (!server) return std::nullopt;
  if (server->tls() != Tls::none) options.extra_trust_anchors.push_back(server->ca_pem());
  auto session = spawn_session(config_for(server->url(host)), test_identity(), std::move(options));
  return Running{std::move(*server), std::move(session)};
}

ClientMsg hangup_msg(std::string session_id) {
  return client_msg::Hangup{std::move(session_id), HangupReason::ended};
}

// -- Events in order --------------------------------------------------------------------------

// What the application is expected to see: a kind of event and, for Offline, the range of its
// figure; for Error, its code and message.
struct Expect {
  enum Kind { connecting, online, offline, error } kind = connecting;
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  ErrorCode code = ErrorCode::internal;
  std::optional<std::string> message;
};

Expect expect(Expect::Kind kind, std::uint64_t low = 0, std::uint64_t high = 0) {
  Expect e;
  e.kind = kind;
  e.low = low;
  e.high = high;
  return e;
}
Expect connecting() {
  return expect(Expect::connecting);
}
Expect online() {
  return expect(Expect::online);
}
Expect offline(std::uint64_t low, std::uint64_t high) {
  return expect(Expect::offline, low, high);
}
Expect error(ErrorCode code, std::optional<std::string> message) {
  Expect e = expect(Expect::error);
  e.code = code;
  e.message = std::move(message);
  return e;
}

void expect_sequence(const EventReceiver& events, const std::vector<Expect>& sequence) {
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    const Expect& want = sequence[i];
    NextEvent next = next_event(events);
    ASSERT_TRUE(next.event) << "event " << i << ": " << describe(next);
    const ClientEvent& got = *next.event;
    switch (want.kind) {
      case Expect::connecting:
        EXPECT_TRUE(std::holds_alternative<event::Connecting>(got)) << i << ": " << describe(got);
        break;
      case Expect::online: {
        auto* e = std::get_if<event::Online>(&got);
        ASSERT_TRUE(e) << i << ": " << describe(got);
        EXPECT_GE(e->device_id, kMinDeviceId);
        break;
      }
      case Expect::offline: {
        auto* e = std::get_if<event::Offline>(&got);
        ASSERT_TRUE(e) << i << ": " << describe(got);
        EXPECT_GE(e->retry_in_secs, want.low) << i;
        EXPECT_LE(e->retry_in_secs, want.high) << i;
        break;
      }
      case Expect::error: {
        auto* e = std::get_if<event::Error>(&got);
        ASSERT_TRUE(e) << i << ": " << describe(got);
        EXPECT_EQ(e->code, want.code);
        EXPECT_EQ(e->session_id, std::nullopt);
        if (want.message) {
          EXPECT_EQ(e->message, want.message);
        } else {
          EXPECT_TRUE(e->message && e->message->starts_with("server_url inválida: "));
        }
        break;
      }
    }
  }
}

struct SequenceCase {
  const char* name;
  std::vector<std::string> faults;
  std::vector<Expect> events;
  const char* url = nullptr;  // in place of the server's
};

class SessionEventsTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(SessionEventsTest, ReportsInOrder) {
  const SequenceCase& c = GetParam();
  Timings timings = fast_timings();
  timings.login_reply = 300ms;
  auto server = TestSignalingServer::start(ServerOptions{.faults = c.faults});
  ASSERT_TRUE(server) << server.error();
  auto session = spawn_session(config_for(c.url ? c.url : server->url()), test_identity(),
                               options_with(timings));
  expect_sequence(session.events, c.events);
  session.handle.shutdown();
}

// Backoff figures by failures since the last reset: 1-2, 2-3, 4-5, 7-10, 13-20, then 24-30.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionEventsTest,
    ::testing::Values(
        SequenceCase{"LogsIn", {}, {connecting(), online()}},
        SequenceCase{
            "PlainFailuresGrow",
            {"http=503"},
            {connecting(), offline(1, 2), connecting(), offline(2, 3), connecting(), offline(4, 5),
             connecting(), offline(7, 10), connecting(), offline(13, 20), connecting(),
             offline(24, 30), connecting(), offline(24, 30), connecting(), offline(24, 30)}},
        SequenceCase{
            "RateLimited",
            {"http=429"},
            {connecting(), error(ErrorCode::rate_limited, "muitas conexões deste endereço"),
             offline(24, 30), connecting(),
             error(ErrorCode::rate_limited, "muitas conexões deste endereço"), offline(24, 30)}},
        // The status decides though the head is over the HTTP parser's limit.
        SequenceCase{
            "RateLimitedWithALongHead",
            {"http=429", "http-header=9000"},
            {connecting(), error(ErrorCode::rate_limited, "muitas conexões deste endereço"),
             offline(24, 30)}},
        SequenceCase{"BadUrlEveryAttempt",
                     {},
                     {connecting(), error(ErrorCode::bad_request, std::nullopt), offline(24, 30),
                      connecting(), error(ErrorCode::bad_request, std::nullopt), offline(24, 30)},
                     "http://127.0.0.1/ws"},
        // A coded failure still counts: the plain failure after it uses the next exponent.
        SequenceCase{"CodedThenPlain",
                     {"1:welcome=error:unauthorized:não", "2-:http=503"},
                     {connecting(), error(ErrorCode::unauthorized, "não"), offline(24, 30),
                      connecting(), offline(2, 3)}},
        SequenceCase{"LoginTimeout",
                     {"silence"},
                     {connecting(), offline(1, 2), connecting(), offline(2, 3)}},
        SequenceCase{"WelcomeOutOfRange", {"welcome=bad-id"}, {connecting(), offline(1, 2)}},
        // A connection lost after a login resets the counter: base 1, then 2 for the failure after.
        SequenceCase{"LostAfterFailures",
                     {"1-2:http=503", "3:close-after-login=1000", "4:http=503"},
                     {connecting(), offline(1, 2), connecting(), offline(2, 3), connecting(),
                      online(), offline(1, 2), connecting(), offline(2, 3)}},
        SequenceCase{"Closed4001",
                     {"1:close-after-login=4001"},
                     {connecting(), online(), offline(24, 30), connecting(), online()}},
        SequenceCase{"Closed1000",
                     {"1:close-after-login=1000"},
                     {connecting(), online(), offline(1, 2), connecting(), online()}},
        SequenceCase{"ClosedWithoutCode",
                     {"1:close-after-login=none"},
                     {connecting(), online(), offline(1, 2), connecting(), online()}},
        SequenceCase{"TcpDropped",
                     {"1:close-after-login=abort"},
                     {connecting(), online(), offline(1, 2), connecting(), online()}},
        SequenceCase{"OversizedWhileOnline",
                     {"1:after-login=oversized"},
                     {connecting(), online(), offline(1, 2), connecting(), online()}}),
    [](const auto& info) { return std::string(info.param.name); });

// -- Refusals with large bodies --------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their allocators distort memory figures
#else
constexpr bool kSanitized = false;
#endif

// Resident memory of this process.
std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

class SessionLargeRefusalTest : public ::testing::TestWithParam<const char*> {};

// The upgrades after the first are refused with "200 OK" and a large body. The ten attempts fail
// as plain refusals do, their pauses grow as usual, and they leave the process no larger: a
// client that reads each body whole keeps 8 MiB or more of it. The first attempt, refused
// without a body, pays what a session's start costs once (its thread, the TLS library).
TEST_P(SessionLargeRefusalTest, RetriesAsUsualAndKeepsNothing) {
  auto server = TestSignalingServer::start(
      ServerOptions{.faults = {"1:http=503", std::string("2-:") + GetParam()}});
  ASSERT_TRUE(server) << server.error();
  auto session = spawn_session(config_for(server->url()), test_identity(), options_with());
  expect_sequence(session.events, {connecting(), offline(1, 2)});
  const std::int64_t before = resident_bytes();
  expect_sequence(session.events, {connecting(), offline(2, 3),   connecting(), offline(4, 5),
                                   connecting(), offline(7, 10),  connecting(), offline(13, 20),
                                   connecting(), offline(24, 30), connecting(), offline(24, 30),
                                   connecting(), offline(24, 30), connecting(), offline(24, 30),
                                   connecting(), offline(24, 30), connecting(), offline(24, 30)});
  const std::int64_t after = resident_bytes();
  session.handle.shutdown();
  auto connections = server->connections();
  ASSERT_TRUE(connections) << connections.error();
  EXPECT_GE(*connections, 11);
  if (!kSanitized) {
    EXPECT_LT(after - before, 5'000'000) << "before " << before << " after " << after;
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, SessionLargeRefusalTest,
                         ::testing::Values("http=200,8388608", "http=200,endless"),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "EightMiB" : "EndlessChunked");
                         });

// -- Messages while online ------------------------------------------------------------------

TEST(Session, RelaysServerMessagesAndIgnoresTheRest) {
  auto running = start({.faults = {"1:after-login=malformed"}});
  ASSERT_TRUE(running);
  auto& [server, session] = *running;
  ONDREL_ASSERT_NEXT(c, event::Connecting, session.events);
  ONDREL_ASSERT_NEXT(on, event::Online, session.events);
  const std::string id = std::to_string(on.device_id);
  // Unreadable text, then ignored messages, then each relayed kind once.
  for (
      const char* text : {
          R"({"t":"pong","ts":1})",
          R"({"t":"welcome","device_id":123456789,"keepalive_secs":5})",
          R"({"t":"challenge","nonce":"x","proto":1})",
          R"({"t":"error","code":"no_such_code"})",
          R"({"t":"ringing","session_id":"r-1","device_name":"Sala","ice_servers":[{"urls":["stun:a"]}]})",
          R"({"t":"signal","session_id":"r-1","data":{"kind":"end_of_candidates"}})",
          R"({"t":"hangup","session_id":"nunca-visto","reason":"declined"})",
          R"({"t":"error","code":"target_offline","session_id":"r-1","message":"fora"})",
          R"({"t":"error","code":"internal"})",
      }) {
    ASSERT_TRUE(server.command("send " + id + " " + text)) << text;
  }
  ONDREL_ASSERT_NEXT(ringing, event::Ringing, session.events);
  EXPECT_EQ(ringing, (event::Ringing{"r-1", "Sala", {IceServer{{"stun:a"}, {}, {}}}}));
  ONDREL_ASSERT_NEXT(signal, event::Signal, session.events);
  EXPECT_EQ(signal, (event::Signal{"r-1", signal::EndOfCandidates{}}));
  ONDREL_ASSERT_NEXT(hangup, event::Hangup, session.events);
  EXPECT_EQ(hangup, (event::Hangup{"nunca-visto", HangupReason::declined}));
  ONDREL_ASSERT_NEXT(error1, event::Error, session.events);
  EXPECT_EQ(error1, (event::Error{ErrorCode::target_offline, "r-1", "fora"}));
  ONDREL_ASSERT_NEXT(error2, event::Error, session.events);
  EXPECT_EQ(error2, (event::Error{ErrorCode::internal, std::nullopt, std::nullopt}));
  session.handle.shutdown();
}

// Two devices on one server: a request from A reaches B as incoming and A hears it ringing.
struct Pair {
  TestSignalingServer server;
  SpawnedSession a;
  SpawnedSession b;
  DeviceId a_id = 0;
  DeviceId b_id = 0;
};

std::optional<Pair> start_pair(SessionOptions options = options_with()) {
  auto server = TestSignalingServer::start();
  EXPECT_TRUE(server) << server.error();
  if (!server) return std::nullopt;
  Pair pair{std::move(*server),
            spawn_session(config_for(server->url(), "Mesa A"), test_identity(), options),
            spawn_session(config_for(server->url(), "Mesa B"), test_identity(), options)};
  for (auto [session, id] : {std::pair{&pair.a, &pair.a_id}, std::pair{&pair.b, &pair.b_id}}) {
    std::string seen_text;
    if (!next_as<event::Connecting>(session->events, &seen_text)) return std::nullopt;
    auto on = next_as<event::Online>(session->events, &seen_text);
    EXPECT_TRUE(on) << seen_text;
    if (!on) return std::nullopt;
    *id = on->device_id;
  }
  return pair;
}

TEST(Session, PeerGoneForSessionsOfBothDirections) {
  auto pair = start_pair();
  ASSERT_TRUE(pair);
  // A asks B: A's session comes from its own connect.
  auto outgoing = call(pair->a.handle.connect(pair->b_id, "  Ana  "));
  ASSERT_TRUE(outgoing) << outgoing.error().full_text();
  ONDREL_ASSERT_NEXT(incoming, event::Incoming, pair->b.events);
  EXPECT_EQ(incoming.session_id, *outgoing);
  EXPECT_EQ(incoming.from, pair->a_id);
  EXPECT_EQ(incoming.viewer_name, "Ana");
  ONDREL_ASSERT_NEXT(ringing, event::Ringing, pair->a.events);
  EXPECT_EQ(ringing.session_id, *outgoing);
  EXPECT_EQ(ringing.device_name, "Mesa B");
  // Another computer asks A: A's second session comes from an incoming.
  const std::string a_id = std::to_string(pair->a_id);
  ASSERT_TRUE(pair->server.command(
      "send " + a_id +
      R"( {"t":"incoming","session_id":"de-fora","from":123456789,"viewer_name":"Bia","ice_servers":[]})"));
  ONDREL_ASSERT_NEXT(other, event::Incoming, pair->a.events);
  EXPECT_EQ(other.session_id, "de-fora");
  // A third session that A ends itself, and a fourth that the server ends: neither is left.
  ASSERT_TRUE(pair->server.command(
      "send " + a_id +
      R"( {"t":"incoming","session_id":"encerrada","from":123456789,"viewer_name":"Caio","ice_servers":[]})"));
  ONDREL_ASSERT_NEXT(third, event::Incoming, pair->a.events);
  ASSERT_TRUE(call(pair->a.handle.hangup("encerrada", HangupReason::declined)));
  // The server knows nothing of it and says so.
  ONDREL_ASSERT_NEXT(unknown, event::Error, pair->a.events);
  EXPECT_EQ(unknown.code, ErrorCode::session_not_found);
  ASSERT_TRUE(pair->server.command(
      "send " + a_id +
      R"( {"t":"incoming","session_id":"recusada","from":123456789,"viewer_name":"Duda","ice_servers":[]})"));
  ONDREL_ASSERT_NEXT(fourth, event::Incoming, pair->a.events);
  ASSERT_TRUE(pair->server.command(
      "send " + a_id + R"( {"t":"error","code":"target_busy","session_id":"recusada"})"));
  ONDREL_ASSERT_NEXT(busy, event::Error, pair->a.events);
  // A connect that cannot be sent adds nothing either.
  auto too_big = call(pair->a.handle.connect(pair->b_id, std::string(70000, 'x')));
  ASSERT_FALSE(too_big);

  ASSERT_TRUE(pair->server.command("close " + a_id + " 1000"));
  std::set<std::string> gone;
  for (int i = 0; i < 2; ++i) {
    ONDREL_ASSERT_NEXT(hangup, event::Hangup, pair->a.events);
    EXPECT_EQ(hangup.reason, HangupReason::peer_gone);
    gone.insert(hangup.session_id);
  }
  EXPECT_EQ(gone, (std::set<std::string>{*outgoing, "de-fora"}));
  ONDREL_ASSERT_NEXT(off, event::Offline, pair->a.events);
  EXPECT_LE(off.retry_in_secs, 2u);
  // And no hangup for them again after the next login.
  ONDREL_ASSERT_NEXT(again, event::Connecting, pair->a.events);
  ONDREL_ASSERT_NEXT(back, event::Online, pair->a.events);
  EXPECT_EQ(back.device_id, pair->a_id);
  ASSERT_TRUE(pair->server.command("close " + a_id + " 1000"));
  ONDREL_ASSERT_NEXT(off2, event::Offline, pair->a.events);
}

TEST(Session, CommandSizeLimit) {
  auto running = start({});
  ASSERT_TRUE(running);
  auto& [server, session] = *running;
  ONDREL_ASSERT_NEXT(c, event::Connecting, session.events);
  ONDREL_ASSERT_NEXT(on, event::Online, session.events);
  // A hangup whose JSON is exactly the limit, and one byte over.
  const std::size_t overhead = serialize_client_msg(hangup_msg("")).size();
  const std::string exact(kMaxOutgoingMessageBytes - overhead, 's');
  ASSERT_EQ(serialize_client_msg(hangup_msg(exact)).size(), 65536u);
  auto over = call(session.handle.hangup(exact + "s", HangupReason::ended));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "mensagem de 65537 bytes passa do limite de 65536");
  // The connection stayed up: the exact one is sent. The server's answer to it carries a session
  // ID over the reader's bound and is dropped; the answer to a short one that follows arrives.
  auto sent = call(session.handle.hangup(exact, HangupReason::ended));
  EXPECT_TRUE(sent) << sent.error().full_text();
  ASSERT_TRUE(call(session.handle.hangup("curta", HangupReason::ended)));
  ONDREL_ASSERT_NEXT(answer, event::Error, session.events);
  EXPECT_EQ(answer.session_id, "curta");
  auto connections = server.connections();
  ASSERT_TRUE(connections);
  EXPECT_EQ(*connections, 1);
  session.handle.shutdown();
}

// -- Keepalive -------------------------------------------------------------------------------

// Ticks at 1 and 2 s ping; at 3 s more than 2.9 s have passed. A busy machine may handle a tick
// late, which moves the following ones: the second still pings unless it is 900 ms late, and
// the third, never early, always finds the silence over.
Timings keepalive_timings() {
  Timings t = fast_timings();
  t.keepalive = 1s;
  t.silence = 2900ms;
  return t;
}

TEST(Session, SilentServerGetsTwoPingsThenTheConnectionEnds) {
  // The keepalive_secs the server announces changes nothing.
  for (const char* announced : {"0", "3600"}) {
    auto running = start({.faults = {"no-pong"}, .args = {"--keepalive-secs", announced}},
                         options_with(keepalive_timings()));
    ASSERT_TRUE(running);
    auto& [server, session] = *running;
    ONDREL_ASSERT_NEXT(c, event::Connecting, session.events);
    ONDREL_ASSERT_NEXT(on, event::Online, session.events);
    ONDREL_ASSERT_NEXT(off, event::Offline, session.events);
    EXPECT_LE(off.retry_in_secs, 2u);
    session.handle.shutdown();
    std::optional<Seen> s;
    ASSERT_TRUE(eventually([&] {
      s = seen(server, on.device_id);
      return s && s->close != "-";
    }));
    EXPECT_EQ(s->pings, 2) << "announced keepalive " << announced;
    // The client dropped the connection without a close message.
    EXPECT_EQ(s->close, "1006");
  }
}

TEST(Session, AnyItemCountsAsLife) {
  // No pongs, but WebSocket pings every 50 ms: the connection stays.
  Timings timings = fast_timings();
  timings.keepalive = 100ms;
  timings.silence = 750ms;
  auto running = start({.faults = {"no-pong", "ws-pings=0.05"}}, options_with(timings));
  ASSERT_TRUE(running);
  auto& [server, session] = *running;
  ONDREL_ASSERT_NEXT(c, event::Connecting, session.events);
  ONDREL_ASSERT_NEXT(on, event::Online, session.events);
  NextEvent next = next_event(session.events, 1500ms);
  EXPECT_TRUE(next.timed_out) << describe(next);
  auto s = seen(server, on.device_id);
  ASSERT_TRUE(s);
  EXPECT_GE(s->pings, 5);  // the client kept pinging all along
  auto connections = server.connections();
  ASSERT_TRUE(connections);
  EXPECT_EQ(*connections, 1);
  session.handle.shutdown();
}

// -- Commands while no login is in force ------------------------------------------------------

TEST(Session, CommandsOutsideALoginAreAnsweredAtOnce) {
  // An attempt that hangs for long, then (second connection) a pause that lasts long.
  Timings timings = fast_timings();
  timings.login_reply = 60s;
  timings.backoff_unit = 10s;  // the first pause lasts 8 to 12 s
  auto running = start({.faults = {"1:silence", "2-:http=503"}}, options_with(timings));
  ASSERT_TRUE(running);
  auto& [server, session] = *running;
  ONDREL_ASSERT_NEXT(c, event::Connecting, session.events);
  // The attempt has reached the server (its silent connection 1) before the commands: a session
  // shut down before that would leave connection 1 to the second session below.
  ASSERT_TRUE(eventually([&] { return server.connections().value_or(0) == 1; }));
  // During the attempt. Were commands held until a login, these would wait 60 s and fail the
  // bounded call.
  for (int i = 0; i < 3; ++i) {
    auto reply = call(session.handle.hangup("s-" + std::to_string(i), HangupReason::ended));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), text::kNotConnected);
  }
  auto connect = call(session.handle.connect(123456789, "Ana"));
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().message(), text::kNotConnected);
  session.handle.shutdown();
  EXPECT_FALSE(next_event(session.events).event);

  // During a pause: a fresh session against the same server, whose connections are refused.
  auto second = spawn_session(config_for(server.url()), test_identity(), options_with(timings));
  ONDREL_ASSERT_NEXT(c2, event::Connecting, second.events);
  ONDREL_ASSERT_NEXT(off, event::Offline, second.events);
  EXPECT_EQ(server.connections().value_or(0), 2);
  auto reply = call(second.handle.hangup("s", HangupReason::ended));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), text::kNotConnected);
  second.handle.shutdown();
  EXPECT_FALSE(next_event(second.events).event);
}

// -- Ending the task ------------------------------------------------------------------------

struct StopCase {
  const char* name;
  std::vector<std::string> faults;
  // Events to wait for before stopping, as a count after Connecting.
  int events_before_stop;
  bool drop_handle;  // in place of shutdown
};

class SessionStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(SessionStopTest, EndsFromEveryPhase) {
  const StopCase& c = GetParam();
  Timings timings = fast_timings();
  timings.login_reply = 60s;
  timings.backoff_unit = 10s;
  auto server = TestSignalingServer::start(ServerOptions{.faults = c.faults});
  ASSERT_TRUE(server) << server.error();
  auto spawned = spawn_session(config_for(server->url()), test_identity(), options_with(timings));
  auto events = std::move(spawned.events);
  std::optional<ClientHandle> handle(std::move(spawned.handle));
  ONDREL_ASSERT_NEXT(c0, event::Connecting, events);
  for (int i = 0; i < c.events_before_stop; ++i) ASSERT_TRUE(next_event(events).event);
  // An attempt is stopped once the server has it, not before it has left this process.
  ASSERT_TRUE(eventually([&] { return server->connections().value_or(0) >= 1; }));
  if (c.drop_handle) {
    handle.reset();
  } else {
    handle->shutdown();
    handle->shutdown();  // twice is the same as once
  }
  NextEvent end = next_event(events);
  EXPECT_FALSE(end.timed_out);
  EXPECT_FALSE(end.event) << describe(end);
  if (handle) {
    auto late = call(handle->hangup("s", HangupReason::ended));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), text::kConnectionEnded);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Phases, SessionStopTest,
    ::testing::Values(StopCase{"StopDuringAttempt", {"silence"}, 0, false},
                      StopCase{"StopDuringPause", {"http=503"}, 1, false},
                      StopCase{"StopOnline", {}, 1, false},
                      StopCase{"SendersGoneDuringAttempt", {"silence"}, 0, true},
                      StopCase{"SendersGoneDuringPause", {"http=503"}, 1, true},
                      StopCase{"SendersGoneOnline", {}, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Session, StopWhileOnlineSendsNormalClose) {
  auto running = start({});
  ASSERT_TRUE(running);
  auto& [server, session] = *running;
  ONDREL_ASSERT_NEXT(c, event::Connecting, session.events);
  ONDREL_ASSERT_NEXT(on, event::Online, session.events);
  // A session that would be hung up as peer_gone: that event must not reach the application.
  ASSERT_TRUE(server.command(
      "send " + std::to_string(on.device_id) +
      R"( {"t":"incoming","session_id":"x","from":123456789,"viewer_name":"Bia","ice_servers":[]})"));
  ONDREL_ASSERT_NEXT(in, event::Incoming, session.events);
  session.handle.shutdown();
  NextEvent end = next_event(session.events);
  EXPECT_FALSE(end.event) << describe(end);
  std::optional<Seen> s;
  ASSERT_TRUE(eventually([&] {
    s = seen(server, on.device_id);
    return s && s->close != "-";
  }));
  EXPECT_EQ(s->close, "1000");
}

TEST(Session, WssWithTheTestAuthority) {
  auto running = start({.tls = Tls::valid}, options_with(), "localhost");
  ASSERT_TRUE(running);
  expect_sequence(running->session.events, {connecting(), online()});
  running->session.handle.shutdown();
}

TEST(Session, WrongHostCertificateNeverLogsIn) {
  auto running = start({.tls = Tls::wrong_host});
  ASSERT_TRUE(running);
  // Plain failures only: no Error event, and the server never sees a login.
  expect_sequence(running->session.events,
                  {connecting(), offline(1, 2), connecting(), offline(2, 3), connecting()});
  auto online = running->server.online();
  ASSERT_TRUE(online);
  EXPECT_TRUE(online->empty());
  running->session.handle.shutdown();
}

// -- Where the task runs ------------------------------------------------------------------

const std::string kKernelThreadName = std::string(kSignalingThreadName.substr(0, 15));

// The IDs of this process's threads that carry the signaling thread's name.
std::set<std::string> signaling_threads() {
  std::set<std::string> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == kKernelThreadName) ids.insert(entry->d_name);
  }
  closedir(dir);
  return ids;
}

TEST(Session, OutsideARuntimeRunsOnItsOwnThread) {
  auto server = TestSignalingServer::start();
  ASSERT_TRUE(server) << server.error();
  // Threads of earlier sessions may still be winding down; only the new one counts.
  const std::set<std::string> before = signaling_threads();
  auto session = spawn_session(config_for(server->url()), test_identity(), options_with());
  expect_sequence(session.events, {connecting(), online()});
  std::set<std::string> started;
  for (const std::string& id : signaling_threads()) {
    if (!before.contains(id)) started.insert(id);
  }
  // The session's thread, and the name resolver's helper thread, which takes its name from the
  // thread that starts it.
  ASSERT_GE(started.size(), 1u);
  session.handle.shutdown();
  EXPECT_FALSE(next_event(session.events).event);
  // They end with the task.
  EXPECT_TRUE(eventually([&] {
    const auto now = signaling_threads();
    return std::none_of(started.begin(), started.end(),
                        [&](const auto& id) { return now.contains(id); });
  }));
}

TEST(Session, InsideTheRuntimeRunsThere) {
  auto server = TestSignalingServer::start();
  ASSERT_TRUE(server) << server.error();
  const std::set<std::string> before = signaling_threads();
  asio::io_context runtime;
  auto guard = asio::make_work_guard(runtime);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { runtime.run(); });
  SessionOptions options = options_with();
  options.runtime = &runtime;
  std::optional<SpawnedSession> spawned;
  std::promise<void> done;
  asio::post(runtime, [&] {
    spawned.emplace(spawn_session(config_for(server->url()), test_identity(), options));
    done.set_value();
  });
  done.get_future().wait();
  expect_sequence(spawned->events, {connecting(), online()});
  for (const std::string& id : signaling_threads()) EXPECT_TRUE(before.contains(id)) << id;
  // Requests and events cross between the runtime's threads and this one.
  auto reply = call(spawned->handle.hangup("nenhuma", HangupReason::ended));
  EXPECT_TRUE(reply) << reply.error().full_text();
  ONDREL_ASSERT_NEXT(answer, event::Error, spawned->events);
  EXPECT_EQ(answer.code, ErrorCode::session_not_found);
  spawned->handle.shutdown();
  EXPECT_FALSE(next_event(spawned->events).event);
  guard.reset();
  for (auto& worker : workers) worker.join();
}

TEST(Session, FailedTlsConfigurationEndsTheTaskWithoutEvents) {
  SessionOptions options = options_with();
  options.extra_trust_anchors.push_back("not a certificate");
  auto session = spawn_session(config_for("ws://127.0.0.1:1/ws"), test_identity(), options);
  NextEvent next = next_event(session.events);
  EXPECT_FALSE(next.timed_out);
  EXPECT_FALSE(next.event) << describe(next);
  auto reply = call(session.handle.hangup("s", HangupReason::ended));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), text::kConnectionEnded);
}

}  // namespace
}  // namespace ondrel::client
