#include "app/snapshot.hpp"

#include <string_view>

#include "ondrel/json/writer.hpp"

namespace ondrel::app {
namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

std::string_view connection_name(ConnectionState c) {
  switch (c) {
    case ConnectionState::connecting:
      return "connecting";
    case ConnectionState::online:
      return "online";
    case ConnectionState::offline:
      return "offline";
    case ConnectionState::failed:
      return "failed";
  }
  return "failed";
}

std::string_view stage_name(OutgoingStage s) {
  return s == OutgoingStage::calling ? "calling" : "ringing";
}

std::string_view stage_name(IncomingStage s) {
  return s == IncomingStage::pending ? "pending" : "active";
}

template <class T>
void number_or_null(json::ObjectWriter& w, std::string_view name, const std::optional<T>& v) {
  if (v) {
    w.number(name, *v);
  } else {
    w.null(name);
  }
}

void string_or_null(json::ObjectWriter& w, std::string_view name,
                    const std::optional<std::string>& v) {
  if (v) {
    w.string(name, *v);
  } else {
    w.null(name);
  }
}

// Writes `name` as the object that fill() writes, or null when `value` is absent.
template <class T, class Fill>
void object_or_null(json::ObjectWriter& w, std::string_view name, const std::optional<T>& value,
                    Fill fill) {
  if (value) {
    w.object(name, [&](json::ObjectWriter& o) { fill(o, *value); });
  } else {
    w.null(name);
  }
}

void write_outgoing_reason(json::ObjectWriter& w, const OutgoingEndReason& reason) {
  std::visit(Overloaded{
                 [&](const outgoing_end::Hangup& r) {
                   w.string("kind", "hangup");
                   client::serialize_hangup_reason(w, "reason", r.reason);
                 },
                 [&](const outgoing_end::Error& r) {
                   w.string("kind", "error");
                   w.string("code", client::error_code_name(r.code));
                 },
                 [&](const outgoing_end::Cancelled&) { w.string("kind", "cancelled"); },
                 [&](const outgoing_end::Disconnected&) { w.string("kind", "disconnected"); },
             },
             reason);
}

void write_incoming_cause(json::ObjectWriter& w, const IncomingEndCause& cause) {
  std::visit(Overloaded{
                 [&](const incoming_end::DeclinedByYou&) { w.string("kind", "declined_by_you"); },
                 [&](const incoming_end::Expired&) { w.string("kind", "expired"); },
                 [&](const incoming_end::EndedByYou&) { w.string("kind", "ended_by_you"); },
                 [&](const incoming_end::EndedByPeer& c) {
                   w.string("kind", "ended_by_peer");
                   client::serialize_hangup_reason(w, "reason", c.reason);
                 },
                 [&](const incoming_end::Disconnected&) { w.string("kind", "disconnected"); },
             },
             cause);
}

}  // namespace

StateSnapshot snapshot(const CoreState& s) {
  return StateSnapshot{
      .version = s.version,
      .connection = s.connection,
      .retry_in_secs = s.retry_in_secs,
      .server_error = s.server_error,
      .device_id = s.device_id,
      .device_name = s.device_name,
      .password = s.password,
      .viewer_name = s.viewer_name,
      .outgoing = s.outgoing,
      .outgoing_end = s.outgoing_end,
      .incoming = s.incoming,
      .incoming_end = s.incoming_end,
  };
}

std::string state_snapshot_to_json(const StateSnapshot& s) {
  return json::write_object([&](json::ObjectWriter& w) {
    w.number("version", s.version);
    w.string("connection", connection_name(s.connection));
    number_or_null(w, "retry_in_secs", s.retry_in_secs);
    if (s.server_error) {
      w.string("server_error", client::error_code_name(*s.server_error));
    } else {
      w.null("server_error");
    }
    number_or_null(w, "device_id", s.device_id);
    w.string("device_name", s.device_name);
    w.string("password", s.password);
    string_or_null(w, "viewer_name", s.viewer_name);
    object_or_null(w, "outgoing", s.outgoing, [](json::ObjectWriter& o, const Outgoing& v) {
      string_or_null(o, "session_id", v.session_id);
      o.number("target", v.target);
      o.string("stage", stage_name(v.stage));
      string_or_null(o, "device_name", v.device_name);
    });
    object_or_null(
        w, "outgoing_end", s.outgoing_end, [](json::ObjectWriter& o, const OutgoingEnd& v) {
          o.number("target", v.target);
          o.object("reason", [&](json::ObjectWriter& r) { write_outgoing_reason(r, v.reason); });
          o.number("at_ms", v.at_ms);
        });
    object_or_null(w, "incoming", s.incoming, [](json::ObjectWriter& o, const Incoming& v) {
      o.string("session_id", v.session_id);
      o.number("from", v.from);
      o.string("viewer_name", v.viewer_name);
      o.string("stage", stage_name(v.stage));
      o.number("since_ms", v.since_ms);
      number_or_null(o, "deadline_ms", v.deadline_ms);
    });
    object_or_null(
        w, "incoming_end", s.incoming_end, [](json::ObjectWriter& o, const IncomingEnd& v) {
          o.string("viewer_name", v.viewer_name);
          o.boolean("was_active", v.was_active);
          o.object("cause", [&](json::ObjectWriter& c) { write_incoming_cause(c, v.cause); });
          o.boolean("password_changed", v.password_changed);
          o.number("at_ms", v.at_ms);
        });
  });
}

}  // namespace ondrel::app
