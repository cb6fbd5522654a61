#pragma once
// The async runtime: one Asio io_context run by a pool of worker threads. Tasks are C++20
// coroutines (asio::awaitable); `spawn` starts one detached, `block_on` runs one to completion
// while the calling thread waits.
//
// Rule for all code on this runtime: no lock is held across a call that can run a task, a
// callback or a handler (spawn, co_spawn, dispatch, a channel's waker, a responder, emit).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace ondrel::shell {

namespace asio = boost::asio;

class Runtime {
 public:
  using Executor = asio::io_context::executor_type;

  // Starts `workers` threads (at least one); the default suits the machine.
  explicit Runtime(unsigned workers = default_workers());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  static unsigned default_workers();

  Executor executor();
  asio::io_context& context();

  // Whether the calling thread is one of this runtime's workers, running a task or handler.
  bool inside() const;

  // Starts `task` on the workers, never inside this call (also when called from a worker);
  // nothing waits for it or cancels it. A task that ends by an exception writes a diagnostic
  // line; after shutdown the task is dropped.
  void spawn(asio::awaitable<void> task);

  // Runs `task` on the workers and waits for its result on the calling thread, which must not be
  // a worker of this runtime (it would wait for itself).
  template <class T>
  T block_on(asio::awaitable<T> task);

  // Stops the workers, waits for them and destroys the tasks that have not ended (their
  // coroutine frames, and so whatever they hold). The io_context itself stays until the runtime
  // is destroyed, so that objects bound to it (sockets, timers) held elsewhere can still go
  // safely. Called by the owner before it goes away, from a thread that is not a worker; later
  // calls do nothing, and later tasks are dropped.
  void shutdown();

 private:
  static void report_task_exception(std::exception_ptr error);
  [[noreturn]] static void abort_block_on(const char* why);

  // An io_context whose services can be shut down (which destroys the queued handlers) before
  // the context itself is destroyed.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
  };

  std::mutex mutex_;  // orders spawn against shutdown
  std::unique_ptr<Context> context_;
  std::optional<asio::executor_work_guard<Executor>> work_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
};

template <class T>
T Runtime::block_on(asio::awaitable<T> task) {
  if (inside()) abort_block_on("block_on called from a worker of the same runtime");
  if (stopped_) abort_block_on("block_on called after shutdown");
  std::promise<T> done;
  auto result = done.get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(executor(), std::move(task), [&done](std::exception_ptr error) {
      if (error) {
        done.set_exception(error);
      } else {
        done.set_value();
      }
    });
  } else {
    asio::co_spawn(executor(), std::move(task), [&done](std::exception_ptr error, T value) {
      if (error) {
        done.set_exception(error);
      } else {
        done.set_value(std::move(value));
      }
    });
  }
  try {
    return result.get();
  } catch (...) {
    report_task_exception(std::current_exception());
    abort_block_on("the task run by block_on ended by an exception");
  }
}

}  // namespace ondrel::shell
