#pragma once
// Why a command of the page failed. The page receives the bare name as a JSON string.
#include <string>
#include <string_view>

namespace ondrel::app {

enum class CommandError {
  invalid_id,
  self_connect,
  no_viewer_name,
  invalid_name,
  not_connected,
  busy,
  no_device_id,
  session_not_found,
  clipboard,
};

std::string_view command_error_name(CommandError error);

// The JSON form: the name as a JSON string, nothing around it ("session_not_found").
std::string command_error_json(CommandError error);

}  // namespace ondrel::app
