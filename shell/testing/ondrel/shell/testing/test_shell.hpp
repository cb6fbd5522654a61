#pragma once
// The in-memory shell backend for C++ tests of the controller and the commands: it records what
// the application emits, asks of its window and writes to the clipboard, can make the window
// missing or the clipboard fail, and calls commands with JSON arguments the way the page does.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel/shell/app.hpp"
#include "ondrel/shell/core.hpp"

namespace ondrel::shell::testing {

// A context like the program's: identifier "test.ondrel.app", the window "main", the page
// permissions of the two event commands, no page files.
std::shared_ptr<const GeneratedContext> test_context();

// How the page's promise settled.
struct Answer {
  enum class Outcome { resolved, rejected, no_answer };
  Outcome outcome = Outcome::no_answer;
  std::string json;

  static Answer resolved(std::string json) { return {Outcome::resolved, std::move(json)}; }
  static Answer rejected(std::string json) { return {Outcome::rejected, std::move(json)}; }
  friend bool operator==(const Answer&, const Answer&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Answer& answer);
};

struct EmittedEvent {
  std::string event;
  std::string payload;
  friend bool operator==(const EmittedEvent&, const EmittedEvent&) = default;
  friend std::ostream& operator<<(std::ostream& out, const EmittedEvent& e) {
    return out << e.event << ' ' << e.payload;
  }
};

// An event handed to one of the page's callbacks. This backend delivers every emission at once,
// so it only records whether the emission allowed merging, and the snapshot's number.
struct Delivery {
  std::string window_label;
  std::uint64_t handler = 0;
  std::string event;
  std::string payload;
  Coalesce coalesce = Coalesce::no;
  std::uint64_t order = 0;
  friend bool operator==(const Delivery&, const Delivery&) = default;
};

class TestShell final : private Backend {
 public:
  struct Options {
    std::shared_ptr<const GeneratedContext> context;  // null: test_context()
    AppDefinition definition;
    unsigned workers = 2;
    std::chrono::milliseconds answer_timeout{10000};
  };

  TestShell();
  explicit TestShell(Options options);
  ~TestShell() override;
  TestShell(const TestShell&) = delete;
  TestShell& operator=(const TestShell&) = delete;

  AppHandle app() const;
  Runtime& runtime() { return *runtime_; }

  // The steps of a backend's build and run, for tests that drive them.
  std::expected<PluginSetup, ShellError> setup_plugins();
  std::expected<void, std::string> ready();  // the setup, then the ready event
  void exit();                               // the exit event
  void set_run_event_handler(RunEventHandler handler);

  // Calls a command as the page of window "main" does and waits (up to the answer time-out) for
  // its answer. `args_json` must be JSON (a JSON syntax error is reported as no answer).
  Answer invoke(std::string_view name, std::string_view args_json = "{}");
  // The same from another window or from a page of another origin.
  Answer invoke_from(std::string_view window_label, bool from_own_origin, std::string_view name,
                     std::string_view args_json = "{}");

  // What was recorded, in order.
  std::vector<EmittedEvent> emitted() const;
  std::vector<Delivery> deliveries() const;
  // Window requests as "unminimize", "show", "set_always_on_top(true)", "set_focus",
  // "request_user_attention(critical)", "request_user_attention(none)".
  std::vector<std::string> window_calls() const;
  std::vector<std::string> clipboard_writes() const;
  void clear_records();

  // Waits until `condition` holds, checking it again after each new record; false when the time
  // runs out first.
  bool wait_for(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Faults: no window "main" (and existing handles fail), a clipboard that refuses to be
  // written (with this error text; nothing to clear it).
  void set_window_missing(bool missing);
  void set_clipboard_error(std::optional<std::string> error);

 private:
  class TestWindow;

  // Backend
  std::optional<Window> window(std::string_view label) override;
  std::expected<void, ShellError> write_clipboard(std::string text) override;
  void deliver(const std::string& window_label, std::uint64_t handler, const std::string& event,
               const std::string& payload_json, Coalesce coalesce, std::uint64_t order) override;
  void emitted(std::string_view event, std::string_view payload_json) override;
  bool on_ui_thread() const override;
  void post(std::function<void()> fn) override;

  void record(const std::function<void()>& change);
  std::expected<void, ShellError> window_call(std::string call);

  std::chrono::milliseconds answer_timeout_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<AppCore> core_;
  std::vector<std::shared_ptr<TestWindow>> windows_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool window_missing_ = false;
  std::optional<std::string> clipboard_error_;
  std::vector<EmittedEvent> emitted_;
  std::vector<Delivery> deliveries_;
  std::vector<std::string> window_calls_;
  std::vector<std::string> clipboard_writes_;
};

}  // namespace ondrel::shell::testing
