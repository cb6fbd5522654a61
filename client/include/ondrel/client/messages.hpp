#pragma once
// The signaling protocol: every message in both directions and the value types they carry.
// Pure data handling: no I/O, no state; safe on any thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ondrel/json/value.hpp"

namespace ondrel::json {
class ObjectWriter;
}

namespace ondrel::client {

// A computer's ID: nine decimal digits, not beginning with zero.
using DeviceId = std::uint32_t;
inline constexpr DeviceId kMinDeviceId = 100000000;
inline constexpr DeviceId kMaxDeviceId = 999999999;

// Longest session ID read from the server, in bytes. The IDs this system makes are 36-character
// UUIDs; the calling side chooses them and the server relays them, so without a bound a caller
// could make every copy and log line of an ID as large as a whole message.
inline constexpr std::size_t kMaxSessionIdBytes = 128;

// Longest lists of the relay servers in "ringing" and "incoming": servers, and URLs of each.
// This system's server sends two servers of one URL; the bounds leave room for any real
// deployment. Unbounded, a message of a few bytes per element would hold a hundred times its
// size once read (52,000 servers written "[[]]" fit in one message).
inline constexpr std::size_t kMaxIceServers = 16;
inline constexpr std::size_t kMaxIceServerUrls = 8;
// Longest text of a relay server (each URL, the username, the credential), in bytes.
inline constexpr std::size_t kMaxIceServerTextBytes = 2048;
// Most JSON values (each array, object, string, number and literal) in one server message. The
// reader holds the whole message as a tree before it knows its type, at about a hundred bytes a
// value, so bare "[]" elements of three bytes each would make every read of a message hold tens
// of times its size. The largest message this reader accepts has about 200 values.
inline constexpr std::size_t kMaxServerMessageValues = 4096;

enum class ErrorCode {
  bad_request,
  unsupported_protocol,
  unauthorized,
  target_offline,
  target_busy,
  self_connect,
  session_not_found,
  rate_limited,
  internal,
};

enum class HangupReason { ended, declined, auth_failed, peer_gone, timeout, error };

enum class Platform { windows, macos, linux, android, ios };

// Wire names of the enumerations ("bad_request", "peer_gone", "linux", ...).
std::string_view error_code_name(ErrorCode code);
std::string_view hangup_reason_name(HangupReason reason);
std::string_view platform_name(Platform platform);

struct IceServer {
  std::vector<std::string> urls{};
  std::optional<std::string> username{};
  std::optional<std::string> credential{};
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

namespace signal {
struct Offer {
  std::string sdp{};
  friend bool operator==(const Offer&, const Offer&) = default;
};
struct Answer {
  std::string sdp{};
  friend bool operator==(const Answer&, const Answer&) = default;
};
struct Candidate {
  std::string candidate{};
  std::optional<std::string> sdp_mid{};
  std::optional<std::uint16_t> sdp_m_line_index{};
  friend bool operator==(const Candidate&, const Candidate&) = default;
};
struct EndOfCandidates {
  friend bool operator==(const EndOfCandidates&, const EndOfCandidates&) = default;
};
}  // namespace signal

// Tagged by "kind"; the alternatives are in the order offer, answer, candidate, end_of_candidates.
using SignalData =
    std::variant<signal::Offer, signal::Answer, signal::Candidate, signal::EndOfCandidates>;

namespace client_msg {
struct Hello {
  std::uint16_t proto = 1;
  std::string app_version{};
  Platform platform = Platform::linux;
  std::string device_name{};
  std::string public_key{};  // Base64 of the 32-byte Ed25519 public key
  std::string signature{};   // Base64 of the 64-byte login signature
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Connect {
  std::string session_id{};
  DeviceId target = 0;
  std::string viewer_name{};
  friend bool operator==(const Connect&, const Connect&) = default;
};
struct Signal {
  std::string session_id{};
  SignalData data{};
  friend bool operator==(const Signal&, const Signal&) = default;
};
struct Hangup {
  std::string session_id{};
  HangupReason reason = HangupReason::ended;
  friend bool operator==(const Hangup&, const Hangup&) = default;
};
struct Ping {
  std::uint64_t ts = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};
}  // namespace client_msg

// Tagged by "t".
using ClientMsg = std::variant<client_msg::Hello, client_msg::Connect, client_msg::Signal,
                               client_msg::Hangup, client_msg::Ping>;

namespace server_msg {
struct Challenge {
  std::string nonce{};  // Base64 of the 32 bytes to sign
  std::uint16_t proto = 0;
  friend bool operator==(const Challenge&, const Challenge&) = default;
};
struct Welcome {
  DeviceId device_id = 0;
  std::uint64_t keepalive_secs = 0;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};
struct Ringing {
  std::string session_id{};
  std::string device_name{};
  std::vector<IceServer> ice_servers{};
  friend bool operator==(const Ringing&, const Ringing&) = default;
};
struct Incoming {
  std::string session_id{};
  DeviceId from = 0;
  std::string viewer_name{};
  std::vector<IceServer> ice_servers{};
  friend bool operator==(const Incoming&, const Incoming&) = default;
};
struct Signal {
  std::string session_id{};
  SignalData data{};
  friend bool operator==(const Signal&, const Signal&) = default;
};
struct Hangup {
  std::string session_id{};
  HangupReason reason = HangupReason::ended;
  friend bool operator==(const Hangup&, const Hangup&) = default;
};
struct Pong {
  std::uint64_t ts = 0;
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct Error {
  ErrorCode code = ErrorCode::internal;
  std::optional<std::string> session_id{};
  std::optional<std::string> message{};
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace server_msg

// Tagged by "t"; alternatives in the protocol's declared order.
using ServerMsg = std::variant<server_msg::Challenge, server_msg::Welcome, server_msg::Ringing,
                               server_msg::Incoming, server_msg::Signal, server_msg::Hangup,
                               server_msg::Pong, server_msg::Error>;

// The exact text of the failure for a device ID outside the nine-digit range.
inline constexpr std::string_view kInvalidDeviceIdText =
    "ID inválido: precisa ter 9 dígitos e não começar com zero";

// Compact UTF-8 JSON of a client message. Cannot fail.
std::string serialize_client_msg(const ClientMsg& message);

// Strict read of one server message; a failed read yields no message, only an error text.
std::expected<ServerMsg, std::string> deserialize_server_msg(std::string_view text);

// Member writers shared with the application's own JSON (snapshot and page events).
void serialize_signal_data(json::ObjectWriter& writer, std::string_view name,
                           const SignalData& value);
void serialize_hangup_reason(json::ObjectWriter& writer, std::string_view name, HangupReason value);

// Readers of the nested values, under the same rules as deserialize_server_msg. A device ID that
// is a 32-bit number outside the nine-digit range fails with exactly kInvalidDeviceIdText.
std::expected<SignalData, std::string> deserialize_signal_data(const json::Value& value);
std::expected<DeviceId, std::string> deserialize_device_id(const json::Value& value);

}  // namespace ondrel::client
