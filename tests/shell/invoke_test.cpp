#include "ondrel/shell/invoke.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ondrel/json/reader.hpp"

namespace ondrel::shell {
namespace {

struct Recorded {
  bool resolved;
  std::string json;
  friend bool operator==(const Recorded&, const Recorded&) = default;
};

struct Sink {
  std::mutex mutex;
  std::vector<Recorded> answers;
  Responder::Sink fn() {
    return [this](bool resolved, std::string json) {
      std::lock_guard lock(mutex);
      answers.push_back({resolved, std::move(json)});
    };
  }
};

TEST(Responder, AnswersExactlyOnceWhicheverCopyAndThreadAnswersFirst) {
  Sink sink;
  {
    Responder responder(sink.fn());
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([copy = responder, i] {
        if (i % 2) {
          copy.resolve(std::to_string(i));
        } else {
          copy.reject("\"busy\"");
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(responder.answered());
    EXPECT_FALSE(responder.resolve("1"));
    EXPECT_FALSE(responder.fail({"late"}));
  }
  ASSERT_EQ(sink.answers.size(), 1u);
}

TEST(Responder, UnansweredCallIsRejectedWhenTheLastCopyGoes) {
  Sink sink;
  {
    Responder responder(sink.fn());
    Responder copy = responder;
  }
  EXPECT_EQ(sink.answers,
            (std::vector<Recorded>{{false, "\"the command ended without an answer\""}}));
}

TEST(Responder, TextThatIsNotJsonNeverReachesThePage) {
  struct Case {
    std::string name;
    bool resolve;
    std::string json;
    Recorded expected;
  };
  const std::vector<Case> cases = {
      {"result object", true, R"({"a":[1,true,null]})", {true, R"({"a":[1,true,null]})"}},
      {"bare error string", false, "\"session_not_found\"", {false, "\"session_not_found\""}},
      {"script in place of a result",
       true,
       "1);alert(1",
       {false, "\"the command answered with text that is not JSON\""}},
      {"two values",
       false,
       "\"a\" \"b\"",
       {false, "\"the command answered with text that is not JSON\""}},
      {"empty", true, "", {false, "\"the command answered with text that is not JSON\""}},
  };
  for (const auto& c : cases) {
    Sink sink;
    Responder responder(sink.fn());
    if (c.resolve) {
      responder.resolve(c.json);
    } else {
      responder.reject(c.json);
    }
    EXPECT_EQ(sink.answers, std::vector<Recorded>{c.expected}) << c.name;
  }
}

TEST(Responder, ShellErrorIsAJsonStringWithItsMessageEscaped) {
  Sink sink;
  Responder responder(sink.fn());
  responder.fail({"bad \"name\"\n"});
  EXPECT_EQ(sink.answers, (std::vector<Recorded>{{false, R"("bad \"name\"\n")"}}));
}

Invoke make_call(std::string_view args) {
  return Invoke("respond", "main", *json::parse(args), Responder([](bool, std::string) {}));
}

TEST(Invoke, TakesArgumentsByExactKeyOfTheRightTypeOnly) {
  struct Case {
    std::string args;
    std::string key;
    bool want_bool;
    std::optional<std::string> value;  // the string, or "true"/"false"
    std::string error;
  };
  const std::string where_id = "invalid argument `sessionId` of command `respond`: ";
  const std::string where_accept = "invalid argument `accept` of command `respond`: ";
  const std::vector<Case> cases = {
      {R"({"sessionId":"s-1","accept":true})", "sessionId", false, "s-1", ""},
      {R"({"sessionId":"s-1","accept":false})", "accept", true, "false", ""},
      {R"({"sessionId":""})", "sessionId", false, "", ""},
      {R"({})", "sessionId", false, std::nullopt, where_id + "missing"},
      {R"({"sessionid":"s-1"})", "sessionId", false, std::nullopt, where_id + "missing"},
      {R"({"session_id":"s-1"})", "sessionId", false, std::nullopt, where_id + "missing"},
      {R"({"sessionId":null})", "sessionId", false, std::nullopt,
       where_id + "expected a string, got null"},
      {R"({"sessionId":7})", "sessionId", false, std::nullopt,
       where_id + "expected a string, got a number"},
      {R"({"sessionId":["s-1"]})", "sessionId", false, std::nullopt,
       where_id + "expected a string, got an array"},
      {R"({"accept":"true"})", "accept", true, std::nullopt,
       where_accept + "expected a boolean, got a string"},
      {R"({"accept":1})", "accept", true, std::nullopt,
       where_accept + "expected a boolean, got a number"},
      {R"({"accept":null})", "accept", true, std::nullopt,
       where_accept + "expected a boolean, got null"},
      {R"(["s-1"])", "sessionId", false, std::nullopt, where_id + "no argument object"},
      {R"(null)", "accept", true, std::nullopt, where_accept + "no argument object"},
  };
  for (const auto& c : cases) {
    Invoke call = make_call(c.args);
    std::expected<std::string, ShellError> got;
    if (c.want_bool) {
      auto b = call.bool_arg(c.key);
      got = b ? std::expected<std::string, ShellError>(*b ? "true" : "false")
              : std::unexpected(b.error());
    } else {
      got = call.string_arg(c.key);
    }
    if (c.value) {
      ASSERT_TRUE(got) << c.args << ": " << got.error().message;
      EXPECT_EQ(*got, *c.value) << c.args;
    } else {
      ASSERT_FALSE(got) << c.args;
      EXPECT_EQ(got.error().message, c.error) << c.args;
    }
  }
}

}  // namespace
}  // namespace ondrel::shell
