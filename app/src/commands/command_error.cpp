#include "commands/command_error.hpp"

#include "ondrel/json/writer.hpp"

namespace ondrel::app {

std::string_view command_error_name(CommandError error) {
  switch (error) {
    case CommandError::invalid_id:
      return "invalid_id";
    case CommandError::self_connect:
      return "self_connect";
    case CommandError::no_viewer_name:
      return "no_viewer_name";
    case CommandError::invalid_name:
      return "invalid_name";
    case CommandError::not_connected:
      return "not_connected";
    case CommandError::busy:
      return "busy";
    case CommandError::no_device_id:
      return "no_device_id";
    case CommandError::session_not_found:
      return "session_not_found";
    case CommandError::clipboard:
      return "clipboard";
  }
  return "invalid_id";  // not reached: every value is listed
}

std::string command_error_json(CommandError error) {
  std::string out;
  json::write_string(out, command_error_name(error));
  return out;
}

}  // namespace ondrel::app
