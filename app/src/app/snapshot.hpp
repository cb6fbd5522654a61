#pragma once
// What the page sees of the core state: a deep copy taken under the core lock and written out as
// one compact JSON object after the lock is released.
#include <cstdint>
#include <optional>
#include <string>

#include "app/core_state.hpp"

namespace ondrel::app {

// The visible part of CoreState: everything but the password generator and the early events.
struct StateSnapshot {
  std::uint64_t version = 0;
  ConnectionState connection = ConnectionState::connecting;
  std::optional<std::uint64_t> retry_in_secs{};
  std::optional<ErrorCode> server_error{};
  std::optional<DeviceId> device_id{};
  std::string device_name{};
  std::string password{};
  std::optional<std::string> viewer_name{};
  std::optional<Outgoing> outgoing{};
  std::optional<OutgoingEnd> outgoing_end{};
  std::optional<Incoming> incoming{};
  std::optional<IncomingEnd> incoming_end{};
  friend bool operator==(const StateSnapshot&, const StateSnapshot&) = default;
};

// Copies the visible state; changes nothing, not even the version.
StateSnapshot snapshot(const CoreState& state);

// The snapshot as compact UTF-8 JSON: twelve keys in a fixed order, each always present, null
// for an absent value. Cannot fail.
std::string state_snapshot_to_json(const StateSnapshot& snapshot);

}  // namespace ondrel::app
