#pragma once
// The session task: keeps one device registered with the signaling server for as long as it runs,
// cycling through a connection attempt, the online phase and a pause with back-off. Only the stop
// signal, or the loss of every command sender, ends it.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "ondrel/client/connection.hpp"
#include "ondrel/client/handle.hpp"
#include "ondrel/client/identity.hpp"
#include "ondrel/client/timings.hpp"

namespace ondrel::client {

// Name of the thread that runs a session task started outside the application's runtime. The
// kernel keeps the first 15 bytes of a thread name, so the thread shows as "ondrel-signalin".
inline constexpr std::string_view kSignalingThreadName = "ondrel-signaling";
// While this many events wait in the task's queue, or while they hold more than this much memory
// (event_bytes), the task stops reading from the server; the server's messages then wait in the
// connection. A message holds at most about its size limit once read, so the bytes bound what
// 1024 large messages would hold.
inline constexpr std::size_t kReadPauseQueuedEvents = 1024;
inline constexpr std::size_t kReadPauseQueuedBytes = std::size_t{4} << 20;
// Close code with which the server asks the client to back off for the longest pause.
inline constexpr std::uint16_t kCloseCodeBackOff = 4001;
inline constexpr std::uint16_t kCloseCodeNormal = 1000;

struct SessionOptions {
  // The durations of the session; the program keeps the defaults.
  Timings timings;
  // PEM certificates trusted in addition to the compiled-in web roots (a test authority).
  std::vector<std::string> extra_trust_anchors;
  // The application's runtime. When the thread calling spawn_session runs inside it, the task runs
  // there (on a strand of its own); otherwise on a new thread with its own single-threaded runtime.
  boost::asio::io_context* runtime = nullptr;
};

struct SpawnedSession {
  ClientHandle handle;
  EventReceiver events;
};

// Creates the channels and the stop signal and starts the session task without waiting for it.
// When the task cannot be started, the channels are closed at once: every request fails with
// "a conexão com o servidor foi encerrada" and the receiver finds the channel closed.
SpawnedSession spawn_session(ClientConfig config, Identity identity, SessionOptions options = {});

// The task itself, on the executor it is spawned on; it produces no result.
boost::asio::awaitable<void> run_session(ClientConfig config,
                                         std::shared_ptr<const Identity> identity, SessionEnds ends,
                                         SessionOptions options);

// Sends a close message with code 1000 and an empty reason, waiting at most `limit` for it; any
// failure is ignored.
boost::asio::awaitable<void> close_gracefully(std::shared_ptr<Connection> connection,
                                              std::chrono::nanoseconds limit);

}  // namespace ondrel::client
