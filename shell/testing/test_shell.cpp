#include "ondrel/shell/testing/test_shell.hpp"

#include <future>

#include "ondrel/json/reader.hpp"

namespace ondrel::shell::testing {

std::shared_ptr<const GeneratedContext> test_context() {
  auto context = std::make_shared<GeneratedContext>();
  context->config.product_name = "Ondrel";
  context->config.version = "0.1.0";
  context->config.identifier = "test.ondrel.app";
  WindowSpec main;
  main.label = std::string(kMainWindowLabel);
  main.title = "Ondrel";
  main.width = 520;
  main.height = 640;
  context->config.windows.push_back(main);
  context->config.folders.data = "$DATA/Ondrel";
  context->product_info.name = "Ondrel";
  context->product_info.version = {0, 1, 0, "", ""};
  context->page_permissions = {{std::string(kListenCommand), "main"},
                               {std::string(kUnlistenCommand), "main"}};
  return context;
}

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  switch (answer.outcome) {
    case Answer::Outcome::resolved:
      return out << "resolved " << answer.json;
    case Answer::Outcome::rejected:
      return out << "rejected " << answer.json;
    case Answer::Outcome::no_answer:
      return out << "no answer";
  }
  return out;
}

class TestShell::TestWindow final : public WindowOps {
 public:
  TestWindow(TestShell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  std::expected<void, ShellError> unminimize() override { return shell_.window_call("unminimize"); }
  std::expected<void, ShellError> show() override { return shell_.window_call("show"); }
  std::expected<void, ShellError> set_always_on_top(bool on) override {
    return shell_.window_call(on ? "set_always_on_top(true)" : "set_always_on_top(false)");
  }
  std::expected<void, ShellError> set_focus() override { return shell_.window_call("set_focus"); }
  std::expected<void, ShellError> request_user_attention(Attention kind) override {
    return shell_.window_call(kind == Attention::critical ? "request_user_attention(critical)"
                                                          : "request_user_attention(none)");
  }

 private:
  TestShell& shell_;
  std::string label_;
};

TestShell::TestShell() : TestShell(Options{}) {}

TestShell::TestShell(Options options)
    : answer_timeout_(options.answer_timeout),
      runtime_(std::make_shared<Runtime>(options.workers)) {
  auto context = options.context ? options.context : test_context();
  for (const auto& spec : context->config.windows) {
    windows_.push_back(std::make_shared<TestWindow>(*this, spec.label));
  }
  core_ = std::make_shared<AppCore>(std::move(context), runtime_, std::move(options.definition),
                                    static_cast<Backend*>(this));
}

TestShell::~TestShell() {
  // Tasks may still hold the application handle: end them before the backend goes.
  runtime_->shutdown();
  core_->detach_backend();
}

AppHandle TestShell::app() const {
  return core_->handle();
}

std::expected<PluginSetup, ShellError> TestShell::setup_plugins() {
  return core_->setup_plugins();
}

std::expected<void, std::string> TestShell::ready() {
  auto setup = core_->run_setup();
  if (!setup) return setup;
  core_->run_event(RunEvent::ready);
  return {};
}

void TestShell::exit() {
  core_->run_event(RunEvent::exit);
}

void TestShell::set_run_event_handler(RunEventHandler handler) {
  core_->set_run_event_handler(std::move(handler));
}

Answer TestShell::invoke(std::string_view name, std::string_view args_json) {
  return invoke_from(kMainWindowLabel, true, name, args_json);
}

Answer TestShell::invoke_from(std::string_view window_label, bool from_own_origin,
                              std::string_view name, std::string_view args_json) {
  auto args = json::parse(args_json);
  if (!args) return Answer{};
  auto answer = std::make_shared<std::promise<Answer>>();
  auto settled = answer->get_future();
  Responder responder([answer](bool resolved, std::string json) {
    answer->set_value(resolved ? Answer::resolved(std::move(json))
                               : Answer::rejected(std::move(json)));
  });
  core_->handle_page_call({std::string(window_label), from_own_origin, std::string(name),
                           std::move(*args), std::move(responder)});
  if (settled.wait_for(answer_timeout_) != std::future_status::ready) return Answer{};
  return settled.get();
}

std::vector<EmittedEvent> TestShell::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::vector<Delivery> TestShell::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

std::vector<std::string> TestShell::window_calls() const {
  std::lock_guard lock(mutex_);
  return window_calls_;
}

std::vector<std::string> TestShell::clipboard_writes() const {
  std::lock_guard lock(mutex_);
  return clipboard_writes_;
}

void TestShell::clear_records() {
  record([this] {
    emitted_.clear();
    deliveries_.clear();
    window_calls_.clear();
    clipboard_writes_.clear();
  });
}

bool TestShell::wait_for(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (true) {
    lock.unlock();
    bool done = condition();
    lock.lock();
    if (done) return true;
    // Re-check at least every 50 ms, so that a condition on state outside the records is seen.
    auto wake =
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    if (changed_.wait_until(lock, wake) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return condition();
    }
  }
}

void TestShell::set_window_missing(bool missing) {
  record([&] { window_missing_ = missing; });
}

void TestShell::set_clipboard_error(std::optional<std::string> error) {
  record([&] { clipboard_error_ = std::move(error); });
}

std::optional<Window> TestShell::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (window_missing_) return std::nullopt;
  for (const auto& w : windows_) {
    if (w->label() == label) return Window(w);
  }
  return std::nullopt;
}

std::expected<void, ShellError> TestShell::write_clipboard(std::string text) {
  std::lock_guard lock(mutex_);
  if (clipboard_error_) return std::unexpected(ShellError{*clipboard_error_});
  clipboard_writes_.push_back(std::move(text));
  changed_.notify_all();
  return {};
}

void TestShell::deliver(const std::string& window_label, std::uint64_t handler,
                        const std::string& event, const std::string& payload_json,
                        Coalesce coalesce, std::uint64_t order) {
  record([&] {
    deliveries_.push_back({window_label, handler, event, payload_json, coalesce, order});
  });
}

void TestShell::emitted(std::string_view event, std::string_view payload_json) {
  record([&] { emitted_.push_back({std::string(event), std::string(payload_json)}); });
}

// The calling thread stands for the UI thread: a dispatched function runs at once.
bool TestShell::on_ui_thread() const {
  return true;
}

void TestShell::post(std::function<void()> fn) {
  fn();
}

void TestShell::record(const std::function<void()>& change) {
  std::lock_guard lock(mutex_);
  change();
  changed_.notify_all();
}

std::expected<void, ShellError> TestShell::window_call(std::string call) {
  std::lock_guard lock(mutex_);
  if (window_missing_) return std::unexpected(ShellError{"the window has gone"});
  window_calls_.push_back(std::move(call));
  changed_.notify_all();
  return {};
}

}  // namespace ondrel::shell::testing
