#include "ondrel/client/session.hpp"

#include <pthread.h>

#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <random>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ondrel/client/backoff.hpp"
#include "ondrel/client/login.hpp"
#include "ondrel/client/texts.hpp"
#include "ondrel/client/tls_config.hpp"
#include "ondrel/platform/random.hpp"
#include "within.hpp"

namespace ondrel::client {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A keepalive tick handled later than this after its due time moves the following ticks.
constexpr auto kLateTickTolerance = std::chrono::milliseconds(5);
// Longest thread name the kernel keeps, without the terminating NUL.
constexpr std::size_t kThreadNameMax = 15;

// Wakes the task's wait from its own helpers (a finished attempt, a read item). Holds one signal.
using Latch = asio::experimental::concurrent_channel<void(error_code)>;

std::uint64_t unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint32_t rotation_seed() {
  std::array<std::byte, 4> bytes{};
  std::uint32_t seed = 0x9e3779b9u;
  if (platform::fill_random(bytes)) std::memcpy(&seed, bytes.data(), bytes.size());
  return seed;
}

asio::awaitable<void> wait_timer(asio::steady_timer& timer) {
  auto [ec] = co_await timer.async_wait(use_tuple);
  (void)ec;
}

asio::awaitable<void> wait_latch(std::shared_ptr<Latch> latch) {
  auto [ec] = co_await latch->async_receive(use_tuple);
  (void)ec;
}

// Suspends until one of `waits` completes or `deadline` passes. The others are cancelled; each of
// them only watches for readiness, so a cancelled one takes nothing from its source.
asio::awaitable<void> wait_any(std::vector<asio::awaitable<void>> waits,
                               std::optional<Clock::time_point> deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  if (deadline) {
    timer.expires_at(*deadline);
    waits.push_back(wait_timer(timer));
  }
  using Op =
      decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(waits.size());
  for (auto& wait : waits) ops.push_back(asio::co_spawn(executor, std::move(wait), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

ClientError not_connected() {
  return ClientError(std::string(text::kNotConnected));
}

// The outcome of an attempt, filled in by the attempt itself when it ends.
struct AttemptSlot {
  explicit AttemptSlot(asio::any_io_executor executor)
      : latch(std::make_shared<Latch>(executor, 1)) {}
  std::optional<std::expected<LoginSuccess, LoginFailure>> result;
  std::shared_ptr<Latch> latch;
  asio::cancellation_signal cancel;
};

// The one item read ahead from the connection, kept until the task takes it.
struct ReadSlot {
  explicit ReadSlot(asio::any_io_executor executor) : latch(std::make_shared<Latch>(executor, 1)) {}
  std::optional<WsItem> item;
  bool in_flight = false;
  std::shared_ptr<Latch> latch;
};

asio::awaitable<void> read_ahead(std::shared_ptr<Connection> connection,
                                 std::shared_ptr<ReadSlot> slot) {
  WsItem item = co_await connection->read();
  slot->item = std::move(item);
  slot->in_flight = false;
  slot->latch->try_send(error_code{});
}

enum class ConnectionEnd { stopped, lost, closed_back_off };

class SessionTask {
 public:
  SessionTask(ClientConfig config, std::shared_ptr<const Identity> identity, SessionEnds ends,
              SessionOptions options)
      : config_(std::move(config)),
        identity_(std::move(identity)),
        ends_(std::move(ends)),
        options_(std::move(options)),
        rotation_(rotation_seed()) {}

  asio::awaitable<void> run() {
    executor_ = co_await asio::this_coro::executor;
    auto tls = build_tls_config(options_.extra_trust_anchors);
    if (!tls) co_return;
    tls_ = std::move(*tls);
    for (;;) {
      auto attempt = co_await attempt_phase();
      if (!attempt) co_return;  // stopped
      bool reset = false;
      bool forced = false;
      if (auto* success = std::get_if<LoginSuccess>(&*attempt)) {
        const ConnectionEnd end = co_await online_phase(std::move(success->connection));
        if (end == ConnectionEnd::stopped) co_return;
        reset = true;
        forced = end == ConnectionEnd::closed_back_off;
      } else {
        forced = std::get<bool>(*attempt);
      }
      if (!co_await pause_phase(reset, forced)) co_return;
    }
  }

 private:
  // What the attempt phase leads to: online with a connection, or a pause (forced or not).
  using AttemptOutcome = std::variant<LoginSuccess, bool>;

  // ---- sources shared by every phase ----

  bool stop_fired() const { return ends_.shared->stop.fired(); }

  // A command taken from the channel, or the channel found closed. Nothing when none waits.
  enum class CommandPoll { none, command, closed };
  CommandPoll poll_command(std::optional<ClientCommand>& out) {
    if (!ends_.commands.ready()) return CommandPoll::none;
    out = ends_.commands.try_receive();
    if (out) return CommandPoll::command;
    return ends_.commands.finished() ? CommandPoll::closed : CommandPoll::none;
  }

  bool forwarding_enabled() const { return !ends_.events.empty() || pending_forward_.has_value(); }

  // One forwarding step: an event into the channel, or the channel found gone.
  bool poll_forward() {
    std::optional<ForwardResult> result = std::exchange(pending_forward_, std::nullopt);
    if (!result && !ends_.events.empty()) result = ends_.events.try_forward();
    if (!result) return false;
    if (*result == ForwardResult::channel_closed) ends_.events.mark_closed();
    return *result != ForwardResult::nothing_queued;
  }

  asio::awaitable<void> forward_wait() { pending_forward_ = co_await ends_.events.forward_event(); }

  std::vector<asio::awaitable<void>> common_waits() {
    std::vector<asio::awaitable<void>> waits;
    waits.push_back(ends_.shared->stop.wait());
    waits.push_back(ends_.commands.wait_ready());
    if (!ends_.events.empty()) waits.push_back(forward_wait());
    return waits;
  }

  // Answers a command at once while no login is in force.
  static void refuse(ClientCommand& command) {
    command.reply.send(std::unexpected(not_connected()));
  }

  // ---- attempt phase ----

  // A connection or the kind of pause; nothing when the task is to end.
  asio::awaitable<std::optional<AttemptOutcome>> attempt_phase() {
    ends_.events.push(event::Connecting{});
    auto slot = std::make_shared<AttemptSlot>(executor_);
    asio::co_spawn(
        executor_, connect_and_login(config_, tls_, identity_, options_.timings),
        asio::bind_cancellation_slot(
            slot->cancel.slot(),
            [slot](std::exception_ptr error, std::expected<LoginSuccess, LoginFailure> result) {
              if (!error) slot->result = std::move(result);
              slot->latch->try_send(error_code{});
            }));
    // Abandons the attempt wherever it waits; it then sends nothing and drops its connection.
    auto abandon = [&slot] { slot->cancel.emit(asio::cancellation_type::terminal); };

    constexpr std::size_t kSources = 4;
    for (;;) {
      const std::size_t first = rotation_() % kSources;
      bool handled = false;
      for (std::size_t k = 0; k < kSources && !handled; ++k) {
        switch ((first + k) % kSources) {
          case 0:
            if (stop_fired()) {
              abandon();
              co_return std::nullopt;
            }
            break;
          case 1: {
            std::optional<ClientCommand> command;
            const CommandPoll poll = poll_command(command);
            if (poll == CommandPoll::closed) {
              abandon();
              co_return std::nullopt;
            }
            if (poll == CommandPoll::command) {
              refuse(*command);
              handled = true;
            }
            break;
          }
          case 2:
            handled = forwarding_enabled() && poll_forward();
            break;
          case 3:
            if (slot->result) {
              auto result = std::move(*slot->result);
              if (result) {
                ends_.events.push(event::Online{result->device_id});
                co_return AttemptOutcome(std::move(*result));
              }
              if (auto* coded = std::get_if<CodedFailure>(&result.error())) {
                ends_.events.push(event::Error{coded->code, std::nullopt, coded->message});
                co_return AttemptOutcome(true);
              }
              co_return AttemptOutcome(false);
            }
            break;
        }
      }
      if (handled) continue;
      auto waits = common_waits();
      waits.push_back(wait_latch(slot->latch));
      co_await wait_any(std::move(waits), std::nullopt);
    }
  }

  // ---- online phase ----

  asio::awaitable<ConnectionEnd> online_phase(std::shared_ptr<Connection> connection) {
    const ConnectionEnd end = co_await serve_online(connection);
    if (end == ConnectionEnd::stopped)
      co_await close_gracefully(connection, options_.timings.close);
    connection->abort();
    for (const std::string& session_id : active_sessions_) {
      ends_.events.push(event::Hangup{session_id, HangupReason::peer_gone});
    }
    active_sessions_.clear();
    co_return end;
  }

  asio::awaitable<ConnectionEnd> serve_online(std::shared_ptr<Connection> connection) {
    const Timings& timings = options_.timings;
    // When the last item of any kind came from the server; pings and pongs count too.
    auto last_received = std::make_shared<Clock::time_point>(Clock::now());
    connection->on_control_frame([last_received] { *last_received = Clock::now(); });
    auto reader = std::make_shared<ReadSlot>(executor_);
    Clock::time_point next_tick = *last_received + timings.keepalive;

    constexpr std::size_t kSources = 5;
    for (;;) {
      const bool reading = ends_.events.queued() < kReadPauseQueuedEvents &&
                           ends_.events.queued_bytes() <= kReadPauseQueuedBytes;
      if (reading && !reader->in_flight && !reader->item) {
        reader->in_flight = true;
        asio::co_spawn(executor_, read_ahead(connection, reader), [](std::exception_ptr) {});
      }
      const std::size_t first = rotation_() % kSources;
      bool handled = false;
      for (std::size_t k = 0; k < kSources && !handled; ++k) {
        switch ((first + k) % kSources) {
          case 0:
            if (stop_fired()) co_return ConnectionEnd::stopped;
            break;
          case 1: {
            std::optional<ClientCommand> command;
            const CommandPoll poll = poll_command(command);
            if (poll == CommandPoll::closed) co_return ConnectionEnd::stopped;
            if (poll == CommandPoll::none) break;
            // Carried out to its end before anything else is handled.
            if (!co_await send_command(connection, std::move(*command))) {
              co_return ConnectionEnd::lost;
            }
            handled = true;
            break;
          }
          case 2:
            handled = forwarding_enabled() && poll_forward();
            break;
          case 3: {
            if (!reading || !reader->item) break;
            WsItem item = std::move(*std::exchange(reader->item, std::nullopt));
            *last_received = Clock::now();
            if (auto end = take_item(std::move(item))) co_return *end;
            handled = true;
            break;
          }
          case 4: {
            const auto now = Clock::now();
            if (now < next_tick) break;
            // A late tick moves the following ones instead of bunching them up.
            next_tick =
                (now > next_tick + kLateTickTolerance ? now : next_tick) + timings.keepalive;
            if (now - *last_received > timings.silence) co_return ConnectionEnd::lost;
            ClientMsg ping = client_msg::Ping{unix_time_ms()};
            SendOutcome sent = co_await send_message(connection, std::move(ping), timings.send);
            if (!std::holds_alternative<send_outcome::Sent>(sent)) co_return ConnectionEnd::lost;
            handled = true;
            break;
          }
        }
      }
      if (handled) continue;
      auto waits = common_waits();
      if (reading) waits.push_back(wait_latch(reader->latch));
      co_await wait_any(std::move(waits), next_tick);
    }
  }

  // Sends one command and answers it; false when the connection is to be treated as lost.
  asio::awaitable<bool> send_command(std::shared_ptr<Connection> connection,
                                     ClientCommand command) {
    std::optional<std::pair<std::string, bool>> session;  // the session ID, and whether it opens
    if (auto* connect = std::get_if<client_msg::Connect>(&command.msg)) {
      session.emplace(connect->session_id, true);
    } else if (auto* hangup = std::get_if<client_msg::Hangup>(&command.msg)) {
      session.emplace(hangup->session_id, false);
    }
    SendOutcome sent =
        co_await send_message(std::move(connection), std::move(command.msg), options_.timings.send);
    if (std::holds_alternative<send_outcome::Sent>(sent)) {
      if (session && session->second) active_sessions_.insert(session->first);
      if (session && !session->second) active_sessions_.erase(session->first);
      command.reply.send(ClientReply{});
      co_return true;
    }
    if (auto* build = std::get_if<send_outcome::BuildFailure>(&sent)) {
      command.reply.send(std::unexpected(std::move(build->error)));
      co_return true;
    }
    command.reply.send(
        std::unexpected(std::move(std::get<send_outcome::TransportFailure>(sent).error)));
    co_return false;
  }

  // Handles one item from the server; how the connection ends, if it does.
  std::optional<ConnectionEnd> take_item(WsItem item) {
    if (auto* text = std::get_if<ws_item::Text>(&item)) {
      auto message = deserialize_server_msg(text->text);
      if (message) relay(std::move(*message));  // unreadable text is dropped without a word
      return std::nullopt;
    }
    if (std::holds_alternative<ws_item::Binary>(item)) return std::nullopt;
    if (auto* close = std::get_if<ws_item::Close>(&item)) {
      if (close->code == kCloseCodeBackOff) return ConnectionEnd::closed_back_off;
    }
    return ConnectionEnd::lost;
  }

  void relay(ServerMsg message) {
    EventSink& events = ends_.events;
    std::visit(
        [&](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, server_msg::Ringing>) {
            events.push(event::Ringing{std::move(m.session_id), std::move(m.device_name),
                                       std::move(m.ice_servers)});
          } else if constexpr (std::is_same_v<M, server_msg::Incoming>) {
            active_sessions_.insert(m.session_id);
            events.push(event::Incoming{std::move(m.session_id), m.from, std::move(m.viewer_name),
                                        std::move(m.ice_servers)});
          } else if constexpr (std::is_same_v<M, server_msg::Signal>) {
            events.push(event::Signal{std::move(m.session_id), std::move(m.data)});
          } else if constexpr (std::is_same_v<M, server_msg::Hangup>) {
            active_sessions_.erase(m.session_id);
            events.push(event::Hangup{std::move(m.session_id), m.reason});
          } else if constexpr (std::is_same_v<M, server_msg::Error>) {
            if (m.session_id) active_sessions_.erase(*m.session_id);
            events.push(event::Error{m.code, std::move(m.session_id), std::move(m.message)});
          }
          // challenge, welcome and pong mean nothing once online
        },
        message);
  }

  // ---- pause phase ----

  // False when the task is to end.
  asio::awaitable<bool> pause_phase(bool reset, bool forced) {
    const BackoffPause pause = backoff_.next(reset, forced, backoff_random());
    ends_.events.push(event::Offline{pause.retry_in_secs});
    const Clock::time_point end =
        Clock::now() + scale_backoff(pause.delay, options_.timings.backoff_unit);

    constexpr std::size_t kSources = 4;
    for (;;) {
      const std::size_t first = rotation_() % kSources;
      bool handled = false;
      for (std::size_t k = 0; k < kSources && !handled; ++k) {
        switch ((first + k) % kSources) {
          case 0:
            if (stop_fired()) co_return false;
            break;
          case 1: {
            std::optional<ClientCommand> command;
            const CommandPoll poll = poll_command(command);
            if (poll == CommandPoll::closed) co_return false;
            if (poll == CommandPoll::command) {
              refuse(*command);
              handled = true;
            }
            break;
          }
          case 2:
            handled = forwarding_enabled() && poll_forward();
            break;
          case 3:
            if (Clock::now() >= end) co_return true;
            break;
        }
      }
      if (!handled) co_await wait_any(common_waits(), end);
    }
  }

  ClientConfig config_;
  std::shared_ptr<const Identity> identity_;
  SessionEnds ends_;
  SessionOptions options_;
  asio::any_io_executor executor_;
  TlsConfig tls_;
  std::unordered_set<std::string> active_sessions_;
  Backoff backoff_;
  std::minstd_rand rotation_;
  // A forwarding step that completed while the task waited on all its sources.
  std::optional<ForwardResult> pending_forward_;
};

void name_this_thread() {
  const std::string name(kSignalingThreadName.substr(0, kThreadNameMax));
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

asio::awaitable<void> close_gracefully(std::shared_ptr<Connection> connection,
                                       std::chrono::nanoseconds limit) {
  const std::function<void()> abort = [connection] { connection->abort(); };
  co_await detail::within(limit, connection->close(kCloseCodeNormal), abort);
}

asio::awaitable<void> run_session(ClientConfig config, std::shared_ptr<const Identity> identity,
                                  SessionEnds ends, SessionOptions options) {
  SessionTask task(std::move(config), std::move(identity), std::move(ends), std::move(options));
  co_await task.run();
}

SpawnedSession spawn_session(ClientConfig config, Identity identity, SessionOptions options) {
  ClientChannels channels = make_client_channels();
  SpawnedSession spawned{std::move(channels.handle), std::move(channels.events)};
  auto shared_identity = std::make_shared<const Identity>(std::move(identity));
  asio::io_context* runtime = options.runtime;
  if (runtime != nullptr && runtime->get_executor().running_in_this_thread()) {
    // Posted: from a worker, co_spawn would start the task inside this call, in the middle of
    // the caller's work.
    auto task = run_session(std::move(config), std::move(shared_identity),
                            std::move(channels.session), std::move(options));
    asio::post(*runtime, [runtime, task = std::move(task)]() mutable {
      asio::co_spawn(asio::make_strand(*runtime), std::move(task), [](std::exception_ptr) {});
    });
    return spawned;
  }
  try {
    std::thread([config = std::move(config), identity = std::move(shared_identity),
                 ends = std::move(channels.session), options = std::move(options)]() mutable {
      name_this_thread();
      try {
        asio::io_context context(1);
        asio::co_spawn(context,
                       run_session(std::move(config), std::move(identity), std::move(ends),
                                   std::move(options)),
                       [](std::exception_ptr) {});
        context.run();
      } catch (...) {
        // No runtime: the task is dropped without running, which closes its channels.
      }
    }).detach();
  } catch (...) {
    // No thread: the lambda, and with it the task's ends, are gone, so the channels are closed.
  }
  return spawned;
}

}  // namespace ondrel::client
