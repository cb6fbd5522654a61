// Feeds arbitrary bytes to the server message reader. Besides crashes, leaks and undefined
// behaviour, it checks two properties that tie the reader and the writer together:
// - any text the JSON reader accepts, written again by our writer, reads back as the same tree;
// - the SignalData of an accepted "signal" message, written and read again, is unchanged;
// - no accepted message carries a session ID longer than the bound, nor relay servers beyond
//   the bounds of their list, of each server's URLs and of their texts, and none is read from
//   more JSON values than the bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ondrel/client/messages.hpp"
#include "ondrel/json/reader.hpp"
#include "ondrel/json/writer.hpp"

namespace {

namespace json = ondrel::json;
namespace client = ondrel::client;

void write_value(std::string& out, const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null:
      out += "null";
      break;
    case json::Kind::boolean:
      out += *value.if_bool() ? "true" : "false";
      break;
    case json::Kind::number:
      out += *value.number_lexeme();
      break;
    case json::Kind::string:
      json::write_string(out, *value.if_string());
      break;
    case json::Kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : *value.if_array()) {
        if (!first) out += ',';
        first = false;
        write_value(out, element);
      }
      out += ']';
      break;
    }
    case json::Kind::object: {
      out += '{';
      json::ObjectWriter writer(out);
      for (const auto& [name, member] : *value.if_object()) {
        writer.member(name);
        write_value(out, member);
      }
      out += '}';
      break;
    }
  }
}

void check(bool condition) {
  if (!condition) std::abort();
}

// The session ID a message carries, if any.
const std::string* session_id_of(const client::ServerMsg& message) {
  return std::visit(
      [](const auto& m) -> const std::string* {
        if constexpr (requires { m.session_id.has_value(); }) {
          return m.session_id ? &*m.session_id : nullptr;
        } else if constexpr (requires { m.session_id.size(); }) {
          return &m.session_id;
        } else {
          return nullptr;
        }
      },
      message);
}

// The relay servers a message carries, if any.
const std::vector<client::IceServer>* ice_servers_of(const client::ServerMsg& message) {
  if (const auto* ringing = std::get_if<client::server_msg::Ringing>(&message)) {
    return &ringing->ice_servers;
  }
  if (const auto* incoming = std::get_if<client::server_msg::Incoming>(&message)) {
    return &incoming->ice_servers;
  }
  return nullptr;
}

void check_ice_servers(const std::vector<client::IceServer>& servers) {
  check(servers.size() <= client::kMaxIceServers);
  for (const auto& server : servers) {
    check(server.urls.size() <= client::kMaxIceServerUrls);
    for (const auto& url : server.urls) check(url.size() <= client::kMaxIceServerTextBytes);
    check(server.username.value_or("").size() <= client::kMaxIceServerTextBytes);
    check(server.credential.value_or("").size() <= client::kMaxIceServerTextBytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto message = client::deserialize_server_msg(text);
  check(message.has_value() || !message.error().empty());

  auto tree = json::parse(text);
  // A message reads only from valid JSON.
  check(tree.has_value() || !message.has_value());
  if (tree) {
    std::string written;
    write_value(written, *tree);
    auto again = json::parse(written);
    check(again.has_value() && *again == *tree);
  }

  if (message) {
    if (const auto* id = session_id_of(*message)) {
      check(id->size() <= client::kMaxSessionIdBytes);
    }
    if (const auto* servers = ice_servers_of(*message)) check_ice_servers(*servers);
    check(json::parse(text, client::kMaxServerMessageValues).has_value());
    if (const auto* signal = std::get_if<client::server_msg::Signal>(&*message)) {
      const std::string written = json::write_object(
          [&](json::ObjectWriter& w) { client::serialize_signal_data(w, "data", signal->data); });
      auto data_tree = json::parse(written);
      check(data_tree.has_value());
      auto data = client::deserialize_signal_data(*data_tree->find("data"));
      check(data.has_value() && *data == signal->data);
    }
  }
  return 0;
}
