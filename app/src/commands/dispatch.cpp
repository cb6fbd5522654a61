#include "commands/dispatch.hpp"

#include <expected>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "app/controller.hpp"
#include "app/snapshot.hpp"
#include "commands/connect.hpp"
#include "commands/sync_commands.hpp"
#include "ondrel/json/writer.hpp"

namespace ondrel::app {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kNull = "null";

std::string json_string(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// The managed AppState, as the shell hands it to a command.
std::expected<std::shared_ptr<AppState>, shell::ShellError> take_state(const shell::AppHandle& app,
                                                                       const shell::Invoke& call) {
  auto state = app_state(app);
  if (!state) {
    return std::unexpected(
        shell::ShellError{"state not managed for field `state` of command `" + call.name() + "`"});
  }
  return state;
}

// Answers with the command's JSON result, or with its CommandError.
template <class T, class ToJson>
void answer(const shell::Invoke& call, const std::expected<T, CommandError>& result,
            ToJson to_json) {
  if (result) {
    call.resolve(to_json(*result));
  } else {
    call.reject(command_error_json(result.error()));
  }
}

void answer_void(const shell::Invoke& call, const std::expected<void, CommandError>& result) {
  if (result) {
    call.resolve(std::string(kNull));
  } else {
    call.reject(command_error_json(result.error()));
  }
}

asio::awaitable<void> run_connect(shell::AppHandle app, shell::Invoke call) {
  auto state = take_state(app, call);
  if (!state) {
    call.fail(state.error());
    co_return;
  }
  auto target = call.string_arg(argument_key::target);
  if (!target) {
    call.fail(target.error());
    co_return;
  }
  auto result = co_await connect(app, **state, std::move(*target));
  answer(call, result, json_string);
}

asio::awaitable<void> run_reconnect(shell::AppHandle app, shell::Invoke call) {
  co_await reconnect(app);
  call.resolve(std::string(kNull));
}

void run_set_viewer_name(const shell::AppHandle& app, AppState& state, const shell::Invoke& call) {
  auto name = call.string_arg(argument_key::name);
  if (!name) return (void)call.fail(name.error());
  answer(call, set_viewer_name(app, state, *name), json_string);
}

void run_respond(const shell::AppHandle& app, AppState& state, const shell::Invoke& call) {
  auto session_id = call.string_arg(argument_key::session_id);
  if (!session_id) return (void)call.fail(session_id.error());
  auto accept = call.bool_arg(argument_key::accept);
  if (!accept) return (void)call.fail(accept.error());
  answer_void(call, respond(app, state, *session_id, *accept));
}

void run_hangup(const shell::AppHandle& app, AppState& state, const shell::Invoke& call) {
  auto session_id = call.string_arg(argument_key::session_id);
  if (!session_id) return (void)call.fail(session_id.error());
  answer_void(call, hangup(app, state, *session_id));
}

using SyncCommand = void (*)(const shell::AppHandle&, AppState&, const shell::Invoke&);

// The synchronous command of that name, or null.
SyncCommand find_sync_command(std::string_view name) {
  if (name == command_name::get_state) {
    return [](const shell::AppHandle&, AppState& state, const shell::Invoke& call) {
      call.resolve(state_snapshot_to_json(get_state(state)));
    };
  }
  if (name == command_name::new_password) {
    return [](const shell::AppHandle& app, AppState& state, const shell::Invoke& call) {
      call.resolve(json_string(new_password(app, state)));
    };
  }
  if (name == command_name::set_viewer_name) return run_set_viewer_name;
  if (name == command_name::copy_credentials) {
    return [](const shell::AppHandle& app, AppState& state, const shell::Invoke& call) {
      answer_void(call, copy_credentials(app, state));
    };
  }
  if (name == command_name::respond) return run_respond;
  if (name == command_name::hangup) return run_hangup;
  return nullptr;
}

}  // namespace

bool invoke_handler(const shell::AppHandle& app, const shell::Invoke& call) {
  const std::string& name = call.name();
  if (name == command_name::connect) {
    app.runtime().spawn(run_connect(app, call));
    return true;
  }
  if (name == command_name::reconnect) {
    app.runtime().spawn(run_reconnect(app, call));
    return true;
  }
  SyncCommand command = find_sync_command(name);
  if (!command) return false;
  auto state = take_state(app, call);
  if (!state) {
    call.fail(state.error());
    return true;
  }
  command(app, **state, call);
  return true;
}

}  // namespace ondrel::app
