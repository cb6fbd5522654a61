#pragma once
// Bounding one asynchronous operation in time.
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ondrel::client::detail {

inline boost::asio::awaitable<void> expire(boost::asio::steady_timer& timer,
                                           const std::function<void()>& on_expiry) {
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (!ec) on_expiry();
}

// Runs `op`; when `limit` passes first, calls `on_expiry`, which must make `op` end, and gives
// nothing once `op` has ended. Both branches have ended when this returns.
//
// Callers pass `on_expiry` as a named object: g++ 12 may destroy a lambda or aggregate temporary
// made inside a co_await expression twice, so no such temporary appears in one.
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::nanoseconds limit,
                                                boost::asio::awaitable<T> op,
                                                const std::function<void()>& on_expiry) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || expire(timer, on_expiry));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

// The same for an operation without a result: true when it ended before `limit`.
inline boost::asio::awaitable<bool> within(std::chrono::nanoseconds limit,
                                           boost::asio::awaitable<void> op,
                                           const std::function<void()>& on_expiry) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto result = co_await (std::move(op) || expire(timer, on_expiry));
  co_return result.index() == 0;
}

}  // namespace ondrel::client::detail
