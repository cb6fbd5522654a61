#include "app/controller.hpp"

#include <boost/asio/steady_timer.hpp>

#include <mutex>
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

  // One start at a time, from its first change to its outcome: the identity file is never worked
  // on twice at once, and as only a start changes the generation, the start that holds this lock
  // stays the newest until it lets go. The slot is locked only briefly: stopping the old client
  // and starting the new one can run the session task's code, and through it an event pump, on
  // this thread, and a pump takes the slot. Only a start takes this lock, and nothing that can
  // run here starts the client, so holding it across those calls cannot deadlock.
  std::unique_lock serial(state->start_serial);

  Effects effects;
  {
    auto core = state->core.lock();
    effects = restart_core(*core, ConnectionState::connecting);
    ++core->starts_begun;
  }

  std::optional<client::ClientHandle> old_handle;
  std::uint64_t generation = 0;
  {
    auto slot = state->client_slot.lock();
    old_handle = std::exchange(slot->handle, std::nullopt);
    generation = ++slot->generation;
  }
  if (old_handle) old_handle->shutdown();

  prepare_identity_folder(state->identity_path);
  auto identity = client::load_identity(state->identity_path,
                                        [](std::string_view text) { diagnostic(clipped(text)); });

  std::optional<client::EventReceiver> events;
  if (identity) {
    client::SpawnedSession spawned = start_session(app, *state, std::move(*identity));
    state->client_slot.lock()->handle = std::move(spawned.handle);
    events.emplace(std::move(spawned.events));
  } else {
    diagnostic("não deu para abrir a identidade em " + clipped(state->identity_path.string()) +
               ": " + clipped(identity.error().full_text()));
    auto core = state->core.lock();
    append(effects, restart_core(*core, ConnectionState::failed));
  }
  serial.unlock();

  // A newer start may begin from here on; this pump then ends at its first event.
  if (events) app.runtime().spawn(event_pump(app, std::move(*events), generation));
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
                     start_expiry_timer(app, e.request, e.delay_ms);
                   },
                   [&](const effect::CancelExpiryTimer& e) {
                     if (auto state = app_state(app)) cancel_expiry_timer(*state, e.request);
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

// The timers are started and cancelled under the registry's lock, which orders a cancel after
// the wait it cancels. Neither async_wait nor cancel runs the handler inside the call.
void start_expiry_timer(const shell::AppHandle& app, std::uint64_t request,
                        std::uint64_t delay_ms) {
  auto state = app_state(app);
  if (!state) return;
  auto timer = std::make_shared<asio::steady_timer>(app.runtime().executor());
  timer->expires_after(state->options.expiry_millisecond * delay_ms);
  {
    auto timers = state->expiry_timers.lock();
    if (timers->closed) return;
    timers->waiting[request] = timer;
    // The handler keeps the timer until it has run (or the runtime has dropped it).
    timer->async_wait([app, request, timer](const boost::system::error_code& error) {
      auto state = app_state(app);
      if (!state) return;
      {
        auto timers = state->expiry_timers.lock();
        auto it = timers->waiting.find(request);
        if (it != timers->waiting.end() && it->second.lock() == timer) timers->waiting.erase(it);
      }
      if (!error) expire_incoming(app, request);
    });
  }
  // The request may have ended between the change that asked for this timer and its start; its
  // cancel then found nothing to cancel.
  bool pending = false;
  {
    auto core = state->core.lock();
    const auto& incoming = core->state.incoming;
    pending = incoming && incoming->request == request && incoming->stage == IncomingStage::pending;
  }
  if (!pending) cancel_expiry_timer(*state, request);
}

void cancel_expiry_timer(AppState& state, std::uint64_t request) {
  std::shared_ptr<asio::steady_timer> timer;
  auto timers = state.expiry_timers.lock();
  auto it = timers->waiting.find(request);
  if (it == timers->waiting.end()) return;
  timer = it->second.lock();
  if (timer) {
    timer->cancel();
  } else {
    timers->waiting.erase(it);  // dropped by a stopped runtime
  }
}

void close_expiry_timers(AppState& state) {
  auto timers = state.expiry_timers.lock();
  timers->closed = true;
  for (const auto& [request, held] : timers->waiting) {
    if (auto timer = held.lock()) timer->cancel();
  }
  timers->waiting.clear();
}

std::size_t expiry_timers_waiting(AppState& state) {
  return state.expiry_timers.lock()->waiting.size();
}

void expire_incoming(const shell::AppHandle& app, std::uint64_t request) {
  auto state = app_state(app);
  if (!state) return;
  Effects effects;
  {
    auto core = state->core.lock();
    std::uint64_t now = now_ms();
    const auto& incoming = core->state.incoming;
    if (!incoming || incoming->request != request || incoming->stage != IncomingStage::pending) {
      return;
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
  // page may be replaced, by a newer one only. Snapshots of several tasks arrive in any order.
  (void)app.emit(kStateEventName, state_snapshot_to_json(shot), shell::Coalesce::newest,
                 shot.version);
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent event) {
  if (event != shell::RunEvent::exit) return;
  auto state = app_state(app);
  if (!state) return;
  close_expiry_timers(*state);
  std::optional<client::ClientHandle> handle;
  {
    auto slot = state->client_slot.lock();
    handle = std::exchange(slot->handle, std::nullopt);
  }
  if (handle) handle->shutdown();
}

}  // namespace ondrel::app
