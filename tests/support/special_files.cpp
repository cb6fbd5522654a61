#include "special_files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

namespace ondrel::test {
namespace {

std::string os_error(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// A "Name:   123 kB" line of /proc/self/status, in kB; -1 when missing.
long status_kb(std::string_view name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return -1;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<EndlessFifo, std::string> EndlessFifo::create(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0644) != 0) return std::unexpected(os_error("mkfifo", errno));
  // Opened for reading and writing, the FIFO opens at once without a reader on the other side.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("open the FIFO", errno));
  const pid_t writer = ::fork();
  if (writer < 0) {
    ::close(fd);
    return std::unexpected(os_error("fork", errno));
  }
  if (writer == 0) {
    static const std::array<char, 65536> zeros{};
    for (;;) {
      if (::write(fd, zeros.data(), zeros.size()) < 0 && errno != EINTR) ::_exit(0);
    }
  }
  ::close(fd);
  return EndlessFifo(writer);
}

EndlessFifo::EndlessFifo(EndlessFifo&& other) noexcept
    : writer_(std::exchange(other.writer_, -1)) {}

EndlessFifo::~EndlessFifo() {
  if (writer_ <= 0) return;
  ::kill(writer_, SIGKILL);
  int status = 0;
  while (::waitpid(writer_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::expected<void, std::string> make_zero_device_node(const std::filesystem::path& path) {
  if (::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 5)) != 0) {
    return std::unexpected(os_error("mknod", errno));
  }
  // The umask may have narrowed it.
  if (::chmod(path.c_str(), 0666) != 0) return std::unexpected(os_error("chmod", errno));
  // A folder mounted without devices would refuse to open it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("open the device node", errno));
  ::close(fd);
  return {};
}

std::expected<void, std::string> make_socket_file(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return std::unexpected("path too long");
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error("socket", errno));
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  ::close(fd);
  if (bound != 0) return std::unexpected(os_error("bind", error));
  return {};
}

ChildRun run_in_child(const std::function<std::string()>& task, std::chrono::seconds limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return ChildRun{.output = os_error("pipe", errno)};
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return ChildRun{.output = os_error("fork", errno)};
  }
  if (child == 0) {
    ::close(out[0]);
    // Starts the peak afresh at what the child holds now (a fork starts it there as well).
    if (std::ofstream clear("/proc/self/clear_refs"); clear) clear << "5";
    const long start = status_kb("VmRSS");
    const std::string output = task();
    const long peak = status_kb("VmHWM");
    write_all(out[1], std::to_string(peak - start) + "\n" + output);
    ::_exit(0);
  }
  ::close(out[1]);
  ChildRun run;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{out[0], POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char chunk[4096];
    const ssize_t got = ::read(out[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = true;
    } else {
      text.append(chunk, static_cast<std::size_t>(got));
    }
  }
  ::close(out[0]);
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  run.finished = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const auto line_end = text.find('\n');
  if (run.finished && line_end != std::string::npos) {
    run.peak_growth_kb = std::stol(text.substr(0, line_end));
    run.output = text.substr(line_end + 1);
  } else {
    run.output = text;
  }
  return run;
}

}  // namespace ondrel::test
