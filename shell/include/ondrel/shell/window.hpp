#pragma once
// A window of the shell, as the application sees it. Every operation may be called from any
// thread; a backend whose toolkit has a UI thread carries it out there (at once when called on
// that thread, else soon after, without waiting). A window that has gone reports an error.
#include <expected>
#include <memory>
#include <string>

#include "ondrel/shell/error.hpp"

namespace ondrel::shell {

// The kind of a request for the user's attention; `none` ends a pending request.
enum class Attention { none, critical };

// What a backend implements for each of its windows.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual const std::string& label() const = 0;
  virtual std::expected<void, ShellError> unminimize() = 0;
  virtual std::expected<void, ShellError> show() = 0;
  virtual std::expected<void, ShellError> set_always_on_top(bool on) = 0;
  virtual std::expected<void, ShellError> set_focus() = 0;
  virtual std::expected<void, ShellError> request_user_attention(Attention kind) = 0;
};

// A cheap, copyable handle on one window.
class Window {
 public:
  explicit Window(std::shared_ptr<WindowOps> ops) : ops_(std::move(ops)) {}

  const std::string& label() const { return ops_->label(); }
  std::expected<void, ShellError> unminimize() const { return ops_->unminimize(); }
  std::expected<void, ShellError> show() const { return ops_->show(); }
  std::expected<void, ShellError> set_always_on_top(bool on) const {
    return ops_->set_always_on_top(on);
  }
  std::expected<void, ShellError> set_focus() const { return ops_->set_focus(); }
  std::expected<void, ShellError> request_user_attention(Attention kind) const {
    return ops_->request_user_attention(kind);
  }

 private:
  std::shared_ptr<WindowOps> ops_;
};

}  // namespace ondrel::shell
