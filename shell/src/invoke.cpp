#include "ondrel/shell/invoke.hpp"

#include <atomic>

#include "ondrel/json/reader.hpp"
#include "ondrel/json/writer.hpp"

namespace ondrel::shell {
namespace {

const char* kind_name(json::Kind kind) {
  switch (kind) {
    case json::Kind::null:
      return "null";
    case json::Kind::boolean:
      return "a boolean";
    case json::Kind::number:
      return "a number";
    case json::Kind::string:
      return "a string";
    case json::Kind::array:
      return "an array";
    case json::Kind::object:
      return "an object";
  }
  return "a value";
}

}  // namespace

struct Responder::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  ~State() {
    if (!answered.exchange(true) && sink) {
      sink(false, shell_error_json({"the command ended without an answer"}));
    }
  }
  bool answer(bool resolved, std::string json) {
    if (answered.exchange(true)) return false;
    if (!json::parse(json)) {
      resolved = false;
      json = shell_error_json({"the command answered with text that is not JSON"});
    }
    if (sink) sink(resolved, std::move(json));
    return true;
  }

  Sink sink;
  std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool Responder::resolve(std::string json) const {
  return state_->answer(true, std::move(json));
}

bool Responder::reject(std::string json) const {
  return state_->answer(false, std::move(json));
}

bool Responder::fail(const ShellError& error) const {
  return state_->answer(false, shell_error_json(error));
}

bool Responder::answered() const {
  return state_->answered;
}

std::string shell_error_json(const ShellError& error) {
  std::string out;
  json::write_string(out, error.message);
  return out;
}

Invoke::Invoke(std::string name, std::string window_label, json::Value args, Responder responder)
    : name_(std::make_shared<const std::string>(std::move(name))),
      window_label_(std::make_shared<const std::string>(std::move(window_label))),
      args_(std::make_shared<const json::Value>(std::move(args))),
      responder_(std::move(responder)) {}

std::expected<const json::Value*, ShellError> Invoke::arg(std::string_view key,
                                                          json::Kind kind) const {
  std::string where = "invalid argument `" + std::string(key) + "` of command `" + name() + "`: ";
  if (!args_->is_object()) return std::unexpected(ShellError{where + "no argument object"});
  const json::Value* value = args_->find(key);
  if (!value) return std::unexpected(ShellError{where + "missing"});
  if (value->kind() != kind) {
    return std::unexpected(
        ShellError{where + "expected " + kind_name(kind) + ", got " + kind_name(value->kind())});
  }
  return value;
}

std::expected<std::string, ShellError> Invoke::string_arg(std::string_view key) const {
  auto value = arg(key, json::Kind::string);
  if (!value) return std::unexpected(value.error());
  return *(*value)->if_string();
}

std::expected<bool, ShellError> Invoke::bool_arg(std::string_view key) const {
  auto value = arg(key, json::Kind::boolean);
  if (!value) return std::unexpected(value.error());
  return *(*value)->if_bool();
}

}  // namespace ondrel::shell
