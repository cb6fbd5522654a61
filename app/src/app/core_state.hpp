#pragma once
// The application's whole view of the world and the operations that change it: the server
// connection, this computer's ID, name and password, at most one request from another computer
// and at most one to another computer, and how the last one of each kind ended.
//
// Plain synchronous logic: nothing here waits, reads a clock, talks to the client, the window or
// the page, or fails. What must happen outside memory is returned as Effect values, which the
// caller runs in order after releasing the core lock. Every time is a now_ms value passed in.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ondrel/client/events.hpp"
#include "ondrel/client/messages.hpp"

namespace ondrel::app {

using client::ClientEvent;
using client::DeviceId;
using client::ErrorCode;
using client::HangupReason;

// How long an incoming request waits for this user's answer.
inline constexpr std::uint64_t kIncomingExpiryMs = 60000;
// Events kept for an outgoing request whose session ID is not known yet.
inline constexpr std::size_t kMaxEarlyEvents = 16;

enum class ConnectionState { connecting, online, offline, failed };
enum class IncomingStage { pending, active };
enum class OutgoingStage { calling, ringing };

// A request from another computer.
struct Incoming {
  std::string session_id{};  // compared as an exact string; never changes
  DeviceId from = 0;
  std::string viewer_name{};  // cleaned by clip_name
  IncomingStage stage = IncomingStage::pending;
  std::uint64_t since_ms = 0;                  // arrival while pending, acceptance once active
  std::optional<std::uint64_t> deadline_ms{};  // present exactly while pending
  // This request's number (CoreState::incoming_requests when it arrived): its expiry timer
  // belongs to it, never to a later request that reuses the session ID.
  std::uint64_t request = 0;
  friend bool operator==(const Incoming&, const Incoming&) = default;
};

// This computer's request to another computer.
struct Outgoing {
  std::optional<std::string> session_id{};  // none until the client has sent the request
  DeviceId target = 0;
  OutgoingStage stage = OutgoingStage::calling;
  std::optional<std::string> device_name{};  // the called computer's name, cleaned by clip_name
  friend bool operator==(const Outgoing&, const Outgoing&) = default;
};

namespace outgoing_end {
struct Hangup {  // the called side or the server ended it
  HangupReason reason = HangupReason::ended;
  friend bool operator==(const Hangup&, const Hangup&) = default;
};
struct Error {  // the server refused or lost it
  ErrorCode code = ErrorCode::internal;
  friend bool operator==(const Error&, const Error&) = default;
};
struct Cancelled {  // this user hung up
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Disconnected {  // the connection was lost or the request could not be sent
  friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
}  // namespace outgoing_end

using OutgoingEndReason = std::variant<outgoing_end::Hangup, outgoing_end::Error,
                                       outgoing_end::Cancelled, outgoing_end::Disconnected>;

struct OutgoingEnd {
  DeviceId target = 0;
  OutgoingEndReason reason{};
  std::uint64_t at_ms = 0;
  friend bool operator==(const OutgoingEnd&, const OutgoingEnd&) = default;
};

namespace incoming_end {
struct DeclinedByYou {  // this user declined or hung up a pending request
  friend bool operator==(const DeclinedByYou&, const DeclinedByYou&) = default;
};
struct Expired {  // no answer within the deadline
  friend bool operator==(const Expired&, const Expired&) = default;
};
struct EndedByYou {  // this user ended the session
  friend bool operator==(const EndedByYou&, const EndedByYou&) = default;
};
struct EndedByPeer {  // the other side or the server ended it
  HangupReason reason = HangupReason::ended;
  friend bool operator==(const EndedByPeer&, const EndedByPeer&) = default;
};
struct Disconnected {  // the connection was lost
  friend bool operator==(const Disconnected&, const Disconnected&) = default;
};
}  // namespace incoming_end

using IncomingEndCause =
    std::variant<incoming_end::DeclinedByYou, incoming_end::Expired, incoming_end::EndedByYou,
                 incoming_end::EndedByPeer, incoming_end::Disconnected>;

struct IncomingEnd {
  std::string viewer_name{};
  bool was_active = false;  // the request had become a session
  IncomingEndCause cause{};
  bool password_changed = false;  // always equal to was_active
  std::uint64_t at_ms = 0;
  friend bool operator==(const IncomingEnd&, const IncomingEnd&) = default;
};

namespace effect {
// Bring the main window to the front, keep it on top and ask for the user's attention.
struct BringToFront {
  friend bool operator==(const BringToFront&, const BringToFront&) = default;
};
// Stop keeping the main window on top and withdraw the attention request.
struct ReleaseWindow {
  friend bool operator==(const ReleaseWindow&, const ReleaseWindow&) = default;
};
// After delay_ms end incoming request number `request` as expired, if it is still pending.
struct StartExpiryTimer {
  std::uint64_t delay_ms = kIncomingExpiryMs;
  std::uint64_t request = 0;
  friend bool operator==(const StartExpiryTimer&, const StartExpiryTimer&) = default;
};
// Incoming request number `request` is no longer pending: its expiry timer goes.
struct CancelExpiryTimer {
  std::uint64_t request = 0;
  friend bool operator==(const CancelExpiryTimer&, const CancelExpiryTimer&) = default;
};
// Send a hangup for that session through the signaling client, when one runs.
struct SendHangup {
  std::string session_id{};
  HangupReason reason = HangupReason::ended;
  friend bool operator==(const SendHangup&, const SendHangup&) = default;
};
}  // namespace effect

using Effect = std::variant<effect::BringToFront, effect::ReleaseWindow, effect::StartExpiryTimer,
                            effect::CancelExpiryTimer, effect::SendHangup>;
using Effects = std::vector<Effect>;

// Draws a replacement access password (six decimal digits as text). Setup stores the real
// generator; tests store a predictable one. It must be set before any session can end.
using PasswordGenerator = std::function<std::string()>;

struct CoreState {
  ConnectionState connection = ConnectionState::connecting;
  std::optional<std::uint64_t> retry_in_secs{};  // only while offline
  std::optional<ErrorCode> server_error{};       // the last error outside any request
  std::optional<DeviceId> device_id{};           // from the last login; kept while offline
  std::string device_name{};                     // never changes after setup
  std::string password{};
  PasswordGenerator password_generator{};
  std::optional<std::string> viewer_name{};
  std::optional<Incoming> incoming{};
  std::uint64_t incoming_requests = 0;  // incoming requests taken so far; numbers them
  std::optional<IncomingEnd> incoming_end{};
  std::optional<Outgoing> outgoing{};
  std::optional<OutgoingEnd> outgoing_end{};
  // Events for an outgoing request that arrived before its session ID was known, oldest first.
  std::deque<ClientEvent> early_events{};
  std::uint64_t version = 0;  // grows by one with every change shown to the page
};

// Applies one client event and increments version, whatever the event did.
Effects apply_event(CoreState& state, const ClientEvent& event, std::uint64_t now);

// Ends the incoming request, if any, with `cause`. An active session's end replaces the password;
// a pending request's end cancels its expiry timer. Leaves version alone.
Effects end_incoming(CoreState& state, const IncomingEndCause& cause, std::uint64_t now);

// Ends the outgoing request, if any, with `reason`, and empties early_events in every case.
// Leaves version alone.
void end_outgoing(CoreState& state, const OutgoingEndReason& reason, std::uint64_t now);

// The outgoing request when it already has exactly this session ID; otherwise null.
Outgoing* find_outgoing(CoreState& state, std::string_view session_id);
const Outgoing* find_outgoing(const CoreState& state, std::string_view session_id);

// Ends both requests as disconnected and empties early_events. Leaves version alone.
Effects connection_lost(CoreState& state, std::uint64_t now);

// Ends the outgoing request as disconnected when it is for `target` and still has no session ID.
// Increments version in every case.
void abort_outgoing(CoreState& state, DeviceId target, std::uint64_t now);

// Keeps a copy of `event` while an outgoing request waits for its session ID (dropping the oldest
// beyond kMaxEarlyEvents); otherwise discards it. Leaves version alone.
void buffer_early_event(CoreState& state, const ClientEvent& event);

// The session ID an event belongs to: Incoming, Ringing, Signal, Hangup, and Error when it
// carries one. The replay of early events picks the events of the new session by it.
std::optional<std::string_view> session_id_of(const ClientEvent& event);

}  // namespace ondrel::app
