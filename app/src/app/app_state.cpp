/*
 * Builds the starting CoreState from setup's four values, moving each one in; every other field
 * keeps the default given in the struct.
 */
#include "app/app_state.hpp"

namespace ondrel::app {

CoreState initial_core_state(std::string device_name, std::string password,
                             PasswordGenerator password_generator,
                             std::optional<std::string> viewer_name) {
  CoreState state;
  state.device_name = std::move(device_name);
  state.password = std::move(password);
  state.password_generator = std::move(password_generator);
  state.viewer_name = std::move(viewer_name);
  return state;
}

}  // namespace ondrel::app
