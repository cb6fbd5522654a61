#include "ondrel/shell/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>

namespace ondrel::shell {
namespace {

asio::awaitable<bool> report_inside(Runtime& runtime) {
  co_return runtime.inside();
}

asio::awaitable<int> add_after_wait(int a, int b) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await timer.async_wait(asio::use_awaitable);
  co_return a + b;
}

asio::awaitable<void> set_flag(std::shared_ptr<std::promise<bool>> done, Runtime& runtime) {
  done->set_value(runtime.inside());
  co_return;
}

asio::awaitable<void> throw_now() {
  throw std::runtime_error("boom");
  co_return;
}

// Waits on a timer far in the future, holding `token` in its frame.
asio::awaitable<void> hold_forever(std::shared_ptr<int> token) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  (void)token;
}

TEST(Runtime, BlockOnRunsTheTaskOnAWorkerAndGivesItsResult) {
  Runtime runtime(2);
  EXPECT_FALSE(runtime.inside());
  EXPECT_TRUE(runtime.block_on(report_inside(runtime)));
  EXPECT_EQ(runtime.block_on(add_after_wait(40, 2)), 42);
}

TEST(Runtime, SpawnedTasksRunDetachedAndAnExceptionDoesNotStopTheRuntime) {
  Runtime runtime(1);
  ::testing::internal::CaptureStderr();
  runtime.spawn(throw_now());
  auto done = std::make_shared<std::promise<bool>>();
  auto ran = done->get_future();
  runtime.spawn(set_flag(done, runtime));
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(ran.get());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Ondrel: a task ended by an exception: boom\n"), std::string::npos) << err;
}

// Spawns the next level before its first suspension; the last level sets `done`.
asio::awaitable<void> spawn_nested(Runtime& runtime, int levels,
                                   std::shared_ptr<std::promise<void>> done) {
  if (levels == 0) {
    done->set_value();
    co_return;
  }
  runtime.spawn(spawn_nested(runtime, levels - 1, std::move(done)));
  co_return;
}

TEST(Runtime, NestedSpawnsFromWorkersComplete) {
  // A start run inline under the runtime's lock would lock it again on the same thread.
  auto runtime = std::make_unique<Runtime>(2);
  for (int round = 0; round < 500; ++round) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    runtime->spawn(spawn_nested(*runtime, 4, done));
    if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      (void)runtime.release();  // its workers are stuck: leave them rather than wait for ever
      FAIL() << "nested spawns hung in round " << round;
    }
  }
  // From a worker through block_on's task as well.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  runtime->block_on(spawn_nested(*runtime, 3, done));
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(Runtime, ShutdownDestroysTasksThatNeverEndedAndDropsLaterOnes) {
  auto token = std::make_shared<int>(7);
  Runtime runtime(2);
  runtime.spawn(hold_forever(token));
  runtime.block_on(add_after_wait(1, 1));  // the held task has started by now
  EXPECT_EQ(token.use_count(), 2);
  runtime.shutdown();
  EXPECT_EQ(token.use_count(), 1);
  runtime.spawn(hold_forever(token));
  EXPECT_EQ(token.use_count(), 1);
  runtime.shutdown();  // a second call does nothing
}

TEST(Runtime, ObjectsBoundToTheRuntimeMayGoAfterItsShutdown) {
  auto runtime = std::make_unique<Runtime>(1);
  auto timer = std::make_unique<asio::steady_timer>(runtime->executor(), std::chrono::hours(1));
  timer->async_wait([](boost::system::error_code) {});
  runtime->shutdown();
  timer.reset();  // after the shutdown, before the runtime itself goes
  runtime.reset();
}

}  // namespace
}  // namespace ondrel::shell
