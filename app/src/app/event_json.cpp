#include "app/event_json.hpp"

#include <optional>
#include <variant>

namespace ondrel::app {
namespace {

namespace ev = client::event;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

void string_or_null(json::ObjectWriter& w, std::string_view name,
                    const std::optional<std::string>& value) {
  if (value) {
    w.string(name, *value);
  } else {
    w.null(name);
  }
}

}  // namespace

void write_ice_servers_field(json::ObjectWriter& writer, std::string_view name,
                             std::span<const client::IceServer> servers) {
  writer.array(name, [&](json::ArrayWriter& list) {
    for (const auto& server : servers) {
      list.object([&](json::ObjectWriter& o) {
        o.array("urls", [&](json::ArrayWriter& urls) {
          for (const auto& url : server.urls) urls.string(url);
        });
        if (server.username) o.string("username", *server.username);
        if (server.credential) o.string("credential", *server.credential);
      });
    }
  });
}

std::string client_event_to_json(const client::ClientEvent& event) {
  return json::write_object([&](json::ObjectWriter& w) {
    std::visit(Overloaded{
                   [&](const ev::Connecting&) { w.string("type", "connecting"); },
                   [&](const ev::Online& e) {
                     w.string("type", "online");
                     w.number("device_id", e.device_id);
                   },
                   [&](const ev::Offline& e) {
                     w.string("type", "offline");
                     w.number("retry_in_secs", e.retry_in_secs);
                   },
                   [&](const ev::Incoming& e) {
                     w.string("type", "incoming");
                     w.string("session_id", e.session_id);
                     w.number("from", e.from);
                     w.string("viewer_name", e.viewer_name);
                     write_ice_servers_field(w, "ice_servers", e.ice_servers);
                   },
                   [&](const ev::Ringing& e) {
                     w.string("type", "ringing");
                     w.string("session_id", e.session_id);
                     w.string("device_name", e.device_name);
                     write_ice_servers_field(w, "ice_servers", e.ice_servers);
                   },
                   [&](const ev::Signal& e) {
                     w.string("type", "signal");
                     w.string("session_id", e.session_id);
                     client::serialize_signal_data(w, "data", e.data);
                   },
                   [&](const ev::Hangup& e) {
                     w.string("type", "hangup");
                     w.string("session_id", e.session_id);
                     client::serialize_hangup_reason(w, "reason", e.reason);
                   },
                   [&](const ev::Error& e) {
                     w.string("type", "error");
                     w.string("code", client::error_code_name(e.code));
                     string_or_null(w, "session_id", e.session_id);
                     string_or_null(w, "message", e.message);
                   },
               },
               event);
  });
}

}  // namespace ondrel::app
