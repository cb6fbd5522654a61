#include "commands/connect.hpp"

#include <utility>

#include "app/controller.hpp"
#include "app/diagnostics.hpp"
#include "app/names.hpp"

namespace ondrel::app {
namespace {

constexpr DeviceId kMinDeviceId = 100000000;
constexpr std::size_t kDeviceIdDigits = 9;

// Ends this call's request as disconnected when it is still the recorded one; one change.
void abort_own_request(AppState& state, std::uint64_t request, DeviceId target) {
  auto core = state.core.lock();
  std::uint64_t now = now_ms();
  if (core->requests_recorded == request) {
    abort_outgoing(core->state, target, now);
  } else {
    ++core->state.version;  // a newer request is not this call's to end
  }
}

}  // namespace

std::string normalize_target(std::string_view typed) {
  std::string out;
  out.reserve(typed.size());
  for (std::size_t i = 0; i < typed.size(); ++i) {
    char c = typed[i];
    if (c == ' ' || c == '-' || c == '.') continue;
    // U+00A0 is C2 A0 in UTF-8.
    if (c == '\xC2' && i + 1 < typed.size() && typed[i + 1] == '\xA0') {
      ++i;
      continue;
    }
    out += c;
  }
  return out;
}

std::optional<DeviceId> parse_target(std::string_view normalized) {
  if (normalized.size() != kDeviceIdDigits) return std::nullopt;
  DeviceId value = 0;
  for (char c : normalized) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<DeviceId>(c - '0');
  }
  if (value < kMinDeviceId) return std::nullopt;  // a leading zero
  return value;
}

boost::asio::awaitable<std::expected<std::string, CommandError>> connect(shell::AppHandle app,
                                                                         AppState& state,
                                                                         std::string target) {
  DeviceId id = 0;
  std::string viewer_name;
  std::uint64_t request = 0;
  {
    auto core = state.core.lock();
    auto parsed = parse_target(normalize_target(target));
    if (!parsed) co_return std::unexpected(CommandError::invalid_id);
    id = *parsed;
    CoreState& s = core->state;
    if (!s.viewer_name) co_return std::unexpected(CommandError::no_viewer_name);
    viewer_name = *s.viewer_name;
    if (s.connection != ConnectionState::online) {
      co_return std::unexpected(CommandError::not_connected);
    }
    if (s.device_id && *s.device_id == id) co_return std::unexpected(CommandError::self_connect);
    if (s.outgoing) co_return std::unexpected(CommandError::busy);

    s.outgoing = Outgoing{std::nullopt, id, OutgoingStage::calling, std::nullopt};
    s.outgoing_end.reset();
    s.early_events.clear();
    ++s.version;
    request = ++core->requests_recorded;
  }
  emit_state(app);

  auto handle = client_handle(state);
  if (!handle) {
    abort_own_request(state, request, id);
    emit_state(app);
    co_return std::unexpected(CommandError::not_connected);
  }

  auto sent = co_await handle->connect(id, viewer_name);
  if (!sent) {
    diagnostic("não deu para pedir o acesso: " + clipped(sent.error().full_text()));
    abort_own_request(state, request, id);
    emit_state(app);
    co_return std::unexpected(CommandError::not_connected);
  }

  std::string session_id = std::move(*sent);
  Effects effects;
  {
    auto core = state.core.lock();
    std::uint64_t now = now_ms();
    CoreState& s = core->state;
    auto early = std::exchange(s.early_events, {});
    if (core->requests_recorded == request && s.outgoing && !s.outgoing->session_id &&
        s.outgoing->target == id) {
      s.outgoing->session_id = session_id;
      for (const auto& event : early) {
        if (session_id_of(event) != std::optional<std::string_view>(session_id)) continue;
        for (auto& effect : apply_event(s, event, now)) effects.push_back(std::move(effect));
      }
    }
    ++s.version;
  }
  run_effects(app, effects);
  emit_state(app);
  co_return session_id;
}

boost::asio::awaitable<void> reconnect(shell::AppHandle app) {
  start_client(app);
  co_return;
}

}  // namespace ondrel::app
