/*
 * Tests the core state machine. apply_event is checked against tables of start state, event,
 * expected change and effects; the lower-level helpers it relies on get cases of their own. Every
 * case starts from online_idle() at version 10, describes its start as a Change lambda, and
 * compares all fields but the password generator with an expected state built the same way. The
 * tests pin down version counting: apply_event adds one per event and abort_outgoing adds one per
 * call. end_incoming, end_outgoing, connection_lost and buffer_early_event leave the version
 * alone. The replay and lifecycle tests chain calls in the order connect and respond make them.
 */
#include "app/core_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core_fixtures.hpp"

namespace ondrel::app {
namespace {

using namespace testing;
namespace ev = client::event;

// The fixed clock for table rows. Deadlines and end records derive from it; for example, a new
// request's deadline is T + 60000 = 80000.
constexpr std::uint64_t T = 20000;

// Every field but the generator, each under its own name in a failure.
void expect_same_state(const CoreState& actual, const CoreState& expected,
                       const std::string& what) {
  // Attaches `what` to every failing expectation below, so a failure names the row that caused it.
  SCOPED_TRACE(what);
  EXPECT_EQ(actual.connection, expected.connection);
  EXPECT_EQ(actual.retry_in_secs, expected.retry_in_secs);
  EXPECT_EQ(actual.server_error, expected.server_error);
  EXPECT_EQ(actual.device_id, expected.device_id);
  EXPECT_EQ(actual.device_name, expected.device_name);
  // The generator's effect shows up here: a fresh counting_generator makes the first replacement
  // "900001", while online_idle's own password is "048213".
  EXPECT_EQ(actual.password, expected.password);
  EXPECT_EQ(actual.viewer_name, expected.viewer_name);
  EXPECT_EQ(actual.incoming, expected.incoming);
  EXPECT_EQ(actual.incoming_requests, expected.incoming_requests);
  EXPECT_EQ(actual.incoming_end, expected.incoming_end);
  EXPECT_EQ(actual.outgoing, expected.outgoing);
  EXPECT_EQ(actual.outgoing_end, expected.outgoing_end);
  EXPECT_EQ(actual.early_events, expected.early_events);
  // Compared exactly, so one increment too many or too few fails the row.
  EXPECT_EQ(actual.version, expected.version);
}

using Change = std::function<void(CoreState&)>;

// online_idle() with `change` applied.
CoreState make(const Change& change) {
  // Each call builds a fresh state with its own generator, so every row's password sequence
  // restarts at "900001".
  CoreState s = online_idle();
  change(s);
  return s;
}

// Used both as a start (plain online_idle) and as a change (the event alters nothing but the
// version).
const Change kNoChange = [](CoreState&) {};

// The sender is always kPeerId; rows vary only the session ID and the raw, uncleaned viewer name.
ev::Incoming incoming_event(std::string session_id, std::string viewer_name = "Maria") {
  return ev::Incoming{.session_id = std::move(session_id),
                      .from = kPeerId,
                      .viewer_name = std::move(viewer_name),
                      .ice_servers = {client::IceServer{{"stun:stun.example.org"}, {}, {}}}};
}

ev::Ringing ringing_event(std::string session_id, std::string device_name = "Caixa 2") {
  return ev::Ringing{.session_id = std::move(session_id),
                     .device_name = std::move(device_name),
                     .ice_servers = {}};
}

// Without a session_id the event takes the path tested in ErrorEventsWithoutSessionId; with one,
// it is matched against the requests.
ev::Error error_event(ErrorCode code, std::optional<std::string> session_id = std::nullopt) {
  return ev::Error{.code = code, .session_id = std::move(session_id), .message = "detalhe"};
}

// at_ms is T so the record equals ends that apply_event writes when called at time T.
OutgoingEnd ended_outgoing(OutgoingEndReason reason) {
  return OutgoingEnd{.target = kTargetId, .reason = reason, .at_ms = T};
}

// password_changed follows was_active because the tests expect a new password only when an active
// session ends.
IncomingEnd ended_incoming(bool was_active, IncomingEndCause cause) {
  return IncomingEnd{.viewer_name = "Técnico",
                     .was_active = was_active,
                     .cause = cause,
                     .password_changed = was_active,
                     .at_ms = T};
}

// One row of a run_steps table.
struct Step {
  std::string what;
  Change start;       // applied to online_idle()
  ClientEvent event;  // applied at time T
  // Written as a diff: only the fields the event alters, so unchanged fields are checked
  // implicitly by comparing with the start.
  Change change;      // what the event changes, applied to the start state (version aside)
  Effects effects;
};

// One row of the event table: from the start state, the event gives exactly the changed state,
// exactly these effects, and one more version, whatever the event did.
void run_steps(const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    // The actual and expected states come from the same start, so only step.change and the version
    // separate them.
    CoreState state = make(step.start);
    CoreState expected = make(step.start);
    step.change(expected);
    // Set apart from the change: 10 becomes 11 even for rows whose change is kNoChange, such as a
    // discarded ringing.
    expected.version = state.version + 1;
    // apply_event changes state in place and returns the effects for the caller to carry out.
    Effects effects = apply_event(state, step.event, T);
    expect_same_state(state, expected, step.what);
    EXPECT_EQ(effects, step.effects) << step.what;
  }
}

TEST(ApplyEvent, ConnectionEvents) {
  run_steps({
      {"Connecting clears the retry and keeps the ID and the server error",
       [](CoreState& s) {
         // The start is offline with a pending retry and a server error, so the row can show which
         // of the three Connecting resets.
         s.connection = ConnectionState::offline;
         s.retry_in_secs = 7;
         s.server_error = ErrorCode::rate_limited;
       },
       ev::Connecting{},
       [](CoreState& s) {
         s.connection = ConnectionState::connecting;
         s.retry_in_secs.reset();
       },
       {}},
      {"Online clears the server error and the retry and takes the new ID",
       [](CoreState& s) {
         s.connection = ConnectionState::connecting;
         s.retry_in_secs = 3;
         s.server_error = ErrorCode::unauthorized;
         // A different ID than kOwnId, so that Online's replacement of it is visible.
         s.device_id = 111222333;
       },
       ev::Online{.device_id = kOwnId},
       [](CoreState& s) {
         s.connection = ConnectionState::online;
         s.retry_in_secs.reset();
         // Online clears the server error, unlike Connecting, which keeps rate_limited.
         s.server_error.reset();
         s.device_id = kOwnId;
       },
       {}},
      {"Offline without requests keeps the ID and the server error",
       [](CoreState& s) { s.server_error = ErrorCode::internal; },
       ev::Offline{.retry_in_secs = 7},
       [](CoreState& s) {
         s.connection = ConnectionState::offline;
         s.retry_in_secs = 7;
       },
       {}},
      {"Offline ends a pending request and an unsent outgoing request as disconnected",
       [](CoreState& s) {
         // Request 7 from pending_incoming, plus an outgoing request with no ID and one buffered
         // ringing.
         s.incoming = pending_incoming();
         s.outgoing = calling_without_id();
         s.early_events = {ringing_event("out-1")};
       },
       ev::Offline{.retry_in_secs = 7},
       [](CoreState& s) {
         s.connection = ConnectionState::offline;
         s.retry_in_secs = 7;
         // The unsent request ends and its buffered events go with it.
         s.outgoing.reset();
         s.outgoing_end = ended_outgoing(outgoing_end::Disconnected{});
         s.early_events.clear();
         s.incoming.reset();
         // The pending request ends as not active, so the password is kept. The effects release
         // the window and cancel timer 7, the request number of pending_incoming.
         s.incoming_end = ended_incoming(false, incoming_end::Disconnected{});
       },
       {effect::ReleaseWindow{}, effect::CancelExpiryTimer{.request = 7}}},
      {"Offline ends an active session with a new password and no effects",
       [](CoreState& s) {
         s.incoming = active_incoming();
         s.outgoing = ringing();
       },
       ev::Offline{.retry_in_secs = 0},
       [](CoreState& s) {
         s.connection = ConnectionState::offline;
         s.retry_in_secs = 0;
         s.outgoing.reset();
         s.outgoing_end = ended_outgoing(outgoing_end::Disconnected{});
         s.incoming.reset();
         s.incoming_end = ended_incoming(true, incoming_end::Disconnected{});
         // The active session's end replaces the password with the generator's first value. No
         // effects follow, because an active request has no expiry timer to cancel.
         s.password = "900001";
       },
       {}},
  });
}

TEST(ApplyEvent, IncomingEvents) {
  run_steps({
      {"a first request is pending with its deadline; the last end is cleared",
       [](CoreState& s) {
         // An earlier end record is present to show that a new request clears it.
         s.incoming_end = ended_incoming(true, incoming_end::EndedByYou{});
         // A ringing outgoing request does not block an incoming one.
         s.outgoing = ringing();
       },
       incoming_event("in-9", "  Maria\tSouza\u200B "),
       [](CoreState& s) {
         s.incoming = Incoming{.session_id = "in-9",
                               .from = kPeerId,
                               .viewer_name = "Maria Souza",
                               .stage = IncomingStage::pending,
                               .since_ms = T,
                               .deadline_ms = T + 60000,
                               .request = 8};
         s.incoming_requests = 8;
         s.incoming_end.reset();
       },
       {effect::BringToFront{}, effect::StartExpiryTimer{.delay_ms = 60000, .request = 8}}},
      {"a request is taken, never kept, while an outgoing request has no ID",
       [](CoreState& s) { s.outgoing = calling_without_id(); },
       incoming_event("in-9"),
       [](CoreState& s) {
         // Incoming events are applied at once rather than buffered, even while the outgoing
         // request lacks an ID, so early_events stays empty.
         s.incoming = Incoming{.session_id = "in-9",
                               .from = kPeerId,
                               .viewer_name = "Maria",
                               .since_ms = T,
                               .deadline_ms = T + 60000,
                               .request = 8};
         s.incoming_requests = 8;
       },
       {effect::BringToFront{}, effect::StartExpiryTimer{.delay_ms = 60000, .request = 8}}},
      {"a 100-character viewer name is kept as its first 64 characters after cleaning",
       kNoChange,
       incoming_event("in-9", " " + std::string(100, 'x')),
       [](CoreState& s) {
         // The leading space is removed first, then the 100 x's are cut to 64.
         s.incoming = Incoming{.session_id = "in-9",
                               .from = kPeerId,
                               .viewer_name = std::string(64, 'x'),
                               .since_ms = T,
                               .deadline_ms = T + 60000,
                               .request = 8};
         s.incoming_requests = 8;
       },
       {effect::BringToFront{}, effect::StartExpiryTimer{.delay_ms = 60000, .request = 8}}},
      {"the same session again changes nothing",
       [](CoreState& s) { s.incoming = pending_incoming("in-1"); },
       incoming_event("in-1"),
       kNoChange,
       {}},
      {"another session while one is pending is hung up with error",
       [](CoreState& s) { s.incoming = pending_incoming("in-1"); },
       incoming_event("in-2"),
       kNoChange,
       {effect::SendHangup{.session_id = "in-2", .reason = HangupReason::error}}},
      {"another session while one is active is hung up with error",
       [](CoreState& s) { s.incoming = active_incoming("in-1"); },
       incoming_event("in-2"),
       kNoChange,
       {effect::SendHangup{.session_id = "in-2", .reason = HangupReason::error}}},
  });
}

// Session IDs may repeat, but request numbers never do. A second request on "in-1" gets number 9
// and a timer of its own, so it is distinct from the cancelled timer 8.
TEST(ApplyEvent, ARequestThatReusesASessionIdIsANewRequestWithATimerOfItsOwn) {
  CoreState s = online_idle();
  // The positional initializer is delay_ms then request.
  EXPECT_EQ(apply_event(s, incoming_event("in-1"), T),
            (Effects{effect::BringToFront{}, effect::StartExpiryTimer{60000, 8}}));
  // Ending the pending request releases the window and cancels timer 8.
  EXPECT_EQ(apply_event(s, ev::Hangup{.session_id = "in-1", .reason = HangupReason::ended}, T),
            (Effects{effect::ReleaseWindow{}, effect::CancelExpiryTimer{8}}));
  EXPECT_EQ(apply_event(s, incoming_event("in-1"), T + 50000),
            (Effects{effect::BringToFront{}, effect::StartExpiryTimer{60000, 9}}));
  ASSERT_TRUE(s.incoming);
  EXPECT_EQ(s.incoming->request, 9u);
  // The deadline counts from the new arrival: 20000 + 50000 + 60000 = 130000.
  EXPECT_EQ(s.incoming->deadline_ms, T + 50000 + 60000);
}

TEST(ApplyEvent, RingingAndSignalEvents) {
  run_steps({
      {"the matching request rings with the cleaned name",
       [](CoreState& s) { s.outgoing = calling_with_id("out-1"); },
       ringing_event("out-1", " Caixa\u200B\t 2 "),
       [](CoreState& s) {
         // The whitespace run "\t " collapses to one space and the zero-width character is
         // dropped, giving "Caixa 2".
         s.outgoing->stage = OutgoingStage::ringing;
         s.outgoing->device_name = "Caixa 2";
       },
       {}},
      {"a second ringing replaces the name",
       [](CoreState& s) { s.outgoing = ringing("out-1"); },
       ringing_event("out-1", "Outra"),
       [](CoreState& s) { s.outgoing->device_name = "Outra"; },
       {}},
      {"a 100-character device name is kept as its first 64 characters",
       [](CoreState& s) { s.outgoing = calling_with_id("out-1"); },
       ringing_event("out-1", std::string(100, 'y')),
       [](CoreState& s) {
         s.outgoing->stage = OutgoingStage::ringing;
         // Device names are capped at 64 characters, like viewer names.
         s.outgoing->device_name = std::string(64, 'y');
       },
       {}},
      {"ringing is kept while the request has no ID",
       [](CoreState& s) { s.outgoing = calling_without_id(); },
       ringing_event("out-1"),
       [](CoreState& s) { s.early_events = {ringing_event("out-1")}; },
       {}},
      {"ringing without an outgoing request is discarded",
       kNoChange,
       ringing_event("out-1"),
       kNoChange,
       {}},
      {"ringing for another session is discarded once the request has its ID",
       [](CoreState& s) { s.outgoing = calling_with_id("out-1"); },
       ringing_event("OUT-1"),
       kNoChange,
       {}},
      {"ringing is matched against the outgoing request only, not the incoming one",
       [](CoreState& s) { s.incoming = pending_incoming("in-1"); },
       ringing_event("in-1"),
       kNoChange,
       {}},
      {"a signal changes nothing",
       [](CoreState& s) { s.outgoing = ringing("out-1"); },
       ev::Signal{.session_id = "out-1", .data = client::signal::Offer{.sdp = "v=0"}},
       kNoChange,
       {}},
      {"a signal is never kept",
       [](CoreState& s) { s.outgoing = calling_without_id(); },
       ev::Signal{.session_id = "out-1", .data = client::signal::EndOfCandidates{}},
       kNoChange,
       {}},
  });
}

TEST(ApplyEvent, HangupEvents) {
  run_steps({
      {"the ringing request ends with the reason and the buffer is emptied",
       [](CoreState& s) {
         s.outgoing = ringing("out-1");
         // A buffered entry with an unrelated ID, which is still cleared when the request ends.
         s.early_events = {ringing_event("stale")};
       },
       ev::Hangup{.session_id = "out-1", .reason = HangupReason::declined},
       [](CoreState& s) {
         s.outgoing.reset();
         // The peer's hangup reason is carried into the end record unchanged.
         s.outgoing_end = ended_outgoing(outgoing_end::Hangup{HangupReason::declined});
         s.early_events.clear();
       },
       {}},
      {"a pending request ends by the peer, releasing the window and keeping the password",
       [](CoreState& s) { s.incoming = pending_incoming("in-1"); },
       ev::Hangup{.session_id = "in-1", .reason = HangupReason::peer_gone},
       [](CoreState& s) {
         s.incoming.reset();
         // A peer ending a pending request keeps the password, and the window and timer 7 are
         // released.
         s.incoming_end = ended_incoming(false, incoming_end::EndedByPeer{HangupReason::peer_gone});
       },
       {effect::ReleaseWindow{}, effect::CancelExpiryTimer{.request = 7}}},
      {"an active session ends by the peer with a new password and no effects",
       [](CoreState& s) { s.incoming = active_incoming("in-1"); },
       ev::Hangup{.session_id = "in-1", .reason = HangupReason::ended},
       [](CoreState& s) {
         s.incoming.reset();
         s.incoming_end = ended_incoming(true, incoming_end::EndedByPeer{HangupReason::ended});
         // Only an active session's end draws a new password, and it needs no effects.
         s.password = "900001";
       },
       {}},
      {"with both requests on one session ID the outgoing one ends first",
       [](CoreState& s) {
         // Both requests share one ID. Outgoing is matched first and the event stops there, so the
         // incoming request stays pending.
         s.outgoing = ringing("same");
         s.incoming = pending_incoming("same");
       },
       ev::Hangup{.session_id = "same", .reason = HangupReason::timeout},
       [](CoreState& s) {
         s.outgoing.reset();
         s.outgoing_end = ended_outgoing(outgoing_end::Hangup{HangupReason::timeout});
       },
       {}},
      {"a hangup is kept while the request has no ID",
       [](CoreState& s) { s.outgoing = calling_without_id(); },
       ev::Hangup{.session_id = "out-1", .reason = HangupReason::declined},
       [](CoreState& s) {
         // Buffered unchanged, to be replayed once the ID is known.
         s.early_events = {ev::Hangup{.session_id = "out-1", .reason = HangupReason::declined}};
       },
       {}},
      {"an unmatched hangup is discarded",
       [](CoreState& s) { s.incoming = pending_incoming(); },
       ev::Hangup{.session_id = "other", .reason = HangupReason::ended},
       kNoChange,
       {}},
  });
}

TEST(ApplyEvent, ErrorEventsWithoutSessionId) {
  run_steps({
      {"a calling request without ID ends with the code; server_error stays none",
       [](CoreState& s) {
         // The buffer holds an entry, to show that ending the request empties it.
         s.outgoing = calling_without_id();
         s.early_events = {ringing_event("out-1")};
       },
       error_event(ErrorCode::target_offline),
       [](CoreState& s) {
         s.outgoing.reset();
         // The buffered ringing is dropped with the request it belonged to.
         s.outgoing_end = ended_outgoing(outgoing_end::Error{ErrorCode::target_offline});
         s.early_events.clear();
       },
       {}},
      {"a calling request with ID ends with the code; an earlier server_error is kept",
       [](CoreState& s) {
         s.outgoing = calling_with_id();
         // Kept because the code ended the calling request instead of becoming the server error.
         s.server_error = ErrorCode::rate_limited;
       },
       error_event(ErrorCode::self_connect),
       [](CoreState& s) {
         s.outgoing.reset();
         s.outgoing_end = ended_outgoing(outgoing_end::Error{ErrorCode::self_connect});
       },
       {}},
      {"unauthorized leaves the calling request and becomes the server error",
       [](CoreState& s) { s.outgoing = calling_without_id(); },
       error_event(ErrorCode::unauthorized),
       [](CoreState& s) { s.server_error = ErrorCode::unauthorized; },
       {}},
      {"unsupported_protocol leaves the calling request and becomes the server error",
       [](CoreState& s) { s.outgoing = calling_with_id(); },
       error_event(ErrorCode::unsupported_protocol),
       [](CoreState& s) { s.server_error = ErrorCode::unsupported_protocol; },
       {}},
      {"a ringing request is not ended by an error without session ID",
       [](CoreState& s) { s.outgoing = ringing(); },
       error_event(ErrorCode::target_offline),
       [](CoreState& s) { s.server_error = ErrorCode::target_offline; },
       {}},
      {"without an outgoing request the code becomes the server error",
       [](CoreState& s) {
         // An error without a session ID never touches the incoming request; bad_request replaces
         // the earlier internal.
         s.incoming = pending_incoming();
         s.server_error = ErrorCode::internal;
       },
       error_event(ErrorCode::bad_request),
       [](CoreState& s) { s.server_error = ErrorCode::bad_request; },
       {}},
  });
}

TEST(ApplyEvent, ErrorEventsWithSessionId) {
  run_steps({
      {"the matching outgoing request ends with the code",
       [](CoreState& s) { s.outgoing = ringing("out-1"); },
       error_event(ErrorCode::target_busy, "out-1"),
       [](CoreState& s) {
         s.outgoing.reset();
         // Matching is by session ID, so a ringing request ends here, unlike with an error that
         // has no ID.
         s.outgoing_end = ended_outgoing(outgoing_end::Error{ErrorCode::target_busy});
       },
       {}},
      {"a matching pending request ends by the peer with the reason error",
       [](CoreState& s) { s.incoming = pending_incoming("in-1"); },
       error_event(ErrorCode::internal, "in-1"),
       [](CoreState& s) {
         s.incoming.reset();
         // Whatever the error code, the peer's reason is recorded as HangupReason::error.
         s.incoming_end = ended_incoming(false, incoming_end::EndedByPeer{HangupReason::error});
       },
       {effect::ReleaseWindow{}, effect::CancelExpiryTimer{.request = 7}}},
      {"a matching active session ends by the peer with a new password",
       [](CoreState& s) { s.incoming = active_incoming("in-1"); },
       error_event(ErrorCode::session_not_found, "in-1"),
       [](CoreState& s) {
         s.incoming.reset();
         s.incoming_end = ended_incoming(true, incoming_end::EndedByPeer{HangupReason::error});
         // An active session ended by an error also draws a new password.
         s.password = "900001";
       },
       {}},
      {"an error with a session ID is kept while the request has no ID",
       [](CoreState& s) { s.outgoing = calling_without_id(); },
       error_event(ErrorCode::target_offline, "out-1"),
       [](CoreState& s) { s.early_events = {error_event(ErrorCode::target_offline, "out-1")}; },
       {}},
      {"an unmatched error with a session ID is discarded and never the server error",
       kNoChange,
       error_event(ErrorCode::internal, "nobody"),
       kNoChange,
       {}},
  });
}

// Seventeen events go into a buffer of kMaxEarlyEvents (16). The oldest, s1, is dropped, so slots
// 0 to 15 hold s2 to s17. The version reaches 27 because each buffered event still counts as a
// change.
TEST(EarlyEvents, KeepsTheNewestSixteenInArrivalOrder) {
  CoreState state = make([](CoreState& s) { s.outgoing = calling_without_id(); });
  for (int i = 1; i <= 17; ++i) {
    apply_event(state, ringing_event("s" + std::to_string(i)), T);
  }
  ASSERT_EQ(state.early_events.size(), kMaxEarlyEvents);
  for (std::size_t i = 0; i < kMaxEarlyEvents; ++i) {
    EXPECT_EQ(state.early_events[i], ClientEvent(ringing_event("s" + std::to_string(i + 2))));
  }
  EXPECT_EQ(state.version, 10u + 17u);
}

// buffer_early_event checks the same condition that apply_event buffers under, but never bumps the
// version.
TEST(EarlyEvents, BufferDirectlyOnlyWhileTheRequestHasNoId) {
  const ClientEvent event = ringing_event("x");
  struct Case {
    const char* what;
    Change start;
    std::size_t kept;
  };
  const Case cases[] = {
      {"no outgoing request", kNoChange, 0},
      {"request with its ID", [](CoreState& s) { s.outgoing = calling_with_id(); }, 0},
      {"request without ID", [](CoreState& s) { s.outgoing = calling_without_id(); }, 1},
  };
  for (const auto& c : cases) {
    CoreState state = make(c.start);
    buffer_early_event(state, event);
    EXPECT_EQ(state.early_events.size(), c.kept) << c.what;
    // Buffering on its own is not counted as a change; the caller's apply_event does that.
    EXPECT_EQ(state.version, 10u) << c.what;
  }
}

// What `connect` does once the client returns the session ID: store it, take the buffer, and
// replay the events of that ID, oldest first.
Effects store_id_and_replay(CoreState& state, const std::string& id, std::uint64_t now) {
  // The moved-from vector is left in an unspecified state, so clear() gives it a known empty state
  // before replay.
  auto taken = std::move(state.early_events);
  state.early_events.clear();
  // The ID is stored before replay, so find_outgoing matches and apply_event handles the events
  // instead of buffering them again.
  state.outgoing->session_id = id;
  Effects effects;
  for (const auto& event : taken) {
    // Events for other IDs are dropped. So are events with no ID, because nullopt never equals id.
    if (session_id_of(event) != id) continue;
    // Each replayed event bumps the version once, through apply_event.
    for (auto& e : apply_event(state, event, now)) effects.push_back(std::move(e));
  }
  return effects;
}

TEST(EarlyEvents, ReplayAfterTheIdIsStoredMatchesTheRequest) {
  CoreState state = make([](CoreState& s) { s.outgoing = calling_without_id(); });
  // Buffered now, then dropped at replay because its ID differs.
  apply_event(state, ringing_event("other"), T);
  apply_event(state, ringing_event("S", "Balcão"), T);
  apply_event(state, ev::Signal{.session_id = "S", .data = client::signal::EndOfCandidates{}}, T);
  // Two entries: "other" and the ringing for "S".
  ASSERT_EQ(state.early_events.size(), 2u);  // the signal is not kept

  const std::uint64_t before = state.version;
  Effects effects = store_id_and_replay(state, "S", T + 5);
  EXPECT_TRUE(effects.empty());
  ASSERT_TRUE(state.outgoing);
  EXPECT_EQ(state.outgoing->stage, OutgoingStage::ringing);
  EXPECT_EQ(state.outgoing->device_name, "Balcão");
  EXPECT_TRUE(state.early_events.empty());  // a replayed event is never kept again
  // Only the ringing for "S" was replayed; the "other" event was dropped without a version change.
  EXPECT_EQ(state.version, before + 1);     // one replayed event
}

TEST(EarlyEvents, ReplayedHangupEndsTheRequestAndLaterEventsAreDiscarded) {
  CoreState state = make([](CoreState& s) { s.outgoing = calling_without_id(); });
  // The hangup arrives before the ringing and is buffered first.
  apply_event(state, ev::Hangup{.session_id = "S", .reason = HangupReason::declined}, T);
  apply_event(state, ringing_event("S"), T);
  // The replayed hangup ends the request. The ringing after it then finds no outgoing request and
  // is discarded.
  store_id_and_replay(state, "S", T + 5);
  EXPECT_FALSE(state.outgoing);
  // at_ms is the replay time T + 5, not the arrival time T.
  EXPECT_EQ(state.outgoing_end, (OutgoingEnd{.target = kTargetId,
                                             .reason = outgoing_end::Hangup{HangupReason::declined},
                                             .at_ms = T + 5}));
  EXPECT_TRUE(state.early_events.empty());
}

TEST(EarlyEvents, SessionIdOfEachEvent) {
  EXPECT_EQ(session_id_of(ev::Connecting{}), std::nullopt);
  EXPECT_EQ(session_id_of(ev::Online{.device_id = kOwnId}), std::nullopt);
  EXPECT_EQ(session_id_of(ev::Offline{.retry_in_secs = 1}), std::nullopt);
  EXPECT_EQ(session_id_of(incoming_event("a")), "a");
  EXPECT_EQ(session_id_of(ringing_event("b")), "b");
  EXPECT_EQ(session_id_of(ev::Signal{.session_id = "c", .data = {}}), "c");
  // Only the session ID is set; the reason keeps its default.
  EXPECT_EQ(session_id_of(ev::Hangup{.session_id = "d"}), "d");
  EXPECT_EQ(session_id_of(error_event(ErrorCode::internal, "e")), "e");
  EXPECT_EQ(session_id_of(error_event(ErrorCode::internal)), std::nullopt);
}

// A pending request always releases the window and cancels timer 7. A hangup is sent only for
// causes on this side: declined, expired (sent as timeout) and ended. An active request sends only
// that hangup. A peer end or a disconnect sends none.
TEST(EndIncoming, EachCauseFromEachStage) {
  struct Case {
    IncomingStage stage;
    IncomingEndCause cause;
    Effects effects;
  };
  const effect::ReleaseWindow release;
  auto hangup = [](HangupReason r) {
    return effect::SendHangup{.session_id = "in-1", .reason = r};
  };
  const effect::CancelExpiryTimer cancel{.request = 7};
  const Case cases[] = {
      {IncomingStage::pending,
       incoming_end::DeclinedByYou{},
       {release, cancel, hangup(HangupReason::declined)}},
      {IncomingStage::pending,
       incoming_end::Expired{},
       {release, cancel, hangup(HangupReason::timeout)}},
      {IncomingStage::pending,
       incoming_end::EndedByYou{},
       {release, cancel, hangup(HangupReason::ended)}},
      {IncomingStage::pending,
       incoming_end::EndedByPeer{HangupReason::peer_gone},
       {release, cancel}},
      {IncomingStage::pending, incoming_end::Disconnected{}, {release, cancel}},
      {IncomingStage::active, incoming_end::EndedByYou{}, {hangup(HangupReason::ended)}},
      {IncomingStage::active, incoming_end::DeclinedByYou{}, {hangup(HangupReason::declined)}},
      {IncomingStage::active, incoming_end::EndedByPeer{HangupReason::auth_failed}, {}},
      {IncomingStage::active, incoming_end::Disconnected{}, {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const bool active = c.stage == IncomingStage::active;
    // The outgoing side is filled in so the test can check that end_incoming leaves it alone.
    CoreState state = make([&](CoreState& s) {
      s.incoming = active ? active_incoming("in-1") : pending_incoming("in-1");
      s.outgoing = calling_without_id();
      s.early_events = {ringing_event("x")};
      s.outgoing_end = ended_outgoing(outgoing_end::Cancelled{});
    });
    // Called directly, without an event, so the version is not bumped.
    Effects effects = end_incoming(state, c.cause, T);
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(effects, c.effects);
    EXPECT_FALSE(state.incoming);
    EXPECT_EQ(state.incoming_end, ended_incoming(active, c.cause));
    // The generator's first value replaces "048213" only for an active session.
    EXPECT_EQ(state.password, active ? "900001" : "048213");
    EXPECT_EQ(state.version, 10u);
    // The outgoing side is not touched.
    EXPECT_EQ(state.outgoing, calling_without_id());
    EXPECT_EQ(state.early_events.size(), 1u);
    EXPECT_EQ(state.outgoing_end, ended_outgoing(outgoing_end::Cancelled{}));
  }
}

// With no request, end_incoming returns no effects and keeps the older end record.
TEST(EndIncoming, WithoutARequestNothingChanges) {
  CoreState state =
      make([](CoreState& s) { s.incoming_end = ended_incoming(true, incoming_end::Expired{}); });
  EXPECT_TRUE(end_incoming(state, incoming_end::DeclinedByYou{}, T).empty());
  expect_same_state(state, make([](CoreState& s) {
                      s.incoming_end = ended_incoming(true, incoming_end::Expired{});
                    }),
                    "no incoming request");
}

TEST(EndIncoming, EverySessionEndDrawsAFreshPassword) {
  CoreState state = online_idle();
  // Each end draws the next generator value: 900001, 900002, 900003.
  for (std::string expected : {"900001", "900002", "900003"}) {
    state.incoming = active_incoming();
    end_incoming(state, incoming_end::EndedByYou{}, T);
    EXPECT_EQ(state.password, expected);
  }
}

// With a request present, end_outgoing replaces the end record. Without one, it keeps the older
// record. In both cases it empties the buffer and leaves the version alone.
TEST(EndOutgoing, RecordsTheEndOrKeepsTheOldOneAndAlwaysEmptiesTheBuffer) {
  const OutgoingEndReason reasons[] = {outgoing_end::Hangup{HangupReason::auth_failed},
                                       outgoing_end::Error{ErrorCode::rate_limited},
                                       outgoing_end::Cancelled{}, outgoing_end::Disconnected{}};
  for (const auto& reason : reasons) {
    CoreState state = make([](CoreState& s) {
      s.outgoing = calling_without_id();
      s.early_events = {ringing_event("x")};
      // The reason is left default-constructed; the point is that it is overwritten.
      s.outgoing_end = OutgoingEnd{.target = 999888777, .reason = {}, .at_ms = 1};
    });
    end_outgoing(state, reason, T);
    EXPECT_FALSE(state.outgoing);
    EXPECT_EQ(state.outgoing_end, ended_outgoing(reason));
    EXPECT_TRUE(state.early_events.empty());
    EXPECT_EQ(state.version, 10u);
  }

  const OutgoingEnd earlier{.target = 999888777, .reason = outgoing_end::Cancelled{}, .at_ms = 1};
  CoreState state = make([&](CoreState& s) {
    s.outgoing_end = earlier;
    s.early_events = {ringing_event("x")};  // cannot happen without a request, but is cleared
  });
  // There is no outgoing request, so the earlier end is kept.
  end_outgoing(state, outgoing_end::Disconnected{}, T);
  EXPECT_EQ(state.outgoing_end, earlier);
  EXPECT_TRUE(state.early_events.empty());
  EXPECT_EQ(state.version, 10u);
}

TEST(FindOutgoing, MatchesOnlyAKnownIdByteForByte) {
  CoreState state = make([](CoreState& s) { s.outgoing = calling_without_id(); });
  // An empty string does not match a request that has no ID.
  EXPECT_EQ(find_outgoing(state, ""), nullptr);  // a request without ID matches nothing
  state.outgoing->session_id = "abc";
  EXPECT_EQ(find_outgoing(state, "ABC"), nullptr);
  EXPECT_EQ(find_outgoing(state, "abc "), nullptr);
  // The four-byte view with an embedded NUL does not match "abc"; IDs compare by length and every
  // byte.
  EXPECT_EQ(find_outgoing(state, std::string_view("abc\0", 4)), nullptr);
  Outgoing* found = find_outgoing(state, "abc");
  ASSERT_NE(found, nullptr);
  // The pointer aliases state.outgoing, so the write is seen through the state.
  found->stage = OutgoingStage::ringing;  // changed in place
  EXPECT_EQ(state.outgoing->stage, OutgoingStage::ringing);
  state.outgoing.reset();
  EXPECT_EQ(find_outgoing(state, "abc"), nullptr);
}

// connection_lost ends both sides as disconnected without bumping the version. Only a pending
// incoming request yields effects: release, and cancel timer 7.
TEST(ConnectionLost, EndsBothAsDisconnectedWithoutTouchingTheVersion) {
  struct Case {
    const char* what;
    Change start;
    Change change;
    Effects effects;
  };
  const Case cases[] = {
      {"nothing to end", kNoChange, kNoChange, {}},
      {"pending request and ringing request",
       [](CoreState& s) {
         s.incoming = pending_incoming();
         s.outgoing = ringing();
       },
       [](CoreState& s) {
         s.incoming.reset();
         s.incoming_end = ended_incoming(false, incoming_end::Disconnected{});
         s.outgoing.reset();
         s.outgoing_end = ended_outgoing(outgoing_end::Disconnected{});
       },
       {effect::ReleaseWindow{}, effect::CancelExpiryTimer{.request = 7}}},
      {"active session and unsent request with kept events",
       [](CoreState& s) {
         s.incoming = active_incoming();
         s.outgoing = calling_without_id();
         s.early_events = {ringing_event("x"), ringing_event("y")};
       },
       [](CoreState& s) {
         s.incoming.reset();
         s.incoming_end = ended_incoming(true, incoming_end::Disconnected{});
         s.password = "900001";
         s.outgoing.reset();
         s.outgoing_end = ended_outgoing(outgoing_end::Disconnected{});
         s.early_events.clear();
       },
       {}},
  };
  for (const auto& c : cases) {
    CoreState state = make(c.start);
    CoreState expected = make(c.start);
    c.change(expected);
    // The effects are checked before the state, but connection_lost has already run by then.
    EXPECT_EQ(connection_lost(state, T), c.effects) << c.what;
    expect_same_state(state, expected, c.what);
  }
}

// Only an outgoing request with no ID for the given target ends, as disconnected. In every case,
// even with nothing to end, the version goes up by one.
TEST(AbortOutgoing, EndsOnlyTheUnsentRequestForTheTargetAndAlwaysCountsAChange) {
  struct Case {
    const char* what;
    Change start;
    DeviceId target;
    Change change;
  };
  const Case cases[] = {
      {"unsent request for the target",
       [](CoreState& s) {
         s.outgoing = calling_without_id();
         s.early_events = {ringing_event("x")};
       },
       kTargetId,
       [](CoreState& s) {
         s.outgoing.reset();
         s.outgoing_end = ended_outgoing(outgoing_end::Disconnected{});
         s.early_events.clear();
       }},
      {"unsent request for another target", [](CoreState& s) { s.outgoing = calling_without_id(); },
       999888777, kNoChange},
      {"request that already has its ID", [](CoreState& s) { s.outgoing = calling_with_id(); },
       kTargetId, kNoChange},
      {"no request", kNoChange, kTargetId, kNoChange},
  };
  for (const auto& c : cases) {
    CoreState state = make(c.start);
    CoreState expected = make(c.start);
    c.change(expected);
    // Set for all four rows, including the ones where nothing else changes.
    expected.version = state.version + 1;
    abort_outgoing(state, c.target, T);
    expect_same_state(state, expected, c.what);
  }
}

TEST(Lifecycle, IncomingRequestAcceptedThenEndedByPeerThenANewRequest) {
  CoreState state = online_idle();
  // At time 1000 the request gets number 8 and deadline 61000, and the version goes to 11.
  apply_event(state, incoming_event("in-1", "Ana"), 1000);
  // What respond does when the user accepts.
  state.incoming->stage = IncomingStage::active;
  // The fields respond changes on acceptance, done by hand; the version becomes 12.
  state.incoming->since_ms = 4000;
  state.incoming->deadline_ms.reset();
  ++state.version;

  Effects effects =
      apply_event(state, ev::Hangup{.session_id = "in-1", .reason = HangupReason::peer_gone}, 9000);
  EXPECT_TRUE(effects.empty());
  EXPECT_EQ(state.password, "900001");
  EXPECT_EQ(state.incoming_end,
            (IncomingEnd{.viewer_name = "Ana",
                         .was_active = true,
                         .cause = incoming_end::EndedByPeer{HangupReason::peer_gone},
                         .password_changed = true,
                         .at_ms = 9000}));

  // The new request at 10000 clears the end record and brings the version to 14.
  apply_event(state, incoming_event("in-2"), 10000);
  EXPECT_FALSE(state.incoming_end);
  EXPECT_EQ(state.incoming->session_id, "in-2");
  EXPECT_EQ(state.version, 14u);  // three events and the acceptance
}

}  // namespace
}  // namespace ondrel::app
