#pragma once
// The page event "ondrel://event": one compact JSON object per client event, "type" first.
#include <span>
#include <string>
#include <string_view>

#include "ondrel/client/events.hpp"
#include "ondrel/json/writer.hpp"

namespace ondrel::app {

inline constexpr std::string_view kClientEventName = "ondrel://event";

// `name` as an array with one object per server: "urls", then "username" and "credential" only
// when the server has them.
void write_ice_servers_field(json::ObjectWriter& writer, std::string_view name,
                             std::span<const client::IceServer> servers);

// The payload of "ondrel://event". Values are passed through as the client received them; an
// error's absent "session_id" and "message" are null. Cannot fail.
std::string client_event_to_json(const client::ClientEvent& event);

}  // namespace ondrel::app
