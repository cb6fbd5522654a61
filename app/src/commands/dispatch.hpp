#pragma once
// The command dispatcher: the eight commands of the page, found by their exact name. The six
// synchronous ones run inside the call; `connect` and `reconnect` run as detached tasks that
// answer the call themselves.
#include <string_view>

#include "ondrel/shell/app.hpp"

namespace ondrel::app {

namespace command_name {
inline constexpr std::string_view get_state = "get_state";
inline constexpr std::string_view new_password = "new_password";
inline constexpr std::string_view set_viewer_name = "set_viewer_name";
inline constexpr std::string_view copy_credentials = "copy_credentials";
inline constexpr std::string_view respond = "respond";
inline constexpr std::string_view hangup = "hangup";
inline constexpr std::string_view connect = "connect";
inline constexpr std::string_view reconnect = "reconnect";
}  // namespace command_name

// Argument keys of the page, matched exactly.
namespace argument_key {
inline constexpr std::string_view name = "name";
inline constexpr std::string_view session_id = "sessionId";
inline constexpr std::string_view accept = "accept";
inline constexpr std::string_view target = "target";
}  // namespace argument_key

// True for the eight names (the call is answered, now or by the task); false for every other
// name, which the shell then answers with its own error. An argument that cannot be taken is
// answered with the shell's error value and the command does not run.
bool invoke_handler(const shell::AppHandle& app, const shell::Invoke& call);

}  // namespace ondrel::app
