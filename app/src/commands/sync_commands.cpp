#include "commands/sync_commands.hpp"

#include <optional>

#include "app/controller.hpp"
#include "app/diagnostics.hpp"
#include "app/names.hpp"
#include "main/settings.hpp"
#include "ondrel/client/password.hpp"

namespace ondrel::app {

StateSnapshot get_state(AppState& state) {
  auto core = state.core.lock();
  return snapshot(core->state);
}

std::string new_password(const shell::AppHandle& app, AppState& state) {
  std::string password;
  {
    auto core = state.core.lock();
    core->state.password = core->state.password_generator();
    ++core->state.version;
    password = core->state.password;
  }
  emit_state(app);
  return password;
}

std::expected<std::string, CommandError> set_viewer_name(const shell::AppHandle& app,
                                                         AppState& state, std::string_view name) {
  auto cleaned = valid_viewer_name(name);
  if (!cleaned) return std::unexpected(CommandError::invalid_name);
  {
    auto core = state.core.lock();
    core->state.viewer_name = *cleaned;
    ++core->state.version;
  }
  if (auto saved = save_settings(state.settings_path, Settings{*cleaned}); !saved) {
    diagnostic("não deu para guardar o nome: " + clipped(saved.error().message()));
  }
  emit_state(app);
  return *cleaned;
}

std::expected<void, CommandError> copy_credentials(const shell::AppHandle& app, AppState& state) {
  DeviceId device_id = 0;
  std::string password;
  {
    auto core = state.core.lock();
    if (!core->state.device_id) return std::unexpected(CommandError::no_device_id);
    device_id = *core->state.device_id;
    password = core->state.password;
  }
  if (auto written = app.write_clipboard(client::credentials_text(device_id, password)); !written) {
    diagnostic("não deu para copiar: " + clipped(written.error().message));
    return std::unexpected(CommandError::clipboard);
  }
  return {};
}

std::expected<void, CommandError> respond(const shell::AppHandle& app, AppState& state,
                                          std::string_view session_id, bool accept) {
  Effects effects;
  {
    auto core = state.core.lock();
    std::uint64_t now = now_ms();
    auto& incoming = core->state.incoming;
    if (!incoming || incoming->session_id != session_id ||
        incoming->stage != IncomingStage::pending) {
      return std::unexpected(CommandError::session_not_found);
    }
    if (accept) {
      incoming->stage = IncomingStage::active;
      incoming->since_ms = now;
      incoming->deadline_ms.reset();
      effects.emplace_back(std::in_place_type<effect::ReleaseWindow>);
      effects.emplace_back(effect::CancelExpiryTimer{.request = incoming->request});
    } else {
      effects = end_incoming(core->state, incoming_end::DeclinedByYou{}, now);
    }
    ++core->state.version;
  }
  run_effects(app, effects);
  emit_state(app);
  return {};
}

std::expected<void, CommandError> hangup(const shell::AppHandle& app, AppState& state,
                                         std::string_view session_id) {
  Effects effects;
  {
    auto core = state.core.lock();
    std::uint64_t now = now_ms();
    auto& incoming = core->state.incoming;
    if (find_outgoing(core->state, session_id)) {
      end_outgoing(core->state, outgoing_end::Cancelled{}, now);
      effects.push_back(effect::SendHangup{std::string(session_id), client::HangupReason::ended});
    } else if (incoming && incoming->session_id == session_id) {
      IncomingEndCause cause = incoming->stage == IncomingStage::active
                                   ? IncomingEndCause{incoming_end::EndedByYou{}}
                                   : IncomingEndCause{incoming_end::DeclinedByYou{}};
      effects = end_incoming(core->state, cause, now);
    } else {
      return std::unexpected(CommandError::session_not_found);
    }
    ++core->state.version;
  }
  run_effects(app, effects);
  emit_state(app);
  return {};
}

}  // namespace ondrel::app
