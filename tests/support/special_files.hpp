#pragma once
// What a hostile user can leave where the program reads a file, made by the test inside its own
// folder (never a system file), and a way to see that a read of one ends and stays small.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace ondrel::test {

// A FIFO at `path` that a child process keeps full of zero bytes for as long as this object
// lives: a file without end. The child is killed when the object goes.
class EndlessFifo {
 public:
  static std::expected<EndlessFifo, std::string> create(const std::filesystem::path& path);
  EndlessFifo(EndlessFifo&& other) noexcept;
  EndlessFifo& operator=(EndlessFifo&&) = delete;
  EndlessFifo(const EndlessFifo&) = delete;
  EndlessFifo& operator=(const EndlessFifo&) = delete;
  ~EndlessFifo();

 private:
  explicit EndlessFifo(pid_t writer) : writer_(writer) {}
  pid_t writer_ = -1;
};

// A character device node at `path` with the device numbers of the endless zero device, mode
// 0666. Only a privileged process may make one; the error says why not.
std::expected<void, std::string> make_zero_device_node(const std::filesystem::path& path);

// A Unix socket bound at `path` (the socket itself is closed again; the name stays).
std::expected<void, std::string> make_socket_file(const std::filesystem::path& path);

// The most a load of one of these files may raise a child's memory peak: far above the few
// kilobytes a bounded read holds, far below what following an endless file would take.
inline constexpr long kBoundedReadPeakKb = 16 * 1024;

struct ChildRun {
  bool finished = false;    // the task returned within the limit
  std::string output;       // what it returned
  long peak_growth_kb = 0;  // how far the resident memory's peak rose above its size at the start
};

// Runs `task` in a forked child process and waits at most `limit` for it; a task that has not
// returned by then is killed (finished stays false). The child's memory peak is measured from
// its own start, so what the task reads shows there.
ChildRun run_in_child(const std::function<std::string()>& task,
                      std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace ondrel::test
