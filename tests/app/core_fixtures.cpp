/*
 * Turns the core's request, end and effect values into one-line text so gtest failure messages
 * show every field. Enum values are named by their position in fixed arrays. Optional fields print
 * as their value or "none". The reason and cause variants print by visiting whichever alternative
 * they hold, so the header's PrintTo declarations resolve here.
 */
#include "core_fixtures.hpp"

#include <array>

namespace ondrel::app {
namespace {

// The enum value is the array index, so the order of these six names must follow the order of
// HangupReason's enumerators. at() throws std::out_of_range for a value past the last name instead
// of reading beyond the array.
const char* name(HangupReason r) {
  static constexpr std::array names{"ended",     "declined", "auth_failed",
                                    "peer_gone", "timeout",  "error"};
  return names.at(static_cast<std::size_t>(r));
}

// Same positional mapping for ErrorCode's nine names. An enumerator added without a name here
// makes at() throw when that code is printed.
const char* name(ErrorCode c) {
  static constexpr std::array names{"bad_request",       "unsupported_protocol", "unauthorized",
                                    "target_offline",    "target_busy",          "self_connect",
                                    "session_not_found", "rate_limited",         "internal"};
  return names.at(static_cast<std::size_t>(c));
}

// Keeps an absent value visible in messages; for example, an empty deadline_ms prints as "deadline
// none" rather than nothing.
template <class T>
void print_optional(std::ostream& os, const std::optional<T>& v) {
  if (v) {
    os << *v;
  } else {
    os << "none";
  }
}

}  // namespace

// Any stage other than pending prints as "active".
void PrintTo(const Incoming& v, std::ostream* os) {
  *os << "Incoming{" << v.session_id << ", from " << v.from << ", \"" << v.viewer_name << "\", "
      << (v.stage == IncomingStage::pending ? "pending" : "active") << ", since " << v.since_ms
      << ", deadline ";
  print_optional(*os, v.deadline_ms);
  *os << ", request " << v.request << "}";
}

// Any stage other than calling prints as "ringing".
void PrintTo(const Outgoing& v, std::ostream* os) {
  *os << "Outgoing{";
  print_optional(*os, v.session_id);
  *os << ", target " << v.target << ", "
      << (v.stage == OutgoingStage::calling ? "calling" : "ringing") << ", name ";
  print_optional(*os, v.device_name);
  *os << "}";
}

void PrintTo(const OutgoingEnd& v, std::ostream* os) {
  *os << "OutgoingEnd{target " << v.target << ", ";
  // Each if constexpr matches one alternative of the reason variant. An alternative not listed
  // prints nothing between the separators.
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, outgoing_end::Hangup>) *os << "hangup " << name(r.reason);
        if constexpr (std::is_same_v<R, outgoing_end::Error>) *os << "error " << name(r.code);
        if constexpr (std::is_same_v<R, outgoing_end::Cancelled>) *os << "cancelled";
        if constexpr (std::is_same_v<R, outgoing_end::Disconnected>) *os << "disconnected";
      },
      v.reason);
  *os << ", at " << v.at_ms << "}";
}

void PrintTo(const IncomingEnd& v, std::ostream* os) {
  *os << "IncomingEnd{\"" << v.viewer_name << "\", was_active " << v.was_active << ", ";
  // Only the EndedByPeer alternative carries data, its hangup reason, which is printed by name.
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, incoming_end::DeclinedByYou>) *os << "declined_by_you";
        if constexpr (std::is_same_v<C, incoming_end::Expired>) *os << "expired";
        if constexpr (std::is_same_v<C, incoming_end::EndedByYou>) *os << "ended_by_you";
        if constexpr (std::is_same_v<C, incoming_end::EndedByPeer>) {
          *os << "ended_by_peer " << name(c.reason);
        }
        if constexpr (std::is_same_v<C, incoming_end::Disconnected>) *os << "disconnected";
      },
      v.cause);
  *os << ", password_changed " << v.password_changed << ", at " << v.at_ms << "}";
}

namespace effect {
void PrintTo(const StartExpiryTimer& v, std::ostream* os) {
  *os << "StartExpiryTimer{" << v.delay_ms << ", request " << v.request << "}";
}
void PrintTo(const CancelExpiryTimer& v, std::ostream* os) {
  *os << "CancelExpiryTimer{request " << v.request << "}";
}
void PrintTo(const SendHangup& v, std::ostream* os) {
  *os << "SendHangup{" << v.session_id << ", " << name(v.reason) << "}";
}
}  // namespace effect

}  // namespace ondrel::app
