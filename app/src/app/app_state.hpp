#pragma once
// The one application state object, shared by setup, the commands and the controller's tasks:
// four values fixed by setup, and three parts that change, each under its own lock. No two of
// those locks are held together, and none is held across a wait. A fourth lock guards no value:
// it makes the starts of the client run one after the other, and is taken before any other.
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core_state.hpp"
#include "app/guarded.hpp"
#include "ondrel/client/handle.hpp"
#include "ondrel/client/identity.hpp"
#include "ondrel/client/session.hpp"
#include "ondrel/client/timings.hpp"

namespace ondrel::app {

// What the core lock guards: the state machine and two counters that let a task find out, under
// the same lock, whether its view is still current.
struct Core {
  CoreState state{};
  // Client starts that have begun (each counts when it ends the old requests). An event pump of
  // generation G may apply events only while this equals G: once a newer start has begun, events
  // of the old client are never applied, not even between the start's first and second step.
  std::uint64_t starts_begun = 0;
  // Outgoing requests recorded by `connect`. A `connect` call recognises its own request by the
  // number it recorded, so that a newer request to the same target never receives its session
  // ID or its failure.
  std::uint64_t requests_recorded = 0;
};

struct ClientSlot {
  std::optional<client::ClientHandle> handle{};  // the running client, if any
  std::uint64_t generation = 0;                  // incremented by every start
};

// The expiry timers of incoming requests, by request number, from their start until their
// handler has run. A request that stops being pending cancels its timer, whose handler then runs
// at once and removes it: only the live timers stay here.
struct ExpiryTimers {
  std::map<std::uint64_t, std::weak_ptr<boost::asio::steady_timer>> waiting{};
  bool closed = false;  // set on exit: no timer starts afterwards
};

// Starts a session task: spawn_session in the program; tests may put a scripted client there.
using SessionStarter = std::function<client::SpawnedSession(client::ClientConfig, client::Identity,
                                                            client::SessionOptions)>;

// What the program leaves at its defaults and tests may change.
struct ControllerOptions {
  // The session task's durations.
  client::Timings session_timings{};
  // PEM certificates that the client trusts besides the compiled-in roots (a test authority).
  std::vector<std::string> extra_trust_anchors{};
  // How long one millisecond of an expiry timer's delay lasts.
  std::chrono::nanoseconds expiry_millisecond = std::chrono::milliseconds(1);
  // Null: spawn_session.
  SessionStarter start_session{};
};

// What setup gathers for the state object.
struct AppStateInit {
  std::filesystem::path settings_path;
  std::filesystem::path identity_path;
  std::string server_url;
  std::string device_name;
};

struct AppState {
  AppState(AppStateInit init, CoreState core_state, ControllerOptions options = {})
      : settings_path(std::move(init.settings_path)),
        identity_path(std::move(init.identity_path)),
        server_url(std::move(init.server_url)),
        device_name(std::move(init.device_name)),
        core(Core{std::move(core_state), 0, 0}),
        options(std::move(options)) {}

  const std::filesystem::path settings_path;
  const std::filesystem::path identity_path;
  const std::string server_url;
  const std::string device_name;
  Guarded<Core> core;
  Guarded<ClientSlot> client_slot;
  Guarded<ExpiryTimers> expiry_timers;
  // Held by start_client alone, for the whole of one start (see there).
  std::mutex start_serial;
  const ControllerOptions options;
};

// The core state that setup starts from: connecting, version 0, no ID and no requests.
CoreState initial_core_state(std::string device_name, std::string password,
                             PasswordGenerator password_generator,
                             std::optional<std::string> viewer_name);

}  // namespace ondrel::app
