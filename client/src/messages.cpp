#include "ondrel/client/messages.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>

#include "ondrel/json/reader.hpp"
#include "ondrel/json/writer.hpp"

namespace ondrel::client {

namespace {

using json::Value;
using Status = std::expected<void, std::string>;

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

std::string quoted(std::string_view name) {
  return "\"" + std::string(name) + "\"";
}

// Wire names, in the order of the enumerations and variants.
constexpr std::array<std::string_view, 9> kErrorCodeNames = {
    "bad_request",  "unsupported_protocol", "unauthorized", "target_offline", "target_busy",
    "self_connect", "session_not_found",    "rate_limited", "internal"};
constexpr std::array<std::string_view, 6> kHangupReasonNames = {
    "ended", "declined", "auth_failed", "peer_gone", "timeout", "error"};
constexpr std::array<std::string_view, 5> kPlatformNames = {"windows", "macos", "linux", "android",
                                                            "ios"};
constexpr std::array<std::string_view, 8> kServerTags = {
    "challenge", "welcome", "ringing", "incoming", "signal", "hangup", "pong", "error"};
constexpr std::array<std::string_view, 4> kSignalKinds = {"offer", "answer", "candidate",
                                                          "end_of_candidates"};
constexpr std::array<std::string_view, 5> kClientTags = {"hello", "connect", "signal", "hangup",
                                                         "ping"};

static_assert(kServerTags.size() == std::variant_size_v<ServerMsg>);
static_assert(kSignalKinds.size() == std::variant_size_v<SignalData>);
static_assert(kClientTags.size() == std::variant_size_v<ClientMsg>);

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names,
                                    std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// ---- Reading ----------------------------------------------------------------------------------

// A tagged value ("t" of a message, "kind" of a SignalData) split into its tag and the values
// held back for the variant's members. The tag may stand anywhere in an object, so the variant's
// members are mapped only once the tag is known.
struct Tagged {
  const Value* tag = nullptr;
  json::Object* members = nullptr;  // object form: every member (no variant has the tag's name)
  std::span<Value> elements;        // array form: the elements after the tag
};

std::expected<Tagged, std::string> split_tagged(Value& value, std::string_view tag_name) {
  Tagged tagged;
  if (auto* members = value.if_object()) {
    for (const auto& [name, member] : *members) {
      if (name != tag_name) continue;
      if (tagged.tag != nullptr) return fail("membro " + quoted(tag_name) + " repetido");
      tagged.tag = &member;
    }
    if (tagged.tag == nullptr) return fail("falta o membro " + quoted(tag_name));
    tagged.members = members;
    return tagged;
  }
  if (auto* elements = value.if_array()) {
    if (elements->empty()) return fail("lista vazia no lugar de " + quoted(tag_name));
    tagged.tag = &elements->front();
    tagged.elements = std::span<Value>(*elements).subspan(1);
    return tagged;
  }
  return fail("esperado um objeto ou uma lista");
}

// Field readers: `value` is null when the member is missing. Texts and lists are moved out of
// the tree, which is thrown away after the read.
Status read_field(Value* value, std::string_view name, std::string& out) {
  if (value == nullptr) return fail("falta o membro " + quoted(name));
  auto* text = value->if_string();
  if (text == nullptr) return fail(quoted(name) + ": esperado um texto");
  out = std::move(*text);
  return {};
}

Status read_field(Value* value, std::string_view name, std::optional<std::string>& out) {
  if (value == nullptr || value->is_null()) {
    out.reset();
    return {};
  }
  std::string text;
  if (auto status = read_field(value, name, text); !status) return status;
  out = std::move(text);
  return {};
}

std::expected<std::uint64_t, std::string> read_unsigned(const Value& value, std::string_view name,
                                                        std::uint64_t max) {
  const auto number = value.as_u64();
  if (!number || *number > max) {
    return fail(quoted(name) + ": esperado um número inteiro sem sinal até " + std::to_string(max));
  }
  return *number;
}

Status read_field(Value* value, std::string_view name, std::uint16_t& out) {
  if (value == nullptr) return fail("falta o membro " + quoted(name));
  auto number = read_unsigned(*value, name, std::numeric_limits<std::uint16_t>::max());
  if (!number) return fail(std::move(number.error()));
  out = static_cast<std::uint16_t>(*number);
  return {};
}

Status read_field(Value* value, std::string_view name, std::optional<std::uint16_t>& out) {
  if (value == nullptr || value->is_null()) {
    out.reset();
    return {};
  }
  std::uint16_t number = 0;
  if (auto status = read_field(value, name, number); !status) return status;
  out = number;
  return {};
}

Status read_field(Value* value, std::string_view name, std::uint64_t& out) {
  if (value == nullptr) return fail("falta o membro " + quoted(name));
  auto number = read_unsigned(*value, name, std::numeric_limits<std::uint64_t>::max());
  if (!number) return fail(std::move(number.error()));
  out = *number;
  return {};
}

std::expected<DeviceId, std::string> read_device_id(const Value& value, std::string_view name) {
  auto number = read_unsigned(value, name, std::numeric_limits<std::uint32_t>::max());
  if (!number) return fail(std::move(number.error()));
  if (*number < kMinDeviceId || *number > kMaxDeviceId) {
    return fail(std::string(kInvalidDeviceIdText));
  }
  return static_cast<DeviceId>(*number);
}

// DeviceId is the protocol's only 32-bit number.
static_assert(std::is_same_v<DeviceId, std::uint32_t>);
Status read_field(Value* value, std::string_view name, DeviceId& out) {
  if (value == nullptr) return fail("falta o membro " + quoted(name));
  auto id = read_device_id(*value, name);
  if (!id) return fail(std::move(id.error()));
  out = *id;
  return {};
}

// A text of at most `max_bytes` bytes once read: a session ID, a relay server's texts.
struct BoundedText {
  std::string& out;
  std::size_t max_bytes;
};
struct OptionalBoundedText {
  std::optional<std::string>& out;
  std::size_t max_bytes;
};

BoundedText session_id_field(std::string& out) {
  return {out, kMaxSessionIdBytes};
}
OptionalBoundedText session_id_field(std::optional<std::string>& out) {
  return {out, kMaxSessionIdBytes};
}

Status check_length(std::string_view name, std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    return fail(quoted(name) + ": texto com mais de " + std::to_string(max_bytes) + " bytes");
  }
  return {};
}

Status read_field(Value* value, std::string_view name, BoundedText field) {
  if (auto status = read_field(value, name, field.out); !status) return status;
  return check_length(name, field.out, field.max_bytes);
}

Status read_field(Value* value, std::string_view name, OptionalBoundedText field) {
  if (auto status = read_field(value, name, field.out); !status) return status;
  if (!field.out) return {};
  return check_length(name, *field.out, field.max_bytes);
}

// An enumeration given by name: a string, or an object with exactly one member named so whose
// value is null or an empty object.
template <class Enum, std::size_t N>
Status read_named(const Value* value, std::string_view name,
                  const std::array<std::string_view, N>& names, Enum& out) {
  if (value == nullptr) return fail("falta o membro " + quoted(name));
  std::optional<std::size_t> index;
  if (const auto* text = value->if_string()) {
    index = index_of(names, *text);
  } else if (const auto* members = value->if_object(); members && members->size() == 1) {
    const auto& [member_name, member] = members->front();
    const auto* inner = member.if_object();
    if (member.is_null() || (inner != nullptr && inner->empty())) {
      index = index_of(names, member_name);
    }
  }
  if (!index) return fail(quoted(name) + ": valor desconhecido");
  out = static_cast<Enum>(*index);
  return {};
}

Status read_field(Value* value, std::string_view name, ErrorCode& out) {
  return read_named(value, name, kErrorCodeNames, out);
}

Status read_field(Value* value, std::string_view name, HangupReason& out) {
  return read_named(value, name, kHangupReasonNames, out);
}

// Nested values, read by the templates below and defined after them.
Status read_field(Value* value, std::string_view name, IceServer& out);
Status read_field(Value* value, std::string_view name, SignalData& out);

// A list of at most `max_items` elements; `bind` gives the field that one element is read into.
// The count is checked before anything is read or reserved.
template <class T, class Bind>
struct BoundedList {
  std::vector<T>& out;
  std::size_t max_items;
  Bind bind;
};

template <class T, class Bind>
Status read_field(Value* value, std::string_view name, BoundedList<T, Bind> list) {
  if (value == nullptr) return fail("falta o membro " + quoted(name));
  auto* elements = value->if_array();
  if (elements == nullptr) return fail(quoted(name) + ": esperada uma lista");
  if (elements->size() > list.max_items) {
    return fail(quoted(name) + ": lista com mais de " + std::to_string(list.max_items) +
                " elementos");
  }
  list.out.clear();
  list.out.reserve(elements->size());
  for (auto& element : *elements) {
    T item;
    if (auto status = read_field(&element, name, list.bind(item)); !status) return status;
    list.out.push_back(std::move(item));
  }
  return {};
}

auto ice_servers_field(std::vector<IceServer>& out) {
  return BoundedList{out, kMaxIceServers, [](IceServer& server) -> IceServer& { return server; }};
}

auto urls_field(std::vector<std::string>& out) {
  return BoundedList{out, kMaxIceServerUrls, [](std::string& url) {
                       return BoundedText{url, kMaxIceServerTextBytes};
                     }};
}

// Maps the held members or elements onto a variant's members, in their declared order, and
// reads each one. Optional members come last in every variant, so in the array form they are the
// ones that may be left off.
template <std::size_t N, class... Fields>
Status read_members(Tagged& tagged, const std::string_view (&names)[N], Fields&&... fields) {
  static_assert(N == sizeof...(Fields));
  std::array<Value*, N> slots{};
  if (tagged.members != nullptr) {
    for (auto& [member_name, member] : *tagged.members) {
      for (std::size_t i = 0; i < N; ++i) {
        if (member_name != names[i]) continue;
        if (slots[i] != nullptr) return fail("membro " + quoted(names[i]) + " repetido");
        slots[i] = &member;
        break;
      }
    }
  } else {
    if (tagged.elements.size() > N) return fail("elementos demais na lista");
    for (std::size_t i = 0; i < tagged.elements.size(); ++i) slots[i] = &tagged.elements[i];
  }
  Status status;
  std::size_t i = 0;
  (void)((status = read_field(slots[i], names[i], fields), ++i, status.has_value()) && ...);
  return status;
}

Status read_field(Value* value, std::string_view name, IceServer& out) {
  if (value == nullptr) return fail("falta o membro " + quoted(name));
  Tagged held;
  if (auto* members = value->if_object()) {
    held.members = members;
  } else if (auto* elements = value->if_array()) {
    held.elements = *elements;
  } else {
    return fail(quoted(name) + ": esperado um objeto ou uma lista");
  }
  return read_members(held, {"urls", "username", "credential"}, urls_field(out.urls),
                      OptionalBoundedText{out.username, kMaxIceServerTextBytes},
                      OptionalBoundedText{out.credential, kMaxIceServerTextBytes});
}

std::expected<SignalData, std::string> read_signal_data(Value& value) {
  auto tagged = split_tagged(value, "kind");
  if (!tagged) return fail(std::move(tagged.error()));
  // The kind is its name or its position in the table.
  std::optional<std::size_t> kind;
  if (const auto* name = tagged->tag->if_string()) {
    kind = index_of(kSignalKinds, *name);
  } else if (auto position = tagged->tag->as_u64(); position && *position < kSignalKinds.size()) {
    kind = static_cast<std::size_t>(*position);
  }
  if (!kind) return fail("\"kind\": valor desconhecido");

  Status status;
  SignalData data;
  switch (*kind) {
    case 0: {
      signal::Offer offer;
      status = read_members(*tagged, {"sdp"}, offer.sdp);
      data = std::move(offer);
      break;
    }
    case 1: {
      signal::Answer answer;
      status = read_members(*tagged, {"sdp"}, answer.sdp);
      data = std::move(answer);
      break;
    }
    case 2: {
      signal::Candidate candidate;
      status = read_members(*tagged, {"candidate", "sdp_mid", "sdp_m_line_index"},
                            candidate.candidate, candidate.sdp_mid, candidate.sdp_m_line_index);
      data = std::move(candidate);
      break;
    }
    default:
      // No members: every other member of the object is ignored; the array form is the kind alone.
      if (!tagged->elements.empty()) status = fail("elementos demais na lista");
      data = signal::EndOfCandidates{};
      break;
  }
  if (!status) return fail(std::move(status.error()));
  return data;
}

Status read_field(Value* value, std::string_view name, SignalData& out) {
  if (value == nullptr) return fail("falta o membro " + quoted(name));
  auto data = read_signal_data(*value);
  if (!data) return fail(std::move(data.error()));
  out = std::move(*data);
  return {};
}

std::expected<ServerMsg, std::string> read_server_variant(std::size_t tag, Tagged& held) {
  switch (tag) {
    case 0: {
      server_msg::Challenge m;
      auto status = read_members(held, {"nonce", "proto"}, m.nonce, m.proto);
      if (!status) return fail(std::move(status.error()));
      return m;
    }
    case 1: {
      server_msg::Welcome m;
      auto status =
          read_members(held, {"device_id", "keepalive_secs"}, m.device_id, m.keepalive_secs);
      if (!status) return fail(std::move(status.error()));
      return m;
    }
    case 2: {
      server_msg::Ringing m;
      auto status = read_members(held, {"session_id", "device_name", "ice_servers"},
                                 session_id_field(m.session_id), m.device_name,
                                 ice_servers_field(m.ice_servers));
      if (!status) return fail(std::move(status.error()));
      return m;
    }
    case 3: {
      server_msg::Incoming m;
      auto status = read_members(held, {"session_id", "from", "viewer_name", "ice_servers"},
                                 session_id_field(m.session_id), m.from, m.viewer_name,
                                 ice_servers_field(m.ice_servers));
      if (!status) return fail(std::move(status.error()));
      return m;
    }
    case 4: {
      server_msg::Signal m;
      auto status =
          read_members(held, {"session_id", "data"}, session_id_field(m.session_id), m.data);
      if (!status) return fail(std::move(status.error()));
      return m;
    }
    case 5: {
      server_msg::Hangup m;
      auto status =
          read_members(held, {"session_id", "reason"}, session_id_field(m.session_id), m.reason);
      if (!status) return fail(std::move(status.error()));
      return m;
    }
    case 6: {
      server_msg::Pong m;
      auto status = read_members(held, {"ts"}, m.ts);
      if (!status) return fail(std::move(status.error()));
      return m;
    }
    default: {
      server_msg::Error m;
      auto status = read_members(held, {"code", "session_id", "message"}, m.code,
                                 session_id_field(m.session_id), m.message);
      if (!status) return fail(std::move(status.error()));
      return m;
    }
  }
}

// ---- Writing ----------------------------------------------------------------------------------

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

void write_members(json::ObjectWriter& w, const client_msg::Hello& m) {
  w.number("proto", m.proto);
  w.string("app_version", m.app_version);
  w.string("platform", platform_name(m.platform));
  w.string("device_name", m.device_name);
  w.string("public_key", m.public_key);
  w.string("signature", m.signature);
}

void write_members(json::ObjectWriter& w, const client_msg::Connect& m) {
  w.string("session_id", m.session_id);
  w.number("target", m.target);
  w.string("viewer_name", m.viewer_name);
}

void write_members(json::ObjectWriter& w, const client_msg::Signal& m) {
  w.string("session_id", m.session_id);
  serialize_signal_data(w, "data", m.data);
}

void write_members(json::ObjectWriter& w, const client_msg::Hangup& m) {
  w.string("session_id", m.session_id);
  serialize_hangup_reason(w, "reason", m.reason);
}

void write_members(json::ObjectWriter& w, const client_msg::Ping& m) {
  w.number("ts", m.ts);
}

}  // namespace

std::string_view error_code_name(ErrorCode code) {
  return kErrorCodeNames[static_cast<std::size_t>(code)];
}

std::string_view hangup_reason_name(HangupReason reason) {
  return kHangupReasonNames[static_cast<std::size_t>(reason)];
}

std::string_view platform_name(Platform platform) {
  return kPlatformNames[static_cast<std::size_t>(platform)];
}

std::string serialize_client_msg(const ClientMsg& message) {
  // Room for a typical "hello" at once; longer texts grow as usual.
  constexpr std::size_t kTypicalSize = 320;
  std::string out;
  out.reserve(kTypicalSize);
  out += '{';
  json::ObjectWriter w(out);
  w.string("t", kClientTags[message.index()]);
  std::visit([&](const auto& m) { write_members(w, m); }, message);
  out += '}';
  return out;
}

void serialize_signal_data(json::ObjectWriter& writer, std::string_view name,
                           const SignalData& value) {
  writer.object(name, [&](json::ObjectWriter& w) {
    w.string("kind", kSignalKinds[value.index()]);
    std::visit(Overloaded{
                   [&](const signal::Offer& offer) { w.string("sdp", offer.sdp); },
                   [&](const signal::Answer& answer) { w.string("sdp", answer.sdp); },
                   [&](const signal::Candidate& candidate) {
                     w.string("candidate", candidate.candidate);
                     // Absent values are left out, never written as null.
                     if (candidate.sdp_mid) w.string("sdp_mid", *candidate.sdp_mid);
                     if (candidate.sdp_m_line_index) {
                       w.number("sdp_m_line_index", *candidate.sdp_m_line_index);
                     }
                   },
                   [](const signal::EndOfCandidates&) {},
               },
               value);
  });
}

void serialize_hangup_reason(json::ObjectWriter& writer, std::string_view name,
                             HangupReason value) {
  writer.string(name, hangup_reason_name(value));
}

std::expected<DeviceId, std::string> deserialize_device_id(const json::Value& value) {
  return read_device_id(value, "ID");
}

std::expected<SignalData, std::string> deserialize_signal_data(const json::Value& value) {
  Value copy = value;
  return read_signal_data(copy);
}

std::expected<ServerMsg, std::string> deserialize_server_msg(std::string_view text) {
  auto root = json::parse(text, kMaxServerMessageValues);
  if (!root) return fail(std::move(root.error()));
  auto tagged = split_tagged(*root, "t");
  if (!tagged) return fail(std::move(tagged.error()));
  // The message type accepts only the tag strings, compared exactly.
  const auto* tag_text = tagged->tag->if_string();
  const auto tag = tag_text != nullptr ? index_of(kServerTags, *tag_text) : std::nullopt;
  if (!tag) return fail("tipo de mensagem desconhecido");
  return read_server_variant(*tag, *tagged);
}

}  // namespace ondrel::client
