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
