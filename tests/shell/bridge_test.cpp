// The routing of the page's calls, the event commands and emissions, through the testing
// backend.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ondrel/shell/testing/test_shell.hpp"

namespace ondrel::shell {
namespace {

using testing::Answer;
using testing::Delivery;
using testing::EmittedEvent;
using testing::TestShell;

asio::awaitable<void> resolve_on_worker(Invoke call, Runtime& runtime) {
  call.resolve(runtime.inside() ? "\"worker\"" : "\"not a worker\"");
  co_return;
}

// A dispatcher that knows "ping" (answers inside the call), "later" (answers from a worker) and
// "forget" (takes the call and never answers).
struct Dispatcher {
  std::atomic<int> calls{0};
  InvokeHandler handler() {
    return [this](const AppHandle& app, const Invoke& call) {
      ++calls;
      if (call.name() == "ping") return call.resolve("\"pong\""), true;
      if (call.name() == "later") {
        app.runtime().spawn(resolve_on_worker(call, app.runtime()));
        return true;
      }
      if (call.name() == "forget") return true;
      return false;
    };
  }
};

TestShell::Options with(Dispatcher& dispatcher) {
  TestShell::Options options;
  options.definition.invoke_handler = dispatcher.handler();
  return options;
}

TEST(Bridge, ApplicationCommandsReachTheDispatcherAndAnswerFromAnyThread) {
  Dispatcher dispatcher;
  TestShell shell(with(dispatcher));
  EXPECT_EQ(shell.invoke("ping"), Answer::resolved("\"pong\""));
  EXPECT_EQ(shell.invoke("later"), Answer::resolved("\"worker\""));
  EXPECT_EQ(shell.invoke("forget"), Answer::rejected("\"the command ended without an answer\""));
  EXPECT_EQ(shell.invoke("Ping"), Answer::rejected("\"unknown command Ping\""));
  EXPECT_EQ(shell.invoke("ping "), Answer::rejected("\"unknown command ping \""));
  EXPECT_EQ(dispatcher.calls, 5);
}

TEST(Bridge, ShellCommandsNeedAnEntryForTheirWindowAndTheOwnPage) {
  struct Case {
    std::string window;
    bool own_origin;
    std::string name;
    std::string args;
    std::string error;  // empty: allowed
  };
  const std::string listen_args =
      R"({"event":"ondrel://state","target":{"kind":"Any"},"handler":3})";
  const std::vector<Case> cases = {
      {"main", true, "plugin:event|listen", listen_args, ""},
      {"main", true, "plugin:event|unlisten", R"({"event":"ondrel://state","eventId":1})", ""},
      {"other", true, "plugin:event|listen", listen_args, "plugin:event|listen not allowed"},
      {"main", false, "plugin:event|listen", listen_args, "plugin:event|listen not allowed"},
      {"main", true, "plugin:event|emit", R"({"event":"x"})", "plugin:event|emit not allowed"},
      {"main", true, "plugin:clipboard-manager|write_text", R"({"text":"x"})",
       "plugin:clipboard-manager|write_text not allowed"},
      {"main", true, "plugin:window|set_always_on_top", R"({"value":true})",
       "plugin:window|set_always_on_top not allowed"},
      {"main", true, "plugin:Event|listen", listen_args, "plugin:Event|listen not allowed"},
      {"main", true, "plugin:", "{}", "plugin: not allowed"},
      {"main", false, "ping", "{}", "command ping not allowed from this page"},
  };
  for (const auto& c : cases) {
    Dispatcher dispatcher;
    TestShell shell(with(dispatcher));
    Answer answer = shell.invoke_from(c.window, c.own_origin, c.name, c.args);
    if (c.error.empty()) {
      EXPECT_EQ(answer.outcome, Answer::Outcome::resolved) << c.name << ' ' << answer;
    } else {
      EXPECT_EQ(answer, Answer::rejected("\"" + c.error + "\"")) << c.name;
    }
    EXPECT_EQ(dispatcher.calls, 0) << c.name;
  }
}

TEST(Bridge, ListenRefusesMalformedArguments) {
  const std::string where = "invalid argument `";
  struct Case {
    std::string args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"target":{"kind":"Any"},"handler":1})",
       "invalid argument `event` of command `plugin:event|listen`: missing"},
      {R"({"event":"bad name","target":{"kind":"Any"},"handler":1})",
       "invalid event name bad name"},
      {R"({"event":"","target":{"kind":"Any"},"handler":1})", "invalid event name "},
      {R"({"event":"ondrel://state","handler":1})",
       "invalid argument `target` of command `plugin:event|listen`: missing"},
      {R"({"event":"ondrel://state","target":{"kind":"Window","label":"main"},"handler":1})",
       "unsupported event target (only kind Any)"},
      {R"({"event":"ondrel://state","target":{},"handler":1})",
       "unsupported event target (only kind Any)"},
      {R"({"event":"ondrel://state","target":{"kind":"Any"},"handler":"1"})",
       "invalid argument `handler` of command `plugin:event|listen`: expected a number, got a "
       "string"},
      {R"({"event":"ondrel://state","target":{"kind":"Any"},"handler":-1})",
       "invalid argument `handler` of command `plugin:event|listen`: expected a whole number"},
      {R"({"event":"ondrel://state","target":{"kind":"Any"},"handler":1.5})",
       "invalid argument `handler` of command `plugin:event|listen`: expected a whole number"},
      {R"({"event":"ondrel://state","target":{"kind":"Any"},"handler":9007199254740992})",
       "invalid argument `handler` of command `plugin:event|listen`: expected a whole number"},
  };
  for (const auto& c : cases) {
    TestShell shell;
    EXPECT_EQ(shell.invoke("plugin:event|listen", c.args), Answer::rejected("\"" + c.error + "\""))
        << c.args;
    ASSERT_TRUE(shell.app().emit("ondrel://state", "{}"));
    EXPECT_TRUE(shell.deliveries().empty()) << c.args;
  }
}

TEST(Bridge, EmissionsReachTheListenersOfTheirEventUntilTheyUnlisten) {
  TestShell shell;
  auto listen = [&](std::string event, int handler) {
    Answer a = shell.invoke("plugin:event|listen", R"({"event":")" + event +
                                                       R"(","target":{"kind":"Any"},"handler":)" +
                                                       std::to_string(handler) + "}");
    EXPECT_EQ(a.outcome, Answer::Outcome::resolved) << a;
    return a.json;
  };
  std::string state_id = listen("ondrel://state", 11);
  listen("ondrel://event", 12);
  listen("ondrel://state", 13);

  std::thread worker([&] { ASSERT_TRUE(shell.app().emit("ondrel://state", R"({"version":1})")); });
  worker.join();
  ASSERT_TRUE(shell.app().emit("ondrel://other", "null"));
  EXPECT_EQ(shell.deliveries(),
            (std::vector<Delivery>{{"main", 11, "ondrel://state", R"({"version":1})"},
                                   {"main", 13, "ondrel://state", R"({"version":1})"}}));
  EXPECT_EQ(shell.emitted(), (std::vector<EmittedEvent>{{"ondrel://state", R"({"version":1})"},
                                                        {"ondrel://other", "null"}}));

  EXPECT_EQ(shell.invoke("plugin:event|unlisten",
                         R"({"event":"ondrel://state","eventId":)" + state_id + "}"),
            Answer::resolved("null"));
  // An id that is not (or no longer) registered is ignored.
  EXPECT_EQ(shell.invoke("plugin:event|unlisten", R"({"event":"ondrel://state","eventId":999})"),
            Answer::resolved("null"));
  shell.clear_records();
  ASSERT_TRUE(shell.app().emit("ondrel://state", R"({"version":2})"));
  EXPECT_EQ(shell.deliveries(),
            (std::vector<Delivery>{{"main", 13, "ondrel://state", R"({"version":2})"}}));
}

TEST(Bridge, EmitRefusesBadNamesAndPayloadsThatAreNotJson) {
  TestShell shell;
  ASSERT_EQ(shell
                .invoke("plugin:event|listen",
                        R"({"event":"ondrel://state","target":{"kind":"Any"},"handler":1})")
                .outcome,
            Answer::Outcome::resolved);
  struct Case {
    std::string event;
    std::string payload;
  };
  for (const Case& c : std::vector<Case>{{"ondrel://state", R"({"version":1)"},
                                         {"ondrel://state", "1);alert(1"},
                                         {"ondrel://state", ""},
                                         {"ondrel state", "{}"},
                                         {"ondrel://state\"", "{}"},
                                         {"", "{}"}}) {
    EXPECT_FALSE(shell.app().emit(c.event, c.payload)) << c.event << ' ' << c.payload;
  }
  EXPECT_TRUE(shell.emitted().empty());
  EXPECT_TRUE(shell.deliveries().empty());
}

}  // namespace
}  // namespace ondrel::shell
