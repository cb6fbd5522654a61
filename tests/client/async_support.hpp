#pragma once
// Running coroutines to completion in tests.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace ondrel::client::testing {

namespace asio = boost::asio;

// Runs `task` on `io` until it ends (bounded: a hang fails instead of blocking the suite).
template <typename T>
T run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("task did not end");
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return result.get();
}

// Runs every handler that is ready now, and those they make ready, then returns.
inline void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace ondrel::client::testing
