#pragma once
// The two commands that run as tasks on the runtime: asking another computer for access, and
// restarting the signaling client.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "commands/command_error.hpp"
#include "ondrel/shell/app.hpp"

namespace ondrel::app {

// The typed ID without the separators a person may type or paste: U+0020, U+002D, U+002E and
// U+00A0. Every other character stays in its place.
std::string normalize_target(std::string_view typed);

// The ID when `normalized` is exactly nine ASCII digits from 100000000 to 999999999.
std::optional<DeviceId> parse_target(std::string_view normalized);

// Checks the ID and the state, records the request, has the client send it and attaches the
// session ID the client made; gives that session ID.
boost::asio::awaitable<std::expected<std::string, CommandError>> connect(shell::AppHandle app,
                                                                         AppState& state,
                                                                         std::string target);

// Restarts the client (start_client) and answers once it has been done.
boost::asio::awaitable<void> reconnect(shell::AppHandle app);

}  // namespace ondrel::app
