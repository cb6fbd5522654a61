#include "app/controller.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "app/diagnostics.hpp"
#include "app/event_json.hpp"
#include "app/names.hpp"
#include "app/snapshot.hpp"
#include "ondrel/platform/files.hpp"

namespace ondrel::app {
namespace {

namespace asio = boost::asio;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// The application version sent in hello.
constexpr std::string_view kAppVersion = ONDREL_VERSION;

// The operating system this build targets, sent in hello.
#if defined(_WIN32)
constexpr client::Platform kThisPlatform = client::Platform::windows;
#else
constexpr client::Platform kThisPlatform = client::Platform::linux;
#endif

void append(Effects& to, Effects more) {
  for (auto& effect : more) to.push_back(std::move(effect));
}

// Ends what the old client carried and marks the connection `connection`; one change.
Effects restart_core(Core& core, ConnectionState connection) {
  Effects effects = connection_lost(core.state, now_ms());
  core.state.connection = connection;
  core.state.retry_in_secs.reset();
  ++core.state.version;
  return effects;
}

// The folder of the key file, created owner-only with its parents; a failure only writes its
// line.
void prepare_identity_folder(const std::filesystem::path& identity_path) {
  auto folder = identity_path.parent_path();
  if (folder.empty()) return;
  if (auto made = platform::create_own_folder(folder); !made) {
    diagnostic("não deu para criar " + clipped(folder.string()) + ": " + made.error().message());
  }
}

client::SpawnedSession start_session(const shell::AppHandle& app, const AppState& state,
                                     client::Identity identity) {
  client::ClientConfig config;
  config.server_url = state.server_url;
  config.app_version = std::string(kAppVersion);
  config.device_name = state.device_name;
  config.platform = kThisPlatform;
  client::SessionOptions options;
  options.timings = state.options.session_timings;
  options.extra_trust_anchors = state.options.extra_trust_anchors;
  options.runtime = &app.runtime().context();
  if (state.options.start_session) {
    return state.options.start_session(std::move(config), std::move(identity), std::move(options));
  }
  return client::spawn_session(std::move(config), std::move(identity), std::move(options));
}

void bring_to_front(const shell::Window& window) {
  (void)window.unminimize();
  (void)window.show();
  (void)window.set_always_on_top(true);
  (void)window.set_focus();
  (void)window.request_user_attention(shell::Attention::critical);
}

void release(const shell::Window& window) {
  (void)window.set_always_on_top(false);
  (void)window.request_user_attention(shell::Attention::none);
}

}  // namespace

std::shared_ptr<AppState> app_state(const shell::AppHandle& app) {
  return app.state<AppState>();
}

void start_client(const shell::AppHandle& app) {
  auto state = app_state(app);
  if (!state) return;

  Effects effects;
  {
    auto core = state->core.lock();
    effects = restart_core(*core, ConnectionState::connecting);
    ++core->starts_begun;
  }

  std::optional<client::SpawnedSession> spawned;
  std::optional<client::ClientError> identity_error;
  std::vector<std::string> identity_notices;  // written once the slot is released
  std::uint64_t generation = 0;
  {
    auto slot = state->client_slot.lock();
    if (slot->handle) {
      slot->handle->shutdown();
      slot->handle.reset();
    }
    generation = ++slot->generation;
    prepare_identity_folder(state->identity_path);
    auto identity = client::load_identity(
        state->identity_path, [&](std::string_view text) { identity_notices.emplace_back(text); });
    if (identity) {
      spawned.emplace(start_session(app, *state, std::move(*identity)));
      slot->handle = spawned->handle;
    } else {
      identity_error = std::move(identity.error());
    }
  }

  for (const auto& notice : identity_notices) diagnostic(clipped(notice));
  if (identity_error) {
    diagnostic("não deu para abrir a identidade em " + clipped(state->identity_path.string()) +
               ": " + clipped(identity_error->full_text()));
    auto core = state->core.lock();
    append(effects, restart_core(*core, ConnectionState::failed));
  } else {
    app.runtime().spawn(event_pump(app, std::move(spawned->events), generation));
  }

  run_effects(app, effects);
  emit_state(app);
}

asio::awaitable<void> event_pump(shell::AppHandle app, client::EventReceiver events,
                                 std::uint64_t generation) {
  auto state = app_state(app);
  if (!state) co_return;
  for (;;) {
    std::optional<client::ClientEvent> event = co_await events.receive();
    if (!event) co_return;
    {
      auto slot = state->client_slot.lock();
      if (slot->generation != generation) co_return;
    }
    {
      auto core = state->core.lock();
      if (core->starts_begun != generation) co_return;
    }
    (void)app.emit(kClientEventName, client_event_to_json(*event));
    Effects effects;
    {
      auto core = state->core.lock();
      // A start may have begun while the event was emitted; its client's events only count.
      if (core->starts_begun != generation) co_return;
      effects = apply_event(core->state, *event, now_ms());
    }
    run_effects(app, effects);
    emit_state(app);
  }
}

void run_effects(const shell::AppHandle& app, const Effects& effects) {
  for (const auto& effect : effects) {
    std::visit(Overloaded{
                   [&](const effect::BringToFront&) {
                     if (auto window = main_window(app)) bring_to_front(*window);
                   },
                   [&](const effect::ReleaseWindow&) {
                     if (auto window = main_window(app)) release(*window);
                   },
                   [&](const effect::StartExpiryTimer& e) {
                     app.runtime().spawn(expire_incoming(app, e.delay_ms, e.session_id));
                   },
                   [&](const effect::SendHangup& e) {
                     auto state = app_state(app);
                     if (!state) return;
                     auto handle = client_handle(*state);
                     if (!handle) return;
                     app.runtime().spawn(send_hangup(e.session_id, std::move(*handle), e.reason));
                   },
               },
               effect);
  }
}

std::optional<shell::Window> main_window(const shell::AppHandle& app) {
  return app.main_window();
}

asio::awaitable<void> expire_incoming(shell::AppHandle app, std::uint64_t delay_ms,
                                      std::string session_id) {
  auto state = app_state(app);
  if (!state) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(state->options.expiry_millisecond * delay_ms);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));

  Effects effects;
  {
    auto core = state->core.lock();
    std::uint64_t now = now_ms();
    const auto& incoming = core->state.incoming;
    if (!incoming || incoming->session_id != session_id ||
        incoming->stage != IncomingStage::pending) {
      co_return;
    }
    effects = end_incoming(core->state, incoming_end::Expired{}, now);
    ++core->state.version;
  }
  run_effects(app, effects);
  emit_state(app);
}

asio::awaitable<void> send_hangup(std::string session_id, client::ClientHandle handle,
                                  client::HangupReason reason) {
  auto sent = co_await handle.hangup(session_id, reason);
  if (!sent) {
    diagnostic("não deu para encerrar a sessão " + clipped(session_id) + ": " +
               clipped(sent.error().full_text()));
  }
}

std::optional<client::ClientHandle> client_handle(AppState& state) {
  auto slot = state.client_slot.lock();
  return slot->handle;
}

void emit_state(const shell::AppHandle& app) {
  auto state = app_state(app);
  if (!state) return;
  StateSnapshot shot;
  {
    auto core = state->core.lock();
    shot = snapshot(core->state);
  }
  // Each snapshot is whole and the page keeps only the newest version: one still waiting for the
  // page may be replaced.
  (void)app.emit(kStateEventName, state_snapshot_to_json(shot), shell::Coalesce::newest);
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent event) {
  if (event != shell::RunEvent::exit) return;
  auto state = app_state(app);
  if (!state) return;
  std::optional<client::ClientHandle> handle;
  {
    auto slot = state->client_slot.lock();
    handle = std::exchange(slot->handle, std::nullopt);
  }
  if (handle) handle->shutdown();
}

}  // namespace ondrel::app
