#include "ondrel/client/channel.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async_support.hpp"

namespace ondrel::client {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::run_to_end;
using testing::settle;

// Counts live copies, to see which items a channel still holds.
struct Tracked {
  int value = 0;
  std::shared_ptr<int> token;
};

TEST(BoundedChannel, KeepsOrderAndNeverHoldsMoreThanItsCapacity) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(4);
  constexpr int kCount = 200;
  std::size_t most_held = 0;
  asio::co_spawn(
      io,
      [](ChannelSender<int> tx) -> asio::awaitable<void> {
        for (int i = 0; i < kCount; ++i) EXPECT_TRUE(co_await tx.send(i));
      }(std::move(tx)),
      asio::detached);
  auto received = run_to_end(io, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto item = co_await rx.receive()) {
      most_held = std::max(most_held, rx.size() + 1);
      got.push_back(*item);
    }
    co_return got;
  }());
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(received[i], i);
  EXPECT_LE(most_held, 4u);
}

class CapacityTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CapacityTest, SenderWaitsWhileFullAndGoesOnWhenRoomAppears) {
  const std::size_t capacity = GetParam();
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(capacity);
  for (std::size_t i = 0; i < capacity; ++i) {
    int item = static_cast<int>(i);
    ASSERT_EQ(tx.try_send(item), SendStatus::sent);
  }
  int extra = -1;
  EXPECT_EQ(tx.try_send(extra), SendStatus::full);
  EXPECT_EQ(extra, -1) << "a refused item stays with its sender";
  EXPECT_FALSE(tx.send_ready());

  bool sent = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { sent = co_await tx.send(-1); }, asio::detached);
  settle(io);
  EXPECT_FALSE(sent) << "a sender must wait while the channel is full";
  EXPECT_EQ(rx.size(), capacity);

  EXPECT_EQ(rx.try_receive(), 0);
  settle(io);
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.size(), capacity);
  for (std::size_t i = 1; i < capacity; ++i) EXPECT_EQ(rx.try_receive(), static_cast<int>(i));
  EXPECT_EQ(rx.try_receive(), -1) << "the waiting sender's item comes last";
}

INSTANTIATE_TEST_SUITE_P(Capacities, CapacityTest, ::testing::Values(1u, 64u, 256u));

TEST(BoundedChannel, ReceiverGetsEveryBufferedItemBeforeItFindsTheChannelClosed) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(8);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(tx.try_send(i), SendStatus::sent);
  auto copy = tx;
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.finished()) << "a copy of the sender is still alive";
  { auto gone = std::move(copy); }
  EXPECT_TRUE(rx.ready());
  EXPECT_FALSE(rx.finished());
  auto received = run_to_end(io, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto item = co_await rx.receive()) got.push_back(*item);
    co_return got;
  }());
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(rx.finished());
}

TEST(BoundedChannel, WaitingReceiverWakesWhenTheLastSenderLeaves) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(8);
  std::optional<std::optional<int>> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await rx.receive(); }, asio::detached);
  settle(io);
  EXPECT_FALSE(result);
  std::thread([tx = std::move(tx)]() mutable { auto gone = std::move(tx); }).join();
  settle(io);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::nullopt);
}

TEST(BoundedChannel, ReceiverGoneDropsBufferedItemsAndClosesEverySend) {
  asio::io_context io;
  auto [tx, rx] = make_channel<Tracked>(2);
  auto token = std::make_shared<int>(0);
  for (int i = 0; i < 2; ++i) {
    Tracked item{i, token};
    ASSERT_EQ(tx.try_send(item), SendStatus::sent);
  }
  std::optional<bool> waiting_send;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Tracked extra{9, token};
        waiting_send = co_await tx.send(std::move(extra));
      },
      asio::detached);
  settle(io);
  EXPECT_FALSE(waiting_send);
  EXPECT_EQ(token.use_count(), 4);  // two buffered, one waiting, ours

  rx.close();
  settle(io);
  ASSERT_TRUE(waiting_send);
  EXPECT_FALSE(*waiting_send);
  EXPECT_EQ(token.use_count(), 1) << "every item the channel held is released";
  Tracked later{3, token};
  EXPECT_EQ(tx.try_send(later), SendStatus::closed);
  EXPECT_TRUE(tx.closed());
  EXPECT_TRUE(tx.send_ready()) << "a closed channel never makes a sender wait";
}

TEST(BoundedChannel, AWaitThatLosesOrIsCancelledLeavesTheItemInTheChannel) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(4);
  StopSignal stop;

  // Both sources ready: whichever wins, the item is still there afterwards.
  int seven = 7;
  ASSERT_EQ(tx.try_send(seven), SendStatus::sent);
  stop.fire();
  run_to_end(io, [&]() -> asio::awaitable<void> { co_await (rx.wait_ready() || stop.wait()); }());
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx.try_receive(), 7);

  // Empty channel: the timer wins and the wait on the channel is cancelled; an item sent
  // afterwards is received whole, once.
  auto winner = run_to_end(io, [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    auto r = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
    co_return r.index();
  }());
  EXPECT_EQ(winner, 1u);
  int item = 8;
  ASSERT_EQ(tx.try_send(item), SendStatus::sent);
  EXPECT_EQ(rx.try_receive(), 8);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

std::size_t text_weight(const std::string& text) {
  return text.size();
}

TEST(WeighedChannel, IsFullByWeightAndTakesAnItemOfAnyWeightWhenEmpty) {
  asio::io_context io;
  auto [tx, rx] = make_channel<std::string>(8, 10, &text_weight);
  for (std::string item : {"aaaa", "bbbb", "cc"}) ASSERT_EQ(tx.try_send(item), SendStatus::sent);
  EXPECT_EQ(rx.bytes(), 10u);
  std::string refused = "d";
  EXPECT_EQ(tx.try_send(refused), SendStatus::full) << "3 of 8 items, but 10 of 10 bytes";
  EXPECT_EQ(refused, "d") << "a refused item stays with its sender";
  EXPECT_FALSE(tx.send_ready());

  // A waiting sender goes on once a receive has made the weight fall under the bound.
  bool sent = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::string item = "dddddd";
        sent = co_await tx.send(std::move(item));
      },
      asio::detached);
  settle(io);
  EXPECT_FALSE(sent);
  EXPECT_EQ(rx.try_receive(), "aaaa");
  settle(io);
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.bytes(), 12u) << "the item that made room may pass the bound by its own weight";
  for (const char* want : {"bbbb", "cc", "dddddd"}) EXPECT_EQ(rx.try_receive(), want);
  EXPECT_EQ(rx.bytes(), 0u);

  // An item heavier than the whole bound still gets into an empty channel, and only then fills it.
  std::string heavy(100, 'h');
  ASSERT_EQ(tx.try_send(heavy), SendStatus::sent);
  std::string light = "l";
  EXPECT_EQ(tx.try_send(light), SendStatus::full);
  EXPECT_EQ(rx.try_receive(), std::string(100, 'h'));
  EXPECT_EQ(tx.try_send(light), SendStatus::sent);
}

TEST(WeighedChannel, KeepsTheGuaranteesOfEveryChannel) {
  asio::io_context io;
  auto [tx, rx] = make_channel<std::string>(8, 6, &text_weight);
  for (std::string item : {"aaa", "bbb"}) ASSERT_EQ(tx.try_send(item), SendStatus::sent);

  // Full by weight: a send that loses a multi-source wait keeps its item, and the channel its own.
  std::string waiting = "c";
  auto winner = run_to_end(io, [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    auto r = co_await (tx.wait_send_ready() || timer.async_wait(asio::use_awaitable));
    co_return r.index();
  }());
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(waiting, "c");
  EXPECT_EQ(rx.size(), 2u);

  // Items already in it reach the receiver before it finds the channel closed.
  { auto gone = std::move(tx); }
  auto received = run_to_end(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    while (auto item = co_await rx.receive()) got.push_back(*item);
    co_return got;
  }());
  EXPECT_EQ(received, (std::vector<std::string>{"aaa", "bbb"}));
  EXPECT_TRUE(rx.finished());
}

TEST(BoundedChannel, ConcurrentSendersOnSeveralThreadsKeepEachOwnOrder) {
  asio::io_context io;
  auto [tx, rx] = make_channel<std::pair<int, int>>(8);
  constexpr int kSenders = 8, kEach = 2000;
  for (int s = 0; s < kSenders; ++s) {
    asio::co_spawn(
        asio::make_strand(io),
        [](ChannelSender<std::pair<int, int>> tx, int s) -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await tx.send({s, i}));
        }(tx, s),
        asio::detached);
  }
  { auto gone = std::move(tx); }
  std::vector<int> next(kSenders, 0);
  int total = 0;
  asio::co_spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<void> {
        while (auto item = co_await rx.receive()) {
          auto [s, i] = *item;
          EXPECT_EQ(i, next[s]) << "sender " << s;
          next[s] = i + 1;
          ++total;
        }
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, kSenders * kEach);
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], kEach);
}

TEST(Oneshot, AnswersOnceAndTellsWhenNoAnswerWillCome) {
  asio::io_context io;
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_TRUE(tx.send(5));
    EXPECT_FALSE(tx.send(6)) << "a second answer is refused";
    EXPECT_EQ(run_to_end(io, rx.receive()), 5);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    std::optional<std::optional<int>> got;
    asio::co_spawn(
        io, [&, &rx = rx]() -> asio::awaitable<void> { got = co_await rx.receive(); },
        asio::detached);
    settle(io);
    EXPECT_FALSE(got);
    std::thread([tx = std::move(tx)]() mutable { auto gone = std::move(tx); }).join();
    settle(io);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1)) << "nobody waits for the answer any more";
  }
}

TEST(StopSignal, StaysFiredAndWakesEveryWaiter) {
  asio::io_context io;
  StopSignal stop;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await stop.wait();
          ++woken;
        },
        asio::detached);
  }
  settle(io);
  EXPECT_EQ(woken, 0);
  EXPECT_FALSE(stop.fired());
  std::thread([copy = stop] { copy.fire(); }).join();
  settle(io);
  EXPECT_EQ(woken, 3);
  stop.fire();
  EXPECT_TRUE(stop.fired());
  run_to_end(io, stop.wait());  // a wait that begins after firing ends at once
}

}  // namespace
}  // namespace ondrel::client
