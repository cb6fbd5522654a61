#include "ondrel/shell/core.hpp"

#include <exception>
#include <limits>

#include "ondrel/json/reader.hpp"
#include "ondrel/json/writer.hpp"

namespace ondrel::shell {
namespace {

// Callback numbers and listener ids travel as JavaScript numbers; above this they lose digits.
constexpr std::uint64_t kMaxSafeInteger = (1ull << 53) - 1;

std::expected<std::uint64_t, ShellError> safe_integer(const Invoke& call, std::string_view key) {
  auto value = call.arg(key, json::Kind::number);
  if (!value) return std::unexpected(value.error());
  auto number = (*value)->as_u64();
  if (!number || *number > kMaxSafeInteger) {
    return std::unexpected(ShellError{"invalid argument `" + std::string(key) + "` of command `" +
                                      call.name() + "`: expected a whole number"});
  }
  return *number;
}

ShellError no_backend() {
  return {"the window shell has ended"};
}

}  // namespace

bool page_may_call(const PagePermissions& permissions, std::string_view command,
                   std::string_view window_label, bool from_own_origin) {
  if (!from_own_origin) return false;
  for (const auto& entry : permissions) {
    if (entry.command == command && entry.window == window_label) return true;
  }
  return false;
}

AppCore::AppCore(std::shared_ptr<const GeneratedContext> context, std::shared_ptr<Runtime> runtime,
                 AppDefinition definition, Backend* backend)
    : context_(std::move(context)),
      runtime_(std::move(runtime)),
      definition_(std::move(definition)),
      backend_(backend) {}

void AppCore::handle_page_call(PageCall call) {
  if (call.name.starts_with(kPluginPrefix)) {
    if (!page_may_call(context_->page_permissions, call.name, call.window_label,
                       call.from_own_origin)) {
      call.responder.fail({call.name + " not allowed"});
    } else if (call.name == kListenCommand) {
      listen(call);
    } else if (call.name == kUnlistenCommand) {
      unlisten(call);
    } else {
      call.responder.fail({"unknown shell command " + call.name});
    }
    return;
  }
  if (!call.from_own_origin) {
    call.responder.fail({"command " + call.name + " not allowed from this page"});
    return;
  }
  Invoke invoke(call.name, call.window_label, std::move(call.args), call.responder);
  bool handled = false;
  if (definition_.invoke_handler) {
    try {
      handled = definition_.invoke_handler(handle(), invoke);
    } catch (const std::exception& e) {
      call.responder.fail({"command " + call.name + " failed: " + e.what()});
      return;
    } catch (...) {
      call.responder.fail({"command " + call.name + " failed"});
      return;
    }
  }
  if (!handled) call.responder.fail({"unknown command " + call.name});
}

void AppCore::listen(PageCall& call) {
  Invoke invoke(call.name, call.window_label, std::move(call.args), call.responder);
  auto event = invoke.string_arg("event");
  if (!event) return (void)invoke.fail(event.error());
  if (!valid_event_name(*event)) return (void)invoke.fail({"invalid event name " + *event});
  auto target = invoke.arg("target", json::Kind::object);
  if (!target) return (void)invoke.fail(target.error());
  const json::Value* kind = (*target)->find("kind");
  if (!kind || !kind->if_string() || *kind->if_string() != "Any") {
    return (void)invoke.fail({"unsupported event target (only kind Any)"});
  }
  auto handler = safe_integer(invoke, "handler");
  if (!handler) return (void)invoke.fail(handler.error());
  std::uint64_t id = events_.listen(call.window_label, *event, *handler);
  std::string out;
  json::write_integer(out, id);
  invoke.resolve(std::move(out));
}

void AppCore::unlisten(PageCall& call) {
  Invoke invoke(call.name, call.window_label, std::move(call.args), call.responder);
  auto event = invoke.string_arg("event");
  if (!event) return (void)invoke.fail(event.error());
  auto id = safe_integer(invoke, "eventId");
  if (!id) return (void)invoke.fail(id.error());
  events_.unlisten(call.window_label, *event, *id);
  invoke.resolve("null");
}

std::expected<PluginSetup, ShellError> AppCore::setup_plugins() {
  for (const auto& plugin : definition_.plugins) {
    if (!plugin.setup) continue;
    auto outcome = plugin.setup(handle());
    if (!outcome) {
      return std::unexpected(
          ShellError{"plug-in " + plugin.name + " failed: " + outcome.error().message});
    }
    if (*outcome == PluginSetup::end_process) return PluginSetup::end_process;
  }
  return PluginSetup::go_on;
}

std::expected<void, std::string> AppCore::run_setup() {
  if (!definition_.setup) return {};
  return definition_.setup(handle());
}

void AppCore::set_run_event_handler(RunEventHandler handler) {
  run_event_handler_ = std::move(handler);
}

void AppCore::run_event(RunEvent event) {
  AppHandle app = handle();
  if (run_event_handler_) run_event_handler_(app, event);
  for (const auto& plugin : definition_.plugins) {
    if (plugin.on_run_event) plugin.on_run_event(app, event);
  }
}

void AppCore::detach_backend() {
  std::unique_lock lock(backend_mutex_);
  backend_ = nullptr;
}

std::expected<void, ShellError> AppCore::emit(std::string_view event, std::string_view payload_json,
                                              Coalesce coalesce, std::uint64_t order) {
  if (!valid_event_name(event)) {
    return std::unexpected(ShellError{"invalid event name " + std::string(event)});
  }
  if (auto parsed = json::parse(payload_json); !parsed) {
    return std::unexpected(
        ShellError{"the payload of " + std::string(event) + " is not JSON: " + parsed.error()});
  }
  std::shared_lock lock(backend_mutex_);
  if (!backend_) return std::unexpected(no_backend());
  backend_->emitted(event, payload_json);
  std::string name(event), payload(payload_json);
  for (const auto& target : events_.targets(event)) {
    backend_->deliver(target.window_label, target.handler, name, payload, coalesce, order);
  }
  return {};
}

std::optional<Window> AppCore::window(std::string_view label) {
  std::shared_lock lock(backend_mutex_);
  if (!backend_) return std::nullopt;
  return backend_->window(label);
}

std::expected<void, ShellError> AppCore::write_clipboard(std::string text) {
  std::shared_lock lock(backend_mutex_);
  if (!backend_) return std::unexpected(no_backend());
  return backend_->write_clipboard(std::move(text));
}

void AppCore::dispatch(std::function<void()> fn) {
  {
    std::shared_lock lock(backend_mutex_);
    if (!backend_) return;
    if (!backend_->on_ui_thread()) return backend_->post(std::move(fn));
  }
  // On the UI thread it runs now, but with no lock of the shell held: it may call back into the
  // shell, or wait for a thread that takes the backend away.
  fn();
}

bool AppCore::manage(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(states_mutex_);
  return states_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppCore::state(std::type_index type) const {
  std::lock_guard lock(states_mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

// AppHandle forwards to the core.

const GeneratedContext& AppHandle::context() const {
  return core_->context();
}

Runtime& AppHandle::runtime() const {
  return core_->runtime();
}

std::expected<void, ShellError> AppHandle::emit(std::string_view event,
                                                std::string_view payload_json, Coalesce coalesce,
                                                std::uint64_t order) const {
  return core_->emit(event, payload_json, coalesce, order);
}

std::optional<Window> AppHandle::window(std::string_view label) const {
  return core_->window(label);
}

std::expected<void, ShellError> AppHandle::write_clipboard(std::string text) const {
  return core_->write_clipboard(std::move(text));
}

std::expected<std::filesystem::path, ShellError> AppHandle::folder(FolderKind kind) const {
  return resolve_app_folder(kind, config().folders, config().identifier);
}

void AppHandle::dispatch(std::function<void()> fn) const {
  core_->dispatch(std::move(fn));
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  return core_->manage(type, std::move(value));
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  return core_->state(type);
}

}  // namespace ondrel::shell
