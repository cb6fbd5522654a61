// Two (or three) devices, each an application state with the real signaling client, talking
// through the test signaling server on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_support.hpp"
#include "test_signaling_server.hpp"

namespace ondrel::app {
namespace {

using namespace test_support;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kServerIce =
    R"([{"urls":["stun:127.0.0.1:3478"]},)"
    R"({"urls":["turn:127.0.0.1:3478"],"username":"teste","credential":"segredo"}])";

// "123 456 789", as a person would type it.
std::string grouped(DeviceId id) {
  std::string digits = std::to_string(id);
  return digits.substr(0, 3) + " " + digits.substr(3, 3) + " " + digits.substr(6);
}

std::string target_args(DeviceId id) {
  return R"({"target":")" + grouped(id) + R"("})";
}
std::string session_args(const std::string& id) {
  return R"({"sessionId":")" + id + R"("})";
}

// The window was let go: the last two requests took away the top place and the attention.
bool ends_with_release(const std::vector<std::string>& calls) {
  return calls.size() >= 2 && calls[calls.size() - 2] == "set_always_on_top(false)" &&
         calls.back() == "request_user_attention(none)";
}

class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::TestSignalingServer::start({.max_seconds = std::chrono::seconds(120)});
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(*started));
  }

  std::unique_ptr<Device> device(std::string name, std::optional<std::string> viewer,
                                 std::string password, ControllerOptions controller = {}) {
    DeviceOptions options;
    options.server_url = server_->url();
    options.device_name = std::move(name);
    options.viewer_name = std::move(viewer);
    options.first_password = password;
    options.password_prefix = password.substr(0, 4);
    options.controller = std::move(controller);
    auto d = std::make_unique<Device>(std::move(options));
    d->start();
    return d;
  }

  // A (with a viewer name) and B (without), both online.
  void start_pair(ControllerOptions b_controller = {}) {
    a_ = device("Notebook Ana", "Técnica Ana", "111111");
    b_ = device("Sala 3", std::nullopt, "222222", std::move(b_controller));
    a_id_ = a_->wait_online();
    b_id_ = b_->wait_online();
  }

  // A asks B; once B shows the pending request, gives its session ID.
  std::string a_calls_b() {
    Answer answer = a_->invoke("connect", target_args(b_id_));
    std::string id = session_of(answer);
    EXPECT_EQ(id.size(), 36u) << answer;
    EXPECT_TRUE(a_->wait_until([](const CoreState& s) {
      return s.outgoing && s.outgoing->stage == OutgoingStage::ringing;
    }));
    EXPECT_TRUE(b_->wait_until(
        [&](const CoreState& s) { return s.incoming && s.incoming->session_id == id; }));
    EXPECT_TRUE(a_->wait_published());
    EXPECT_TRUE(b_->wait_published());
    return id;
  }

  std::optional<test::TestSignalingServer> server_;
  std::unique_ptr<Device> a_, b_;
  DeviceId a_id_ = 0, b_id_ = 0;
};

TEST_F(TwoDevices, ACallsBWhoAllowsAndEnds) {
  StderrCapture capture;
  start_pair();
  std::string id = a_calls_b();

  // A rings with B's name; B asks its user, in front of everything.
  StateSnapshot a_ringing = a_->now();
  EXPECT_EQ(a_ringing.outgoing->session_id, id);
  EXPECT_EQ(a_ringing.outgoing->target, b_id_);
  EXPECT_EQ(a_ringing.outgoing->device_name, "Sala 3");
  EXPECT_THAT(a_->client_events(),
              ::testing::Contains(R"({"type":"ringing","session_id":")" + id +
                                  R"(","device_name":"Sala 3","ice_servers":)" + kServerIce + "}"));
  StateSnapshot b_pending = b_->now();
  EXPECT_EQ(b_pending.incoming->from, a_id_);
  EXPECT_EQ(b_pending.incoming->viewer_name, "Técnica Ana");
  EXPECT_EQ(b_pending.incoming->stage, IncomingStage::pending);
  EXPECT_EQ(b_pending.incoming->deadline_ms, b_pending.incoming->since_ms + 60000);
  EXPECT_THAT(
      b_->client_events(),
      ::testing::Contains(R"({"type":"incoming","session_id":")" + id + R"(","from":)" +
                          std::to_string(a_id_) + R"(,"viewer_name":"Técnica Ana","ice_servers":)" +
                          kServerIce + "}"));
  EXPECT_THAT(b_->shell().window_calls(),
              ::testing::ElementsAre("unminimize", "show", "set_always_on_top(true)", "set_focus",
                                     "request_user_attention(critical)"));

  // B allows: nothing goes to the server, so A keeps ringing.
  ASSERT_EQ(b_->invoke("respond", R"({"sessionId":")" + id + R"(","accept":true})"),
            Answer::resolved("null"));
  EXPECT_EQ(b_->now().incoming->stage, IncomingStage::active);
  EXPECT_EQ(a_->now().outgoing->stage, OutgoingStage::ringing);

  // B ends the session: its password is replaced, and A's request ends with the server's hangup.
  ASSERT_EQ(b_->invoke("hangup", session_args(id)), Answer::resolved("null"));
  StateSnapshot b_after = b_->now();
  EXPECT_FALSE(b_after.incoming);
  EXPECT_EQ(b_after.incoming_end->cause, IncomingEndCause{incoming_end::EndedByYou{}});
  EXPECT_TRUE(b_after.incoming_end->was_active);
  EXPECT_TRUE(b_after.incoming_end->password_changed);
  EXPECT_EQ(b_after.password, "222201");
  EXPECT_THAT(b_->states().back(), HasSubstr(R"("password_changed":true)"));

  ASSERT_TRUE(a_->wait_until([](const CoreState& s) { return s.outgoing_end.has_value(); }));
  StateSnapshot a_after = a_->now();
  EXPECT_FALSE(a_after.outgoing);
  EXPECT_EQ(a_after.outgoing_end->target, b_id_);
  EXPECT_EQ(a_after.outgoing_end->reason,
            OutgoingEndReason{outgoing_end::Hangup{client::HangupReason::ended}});
  EXPECT_EQ(a_after.password, "111111");
  ASSERT_TRUE(a_->wait_published());
  ASSERT_TRUE(b_->wait_published());

  // No secret ever reaches a diagnostic line.
  std::string lines = capture.text();
  for (const char* secret : {"111111", "222222", "222201"}) {
    EXPECT_THAT(lines, Not(HasSubstr(secret)));
  }
}

struct PendingEndCase {
  const char* name;
  // What B does (nothing: the expiry timer acts).
  const char* command;
  const char* args_after_id;  // the JSON text after the session ID
  IncomingEndCause cause;
  client::HangupReason reason_at_a;
};

class PendingEnd : public TwoDevices, public ::testing::WithParamInterface<PendingEndCase> {};

TEST_P(PendingEnd, EndsBothSides) {
  ControllerOptions b_controller;
  if (!GetParam().command) b_controller.expiry_millisecond = std::chrono::microseconds(10);
  start_pair(std::move(b_controller));
  std::string id = a_calls_b();
  if (GetParam().command) {
    ASSERT_EQ(b_->invoke(GetParam().command, R"({"sessionId":")" + id + GetParam().args_after_id),
              Answer::resolved("null"));
  }
  ASSERT_TRUE(b_->wait_until([](const CoreState& s) { return s.incoming_end.has_value(); }));
  StateSnapshot b_after = b_->now();
  EXPECT_FALSE(b_after.incoming);
  EXPECT_EQ(b_after.incoming_end->cause, GetParam().cause);
  EXPECT_FALSE(b_after.incoming_end->password_changed);
  EXPECT_EQ(b_after.password, "222222");
  EXPECT_TRUE(b_->shell().wait_for([&] { return ends_with_release(b_->shell().window_calls()); }));

  ASSERT_TRUE(a_->wait_until([](const CoreState& s) { return s.outgoing_end.has_value(); }));
  EXPECT_EQ(a_->now().outgoing_end->reason,
            OutgoingEndReason{outgoing_end::Hangup{GetParam().reason_at_a}});
  ASSERT_TRUE(a_->wait_published());
  ASSERT_TRUE(b_->wait_published());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, PendingEnd,
    ::testing::Values(PendingEndCase{"declined", "respond", R"(","accept":false})",
                                     incoming_end::DeclinedByYou{}, client::HangupReason::declined},
                      PendingEndCase{"hung_up", "hangup", R"("})", incoming_end::DeclinedByYou{},
                                     client::HangupReason::declined},
                      PendingEndCase{"expired", nullptr, "", incoming_end::Expired{},
                                     client::HangupReason::timeout}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TwoDevices, TheCallerCancels) {
  start_pair();
  std::string id = a_calls_b();
  ASSERT_EQ(a_->invoke("hangup", session_args(id)), Answer::resolved("null"));
  EXPECT_EQ(a_->now().outgoing_end->reason, OutgoingEndReason{outgoing_end::Cancelled{}});

  ASSERT_TRUE(b_->wait_until([](const CoreState& s) { return s.incoming_end.has_value(); }));
  EXPECT_EQ(b_->now().incoming_end->cause,
            IncomingEndCause{incoming_end::EndedByPeer{client::HangupReason::ended}});
  EXPECT_TRUE(b_->shell().wait_for([&] { return ends_with_release(b_->shell().window_calls()); }));
  ASSERT_TRUE(a_->wait_published());
  ASSERT_TRUE(b_->wait_published());
}

TEST_F(TwoDevices, RefusedRequests) {
  start_pair();
  // B has no viewer name; A cannot call itself.
  EXPECT_EQ(b_->invoke("connect", target_args(a_id_)),
            Answer::rejected(json_str("no_viewer_name")));
  EXPECT_EQ(a_->invoke("connect", target_args(a_id_)), Answer::rejected(json_str("self_connect")));

  std::string id = a_calls_b();
  ASSERT_EQ(b_->invoke("respond", R"({"sessionId":")" + id + R"(","accept":true})"),
            Answer::resolved("null"));
  // A's request is under way.
  EXPECT_EQ(a_->invoke("connect", target_args(b_id_)), Answer::rejected(json_str("busy")));

  // A third device finds B in a session: the server refuses, and its request ends with that.
  auto c = device("Recepção", "Caio", "333333");
  c->wait_online();
  Answer answer = c->invoke("connect", target_args(b_id_));
  EXPECT_EQ(answer.outcome, Answer::Outcome::resolved);
  ASSERT_TRUE(c->wait_until([](const CoreState& s) { return s.outgoing_end.has_value(); }));
  EXPECT_EQ(c->now().outgoing_end->reason,
            OutgoingEndReason{outgoing_end::Error{client::ErrorCode::target_busy}});
  EXPECT_EQ(b_->now().incoming->session_id, id);
  ASSERT_TRUE(c->wait_published());
}

TEST_F(TwoDevices, NotConnectedWhileOffline) {
  start_pair();
  server_->stop();
  ASSERT_TRUE(
      a_->wait_until([](const CoreState& s) { return s.connection == ConnectionState::offline; }));
  EXPECT_EQ(a_->invoke("connect", target_args(b_id_)), Answer::rejected(json_str("not_connected")));
  EXPECT_TRUE(a_->now().device_id);  // the last ID is kept
}

TEST_F(TwoDevices, ReconnectDuringAnActiveSession) {
  start_pair();
  std::string id = a_calls_b();
  ASSERT_EQ(b_->invoke("respond", R"({"sessionId":")" + id + R"(","accept":true})"),
            Answer::resolved("null"));

  ASSERT_EQ(b_->invoke("reconnect"), Answer::resolved("null"));
  StateSnapshot b_after = b_->now();
  EXPECT_FALSE(b_after.incoming);
  EXPECT_EQ(b_after.incoming_end->cause, IncomingEndCause{incoming_end::Disconnected{}});
  EXPECT_TRUE(b_after.incoming_end->was_active);
  EXPECT_TRUE(b_after.incoming_end->password_changed);
  EXPECT_EQ(b_after.password, "222201");
  // The same key logs in again with the same ID.
  EXPECT_EQ(b_->wait_online(), b_id_);

  ASSERT_TRUE(a_->wait_until([](const CoreState& s) { return s.outgoing_end.has_value(); }));
  EXPECT_EQ(a_->now().outgoing_end->reason,
            OutgoingEndReason{outgoing_end::Hangup{client::HangupReason::peer_gone}});
  ASSERT_TRUE(a_->wait_published());
  ASSERT_TRUE(b_->wait_published());
}

}  // namespace
}  // namespace ondrel::app
