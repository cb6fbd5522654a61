#pragma once
// What the application sees of the shell, whatever the backend: the application handle with its
// registered state, events to the page, windows, clipboard, folders and configuration; and the
// definition of an application (plug-ins, setup, command dispatcher, run events).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "ondrel/shell/context.hpp"
#include "ondrel/shell/error.hpp"
#include "ondrel/shell/folders.hpp"
#include "ondrel/shell/invoke.hpp"
#include "ondrel/shell/runtime.hpp"
#include "ondrel/shell/window.hpp"

namespace ondrel::shell {

class AppCore;

// Ready: the window "main" exists and its page has started to load (setup has run). Exit: the
// event loop is ending; the process ends after the handlers return.
enum class RunEvent { ready, exit };

// How the deliveries of an event to one listener may be merged.
enum class Coalesce {
  no,      // every emission is delivered, in the order of the emissions
  newest,  // the payload is a whole snapshot, numbered by `order` (a version that never goes
           // down): an emission replaces one that still waits for the page, so that at most one
           // waits and one is on its way to each listener; one numbered lower than the one
           // waiting or on its way is dropped, so that of emissions made at once from several
           // threads the highest-numbered is the one the page runs last
};

// A cheap, copyable handle on the running application; usable from any thread. It must not be
// kept beyond the life of the backend that made it.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  const GeneratedContext& context() const;
  const BuiltinConfig& config() const { return context().config; }
  Runtime& runtime() const;

  // Registers the one value of type T (the application state), which commands and tasks then find
  // by its type. False, and nothing changes, when a value of T is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  // The registered value of type T, or null before it is registered.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  // Sends an event to every listener of every web view. `payload_json` must be one JSON text.
  // Events emitted with Coalesce::no reach each listener in the order of the emissions; `order`
  // numbers the snapshots of Coalesce::newest and is ignored otherwise.
  std::expected<void, ShellError> emit(std::string_view event, std::string_view payload_json,
                                       Coalesce coalesce = Coalesce::no,
                                       std::uint64_t order = 0) const;

  std::optional<Window> window(std::string_view label) const;
  std::optional<Window> main_window() const { return window(kMainWindowLabel); }

  // Writes plain text to the system clipboard (on X11 the CLIPBOARD selection).
  std::expected<void, ShellError> write_clipboard(std::string text) const;

  // The resolved per-user folders of the configuration (not created here).
  std::expected<std::filesystem::path, ShellError> folder(FolderKind kind) const;
  std::expected<std::filesystem::path, ShellError> data_folder() const {
    return folder(FolderKind::data);
  }

  // Runs `fn` on the shell's UI thread (soon, without waiting; at once when called there).
  void dispatch(std::function<void()> fn) const;

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;

  std::shared_ptr<AppCore> core_;
};

// The command dispatcher: gets every call of the page that is not a shell command, on the UI
// thread. Returns true when it knows the name (it has answered, or started a task that will
// answer through a copy of the call); false leaves the answer to the shell (unknown command).
using InvokeHandler = std::function<bool(const AppHandle&, const Invoke&)>;

// Runs once when the shell is ready, on the UI thread, after the window "main" has been created
// and its page has started to load. An error is fatal ("Failed to setup app: {error}").
using SetupHandler = std::function<std::expected<void, std::string>(const AppHandle&)>;

using RunEventHandler = std::function<void(const AppHandle&, RunEvent)>;

// What a plug-in's setup tells the build: go on, or end the process now (exit code 0) because the
// plug-in has done the program's work (a hand-over to a copy that already runs).
enum class PluginSetup { go_on, end_process };

struct Plugin {
  std::string name;
  // Runs while the application is built, before any window exists.
  std::function<std::expected<PluginSetup, ShellError>(const AppHandle&)> setup;
  std::function<void(const AppHandle&, RunEvent)> on_run_event;
};

struct AppDefinition {
  std::vector<Plugin> plugins;
  SetupHandler setup;
  InvokeHandler invoke_handler;
};

// Why a build gave no application: a plug-in ended the process on purpose (exit code 0, no
// error), or the build failed.
struct BuildStop {
  int exit_code = 0;
  std::optional<ShellError> error;
};

}  // namespace ondrel::shell
