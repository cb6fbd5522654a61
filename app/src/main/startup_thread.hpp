#pragma once
// A short-lived thread with a stack of a chosen size, for the work at start-up that needs more
// stack than a default thread may have (building the application context).
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace ondrel::app {

// The stack of the thread that builds the application context: 8 MiB.
inline constexpr std::size_t kContextStackBytes = 8388608;
// Its name, as debuggers and /proc show it (at most 15 bytes).
inline constexpr const char* kContextThreadName = "ondrel-context";

// Runs `work` on a new thread named `name` with a stack of `stack_bytes` and waits for it to end.
// The error is the system's reason why the thread could not be made.
std::expected<void, std::string> run_on_thread_with_stack(const char* name, std::size_t stack_bytes,
                                                          std::function<void()> work);

}  // namespace ondrel::app
