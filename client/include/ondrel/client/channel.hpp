#pragma once
// Channels between the session task and the application, built so that a multi-source wait
// (Asio's `||`) never loses an item:
// - waits only watch for readiness and take nothing; the item is then taken with a try_ call,
//   so a wait that loses the race, or is cancelled, leaves every item where it was;
// - a bounded channel whose senders are all gone stays readable until it is empty: the receiver
//   gets every buffered item before it finds the channel closed (Asio's own channel close()
//   would discard them);
// - a receiver that goes away drops what is buffered and turns every later send into "closed";
// - a bounded channel may also be bounded by what its items weigh (an estimate of the memory each
//   holds): it is full at `capacity` items or once its items weigh `byte_capacity` bytes or more.
//   An item goes in whenever the channel is not full, so it holds at most `byte_capacity` plus
//   one item's weight, and an item of any weight gets into an empty channel.
// Every operation may be called from any thread; waits are Asio coroutines on any executor.
//
// GCC 12 destroys an aggregate temporary that is initialised inside a co_await expression twice
// (`co_await tx.send(Item{a, b})`): build such values in a named variable first.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ondrel::client {

namespace asio = boost::asio;

// What one item of a channel weighs, in bytes; a channel without one counts only its items.
template <typename T>
using ItemWeight = std::size_t (*)(const T&);

namespace detail {

// Parks one waiting coroutine; a single buffered signal wakes it from any thread.
using Latch = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The coroutines waiting on a condition that the owner's mutex guards.
class WaitList {
 public:
  void add(std::shared_ptr<Latch> latch) { latches_.push_back(std::move(latch)); }
  void remove(const Latch* latch) {
    std::erase_if(latches_, [latch](const auto& held) { return held.get() == latch; });
  }
  [[nodiscard]] std::vector<std::shared_ptr<Latch>> take() { return std::exchange(latches_, {}); }

 private:
  std::vector<std::shared_ptr<Latch>> latches_;
};

// Wakes latches taken from a list. Called without the owner's mutex, or any other lock: a woken
// coroutine resumes on its own executor, which may be inside this call when the caller is
// already running on that executor (a worker of the same io_context).
inline void wake(const std::vector<std::shared_ptr<Latch>>& latches) {
  for (const auto& latch : latches) latch->try_send(boost::system::error_code{});
}

// Suspends until `ready(state)`, evaluated with state->mutex held, is true. Every wake re-checks.
// Cancellation (for example as the loser of `||`) ends the wait with Asio's usual exception.
template <typename State, typename Ready>
asio::awaitable<void> wait_until(std::shared_ptr<State> state, WaitList State::*list, Ready ready) {
  for (;;) {
    std::shared_ptr<Latch> latch;
    {
      std::lock_guard lock(state->mutex);
      if (ready(*state)) break;
      // The latch lives on the system context, not on the waiter's: a waker on another thread
      // may drop the last reference to it after the waiter has resumed and its context is gone.
      // The wake itself still resumes the waiter on the waiter's own executor.
      latch = std::make_shared<Latch>(asio::system_executor(), 1);
      ((*state).*list).add(latch);
    }
    struct Unpark {
      State* state;
      WaitList State::*list;
      const Latch* latch;
      ~Unpark() {
        std::lock_guard lock(state->mutex);
        ((*state).*list).remove(latch);
      }
    } unpark{state.get(), list, latch.get()};
    co_await latch->async_receive(asio::use_awaitable);
  }
}

template <typename T>
struct ChannelState {
  ChannelState(std::size_t capacity, std::size_t byte_capacity, ItemWeight<T> weigh)
      : capacity(capacity), byte_capacity(byte_capacity), weigh(weigh) {}
  struct Held {
    T item;
    std::size_t bytes;
  };
  bool has_room() const { return items.size() < capacity && bytes < byte_capacity; }
  std::size_t weight_of(const T& item) const { return weigh == nullptr ? 0 : weigh(item); }

  std::mutex mutex;
  const std::size_t capacity;
  const std::size_t byte_capacity;
  const ItemWeight<T> weigh;
  std::deque<Held> items;
  std::size_t bytes = 0;  // what the items weigh together
  std::size_t senders = 1;
  bool receiver_gone = false;
  WaitList receivers;        // waiting for an item, or for the last sender to leave
  WaitList senders_waiting;  // waiting for room, or for the receiver to leave
};

template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // answered, or dropped without an answer
  bool receiver_gone = false;
  WaitList waiters;
};

}  // namespace detail

enum class SendStatus { sent, full, closed };

template <typename T>
class ChannelSender;
template <typename T>
class ChannelReceiver;

// A bounded channel of `capacity` items (at least 1), first in, first out; with `weigh`, also
// full once its items weigh `byte_capacity` bytes or more.
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(
    std::size_t capacity, std::size_t byte_capacity = std::numeric_limits<std::size_t>::max(),
    ItemWeight<T> weigh = nullptr);

// The sending end of a bounded channel. Copies send into the same channel; when the last copy
// is gone the receiver, after the buffered items, finds the channel closed.
template <typename T>
class ChannelSender {
 public:
  ChannelSender() = default;
  ChannelSender(const ChannelSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { release(); }

  // Puts `item` at the back when there is room; leaves it untouched otherwise.
  SendStatus try_send(T& item) const {
    const std::size_t bytes = state_->weight_of(item);
    std::vector<std::shared_ptr<detail::Latch>> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return SendStatus::closed;
      if (!state_->has_room()) return SendStatus::full;
      state_->items.push_back({std::move(item), bytes});
      state_->bytes += bytes;
      woken = state_->receivers.take();
    }
    detail::wake(woken);
    return SendStatus::sent;
  }

  // True when try_send would not report `full`: there is room, or the receiver is gone.
  bool send_ready() const {
    std::lock_guard lock(state_->mutex);
    return send_ready_locked(*state_);
  }
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

  // Completes once send_ready() holds. With one sender it stays true until this sender sends.
  asio::awaitable<void> wait_send_ready() const {
    return detail::wait_until(state_, &State::senders_waiting, &send_ready_locked);
  }

  // Waits for room (no time limit) and puts the item in; false when the receiver is gone.
  asio::awaitable<bool> send(T item) const { return send_impl(*this, std::move(item)); }

 private:
  using State = detail::ChannelState<T>;
  friend class ChannelReceiver<T>;
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t, std::size_t,
                                                                      ItemWeight<U>);

  explicit ChannelSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static bool send_ready_locked(const State& state) {
    return state.receiver_gone || state.has_room();
  }

  // `self` is a copy, so the channel stays open on this side while the call lasts.
  static asio::awaitable<bool> send_impl(ChannelSender self, T item) {
    for (;;) {
      switch (self.try_send(item)) {
        case SendStatus::sent:
          co_return true;
        case SendStatus::closed:
          co_return false;
        case SendStatus::full:
          break;
      }
      co_await self.wait_send_ready();
    }
  }

  void release() {
    if (!state_) return;
    std::vector<std::shared_ptr<detail::Latch>> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) woken = state_->receivers.take();
    }
    detail::wake(woken);
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

// The one receiving end of a bounded channel. Dropping it (or close()) discards the buffered
// items and makes every send report `closed`.
template <typename T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelReceiver() { close(); }

  // The oldest item, if one is buffered.
  std::optional<T> try_receive() const { return try_receive_from(*state_); }

  // True when try_receive has an item or the channel is closed and empty.
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return ready_locked(*state_);
  }
  // Every sender is gone and every item has been received.
  bool finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && state_->senders == 0;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }
  // What the buffered items weigh together.
  std::size_t bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->bytes;
  }

  // Completes once ready() holds; takes nothing.
  asio::awaitable<void> wait_ready() const {
    return detail::wait_until(state_, &State::receivers, &ready_locked);
  }

  // The next item, waiting for one; nothing once the channel is closed and empty.
  asio::awaitable<std::optional<T>> receive() const { return receive_impl(state_); }

  // Gives up receiving: buffered items are dropped, waiting and later sends report `closed`.
  void close() {
    if (!state_) return;
    std::deque<typename State::Held> dropped;
    std::vector<std::shared_ptr<detail::Latch>> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->items);
      state_->bytes = 0;
      woken = state_->senders_waiting.take();
    }
    detail::wake(woken);
    state_.reset();
    // `dropped` is destroyed here, outside the lock (its items may own other channels' ends).
  }

 private:
  using State = detail::ChannelState<T>;
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t, std::size_t,
                                                                      ItemWeight<U>);

  explicit ChannelReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static bool ready_locked(const State& state) {
    return !state.items.empty() || state.senders == 0;
  }

  static std::optional<T> try_receive_from(State& state) {
    std::optional<T> item;
    std::vector<std::shared_ptr<detail::Latch>> woken;
    {
      std::lock_guard lock(state.mutex);
      if (state.items.empty()) return std::nullopt;
      item.emplace(std::move(state.items.front().item));
      state.bytes -= state.items.front().bytes;
      state.items.pop_front();
      woken = state.senders_waiting.take();
    }
    detail::wake(woken);
    return item;
  }

  static asio::awaitable<std::optional<T>> receive_impl(std::shared_ptr<State> state) {
    for (;;) {
      if (auto item = try_receive_from(*state)) co_return item;
      {
        std::lock_guard lock(state->mutex);
        if (state->items.empty() && state->senders == 0) co_return std::nullopt;
      }
      co_await detail::wait_until(state, &State::receivers, &ready_locked);
    }
  }

  std::shared_ptr<State> state_;
};

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity,
                                                             std::size_t byte_capacity,
                                                             ItemWeight<T> weigh) {
  auto state = std::make_shared<detail::ChannelState<T>>(
      capacity == 0 ? 1 : capacity, byte_capacity == 0 ? 1 : byte_capacity, weigh);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

template <typename T>
class OneshotReceiver;

// The sending end of a one-shot channel: answers at most once. Dropping it unanswered tells the
// receiver that no answer will come.
template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { finish(std::nullopt); }

  // Delivers the answer; false when it was already given or the receiver no longer waits
  // (the answer is then dropped).
  bool send(T value) { return finish(std::move(value)); }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  bool finish(std::optional<T> value) {
    if (!state_) return false;
    auto state = std::move(state_);
    bool delivered = false;
    std::vector<std::shared_ptr<detail::Latch>> woken;
    {
      std::lock_guard lock(state->mutex);
      if (value && !state->receiver_gone) {
        state->value = std::move(value);
        delivered = true;
      }
      state->sender_done = true;
      woken = state->waiters.take();
    }
    detail::wake(woken);
    return delivered;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The answer, waiting for it; nothing when the sender was dropped without answering.
  asio::awaitable<std::optional<T>> receive() const { return receive_impl(state_); }

 private:
  using State = detail::OneshotState<T>;
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static asio::awaitable<std::optional<T>> receive_impl(std::shared_ptr<State> state) {
    co_await detail::wait_until(state, &State::waiters,
                                [](const State& s) { return s.sender_done; });
    std::lock_guard lock(state->mutex);
    co_return std::exchange(state->value, std::nullopt);
  }

  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// A stop signal that stays fired: firing wakes every waiter, a wait that begins afterwards ends
// at once, firing again changes nothing. Copies share one signal; safe from any thread.
class StopSignal {
 public:
  StopSignal() : state_(std::make_shared<State>()) {}

  void fire() const {
    std::vector<std::shared_ptr<detail::Latch>> woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->fired = true;
      woken = state_->waiters.take();
    }
    detail::wake(woken);
  }
  bool fired() const {
    std::lock_guard lock(state_->mutex);
    return state_->fired;
  }
  asio::awaitable<void> wait() const {
    return detail::wait_until(state_, &State::waiters, [](const State& s) { return s.fired; });
  }

 private:
  struct State {
    std::mutex mutex;
    bool fired = false;
    detail::WaitList waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace ondrel::client
