#pragma once
// Drives a running GTK application from a test thread: runs code on the UI thread, evaluates
// script in the page and waits for conditions, each with a time limit.
#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "ondrel/shell/gtk/gtk_app.hpp"

namespace ondrel::shell::gtk::test {

inline constexpr auto kWaitLimit = std::chrono::seconds(20);
// How long wait_for waits for one answer before it asks again: a script sent as the page
// navigates can go unanswered, and one lost answer must not use up the whole wait.
inline constexpr auto kPollAnswerLimit = std::chrono::seconds(2);

class Driver {
 public:
  explicit Driver(App& app) : app_(app) {}

  // Runs `fn` on the UI thread and waits for it; false when it did not run in time.
  bool on_ui(const std::function<void()>& fn);

  // Runs `body` as the body of an async function in the page of window "main" and gives its
  // result as JSON ("undefined" for none), or the script's error.
  std::expected<std::string, std::string> js(const std::string& body,
                                             std::chrono::milliseconds limit = kWaitLimit);

  // Waits until the page's `condition` (a JavaScript expression) is true; when it stays false,
  // prints the last answer.
  bool wait_for(const std::string& condition);

  // Closes the window "main" as its close button does.
  void close_window();

  App& app() { return app_; }

 private:
  App& app_;
};

// Builds nothing: runs `app` on this thread and `scenario` on another one once the ready event
// has come and the page has loaded; the scenario ends by closing the window. Gives run's exit
// code.
int run_scenario(App& app, const std::function<void(Driver&)>& scenario,
                 const RunEventHandler& on_run_event = {});

}  // namespace ondrel::shell::gtk::test
