#include "single_instance/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "main/setup.hpp"
#include "ondrel/platform/files.hpp"
#include "ondrel/platform/instance_lock.hpp"
#include "ondrel/platform/private_folder.hpp"

namespace ondrel::app {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

constexpr std::uint32_t kHandledReply = 1;
constexpr std::size_t kHeaderBytes = 8;  // kind, then payload length: little-endian u32 each

void put_u32(unsigned char* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t get_u32(const unsigned char* in) {
  return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 |
         std::uint32_t(in[3]) << 24;
}

// The working directory; the empty text when it cannot be read (for example, it was removed).
std::string current_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// This process's arguments, beginning with the program path, as the kernel keeps them.
std::vector<std::string> own_arguments() {
  const std::string all = read_whole_file("/proc/self/cmdline").value_or("");
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Whether the other end of `fd` (for a listener reached by connect: the process that made it
// listen) runs as this user.
bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == ::geteuid();
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// The first copy's side: the folder (its entries are named through it), the lock, the listening
// socket and its path.
struct Guard {
  std::optional<platform::PrivateFolder> folder;
  std::optional<platform::InstanceLock> lock;
  std::string socket_path;  // empty: this copy listens on nothing
  std::shared_ptr<Local::acceptor> acceptor;
};

asio::awaitable<void> serve(Local::socket socket, shell::AppHandle app,
                            std::shared_ptr<SecondInstanceCallback> callback,
                            std::chrono::milliseconds timeout) {
  if (!same_user(socket.native_handle())) co_return;
  asio::steady_timer timer(socket.get_executor(), timeout);
  auto read_exactly = [&](unsigned char* data, std::size_t size) -> asio::awaitable<bool> {
    auto result = co_await (
        asio::async_read(socket, asio::buffer(data, size), asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() != 0) co_return false;  // time is up
    co_return !std::get<0>(std::get<0>(result));
  };
  unsigned char header[kHeaderBytes];
  if (!co_await read_exactly(header, sizeof header)) co_return;
  std::uint32_t kind = get_u32(header);
  std::uint32_t size = get_u32(header + 4);
  if (size > kMaxHandoverBytes) co_return;
  std::string payload(size, '\0');
  if (size && !co_await read_exactly(reinterpret_cast<unsigned char*>(payload.data()), size)) {
    co_return;
  }
  if (auto handover = decode_handover(kind, payload)) {
    app.dispatch([app, callback, handover = std::move(*handover)] {
      (*callback)(app, handover.args, handover.cwd);
    });
  }
  unsigned char reply[4];
  put_u32(reply, kHandledReply);
  co_await (asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

asio::awaitable<void> accept_loop(std::shared_ptr<Local::acceptor> acceptor, shell::AppHandle app,
                                  std::shared_ptr<SecondInstanceCallback> callback,
                                  std::chrono::milliseconds timeout) {
  while (acceptor->is_open()) {
    auto [ec] = co_await acceptor->async_wait(Local::acceptor::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    // Accepted close-on-exec (which Asio's own accept does not ask for): a connection must not
    // live on in a process the web view starts meanwhile.
    const int fd =
        ec ? -1
           : ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (!ec && (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)) continue;
      // Out of descriptors and the like: wait a moment instead of spinning.
      asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    Local::socket socket(acceptor->get_executor());
    boost::system::error_code assigned;
    socket.assign(Local(), fd, assigned);
    if (assigned) {
      ::close(fd);
      continue;
    }
    app.runtime().spawn(serve(std::move(socket), app, callback, timeout));
  }
}

// Listens at `path`; removes a file left there first only when `owns_path` (this copy holds the
// lock, so no live copy listens there).
std::shared_ptr<Local::acceptor> listen_at(const std::string& path, bool owns_path,
                                           shell::Runtime& runtime) {
  if (owns_path) ::unlink(path.c_str());
  auto strand = asio::make_strand(runtime.executor());
  auto acceptor = std::make_shared<Local::acceptor>(strand);
  // Made close-on-exec, so that no process the web view starts holds the listening socket and
  // could take the next start's hand-over (Asio's own open does not ask for that).
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  boost::system::error_code ec;
  acceptor->assign(Local(), fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  acceptor->bind(Local::endpoint(path), ec);
  if (!ec) ::chmod(path.c_str(), 0600);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  return acceptor;
}

}  // namespace

void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>&,
                        const std::string&) {
  auto window = app.main_window();
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

bool send_handover(const std::string& path, std::uint32_t kind, std::string_view payload,
                   std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return false;  // nobody listens there
    if (!wait_fd(fd, POLLOUT, deadline)) return true;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
  }
  // The working directory and the arguments (a token, say) go to this user's own copy only.
  if (!same_user(fd)) return false;
  std::string message(kHeaderBytes, '\0');
  put_u32(reinterpret_cast<unsigned char*>(message.data()), kind);
  put_u32(reinterpret_cast<unsigned char*>(message.data()) + 4,
          static_cast<std::uint32_t>(payload.size()));
  message.append(payload);
  std::size_t sent = 0;
  while (sent < message.size()) {
    ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!wait_fd(fd, POLLOUT, deadline)) return true;
    } else {
      return true;
    }
  }
  unsigned char reply[4];
  std::size_t got = 0;
  while (got < sizeof reply && wait_fd(fd, POLLIN, deadline)) {
    ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return true;
}

namespace {

// Where the copies of this user meet: $XDG_RUNTIME_DIR when only this user can write there (the
// rule for that folder is owner-only, 0700), else the program's own folder in the cache folder,
// created owner-only. Nothing when neither is private: a lock or socket that someone else
// could have put there is never used.
std::optional<platform::PrivateFolder> meeting_folder(const std::string& identifier,
                                                      const platform::EnvLookup& env) {
  if (auto runtime = platform::base_folder(platform::BaseFolder::runtime, env)) {
    if (auto folder = platform::PrivateFolder::open(*runtime)) return std::move(*folder);
  }
  auto cache = platform::base_folder(platform::BaseFolder::cache, env);
  if (!cache || identifier.empty()) return std::nullopt;
  auto own = *cache / identifier;
  if (!platform::create_own_folder(own)) return std::nullopt;
  auto folder = platform::PrivateFolder::open(own);
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

// The plug-in's setup, during the build: hand over to a copy that runs (and end), or become the
// first copy, or run unguarded.
std::expected<shell::PluginSetup, shell::ShellError> single_instance_setup(
    const shell::AppHandle& app, Guard& guard,
    const std::shared_ptr<SecondInstanceCallback>& callback, const SingleInstanceOptions& options) {
  const std::string& identifier = app.config().identifier;
  auto folder = meeting_folder(identifier, options.env);
  if (!folder) return shell::PluginSetup::go_on;  // nowhere safe to meet another copy: run alone
  std::string lock_path = folder->entry(identifier + std::string(kLockSuffix));
  std::string socket_path = folder->entry(identifier + std::string(kSocketSuffix));

  auto lock = platform::InstanceLock::acquire(lock_path);
  if (!lock && lock.error().failure == platform::InstanceLock::Failure::held) {
    std::vector<std::string> args = own_arguments();
    std::string payload = encode_handover(current_directory(), args);
    if (send_handover(socket_path, kHandoverKind, payload, options.handover_timeout)) {
      return shell::PluginSetup::end_process;
    }
    // The first copy is still starting or is ending: this one runs without the guard.
    return shell::PluginSetup::go_on;
  }
  // A new lock, and also a lock file that could not be used, make this copy the first one.
  bool owns_path = static_cast<bool>(lock);
  if (lock) guard.lock.emplace(std::move(*lock));
  guard.folder.emplace(std::move(*folder));
  guard.acceptor = listen_at(socket_path, owns_path, app.runtime());
  if (guard.acceptor) {
    guard.socket_path = socket_path;
    // On the acceptor's strand, like the close at exit.
    asio::co_spawn(guard.acceptor->get_executor(),
                   accept_loop(guard.acceptor, app, callback, options.handover_timeout),
                   asio::detached);
  }
  return shell::PluginSetup::go_on;
}

// The plug-in's run-event handler: on the exit event the first copy gives up its socket and lock.
void single_instance_cleanup(Guard& guard, shell::RunEvent event) {
  if (event != shell::RunEvent::exit) return;
  // The socket goes before the lock: a copy that takes the lock at once then binds its own
  // socket, which a later unlink here would remove.
  if (!guard.socket_path.empty()) {
    ::unlink(guard.socket_path.c_str());
    guard.socket_path.clear();
  }
  if (auto acceptor = std::exchange(guard.acceptor, nullptr)) {
    asio::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }
  if (guard.lock) {
    guard.lock->release();
    guard.lock.reset();
  }
  guard.folder.reset();
}

}  // namespace

shell::Plugin single_instance(SecondInstanceCallback callback, SingleInstanceOptions options) {
  auto guard = std::make_shared<Guard>();
  auto shared_callback = std::make_shared<SecondInstanceCallback>(
      callback ? std::move(callback) : SecondInstanceCallback([](auto&, auto&, auto&) {}));
  auto setup = [guard, shared_callback, options](const shell::AppHandle& app) {
    return single_instance_setup(app, *guard, shared_callback, options);
  };
  auto cleanup = [guard](const shell::AppHandle&, shell::RunEvent event) {
    single_instance_cleanup(*guard, event);
  };
  return shell::Plugin{std::string(kSingleInstancePluginName), std::move(setup),
                       std::move(cleanup)};
}

}  // namespace ondrel::app
