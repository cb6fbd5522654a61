#include "ondrel/shell/runtime.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace ondrel::shell {
namespace {

// Runs a detached task and reports its exception from inside the same coroutine, so that the
// report comes before anything the task's end lets run.
asio::awaitable<void> guarded(asio::awaitable<void> task, void (*report)(std::exception_ptr)) {
  try {
    co_await std::move(task);
  } catch (...) {
    report(std::current_exception());
  }
}

}  // namespace

Runtime::Runtime(unsigned workers) {
  workers = std::max(1u, workers);
  context_ = std::make_unique<Context>(static_cast<int>(workers));
  work_.emplace(context_->get_executor());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      // A task's exception is caught by its completion handler; anything escaping run() would be
      // a fault in a handler, which ends the program as any uncaught exception does.
      context_->run();
    });
  }
}

Runtime::~Runtime() {
  shutdown();
}

unsigned Runtime::default_workers() {
  return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

Runtime::Executor Runtime::executor() {
  return context_->get_executor();
}

asio::io_context& Runtime::context() {
  return *context_;
}

bool Runtime::inside() const {
  return context_->get_executor().running_in_this_thread();
}

void Runtime::spawn(asio::awaitable<void> task) {
  // co_spawn would start the task inline when called from a worker; the task is posted instead,
  // which never runs it inside this call, so it never runs under the lock. Posting under the lock
  // keeps shutdown's promise: once it has the lock, every start is either queued or refused.
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  asio::post(context_->get_executor(), [this, task = std::move(task)]() mutable {
    asio::co_spawn(context_->get_executor(), guarded(std::move(task), &report_task_exception),
                   [](std::exception_ptr error) {
                     if (error) report_task_exception(error);
                   });
  });
}

void Runtime::shutdown() {
  {
    // After this no spawn starts, and none is half done.
    std::lock_guard lock(mutex_);
    if (stopped_.exchange(true)) return;
  }
  work_.reset();
  context_->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  // Shutting the services down destroys the handlers still queued, among them the frames of the
  // tasks that never ended. Not under the lock: a destructor that spawns finds the runtime
  // stopped instead of waiting for itself.
  context_->shutdown();
}

void Runtime::report_task_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::cerr << "Ondrel: a task ended by an exception: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "Ondrel: a task ended by an exception\n";
  }
}

void Runtime::abort_block_on(const char* why) {
  std::cerr << "Ondrel: " << why << '\n';
  std::abort();
}

}  // namespace ondrel::shell
