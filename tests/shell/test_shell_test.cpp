// What the testing backend offers the controller's tests: state, windows, clipboard, the order of
// the build and run events.
#include "ondrel/shell/testing/test_shell.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <memory>

namespace ondrel::shell {
namespace {

using testing::TestShell;

// A type used only as the key of managed state. Its value lets the test tell the kept instance (4)
// from the refused one (5).
struct AppStateLike {
  int value = 0;
};

TEST(TestShell, ManagesOneValuePerTypeFoundFromAnyHandle) {
  TestShell shell;
  EXPECT_EQ(shell.app().state<AppStateLike>(), nullptr);
  auto state = std::make_shared<AppStateLike>(AppStateLike{4});
  EXPECT_TRUE(shell.app().manage(state));
  // A second value of a type already managed is refused, and the first one stays in place.
  EXPECT_FALSE(shell.app().manage(std::make_shared<AppStateLike>(AppStateLike{5})));
  // The copy finds the same shared_ptr, so the state store is shared by handles rather than copied
  // with them; a type never managed, such as int, gives null.
  AppHandle copy = shell.app();
  EXPECT_EQ(copy.state<AppStateLike>(), state);
  EXPECT_EQ(copy.state<int>(), nullptr);
}

TEST(TestShell, RecordsWindowRequestsUntilTheWindowGoesMissing) {
  TestShell shell;
  auto window = shell.app().main_window();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->label(), "main");
  EXPECT_TRUE(window->unminimize());
  EXPECT_TRUE(window->show());
  EXPECT_TRUE(window->set_always_on_top(true));
  EXPECT_TRUE(window->set_focus());
  EXPECT_TRUE(window->request_user_attention(Attention::critical));
  EXPECT_TRUE(window->set_always_on_top(false));
  EXPECT_TRUE(window->request_user_attention(Attention::none));
  // Each request is recorded as its name, with any argument in parentheses, in the order the
  // requests were made.
  EXPECT_EQ(shell.window_calls(),
            (std::vector<std::string>{"unminimize", "show", "set_always_on_top(true)", "set_focus",
                                      "request_user_attention(critical)",
                                      "set_always_on_top(false)", "request_user_attention(none)"}));
  EXPECT_FALSE(shell.app().window("other"));

  // Once the window is missing, both a new lookup and the handle already held fail, and a failed
  // request is not recorded, so the count stays at 7.
  shell.set_window_missing(true);
  EXPECT_FALSE(shell.app().main_window());
  EXPECT_FALSE(window->show());
  EXPECT_EQ(shell.window_calls().size(), 7u);
}

TEST(TestShell, ClipboardWritesAreRecordedOrFailWithTheGivenError) {
  TestShell shell;
  // Only successful writes are recorded; after set_clipboard_error the next write fails with
  // exactly that message.
  EXPECT_TRUE(shell.app().write_clipboard("ID 123 456 789"));
  shell.set_clipboard_error("the clipboard is busy");
  auto failed = shell.app().write_clipboard("again");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the clipboard is busy");
  EXPECT_EQ(shell.clipboard_writes(), std::vector<std::string>{"ID 123 456 789"});
}

TEST(TestShell, BuildSetupAndRunEventsComeInTheBackendsOrder) {
  std::vector<std::string> order;
  TestShell::Options options;
  // Builds a plug-in whose setup notes "<name> setup" and returns `outcome`, and whose run handler
  // notes "<name> ready" or "<name> exit".
  auto plugin = [&](std::string name, PluginSetup outcome) {
    return Plugin{
        name,
        [&order, name, outcome](const AppHandle&) -> std::expected<PluginSetup, ShellError> {
          order.push_back(name + " setup");
          return outcome;
        },
        [&order, name](const AppHandle&, RunEvent e) {
          order.push_back(name + (e == RunEvent::ready ? " ready" : " exit"));
        }};
  };
  options.definition.plugins = {plugin("one", PluginSetup::go_on),
                                plugin("two", PluginSetup::end_process),
                                plugin("three", PluginSetup::go_on)};
  options.definition.setup = [&](const AppHandle&) -> std::expected<void, std::string> {
    order.push_back("setup");
    return {};
  };
  TestShell shell(std::move(options));
  shell.set_run_event_handler([&](const AppHandle&, RunEvent e) {
    order.push_back(e == RunEvent::ready ? "app ready" : "app exit");
  });
  // A plug-in that ends the process stops the build: the ones after it are not set up.
  EXPECT_EQ(shell.setup_plugins(), PluginSetup::end_process);
  // ready() runs the definition's setup, then the app's handler, then each plug-in's handler in
  // list order. "three" receives ready and exit even though its setup never ran.
  EXPECT_TRUE(shell.ready());
  shell.exit();
  EXPECT_EQ(order, (std::vector<std::string>{"one setup", "two setup", "setup", "app ready",
                                             "one ready", "two ready", "three ready", "app exit",
                                             "one exit", "two exit", "three exit"}));
}

TEST(TestShell, FailingSetupGivesItsErrorAndNoReadyEvent) {
  TestShell::Options options;
  options.definition.setup = [](const AppHandle&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no data folder"));
  };
  TestShell shell(std::move(options));
  bool ready = false;
  // Uses |= so that any ready event at all would show, even if others follow.
  shell.set_run_event_handler([&](const AppHandle&, RunEvent e) { ready |= e == RunEvent::ready; });
  EXPECT_EQ(shell.ready(), std::unexpected(std::string("no data folder")));
  EXPECT_FALSE(ready);
}

// The handle is copied into the coroutine frame, so the task holds it for the whole wait.
asio::awaitable<void> emit_after(AppHandle app, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  (void)app.emit("ondrel://state", R"({"version":9})");
}

TEST(TestShell, WaitsForRecordsThatWorkersMakeAndEndsTheirTasksFirst) {
  auto shell = std::make_unique<TestShell>();
  shell->runtime().spawn(emit_after(shell->app(), std::chrono::milliseconds(20)));
  EXPECT_TRUE(shell->wait_for([&] { return shell->emitted().size() == 1; }));
  // Only one emission is ever made, so this condition stays false and wait_for gives false once
  // the 60 ms limit has passed.
  EXPECT_FALSE(
      shell->wait_for([&] { return shell->emitted().size() == 2; }, std::chrono::milliseconds(60)));
  // A task that still holds the handle when the backend goes is ended first.
  shell->runtime().spawn(emit_after(shell->app(), std::chrono::hours(1)));
  // Returns without waiting out the task's hour-long timer.
  shell.reset();
}

// A function run on the UI thread holds no lock of the shell: it can call back into the shell, and
// it can wait for another thread that takes the backend away.
TEST(TestShell, ADispatchedFunctionRunsWithoutTheShellsLock) {
  // Kept in a unique_ptr so that another thread can destroy it from inside the dispatched
  // function.
  auto shell = std::make_unique<TestShell>();
  AppHandle app = shell->app();
  bool ran = false, nested = false;
  std::future_status gone = std::future_status::timeout;
  std::future<void> going;
  app.dispatch([&] {
    ran = true;
    app.dispatch([&] { nested = app.main_window().has_value(); });
    // `going` is set only inside the function, yet the test waits on it right after dispatch. The
    // outer and nested functions therefore have run by the time dispatch returns.
    going = std::async(std::launch::async, [&] { shell.reset(); });
    gone = going.wait_for(std::chrono::seconds(10));
  });
  going.wait();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(nested);
  // The reset finished while the dispatched function was still running and waiting for it, which
  // shows the function held none of the shell's locks.
  EXPECT_EQ(gone, std::future_status::ready);
  // Once the backend is gone a dispatched function does nothing.
  bool late = false;
  // The handle outlives the backend; a dispatch through it now runs nothing.
  app.dispatch([&] { late = true; });
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace ondrel::shell
