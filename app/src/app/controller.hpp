#pragma once
// The client controller: starts, restarts and stops the signaling client, pumps its events into
// the state machine and to the page, runs the state machine's effects and publishes the state.
//
// Every operation finds the AppState registered with the shell; none holds a lock while it
// emits, runs effects, spawns a task or waits. Tasks are detached on the shell's runtime.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "app/core_state.hpp"
#include "ondrel/shell/app.hpp"

namespace ondrel::app {

inline constexpr std::string_view kStateEventName = "ondrel://state";

// The registered AppState, or null before setup has registered it.
std::shared_ptr<AppState> app_state(const shell::AppHandle& app);

// Ends the requests as disconnected, marks the connection connecting, stops the running client
// and starts a new generation (or marks the connection failed when the identity cannot be
// opened), then runs the effects and publishes the state once. Starts at the same time run one
// after the other; the last one keeps its client.
void start_client(const shell::AppHandle& app);

// Serves one client generation: each event goes to the page, then into the state machine, then
// the effects run and the state is published. Ends when the channel is closed and empty, or at
// the first event taken once a newer start has begun.
boost::asio::awaitable<void> event_pump(shell::AppHandle app, client::EventReceiver events,
                                        std::uint64_t generation);

// Runs the effects in order; window failures and a missing window are ignored.
void run_effects(const shell::AppHandle& app, const Effects& effects);

std::optional<shell::Window> main_window(const shell::AppHandle& app);

// Starts the expiry timer of incoming request number `request`: after the delay (monotonic) it
// calls expire_incoming, unless cancel_expiry_timer has been called for it. Does nothing after
// the exit event.
void start_expiry_timer(const shell::AppHandle& app, std::uint64_t request, std::uint64_t delay_ms);

// Cancels the timer of that request, if it still waits.
void cancel_expiry_timer(AppState& state, std::uint64_t request);

// Cancels every timer and lets no new one start.
void close_expiry_timers(AppState& state);

// The timers started and not yet done (their handler has not run). For tests.
std::size_t expiry_timers_waiting(AppState& state);

// Ends incoming request number `request` as expired if it is still pending; otherwise does
// nothing and publishes nothing.
void expire_incoming(const shell::AppHandle& app, std::uint64_t request);

// Sends the hangup; a failure only writes its line.
boost::asio::awaitable<void> send_hangup(std::string session_id, client::ClientHandle handle,
                                         client::HangupReason reason);

// A copy of the running client's handle, or none.
std::optional<client::ClientHandle> client_handle(AppState& state);

// Publishes the whole state as "ondrel://state", numbered by its version; failures are ignored.
void emit_state(const shell::AppHandle& app);

// On the exit event: cancels the expiry timers and stops the running client without waiting for
// it.
void on_run_event(const shell::AppHandle& app, shell::RunEvent event);

}  // namespace ondrel::app
