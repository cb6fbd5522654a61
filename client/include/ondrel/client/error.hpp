#pragma once
// The error value of every fallible client operation: a message and an ordered chain of causes.
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace ondrel::client {

class ClientError {
 public:
  explicit ClientError(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // `message`, caused by a platform error (its own text becomes the only cause).
  static ClientError caused_by(std::string message, const std::error_code& cause) {
    return ClientError(std::move(message), {cause.message()});
  }
  // `message`, caused by another client error (its message and causes follow, outermost first).
  static ClientError caused_by(std::string message, const ClientError& cause) {
    std::vector<std::string> causes{cause.message_};
    causes.insert(causes.end(), cause.causes_.begin(), cause.causes_.end());
    return ClientError(std::move(message), std::move(causes));
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // Short form: the message alone.
  const std::string& short_text() const { return message_; }
  // Full form: the message, then ": " and each cause in order.
  std::string full_text() const {
    std::string text = message_;
    for (const auto& cause : causes_) text += ": " + cause;
    return text;
  }

  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

}  // namespace ondrel::client
