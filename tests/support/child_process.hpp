#pragma once
// A child process that this process talks to by lines: its stdin and stdout are connected here,
// its stderr is shared with this process (so its diagnostics show in the test's output).
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::test {

class ChildProcess {
 public:
  // Starts the program at `argv[0]` (an absolute path) with `argv` and this environment. The
  // child finds the end of its stdin when this object goes, or this process ends.
  static std::expected<ChildProcess, std::string> spawn(const std::vector<std::string>& argv);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // terminate() with a short grace period.
  ~ChildProcess();

  // The next line of the child's stdout, without its line end; an error at the end of the output
  // or when no full line came within `timeout`.
  std::expected<std::string, std::string> read_line(std::chrono::milliseconds timeout);
  // Writes `line` and a line feed to the child's stdin.
  std::expected<void, std::string> write_line(std::string_view line);
  // Closes the child's stdin.
  void close_stdin();
  // Waits up to `timeout` for the child to end by itself; its wait status (as from waitpid).
  std::expected<int, std::string> wait(std::chrono::milliseconds timeout);
  // Closes stdin, sends SIGTERM, waits up to `grace`, then SIGKILL. Idempotent.
  void terminate(std::chrono::milliseconds grace);

  bool running() const { return pid_ > 0; }

 private:
  ChildProcess(pid_t pid, int stdin_fd, int stdout_fd)
      : pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd) {}
  void close_fds();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string buffer_;
  int status_ = 0;
};

// Describes a wait status: "exit code N" or "signal N".
std::string describe_wait_status(int status);

}  // namespace ondrel::test
