#pragma once
// The GTK 3 + WebKitGTK backend of the shell: one GtkWindow with a WebKitWebView per window of
// the configuration, the page served from the compiled-in asset table through the "ondrel" URI
// scheme under the content security policy, and the page bridge (a script message handler and
// a script injected at document start).
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "ondrel/shell/app.hpp"

namespace ondrel::shell::gtk {

// The origin the page is served from.
inline constexpr std::string_view kScheme = "ondrel";
inline constexpr std::string_view kOrigin = "ondrel://localhost";

struct Options {
  unsigned workers = Runtime::default_workers();
};

class App {
 public:
  // Initialises GTK (a display is needed), starts the runtime and runs the plug-ins' setups.
  // Call on the thread that will run the event loop.
  static std::expected<std::unique_ptr<App>, BuildStop> build(
      std::shared_ptr<const GeneratedContext> context, AppDefinition definition,
      Options options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppHandle handle() const;

  // Creates the windows and starts loading the page, runs the setup and the ready event, then the
  // event loop until the last window has closed, then the exit event. Returns the exit code:
  // 0, or 101 after a failed setup ("Failed to setup app: {error}" on standard error).
  int run(RunEventHandler on_run_event);

  // For tests that drive the page. On the UI thread only: the web view of a window, or null
  // when it is not open.
  WebKitWebView* web_view(std::string_view label) const;
  GtkWindow* gtk_window(std::string_view label) const;

 private:
  struct Impl;
  explicit App(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace ondrel::shell::gtk
