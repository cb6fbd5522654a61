#pragma once
// Driving a real session task against the test signaling server: shrunk timings, bounded waits
// for events and replies, and readable descriptions of events for failure messages.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ondrel/client/events.hpp"
#include "ondrel/client/handle.hpp"
#include "ondrel/client/identity.hpp"
#include "ondrel/client/session.hpp"
#include "test_signaling_server.hpp"

namespace ondrel::client::testing {

using namespace std::chrono_literals;

// Durations small enough for tests. The keepalive and silence are generous by default so that a
// busy machine does not lose connections; the keepalive tests shrink them further.
inline Timings fast_timings() {
  Timings t;
  t.open = 5s;
  t.login_reply = 3s;
  t.send = 3s;
  t.keepalive = 1s;
  t.silence = 10s;
  t.close = 1s;
  t.backoff_unit = 1ms;  // pauses of 0.8 to 30 ms, reported in the usual figures
  return t;
}

// A fresh device identity.
inline Identity test_identity() {
  std::array<unsigned char, kSeedSize> seed{};
  std::random_device random;
  for (auto& byte : seed) byte = static_cast<unsigned char>(random());
  return Identity::from_seed(seed);
}

inline ClientConfig config_for(std::string url, std::string device_name = "Computador de teste") {
  return ClientConfig{std::move(url), "0.1.0", std::move(device_name), Platform::linux};
}

// The next event, or nothing when the channel closed; `timed_out` tells the two apart.
struct NextEvent {
  std::optional<ClientEvent> event;
  bool timed_out = false;
};

inline asio::awaitable<NextEvent> receive_within(const EventReceiver& events,
                                                 std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (events.receive() || timer.async_wait(asio::use_awaitable));
  if (result.index() == 1) co_return NextEvent{std::nullopt, true};
  co_return NextEvent{std::move(std::get<0>(result)), false};
}

// Runs `task` on a context of its own until the task has ended and no other thread holds work
// on the context any more: the session thread may still be finishing the post that woke the
// task, so the context must not be destroyed as soon as the result is there.
template <typename T>
T run_here(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (!error) result.emplace(std::move(value));
  });
  io.run_for(30s);
  if (!result) throw std::runtime_error("task did not end");
  return std::move(*result);
}

inline NextEvent next_event(const EventReceiver& events, std::chrono::milliseconds limit = 10s) {
  return run_here(receive_within(events, limit));
}

// Runs one request through a handle to its answer.
template <typename T>
T call(asio::awaitable<T> request) {
  return run_here(std::move(request));
}

inline std::string describe(const ClientEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using E = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<E, event::Connecting>) return "Connecting";
        if constexpr (std::is_same_v<E, event::Online>)
          return "Online " + std::to_string(v.device_id);
        if constexpr (std::is_same_v<E, event::Offline>)
          return "Offline " + std::to_string(v.retry_in_secs);
        if constexpr (std::is_same_v<E, event::Incoming>) return "Incoming " + v.session_id;
        if constexpr (std::is_same_v<E, event::Ringing>) return "Ringing " + v.session_id;
        if constexpr (std::is_same_v<E, event::Signal>) return "Signal " + v.session_id;
        if constexpr (std::is_same_v<E, event::Hangup>) {
          return "Hangup " + v.session_id + " " + std::string(hangup_reason_name(v.reason));
        }
        if constexpr (std::is_same_v<E, event::Error>) {
          return "Error " + std::string(error_code_name(v.code)) + " " +
                 v.session_id.value_or("-") + " " + v.message.value_or("-");
        }
      },
      e);
}

inline std::string describe(const NextEvent& next) {
  if (next.timed_out) return "(no event in time)";
  if (!next.event) return "(channel closed)";
  return describe(*next.event);
}

// The next event, which must be of type E.
template <typename E>
std::optional<E> next_as(const EventReceiver& events, std::string* seen,
                         std::chrono::milliseconds limit = 10s) {
  NextEvent next = next_event(events, limit);
  *seen = describe(next);
  if (!next.event) return std::nullopt;
  if (auto* e = std::get_if<E>(&*next.event)) return std::move(*e);
  return std::nullopt;
}

// ASSERT that the next event is of type TYPE and bind it to NAME.
#define ONDREL_ASSERT_NEXT(NAME, TYPE, EVENTS)                                      \
  std::string NAME##_seen;                                                          \
  auto NAME##_opt = ::ondrel::client::testing::next_as<TYPE>(EVENTS, &NAME##_seen); \
  ASSERT_TRUE(NAME##_opt.has_value()) << "expected " #TYPE ", got " << NAME##_seen; \
  [[maybe_unused]] TYPE NAME = std::move(*NAME##_opt)

// What the test server saw from one device: its ping messages and how its last connection ended.
struct Seen {
  int pings = 0;
  std::string close;  // the close code, or "-"
};

inline std::optional<Seen> seen(test::TestSignalingServer& server, DeviceId id) {
  auto answer = server.command("seen " + std::to_string(id));
  if (!answer) return std::nullopt;
  Seen out;
  const auto pings = answer->find("pings=");
  const auto close = answer->find("close=");
  if (pings == std::string::npos || close == std::string::npos) return std::nullopt;
  out.pings = std::stoi(answer->substr(pings + 6));
  out.close = answer->substr(close + 6);
  return out;
}

// Polls `done` until it holds or `limit` passes.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace ondrel::client::testing
