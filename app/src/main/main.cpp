// The program's entry: assembles the application from the GTK shell, the single-instance guard,
// the setup routine, the command dispatcher and the compiled-in configuration, and gives the main
// thread to the shell's event loop.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/controller.hpp"
#include "app/diagnostics.hpp"
#include "commands/dispatch.hpp"
#include "main/context.hpp"
#include "main/environment.hpp"
#include "main/setup.hpp"
#include "main/startup_thread.hpp"
#include "ondrel/shell/gtk/gtk_app.hpp"
#include "single_instance/single_instance.hpp"

namespace ondrel::app {
namespace {

// The exit code of a start-up that failed.
constexpr int kStartupFailedExitCode = 101;

int main_entry() {
  // The clipboard needs no plug-in of its own here: every backend of the shell writes it.
  shell::AppDefinition definition;
  definition.plugins.push_back(single_instance(on_second_instance));
  definition.setup = setup_app;
  definition.invoke_handler = invoke_handler;

  std::optional<std::expected<shell::GeneratedContext, std::string>> context;
  auto ran = run_on_thread_with_stack(kContextThreadName, kContextStackBytes,
                                      [&] { context.emplace(create_context(embedded_assets())); });
  if (!ran) {
    diagnostic("unable to create thread with 8MiB stack: " + clipped(ran.error()));
    return kStartupFailedExitCode;
  }
  if (!*context) {
    diagnostic("não deu para criar o contexto da aplicação: " + clipped(context->error()));
    return kStartupFailedExitCode;
  }

  auto built = shell::gtk::App::build(
      std::make_shared<const shell::GeneratedContext>(std::move(**context)), std::move(definition));
  if (!built) {
    const shell::BuildStop& stop = built.error();
    if (!stop.error) return stop.exit_code;  // handed over to the copy that already runs
    diagnostic("não deu para iniciar o Ondrel: " + clipped(stop.error->message));
    return kStartupFailedExitCode;
  }
  int exit_code = (*built)->run(on_run_event);
  // The process ends once the exit handlers have returned, without waiting for the session task
  // (whose close may not reach the server) and without tearing down tasks that still run.
  std::fflush(nullptr);
  std::_Exit(exit_code);
}

}  // namespace
}  // namespace ondrel::app

int main() {
#ifndef ONDREL_PROGRAM_TEST_HOOK
  // Before GTK or WebKit exist: the program users run opens no inspector, whatever it inherits.
  ondrel::app::remove_inspection_variables();
#endif
  return ondrel::app::main_entry();
}
