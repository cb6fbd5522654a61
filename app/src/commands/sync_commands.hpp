#pragma once
// The six commands that run inside the page's call, on the UI thread. Each holds the core lock
// only while memory changes; effects, the settings file, the clipboard and the publication of
// the state come after it is released. A failed command changes nothing and publishes nothing.
#include <expected>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/snapshot.hpp"
#include "commands/command_error.hpp"
#include "ondrel/shell/app.hpp"

namespace ondrel::app {

StateSnapshot get_state(AppState& state);

// Replaces the password unconditionally; gives the new one.
std::string new_password(const shell::AppHandle& app, AppState& state);

// Stores the cleaned name and saves it; a failed save only writes its line. Gives the name as
// stored.
std::expected<std::string, CommandError> set_viewer_name(const shell::AppHandle& app,
                                                         AppState& state, std::string_view name);

// Puts the credentials text on the clipboard.
std::expected<void, CommandError> copy_credentials(const shell::AppHandle& app, AppState& state);

// Accepts or declines the pending incoming request of `session_id`.
std::expected<void, CommandError> respond(const shell::AppHandle& app, AppState& state,
                                          std::string_view session_id, bool accept);

// Ends this computer's own request of `session_id`, else the incoming request or session of it.
std::expected<void, CommandError> hangup(const shell::AppHandle& app, AppState& state,
                                         std::string_view session_id);

}  // namespace ondrel::app
