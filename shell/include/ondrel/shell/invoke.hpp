#pragma once
// One command call of the page, as the command dispatcher receives it: the command's name, the
// web view it came from, the argument object and the means to answer.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ondrel/json/value.hpp"
#include "ondrel/shell/error.hpp"

namespace ondrel::shell {

// Answers one call exactly once, from any thread: resolved with a JSON result or rejected with a
// JSON error value (for the application's commands the bare CommandError string). Copies share
// the one answer; the first answer counts and later ones are ignored (they return false). When
// the last copy goes away unanswered, the call is rejected with a shell error, so that the page's
// promise always settles.
class Responder {
 public:
  // Receives the answer; `resolved` tells which of the two it is. Called once, on any thread.
  using Sink = std::function<void(bool resolved, std::string json)>;

  explicit Responder(Sink sink);

  // `json` must be one JSON text (it reaches the page as a value); one that is not becomes a
  // rejection with a shell error.
  bool resolve(std::string json) const;
  bool reject(std::string json) const;
  // Rejects with the shell's own error value: the message as a JSON string.
  bool fail(const ShellError& error) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The JSON string that carries a shell error to the page.
std::string shell_error_json(const ShellError& error);

class Invoke {
 public:
  Invoke(std::string name, std::string window_label, json::Value args, Responder responder);

  const std::string& name() const { return *name_; }
  const std::string& window_label() const { return *window_label_; }
  const json::Value& args() const { return *args_; }
  const Responder& responder() const { return responder_; }

  // Takes an argument of the page by its key (matched exactly). A missing key, a null and a value
  // of another JSON type are shell errors, not command errors: answer with `fail` and do not run
  // the command.
  std::expected<std::string, ShellError> string_arg(std::string_view key) const;
  std::expected<bool, ShellError> bool_arg(std::string_view key) const;
  // The value under `key`, of the given kind.
  std::expected<const json::Value*, ShellError> arg(std::string_view key, json::Kind kind) const;

  bool resolve(std::string json) const { return responder_.resolve(std::move(json)); }
  bool reject(std::string json) const { return responder_.reject(std::move(json)); }
  bool fail(const ShellError& error) const { return responder_.fail(error); }

 private:
  std::shared_ptr<const std::string> name_;
  std::shared_ptr<const std::string> window_label_;
  std::shared_ptr<const json::Value> args_;
  Responder responder_;
};

}  // namespace ondrel::shell
