#pragma once
// Devices for the tests of the controller and the commands: each one an application state in a
// testing shell of its own, with its own data folder, started the way setup starts it. Its client
// is the real session task against a test server on loopback, or a scripted stand-in that lets a
// test push events and answer requests at the exact moment it needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/controller.hpp"
#include "app/snapshot.hpp"
#include "commands/dispatch.hpp"
#include "main/setup.hpp"
#include "ondrel/json/reader.hpp"
#include "ondrel/shell/testing/test_shell.hpp"
#include "temp_dir.hpp"

namespace ondrel::app::test_support {

using namespace std::chrono_literals;
using shell::testing::Answer;
using shell::testing::TestShell;
namespace ev = client::event;

// The IDs the scripted tests log in with and receive requests from.
inline constexpr DeviceId kOwnId = 111222333;
inline constexpr DeviceId kCallerId = 444555666;

// Each replacement password is visible: "<prefix>01", "<prefix>02", ...
inline PasswordGenerator numbered_passwords(std::string prefix) {
  return [prefix, n = 0]() mutable {
    ++n;
    return prefix + (n < 10 ? "0" : "") + std::to_string(n);
  };
}

// One session task played by the test: what the controller's start handed to it.
class ScriptedSession {
 public:
  explicit ScriptedSession(client::SessionEnds ends) : ends_(std::move(ends)) {}

  // Puts events into the event channel, in order (the channel holds 256).
  void push(const client::ClientEvent& event) {
    std::lock_guard lock(mutex_);
    if (!ends_) return;
    ends_->events.push(event);
    while (!ends_->events.empty()) {
      auto moved = ends_->events.try_forward();
      if (!moved || *moved != client::ForwardResult::forwarded) break;
    }
  }

  // Moves what push left queued (the channel was full) into the channel as the application takes
  // events, waiting up to `timeout`; whether everything went in.
  bool flush(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!ends_) return false;
        while (!ends_->events.empty()) {
          auto moved = ends_->events.try_forward();
          if (!moved || *moved != client::ForwardResult::forwarded) break;
        }
        if (ends_->events.empty()) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

  // The next request sent through the handle, waiting up to `timeout`.
  std::optional<client::ClientCommand> next_command(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (!ends_) return std::nullopt;
        if (auto command = ends_->commands.try_receive()) return command;
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  // Whether the application's receiver of this generation is gone (its pump has ended). Probes
  // with a Connecting event, which a stale pump takes as its last one.
  bool receiver_gone() {
    std::lock_guard lock(mutex_);
    if (!ends_) return true;
    ends_->events.push(client::event::Connecting{});
    return ends_->events.try_forward() == std::optional(client::ForwardResult::channel_closed);
  }

  bool stopped() {
    std::lock_guard lock(mutex_);
    return ends_ && ends_->shared->stop.fired();
  }

  // Whether `handle` is this session's.
  bool serves(const client::ClientHandle& handle) {
    std::lock_guard lock(mutex_);
    return ends_ && ends_->shared == handle.shared();
  }

  // The task ends: its channels close, as when a real session task ends.
  void end() {
    std::optional<client::SessionEnds> ending;
    {
      std::lock_guard lock(mutex_);
      ending.swap(ends_);
    }
  }

 private:
  std::mutex mutex_;
  std::optional<client::SessionEnds> ends_;
};

// Hands every start of the client a scripted session instead of the real task.
class ScriptedClients {
 public:
  SessionStarter starter() {
    return [this](client::ClientConfig config, client::Identity identity, client::SessionOptions) {
      client::ClientChannels channels = client::make_client_channels();
      client::SpawnedSession spawned{std::move(channels.handle), std::move(channels.events)};
      std::lock_guard lock(mutex_);
      configs_.push_back(std::move(config));
      keys_.push_back(identity.public_key());
      auto session = std::make_shared<ScriptedSession>(std::move(channels.session));
      for (const auto& event : at_start_) session->push(event);
      sessions_.push_back(std::move(session));
      changed_.notify_all();
      return spawned;
    };
  }

  // The session of the n-th start (from 1), waiting up to ten seconds for it.
  std::shared_ptr<ScriptedSession> session(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return sessions_.size() >= n; });
    return sessions_.size() >= n ? sessions_[n - 1] : nullptr;
  }

  // Events that every later start finds already queued in its new client's channel.
  void queue_at_start(std::vector<client::ClientEvent> events) {
    std::lock_guard lock(mutex_);
    at_start_ = std::move(events);
  }

  std::size_t starts() {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }

  client::ClientConfig config(std::size_t n) {
    std::lock_guard lock(mutex_);
    return configs_.at(n - 1);
  }

  // The public key of the identity that each start handed over, in the order of the starts.
  std::vector<client::Identity::PublicKey> keys() {
    std::lock_guard lock(mutex_);
    return keys_;
  }

  // Ends every scripted task; done before the runtime that their waiters live on goes away.
  void end_all() {
    std::vector<std::shared_ptr<ScriptedSession>> sessions;
    {
      std::lock_guard lock(mutex_);
      sessions = sessions_;
    }
    for (const auto& session : sessions) session->end();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<client::ClientConfig> configs_;
  std::vector<client::Identity::PublicKey> keys_;
  std::vector<std::shared_ptr<ScriptedSession>> sessions_;
  std::vector<client::ClientEvent> at_start_;
};

inline std::uint64_t version_of(const std::string& snapshot_json) {
  auto value = json::parse(snapshot_json);
  if (!value) return 0;
  const json::Value* version = value->find("version");
  return version ? version->as_u64().value_or(0) : 0;
}

// The version rule on the published snapshots: a version names one state, so two snapshots
// with the same version are the same bytes, and two different states never share a version.
// Snapshots of different tasks may arrive out of order; that is allowed.
inline ::testing::AssertionResult versions_name_states(const std::vector<std::string>& states) {
  std::map<std::uint64_t, std::string> seen;
  for (const auto& shot : states) {
    auto [at, fresh] = seen.emplace(version_of(shot), shot);
    if (!fresh && at->second != shot) {
      return ::testing::AssertionFailure() << "version " << at->first << " names two states:\n"
                                           << at->second << "\n"
                                           << shot;
    }
  }
  return ::testing::AssertionSuccess();
}

struct DeviceOptions {
  std::string server_url = "ws://127.0.0.1:9/ws";  // unused by a scripted client
  std::string device_name = "Computador";
  std::optional<std::string> viewer_name{};
  std::string first_password = "135790";
  std::string password_prefix = "2468";  // of the replacements
  ControllerOptions controller{};
  // The scripted clients whose tasks end with the device (null: the real session task).
  ScriptedClients* scripted = nullptr;
  // Where the key file goes, relative to the device's own folder.
  std::filesystem::path identity_path = "identity.key";
  // The runtime's worker threads.
  unsigned workers = 2;
};

// One running copy of the application, as far as the backend goes.
class Device {
 public:
  explicit Device(DeviceOptions options) : dir_(make_dir()), scripted_(options.scripted) {
    if (scripted_) options.controller.start_session = scripted_->starter();
    TestShell::Options shell_options;
    shell_options.definition.invoke_handler = invoke_handler;
    shell_options.workers = options.workers;
    shell_ = std::make_unique<TestShell>(std::move(shell_options));
    shell_->set_run_event_handler(on_run_event);
    AppStateInit init;
    init.settings_path = dir_.path() / "settings.json";
    init.identity_path = dir_.path() / options.identity_path;
    init.server_url = options.server_url;
    init.device_name = options.device_name;
    state_ = std::make_shared<AppState>(
        std::move(init),
        initial_core_state(options.device_name, options.first_password,
                           numbered_passwords(options.password_prefix), options.viewer_name),
        std::move(options.controller));
    app().manage(state_);
  }

  ~Device() {
    // Stop the client and let its session task end while the runtime still runs: a task that
    // ends later would wake waiters whose runtime is gone.
    auto handle = client_handle(*state_);
    shell_->exit();
    if (scripted_) scripted_->end_all();
    if (handle && !scripted_) {
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!handle->commands().closed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
    }
    handle.reset();
    // Every snapshot that the device published in the test keeps the version rule.
    EXPECT_TRUE(versions_name_states(states()));
    shell_.reset();  // ends the runtime and every task before the state goes
  }

  // The first start of the client, as setup does it.
  void start() {
    block_on_startup(app(), [](shell::AppHandle app) -> boost::asio::awaitable<void> {
      start_client(app);
      co_return;
    }(app()));
  }

  shell::AppHandle app() const { return shell_->app(); }
  AppState& state() { return *state_; }
  TestShell& shell() { return *shell_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  Answer invoke(std::string_view name, std::string_view args = "{}") {
    return shell_->invoke(name, args);
  }

  // Reads the core state under its lock.
  template <class F>
  auto read(F f) {
    auto core = state_->core.lock();
    return f(static_cast<const CoreState&>(core->state));
  }
  StateSnapshot now() {
    auto core = state_->core.lock();
    return snapshot(core->state);
  }
  std::uint64_t version() {
    return read([](const CoreState& s) { return s.version; });
  }

  bool wait_until(const std::function<bool(const CoreState&)>& condition,
                  std::chrono::milliseconds timeout = 10s) {
    return shell_->wait_for([&] { return read(condition); }, timeout);
  }
  // Waits until the current state has been published (a task publishes after its change).
  bool wait_published() {
    return shell_->wait_for([&] {
      std::uint64_t current = version();
      for (const auto& shot : states()) {
        if (version_of(shot) == current) return true;
      }
      return false;
    });
  }
  // Waits for the login and gives the ID.
  DeviceId wait_online() {
    bool online = wait_until([](const CoreState& s) {
      return s.connection == ConnectionState::online && s.device_id.has_value();
    });
    EXPECT_TRUE(online) << "the device did not come online";
    EXPECT_TRUE(wait_published());
    return read([](const CoreState& s) { return s.device_id.value_or(0); });
  }

  // The payloads emitted under one event name, in order.
  std::vector<std::string> emitted(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& e : shell_->emitted()) {
      if (e.event == event) out.push_back(e.payload);
    }
    return out;
  }
  std::vector<std::string> states() const { return emitted(kStateEventName); }
  std::vector<std::string> client_events() const { return emitted("ondrel://event"); }

 private:
  static test::TempDir make_dir() {
    auto dir = test::TempDir::create("ondrel-app-");
    if (!dir) throw std::runtime_error(dir.error());
    return std::move(*dir);
  }

  test::TempDir dir_;
  ScriptedClients* scripted_;
  std::unique_ptr<TestShell> shell_;
  std::shared_ptr<AppState> state_;
};

// Everything written to the standard error stream while it lives (the file descriptor itself is
// redirected, so lines from every thread are caught); readable at any time.
class StderrCapture {
 public:
  StderrCapture() : path_(std::filesystem::temp_directory_path() / unique_name()) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    std::ifstream file(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  bool contains(std::string_view piece) const { return text().find(piece) != std::string::npos; }

 private:
  static std::string unique_name() {
    static std::atomic<int> counter{0};
    return "ondrel-stderr-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

// The JSON string `text`.
inline std::string json_str(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// The session ID that a resolved `connect` answered with.
inline std::string session_of(const Answer& answer) {
  auto value = json::parse(answer.json);
  if (answer.outcome != Answer::Outcome::resolved || !value || !value->if_string()) return "";
  return *value->if_string();
}

}  // namespace ondrel::app::test_support
