#pragma once
// Characteristic core states and readable printing of the core's values, shared by the tests of
// the state machine and of the snapshot.
#include <ostream>
#include <string>

#include "app/core_state.hpp"

namespace ondrel::app::testing {

inline constexpr DeviceId kOwnId = 123456789;
inline constexpr DeviceId kPeerId = 222333444;
inline constexpr DeviceId kTargetId = 555666777;

// A generator whose passwords are "900001", "900002", ... so that each replacement is visible.
inline PasswordGenerator counting_generator() {
  return [n = 900000]() mutable { return std::to_string(++n); };
}

// Online, logged in, no request; version 10 so that every step has something to add to.
inline CoreState online_idle() {
  CoreState s;
  s.connection = ConnectionState::online;
  s.device_id = kOwnId;
  s.device_name = "Sala 3";
  s.password = "048213";
  s.password_generator = counting_generator();
  s.viewer_name = "Suporte 1";
  s.incoming_requests = 7;  // the number of pending_incoming()
  s.version = 10;
  return s;
}

inline Incoming pending_incoming(std::string session_id = "in-1") {
  return Incoming{.session_id = std::move(session_id),
                  .from = kPeerId,
                  .viewer_name = "Técnico",
                  .stage = IncomingStage::pending,
                  .since_ms = 1000,
                  .deadline_ms = 61000,
                  .request = 7};
}

inline Incoming active_incoming(std::string session_id = "in-1") {
  Incoming in = pending_incoming(std::move(session_id));
  in.stage = IncomingStage::active;
  in.since_ms = 5000;
  in.deadline_ms.reset();
  return in;
}

inline Outgoing calling_without_id() {
  return Outgoing{.session_id = std::nullopt,
                  .target = kTargetId,
                  .stage = OutgoingStage::calling,
                  .device_name = std::nullopt};
}

inline Outgoing calling_with_id(std::string session_id = "out-1") {
  return Outgoing{.session_id = std::move(session_id),
                  .target = kTargetId,
                  .stage = OutgoingStage::calling,
                  .device_name = std::nullopt};
}

inline Outgoing ringing(std::string session_id = "out-1") {
  return Outgoing{.session_id = std::move(session_id),
                  .target = kTargetId,
                  .stage = OutgoingStage::ringing,
                  .device_name = "Caixa"};
}

}  // namespace ondrel::app::testing

// Readable failure messages; gtest finds these by argument-dependent lookup.
namespace ondrel::app {
void PrintTo(const Incoming& value, std::ostream* os);
void PrintTo(const Outgoing& value, std::ostream* os);
void PrintTo(const OutgoingEnd& value, std::ostream* os);
void PrintTo(const IncomingEnd& value, std::ostream* os);
namespace effect {
void PrintTo(const StartExpiryTimer& value, std::ostream* os);
void PrintTo(const CancelExpiryTimer& value, std::ostream* os);
void PrintTo(const SendHangup& value, std::ostream* os);
}  // namespace effect
}  // namespace ondrel::app
