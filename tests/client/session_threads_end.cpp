// Session tasks spawned outside a runtime run on detached threads that end shortly after their
// handle shuts them down (a close takes up to two seconds). The test process waits for them at
// its end: a process that exits while such a thread is still tearing down reports that thread's
// last allocations as leaks under the leak checker.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ondrel/client/session.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 10s;
constexpr auto kPollEvery = 20ms;
// The kernel keeps the first 15 bytes of a thread name.
constexpr std::size_t kThreadNameMax = 15;

bool session_thread_running() {
  const std::string wanted(ondrel::client::kSignalingThreadName.substr(0, kThreadNameMax));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == wanted) return true;
  }
  return false;
}

class SessionThreadsEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (session_thread_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kPollEvery);
    }
    EXPECT_FALSE(session_thread_running()) << "a session thread outlived its handle by "
                                              "more than ten seconds";
  }
};

[[maybe_unused]] const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new SessionThreadsEnd);

}  // namespace
