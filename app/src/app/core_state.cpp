/*
 * Implements the state machine's transitions. apply_event sends each client event to a handler,
 * which updates CoreState and returns Effects for the caller to run, then bumps version once.
 * end_incoming, end_outgoing and connection_lost are the shared ending paths, used both by the
 * handlers and by the controller. An event whose session matches no known request is buffered
 * while an outgoing request still lacks its session ID; session_id_of lets those events be picked
 * out for replay. Nothing here locks, so the caller holds the core lock around each call.
 */
#include "app/core_state.hpp"

#include <type_traits>
#include <utility>

#include "app/names.hpp"

namespace ondrel::app {
namespace {

// Merges several lambdas into one visitor for std::visit; as an aggregate it is deduced in C++20
// without a deduction guide.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Matches only on the exact session ID. Once a request has ended and been cleared this returns
// null, so a late event for it falls through to buffering.
Incoming* matching_incoming(CoreState& state, std::string_view session_id) {
  return state.incoming && state.incoming->session_id == session_id ? &*state.incoming : nullptr;
}

// Codes that are about the login, not about a request in flight.
bool is_login_error(ErrorCode code) {
  // These errors go to server_error even while an outgoing request is calling, instead of ending
  // that request.
  return code == ErrorCode::unsupported_protocol || code == ErrorCode::unauthorized;
}

// The hangup this side sends when it ends an incoming request itself; none for the others.
std::optional<HangupReason> own_hangup_reason(const IncomingEndCause& cause) {
  // Only causes this side chooses yield a hangup. The catch-all maps EndedByPeer and Disconnected
  // to none, so no hangup is sent for them.
  return std::visit(Overloaded{
                        [](incoming_end::DeclinedByYou) -> std::optional<HangupReason> {
                          return HangupReason::declined;
                        },
                        [](incoming_end::Expired) -> std::optional<HangupReason> {
                          return HangupReason::timeout;
                        },
                        [](incoming_end::EndedByYou) -> std::optional<HangupReason> {
                          return HangupReason::ended;
                        },
                        [](const auto&) -> std::optional<HangupReason> { return std::nullopt; },
                    },
                    cause);
}

Effects on_incoming(CoreState& state, const client::event::Incoming& ev, std::uint64_t now) {
  // The first request is stored as pending with a deadline and a fresh number. For example,
  // now=1000 gives deadline_ms 61000 and request incoming_requests+1. The previous ending is
  // cleared.
  if (!state.incoming) {
    state.incoming = Incoming{
        .session_id = ev.session_id,
        .from = ev.from,
        .viewer_name = clip_name(ev.viewer_name),
        .stage = IncomingStage::pending,
        .since_ms = now,
        .deadline_ms = now + kIncomingExpiryMs,
        .request = ++state.incoming_requests,
    };
    state.incoming_end.reset();
    // The timer is tied to the request number, so it can never expire a later request that reuses
    // this session ID.
    return {effect::BringToFront{}, effect::StartExpiryTimer{.delay_ms = kIncomingExpiryMs,
                                                             .request = state.incoming->request}};
  }
  // A repeated Incoming for the same session changes nothing and starts no second timer.
  if (state.incoming->session_id == ev.session_id) return {};
  // One request at a time: the newcomer is refused, the existing request is not disturbed.
  return {effect::SendHangup{.session_id = ev.session_id, .reason = HangupReason::error}};
}

Effects on_ringing(CoreState& state, const client::event::Ringing& ev, const ClientEvent& whole) {
  // Ringing updates the outgoing request only once its session ID is known and equal; before that,
  // the event is kept for replay.
  if (Outgoing* out = find_outgoing(state, ev.session_id)) {
    out->stage = OutgoingStage::ringing;
    out->device_name = clip_name(ev.device_name);
  } else {
    buffer_early_event(state, whole);
  }
  return {};
}

Effects on_hangup(CoreState& state, const client::event::Hangup& ev, const ClientEvent& whole,
                  std::uint64_t now) {
  // Outgoing is checked before incoming. Ending an outgoing request returns no effects, because
  // end_outgoing produces none.
  if (find_outgoing(state, ev.session_id)) {
    end_outgoing(state, outgoing_end::Hangup{ev.reason}, now);
    return {};
  }
  if (matching_incoming(state, ev.session_id)) {
    return end_incoming(state, incoming_end::EndedByPeer{ev.reason}, now);
  }
  buffer_early_event(state, whole);
  return {};
}

Effects on_error(CoreState& state, const client::event::Error& ev, const ClientEvent& whole,
                 std::uint64_t now) {
  // Without a session ID, an error ends an outgoing request that is still calling, unless it is a
  // login error; otherwise it is kept as server_error.
  if (!ev.session_id) {
    if (state.outgoing && state.outgoing->stage == OutgoingStage::calling &&
        !is_login_error(ev.code)) {
      end_outgoing(state, outgoing_end::Error{ev.code}, now);
    } else {
      state.server_error = ev.code;
    }
    return {};
  }
  // With a session ID, the error ends whichever request has that ID. For an incoming request it
  // counts as the peer ending with reason error, so no hangup is sent back.
  if (find_outgoing(state, *ev.session_id)) {
    end_outgoing(state, outgoing_end::Error{ev.code}, now);
    return {};
  }
  if (matching_incoming(state, *ev.session_id)) {
    return end_incoming(state, incoming_end::EndedByPeer{HangupReason::error}, now);
  }
  buffer_early_event(state, whole);
  return {};
}

}  // namespace

// The visitor has no catch-all, so a new ClientEvent alternative will not compile until it is
// handled here.
Effects apply_event(CoreState& state, const ClientEvent& event, std::uint64_t now) {
  namespace ev = client::event;
  Effects effects =
      std::visit(Overloaded{
                     [&](const ev::Connecting&) -> Effects {
                       // Connecting clears the retry countdown but keeps both requests; only
                       // Offline ends them.
                       state.connection = ConnectionState::connecting;
                       state.retry_in_secs.reset();
                       return {};
                     },
                     [&](const ev::Online& e) -> Effects {
                       state.connection = ConnectionState::online;
                       // Online clears any earlier server error and stores the device ID given by
                       // this login.
                       state.server_error.reset();
                       state.retry_in_secs.reset();
                       state.device_id = e.device_id;
                       return {};
                     },
                     [&](const ev::Offline& e) -> Effects {
                       // Offline keeps the retry delay and ends both requests as disconnected,
                       // returning the incoming request's effects.
                       state.connection = ConnectionState::offline;
                       state.retry_in_secs = e.retry_in_secs;
                       return connection_lost(state, now);
                     },
                     [&](const ev::Incoming& e) { return on_incoming(state, e, now); },
                     [&](const ev::Ringing& e) { return on_ringing(state, e, event); },
                     [&](const ev::Signal&) -> Effects { return {}; },
                     [&](const ev::Hangup& e) { return on_hangup(state, e, event, now); },
                     [&](const ev::Error& e) { return on_error(state, e, event, now); },
                 },
                 event);
  // Incremented once even for Signal or an ignored duplicate, so every applied event gives a newer
  // version.
  ++state.version;
  return effects;
}

Effects end_incoming(CoreState& state, const IncomingEndCause& cause, std::uint64_t now) {
  if (!state.incoming) return {};
  // The request is moved out and cleared before any effect is built, so incoming is already empty
  // when the effects are returned.
  Incoming ended = std::move(*state.incoming);
  state.incoming.reset();
  const bool was_active = ended.stage == IncomingStage::active;

  Effects effects;
  // A pending request was raised with BringToFront and given a timer in on_incoming. Its end
  // releases the window and cancels timer number ended.request.
  if (!was_active) {
    effects.emplace_back(effect::ReleaseWindow{});
    effects.emplace_back(effect::CancelExpiryTimer{.request = ended.request});
  }
  if (auto reason = own_hangup_reason(cause)) {
    effects.emplace_back(effect::SendHangup{.session_id = ended.session_id, .reason = *reason});
  }
  // The password has been used for a session: it is never good for a second one.
  if (was_active) state.password = state.password_generator();
  // password_changed copies was_active, because the password is replaced exactly when the ended
  // request was active.
  state.incoming_end = IncomingEnd{
      .viewer_name = std::move(ended.viewer_name),
      .was_active = was_active,
      .cause = cause,
      .password_changed = was_active,
      .at_ms = now,
  };
  return effects;
}

void end_outgoing(CoreState& state, const OutgoingEndReason& reason, std::uint64_t now) {
  if (state.outgoing) {
    state.outgoing_end =
        OutgoingEnd{.target = state.outgoing->target, .reason = reason, .at_ms = now};
    state.outgoing.reset();
  }
  // Cleared even when there is no outgoing request, so no buffered event outlives the request it
  // was waiting for.
  state.early_events.clear();
}

Outgoing* find_outgoing(CoreState& state, std::string_view session_id) {
  // The non-const overload reuses the const one. Casting the result back is allowed because state
  // is reached through a non-const reference.
  return const_cast<Outgoing*>(find_outgoing(std::as_const(state), session_id));
}

const Outgoing* find_outgoing(const CoreState& state, std::string_view session_id) {
  // An outgoing request without a session ID never matches here.
  if (state.outgoing && state.outgoing->session_id && *state.outgoing->session_id == session_id) {
    return &*state.outgoing;
  }
  return nullptr;
}

Effects connection_lost(CoreState& state, std::uint64_t now) {
  // Outgoing is ended first, then incoming. Only the incoming end produces effects: releasing the
  // window, cancelling the timer, or replacing the password after an active session.
  if (state.outgoing) end_outgoing(state, outgoing_end::Disconnected{}, now);
  // Cleared here as well, because end_outgoing runs only when an outgoing request exists.
  state.early_events.clear();
  return end_incoming(state, incoming_end::Disconnected{}, now);
}

void abort_outgoing(CoreState& state, DeviceId target, std::uint64_t now) {
  // Only a request not yet sent (no session ID) to that target is ended. Once it has an ID, its
  // own events end it.
  if (state.outgoing && !state.outgoing->session_id && state.outgoing->target == target) {
    end_outgoing(state, outgoing_end::Disconnected{}, now);
  }
  // Version moves even when nothing ended, so a snapshot taken after this call carries a new
  // version.
  ++state.version;
}

void buffer_early_event(CoreState& state, const ClientEvent& event) {
  // Events are kept only while an outgoing request waits for its ID; otherwise they belong to no
  // request and are dropped.
  if (!state.outgoing || state.outgoing->session_id) return;
  // At the cap of kMaxEarlyEvents (16), the oldest is dropped first: the 17th event pushes out the
  // 1st.
  if (state.early_events.size() >= kMaxEarlyEvents) state.early_events.pop_front();
  state.early_events.push_back(event);
}

std::optional<std::string_view> session_id_of(const ClientEvent& event) {
  namespace ev = client::event;
  // Error gets its own case because its session_id is optional.
  return std::visit(Overloaded{
                        [](const ev::Error& e) -> std::optional<std::string_view> {
                          if (e.session_id) return std::string_view(*e.session_id);
                          return std::nullopt;
                        },
                        [](const auto& e) -> std::optional<std::string_view> {
                          // Any other event type with a session_id member yields it; a type
                          // without such a member yields none.
                          if constexpr (requires { e.session_id; }) {
                            return std::string_view(e.session_id);
                          } else {
                            return std::nullopt;
                          }
                        },
                    },
                    event);
}

}  // namespace ondrel::app
