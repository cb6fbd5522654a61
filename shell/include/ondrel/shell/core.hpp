#pragma once
// The backend-independent heart of the shell, for backends: the registered state, the page's
// event listeners, the routing and permission check of the page's calls, and the order of
// plug-in setup, setup and run events. A backend supplies the `Backend` operations.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>

#include "ondrel/json/value.hpp"
#include "ondrel/shell/app.hpp"
#include "ondrel/shell/events.hpp"

namespace ondrel::shell {

// The names of the shell's own commands that the page may be allowed to call.
inline constexpr std::string_view kPluginPrefix = "plugin:";
inline constexpr std::string_view kListenCommand = "plugin:event|listen";
inline constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";

// Whether the page in window `window_label` may call the shell command `command`: an entry of
// the table names exactly this command and window, and the call comes from the application's
// own page.
bool page_may_call(const PagePermissions& permissions, std::string_view command,
                   std::string_view window_label, bool from_own_origin);

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::optional<Window> window(std::string_view label) = 0;
  virtual std::expected<void, ShellError> write_clipboard(std::string text) = 0;
  // Calls the page's callback `handler` in that window with {event, payload}; any thread.
  // With Coalesce::newest the backend may drop a delivery of the same event to the same listener
  // that has not reached the page yet, and drops one numbered (`order`) lower than the delivery
  // that waits or is on its way.
  virtual void deliver(const std::string& window_label, std::uint64_t handler,
                       const std::string& event, const std::string& payload_json, Coalesce coalesce,
                       std::uint64_t order) = 0;
  // Every valid emission, before it is delivered (a record for tests; nothing by default).
  virtual void emitted(std::string_view event, std::string_view payload_json) {
    (void)event;
    (void)payload_json;
  }
  // Whether the calling thread is the UI thread, where a dispatched function runs at once.
  virtual bool on_ui_thread() const = 0;
  // Queues `fn` for the UI thread; what is queued when the backend goes does nothing.
  virtual void post(std::function<void()> fn) = 0;
};

// One call of the page, as a backend received it.
struct PageCall {
  std::string window_label;
  bool from_own_origin = false;
  std::string name;
  json::Value args;  // the argument object
  Responder responder;
};

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(std::shared_ptr<const GeneratedContext> context, std::shared_ptr<Runtime> runtime,
          AppDefinition definition, Backend* backend);

  AppHandle handle() { return AppHandle(shared_from_this()); }

  const GeneratedContext& context() const { return *context_; }
  Runtime& runtime() const { return *runtime_; }
  EventHub& events() { return events_; }

  // Routes a call of the page: shell commands through the permission table to the event
  // commands, everything else to the command dispatcher. Runs on the UI thread.
  void handle_page_call(PageCall call);

  // The build's plug-in setups, in order; stops at the first that ends the process or fails.
  std::expected<PluginSetup, ShellError> setup_plugins();
  // The application's setup (nothing to do without one).
  std::expected<void, std::string> run_setup();
  // Hands a run event to the application's handler, then to each plug-in.
  void run_event(RunEvent event);
  void set_run_event_handler(RunEventHandler handler);

  // Cuts the core off its backend, which is going away: later operations report an error.
  void detach_backend();

  // Used by AppHandle.
  std::expected<void, ShellError> emit(std::string_view event, std::string_view payload_json,
                                       Coalesce coalesce, std::uint64_t order);
  std::optional<Window> window(std::string_view label);
  std::expected<void, ShellError> write_clipboard(std::string text);
  void dispatch(std::function<void()> fn);
  bool manage(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state(std::type_index type) const;

 private:
  void listen(PageCall& call);
  void unlisten(PageCall& call);

  std::shared_ptr<const GeneratedContext> context_;
  std::shared_ptr<Runtime> runtime_;
  AppDefinition definition_;
  RunEventHandler run_event_handler_;

  mutable std::shared_mutex backend_mutex_;  // shared while a backend call runs
  Backend* backend_;

  mutable std::mutex states_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;

  EventHub events_;
};

}  // namespace ondrel::shell
