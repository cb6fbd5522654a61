#pragma once
// What the session task reports to the application, in the order of the event channel.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ondrel/client/messages.hpp"

namespace ondrel::client {

namespace event {
struct Connecting {
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Online {
  DeviceId device_id = 0;
  friend bool operator==(const Online&, const Online&) = default;
};
struct Offline {
  std::uint64_t retry_in_secs = 0;
  friend bool operator==(const Offline&, const Offline&) = default;
};
struct Incoming {
  std::string session_id;
  DeviceId from = 0;
  std::string viewer_name;
  std::vector<IceServer> ice_servers;
  friend bool operator==(const Incoming&, const Incoming&) = default;
};
struct Ringing {
  std::string session_id;
  std::string device_name;
  std::vector<IceServer> ice_servers;
  friend bool operator==(const Ringing&, const Ringing&) = default;
};
struct Signal {
  std::string session_id;
  SignalData data;
  friend bool operator==(const Signal&, const Signal&) = default;
};
struct Hangup {
  std::string session_id;
  HangupReason reason = HangupReason::ended;
  friend bool operator==(const Hangup&, const Hangup&) = default;
};
struct Error {
  ErrorCode code = ErrorCode::internal;
  std::optional<std::string> session_id;
  std::optional<std::string> message;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace event

using ClientEvent = std::variant<event::Connecting, event::Online, event::Offline, event::Incoming,
                                 event::Ringing, event::Signal, event::Hangup, event::Error>;

// What an event holds in memory, estimated: the value itself and every block its texts and lists
// own. The queues towards the application are bounded by it as well as by their counts.
std::size_t event_bytes(const ClientEvent& event);

}  // namespace ondrel::client
