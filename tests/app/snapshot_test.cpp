#include "app/snapshot.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core_fixtures.hpp"

namespace ondrel::app {
namespace {

using namespace testing;

// The state right after setup: only the device name and the first password are known.
CoreState after_setup() {
  CoreState s;
  s.device_name = "Sala 3";
  s.password = "048213";
  s.password_generator = counting_generator();
  return s;
}

std::string json_of(const CoreState& s) {
  return state_snapshot_to_json(snapshot(s));
}

// The text of online_idle() up to the outgoing request and after it, so that the cases below
// can name just the part they are about.
const std::string kIdleHead =
    R"({"version":10,"connection":"online","retry_in_secs":null,"server_error":null,)"
    R"("device_id":123456789,"device_name":"Sala 3","password":"048213",)"
    R"("viewer_name":"Suporte 1",)";

TEST(StateSnapshotJson, CharacteristicStates) {
  struct Case {
    const char* what;
    CoreState state;
    std::string json;
  };
  CoreState offline = online_idle();
  offline.connection = ConnectionState::offline;
  offline.retry_in_secs = 7;
  offline.server_error = ErrorCode::rate_limited;
  offline.viewer_name.reset();

  CoreState failed = after_setup();
  failed.connection = ConnectionState::failed;
  failed.version = 2;

  CoreState calling = online_idle();
  calling.outgoing = calling_without_id();
  calling.early_events = {
      client::event::Ringing{.session_id = "x", .device_name = "y", .ice_servers = {}}};

  CoreState ringing_and_pending = online_idle();
  ringing_and_pending.outgoing = ringing("out-1");
  ringing_and_pending.incoming = pending_incoming("in-1");

  CoreState active = online_idle();
  active.incoming = active_incoming("in-1");
  active.outgoing_end =
      OutgoingEnd{.target = kTargetId, .reason = outgoing_end::Cancelled{}, .at_ms = 3000};

  CoreState ended = online_idle();
  ended.password = "900001";
  ended.incoming_end = IncomingEnd{.viewer_name = "Técnico",
                                   .was_active = true,
                                   .cause = incoming_end::EndedByPeer{HangupReason::peer_gone},
                                   .password_changed = true,
                                   .at_ms = 20000};
  ended.outgoing_end = OutgoingEnd{.target = kTargetId,
                                   .reason = outgoing_end::Error{ErrorCode::target_offline},
                                   .at_ms = 19000};

  const Case cases[] = {
      {"after setup", after_setup(),
       R"({"version":0,"connection":"connecting","retry_in_secs":null,"server_error":null,)"
       R"("device_id":null,"device_name":"Sala 3","password":"048213","viewer_name":null,)"
       R"("outgoing":null,"outgoing_end":null,"incoming":null,"incoming_end":null})"},
      {"offline with a retry and a server error", offline,
       R"({"version":10,"connection":"offline","retry_in_secs":7,"server_error":"rate_limited",)"
       R"("device_id":123456789,"device_name":"Sala 3","password":"048213","viewer_name":null,)"
       R"("outgoing":null,"outgoing_end":null,"incoming":null,"incoming_end":null})"},
      {"failed", failed,
       R"({"version":2,"connection":"failed","retry_in_secs":null,"server_error":null,)"
       R"("device_id":null,"device_name":"Sala 3","password":"048213","viewer_name":null,)"
       R"("outgoing":null,"outgoing_end":null,"incoming":null,"incoming_end":null})"},
      {"request recorded, not yet sent; early events stay out", calling,
       kIdleHead +
           R"("outgoing":{"session_id":null,"target":555666777,"stage":"calling",)"
           R"("device_name":null},"outgoing_end":null,"incoming":null,"incoming_end":null})"},
      {"ringing request and pending incoming request", ringing_and_pending,
       kIdleHead +
           R"("outgoing":{"session_id":"out-1","target":555666777,"stage":"ringing",)"
           R"("device_name":"Caixa"},"outgoing_end":null,)"
           R"("incoming":{"session_id":"in-1","from":222333444,"viewer_name":"Técnico",)"
           R"("stage":"pending","since_ms":1000,"deadline_ms":61000},"incoming_end":null})"},
      {"active session after a cancelled request", active,
       kIdleHead +
           R"("outgoing":null,"outgoing_end":{"target":555666777,"reason":{"kind":"cancelled"},)"
           R"("at_ms":3000},"incoming":{"session_id":"in-1","from":222333444,)"
           R"("viewer_name":"Técnico","stage":"active","since_ms":5000,"deadline_ms":null},)"
           R"("incoming_end":null})"},
      {"both requests ended", ended,
       R"({"version":10,"connection":"online","retry_in_secs":null,"server_error":null,)"
       R"("device_id":123456789,"device_name":"Sala 3","password":"900001",)"
       R"("viewer_name":"Suporte 1","outgoing":null,"outgoing_end":{"target":555666777,)"
       R"("reason":{"kind":"error","code":"target_offline"},"at_ms":19000},"incoming":null,)"
       R"("incoming_end":{"viewer_name":"Técnico","was_active":true,)"
       R"("cause":{"kind":"ended_by_peer","reason":"peer_gone"},"password_changed":true,)"
       R"("at_ms":20000}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_of(c.state), c.json) << c.what;
  }
}

TEST(StateSnapshotJson, EveryOutgoingEndReason) {
  struct Case {
    OutgoingEndReason reason;
    std::string json;
  };
  const Case cases[] = {
      {outgoing_end::Hangup{HangupReason::declined}, R"({"kind":"hangup","reason":"declined"})"},
      {outgoing_end::Error{ErrorCode::self_connect}, R"({"kind":"error","code":"self_connect"})"},
      {outgoing_end::Cancelled{}, R"({"kind":"cancelled"})"},
      {outgoing_end::Disconnected{}, R"({"kind":"disconnected"})"},
  };
  for (const auto& c : cases) {
    CoreState s = online_idle();
    s.outgoing_end = OutgoingEnd{.target = kTargetId, .reason = c.reason, .at_ms = 42};
    EXPECT_EQ(json_of(s), kIdleHead + R"("outgoing":null,"outgoing_end":{"target":555666777,)" +
                              R"("reason":)" + c.json +
                              R"(,"at_ms":42},"incoming":null,"incoming_end":null})");
  }
}

TEST(StateSnapshotJson, EveryIncomingEndCause) {
  struct Case {
    IncomingEndCause cause;
    bool was_active;
    std::string json;
  };
  const Case cases[] = {
      {incoming_end::DeclinedByYou{}, false, R"({"kind":"declined_by_you"})"},
      {incoming_end::Expired{}, false, R"({"kind":"expired"})"},
      {incoming_end::EndedByYou{}, true, R"({"kind":"ended_by_you"})"},
      {incoming_end::EndedByPeer{HangupReason::auth_failed}, true,
       R"({"kind":"ended_by_peer","reason":"auth_failed"})"},
      {incoming_end::Disconnected{}, false, R"({"kind":"disconnected"})"},
  };
  for (const auto& c : cases) {
    CoreState s = online_idle();
    s.incoming_end = IncomingEnd{.viewer_name = "Ana",
                                 .was_active = c.was_active,
                                 .cause = c.cause,
                                 .password_changed = c.was_active,
                                 .at_ms = 7};
    const std::string flag = c.was_active ? "true" : "false";
    EXPECT_EQ(json_of(s), kIdleHead + R"("outgoing":null,"outgoing_end":null,"incoming":null,)" +
                              R"("incoming_end":{"viewer_name":"Ana","was_active":)" + flag +
                              R"(,"cause":)" + c.json + R"(,"password_changed":)" + flag +
                              R"(,"at_ms":7}})");
  }
}

TEST(StateSnapshotJson, EveryNameOfTheEnumerations) {
  const std::pair<ErrorCode, const char*> codes[] = {
      {ErrorCode::bad_request, "bad_request"},
      {ErrorCode::unsupported_protocol, "unsupported_protocol"},
      {ErrorCode::unauthorized, "unauthorized"},
      {ErrorCode::target_offline, "target_offline"},
      {ErrorCode::target_busy, "target_busy"},
      {ErrorCode::self_connect, "self_connect"},
      {ErrorCode::session_not_found, "session_not_found"},
      {ErrorCode::rate_limited, "rate_limited"},
      {ErrorCode::internal, "internal"},
  };
  for (const auto& [code, name] : codes) {
    CoreState s = after_setup();
    s.server_error = code;
    EXPECT_NE(json_of(s).find(std::string(R"("server_error":")") + name + R"(",)"),
              std::string::npos)
        << name;
  }
  const std::pair<HangupReason, const char*> reasons[] = {
      {HangupReason::ended, "ended"},
      {HangupReason::declined, "declined"},
      {HangupReason::auth_failed, "auth_failed"},
      {HangupReason::peer_gone, "peer_gone"},
      {HangupReason::timeout, "timeout"},
      {HangupReason::error, "error"},
  };
  for (const auto& [reason, name] : reasons) {
    CoreState s = after_setup();
    s.outgoing_end =
        OutgoingEnd{.target = kTargetId, .reason = outgoing_end::Hangup{reason}, .at_ms = 1};
    EXPECT_NE(json_of(s).find(std::string(R"({"kind":"hangup","reason":")") + name + R"("})"),
              std::string::npos)
        << name;
  }
}

TEST(StateSnapshotJson, TextsAreEscapedMinimally) {
  CoreState s = after_setup();
  s.viewer_name = "Jo\"\\ão/\x7f";
  s.device_name = std::string("\b\t\n\f\r\x01\x1f\0", 8);
  const std::string json = json_of(s);
  EXPECT_NE(json.find(R"("viewer_name":"Jo\"\\ão/)"
                      "\x7f"
                      R"(")"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("device_name":"\b\t\n\f\r\u0001\u001f\u0000")"), std::string::npos)
      << json;
}

TEST(Snapshot, CopiesTheVisibleStateAndChangesNothing) {
  CoreState s = online_idle();
  s.incoming = pending_incoming();
  s.outgoing = calling_without_id();
  const StateSnapshot first = snapshot(s);
  EXPECT_EQ(s.version, 10u);
  EXPECT_EQ(first, snapshot(s));
  EXPECT_EQ(state_snapshot_to_json(first), state_snapshot_to_json(snapshot(s)));

  // Owned by its taker: later changes of the state do not reach it.
  s.incoming->viewer_name = "mudou";
  s.outgoing->session_id = "agora";
  EXPECT_EQ(first.incoming->viewer_name, "Técnico");
  EXPECT_FALSE(first.outgoing->session_id);
}

}  // namespace
}  // namespace ondrel::app
