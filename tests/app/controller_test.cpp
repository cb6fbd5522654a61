// The controller with a scripted client: starts and restarts, the event pump, the effects, the
// expiry timer and the exit event.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include <boost/asio/post.hpp>

#include "app/event_json.hpp"
#include "app_support.hpp"

namespace ondrel::app {
namespace {

using namespace test_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

ev::Incoming incoming(std::string session_id) {
  return ev::Incoming{std::move(session_id), kCallerId, "Técnica Ana", {}};
}

class Controller : public ::testing::Test {
 protected:
  // A device whose client the test plays; online once started.
  std::unique_ptr<Device> make_device(DeviceOptions options = {}) {
    options.scripted = &clients_;
    return std::make_unique<Device>(std::move(options));
  }
  std::unique_ptr<Device> online_device(DeviceOptions options = {}) {
    auto device = make_device(std::move(options));
    device->start();
    clients_.session(1)->push(ev::Online{kOwnId});
    EXPECT_EQ(device->wait_online(), kOwnId);
    return device;
  }
  void wait_pending(Device& device, const std::string& session_id) {
    ASSERT_TRUE(device.wait_until(
        [&](const CoreState& s) { return s.incoming && s.incoming->session_id == session_id; }));
    ASSERT_TRUE(device.wait_published());
  }

  ScriptedClients clients_;
};

TEST_F(Controller, FirstStartMarksConnectingAndPublishesOnce) {
  DeviceOptions options;
  options.device_name = "Sala 3";
  options.server_url = "wss://sinal.example/ws";
  options.identity_path = "novo/sub/identity.key";  // its folder does not exist yet
  auto device = make_device(std::move(options));
  device->start();

  ASSERT_EQ(clients_.starts(), 1u);
  auto config = clients_.config(1);
  EXPECT_EQ(config.server_url, "wss://sinal.example/ws");
  EXPECT_EQ(config.app_version, "0.1.0");
  EXPECT_EQ(config.device_name, "Sala 3");
  EXPECT_EQ(config.platform, client::Platform::linux);
  EXPECT_EQ(std::filesystem::file_size(device->dir() / "novo/sub/identity.key"), 32u);

  EXPECT_EQ(device->now().connection, ConnectionState::connecting);
  EXPECT_EQ(device->version(), 1u);
  ASSERT_EQ(device->states().size(), 1u);
  EXPECT_EQ(version_of(device->states()[0]), 1u);
  EXPECT_TRUE(client_handle(device->state()).has_value());
}

TEST_F(Controller, PumpEmitsEachEventThenAppliesItAndPublishes) {
  auto device = online_device();
  device->shell().clear_records();
  std::uint64_t before = device->version();

  clients_.session(1)->push(incoming("s-1"));
  wait_pending(*device, "s-1");
  ASSERT_TRUE(device->shell().wait_for([&] { return !device->states().empty(); }));

  EXPECT_THAT(device->client_events(),
              ElementsAre(R"({"type":"incoming","session_id":"s-1","from":444555666,)"
                          R"("viewer_name":"Técnica Ana","ice_servers":[]})"));
  EXPECT_EQ(device->version(), before + 1);
  EXPECT_EQ(version_of(device->states().back()), before + 1);
  EXPECT_THAT(device->shell().window_calls(),
              ElementsAre("unminimize", "show", "set_always_on_top(true)", "set_focus",
                          "request_user_attention(critical)"));
}

TEST_F(Controller, BringToFrontWithoutTheWindowDoesNothing) {
  auto device = online_device();
  device->shell().set_window_missing(true);
  device->shell().clear_records();
  clients_.session(1)->push(incoming("s-1"));
  wait_pending(*device, "s-1");
  EXPECT_THAT(device->shell().window_calls(), IsEmpty());
}

struct RestartCase {
  const char* name;
  bool accept_first;
};

class RestartEndsTheRequest : public Controller,
                              public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartEndsTheRequest, AsDisconnectedWithoutAHangup) {
  auto device = online_device();
  clients_.session(1)->push(incoming("s-1"));
  wait_pending(*device, "s-1");
  if (GetParam().accept_first) {
    ASSERT_EQ(device->invoke("respond", R"({"sessionId":"s-1","accept":true})"),
              Answer::resolved("null"));
  }
  std::string password = device->now().password;
  std::uint64_t before = device->version();
  device->shell().clear_records();

  ASSERT_EQ(device->invoke("reconnect"), Answer::resolved("null"));

  StateSnapshot after = device->now();
  EXPECT_EQ(after.version, before + 1);
  EXPECT_EQ(after.connection, ConnectionState::connecting);
  EXPECT_FALSE(after.incoming);
  ASSERT_TRUE(after.incoming_end);
  EXPECT_EQ(after.incoming_end->cause, IncomingEndCause{incoming_end::Disconnected{}});
  EXPECT_EQ(after.incoming_end->was_active, GetParam().accept_first);
  EXPECT_EQ(after.incoming_end->password_changed, GetParam().accept_first);
  EXPECT_EQ(after.password != password, GetParam().accept_first);
  if (GetParam().accept_first) {
    EXPECT_THAT(device->shell().window_calls(), IsEmpty());  // accepting released it already
  } else {
    EXPECT_THAT(device->shell().window_calls(),
                ElementsAre("set_always_on_top(false)", "request_user_attention(none)"));
  }
  ASSERT_EQ(device->states().size(), 1u);
  EXPECT_EQ(version_of(device->states()[0]), before + 1);

  // The old client was stopped and nothing was sent through either client.
  EXPECT_TRUE(clients_.session(1)->stopped());
  ASSERT_EQ(clients_.starts(), 2u);
  EXPECT_FALSE(clients_.session(1)->next_command(50ms));
  EXPECT_FALSE(clients_.session(2)->next_command(50ms));
}

INSTANTIATE_TEST_SUITE_P(Stages, RestartEndsTheRequest,
                         ::testing::Values(RestartCase{"pending", false},
                                           RestartCase{"active", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Controller, AKeyOthersCouldReadIsClosedWithOneLineAndStillUsed) {
  DeviceOptions options;
  options.identity_path = "id/identity.key";
  auto device = make_device(std::move(options));
  const std::filesystem::path folder = device->dir() / "id";
  const std::filesystem::path key = folder / "identity.key";
  std::filesystem::create_directory(folder);
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  std::ofstream(key, std::ios::binary) << std::string(32, '\x21');
  std::filesystem::permissions(key, std::filesystem::perms(0644));

  std::string lines;
  {
    StderrCapture capture;
    device->start();
    lines = capture.text();
  }
  EXPECT_EQ(
      lines,
      "Ondrel: a identidade estava aberta a outros usuários; permissões trocadas para 0600: " +
          key.string() + "\n");
  EXPECT_EQ(std::filesystem::status(key).permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms(0700));
  ASSERT_EQ(clients_.starts(), 1u);
  std::ifstream in(key, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(32, '\x21'));
}

TEST_F(Controller, UnopenableIdentityMeansFailedWithNoClient) {
  DeviceOptions options;
  options.identity_path = "id/identity.key";
  options.viewer_name = "Ana";
  auto device = make_device(std::move(options));
  std::filesystem::path blocker = device->dir() / "id";
  device->start();
  clients_.session(1)->push(ev::Online{kOwnId});
  device->wait_online();
  clients_.session(1)->push(incoming("s-1"));
  wait_pending(*device, "s-1");

  // The key file's folder becomes a plain file: it can be neither created nor read.
  std::filesystem::remove_all(blocker);
  std::ofstream(blocker) << "x";
  std::uint64_t before = device->version();
  device->shell().clear_records();

  std::string lines;
  Answer answer;
  {
    StderrCapture capture;
    answer = device->invoke("reconnect");
    lines = capture.text();
  }

  EXPECT_EQ(answer, Answer::resolved("null"));
  // The system's text for the folder, and the key file's error in its full form.
  std::error_code folder_error;
  std::filesystem::create_directories(blocker, folder_error);
  auto identity_error = client::load_identity(blocker / "identity.key");
  ASSERT_TRUE(folder_error);
  ASSERT_FALSE(identity_error);
  ASSERT_FALSE(identity_error.error().causes().empty());
  EXPECT_THAT(lines, HasSubstr("Ondrel: não deu para criar " + blocker.string() + ": " +
                               folder_error.message() + "\n"));
  EXPECT_THAT(lines, HasSubstr("Ondrel: não deu para abrir a identidade em " +
                               (blocker / "identity.key").string() + ": " +
                               identity_error.error().full_text() + "\n"));
  StateSnapshot after = device->now();
  EXPECT_EQ(after.version, before + 2);
  EXPECT_EQ(after.connection, ConnectionState::failed);
  EXPECT_FALSE(after.incoming);
  EXPECT_THAT(device->shell().window_calls(),
              ElementsAre("set_always_on_top(false)", "request_user_attention(none)"));
  ASSERT_EQ(device->states().size(), 1u);
  EXPECT_EQ(version_of(device->states()[0]), before + 2);
  EXPECT_EQ(clients_.starts(), 1u);
  EXPECT_TRUE(clients_.session(1)->stopped());
  EXPECT_FALSE(client_handle(device->state()));
  EXPECT_EQ(device->invoke("connect", R"({"target":"999888777"})"),
            Answer::rejected(json_str("not_connected")));

  // The next start that can open the identity runs a client again.
  std::filesystem::remove(blocker);
  ASSERT_EQ(device->invoke("reconnect"), Answer::resolved("null"));
  EXPECT_EQ(clients_.starts(), 2u);
  EXPECT_EQ(device->now().connection, ConnectionState::connecting);
  EXPECT_TRUE(client_handle(device->state()));
}

// Lets a group of threads go on together, once every one of them has arrived.
class StartingGate {
 public:
  explicit StartingGate(std::size_t count) : waiting_(count) {}

  // False when the others had not all arrived by the deadline.
  bool arrive_and_wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (--waiting_ == 0) opened_.notify_all();
    return opened_.wait_until(lock, deadline, [&] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::size_t waiting_;
};

// What the starts of one round went through, shared with the workers that run them.
struct StartRound {
  explicit StartRound(std::size_t count) : gate(count), left(count) {}

  StartingGate gate;
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t left;
  std::set<std::thread::id> workers;
  bool all_arrived = true;
};

// Runs `count` starts of the client at once, each on a runtime worker of its own, as reconnects
// from the page can, and waits until every one has returned.
void start_at_once(Device& device, std::size_t count) {
  auto round = std::make_shared<StartRound>(count);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (std::size_t i = 0; i < count; ++i) {
    boost::asio::post(device.shell().runtime().executor(), [app = device.app(), round, deadline] {
      bool arrived = round->gate.arrive_and_wait(deadline);
      start_client(app);
      std::lock_guard lock(round->mutex);
      round->all_arrived = round->all_arrived && arrived;
      round->workers.insert(std::this_thread::get_id());
      if (--round->left == 0) round->finished.notify_all();
    });
  }
  std::unique_lock lock(round->mutex);
  if (!round->finished.wait_until(lock, deadline + 60s, [&] { return round->left == 0; })) {
    std::fprintf(stderr, "%zu of the starts never returned\n", round->left);
    std::_Exit(1);  // their workers are stuck; nothing could end them
  }
  ASSERT_TRUE(round->all_arrived) << "the starts did not all wait at the gate together";
  EXPECT_EQ(round->workers.size(), count);
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The names in the folder, the damaged keys set aside among them under one common name.
std::multiset<std::string> names_in(const std::filesystem::path& folder) {
  std::multiset<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    names.insert(name.starts_with("identity.key.corrompido-") ? "identity.key.corrompido-*" : name);
  }
  return names;
}

enum class KeyBefore { damaged, missing, unreadable };

struct SimultaneousStartsCase {
  const char* name;
  KeyBefore key;
  std::size_t starts;
  friend void PrintTo(const SimultaneousStartsCase& c, std::ostream* out) { *out << c.name; }
};

class SimultaneousStarts : public Controller,
                           public ::testing::WithParamInterface<SimultaneousStartsCase> {};

TEST_P(SimultaneousStarts, RunOneAfterTheOtherAndTheLastOneWins) {
  const auto [name, key_before, count] = GetParam();
  DeviceOptions options;
  options.workers = static_cast<unsigned>(count);
  auto device = make_device(std::move(options));
  const std::filesystem::path key = device->dir() / "identity.key";
  const std::string damaged = "não é uma chave";
  if (key_before == KeyBefore::damaged) {
    std::ofstream(key, std::ios::binary) << damaged;
    std::filesystem::permissions(key, std::filesystem::perms(0600));
  } else if (key_before == KeyBefore::unreadable) {
    std::filesystem::create_directory(key);  // a folder at the name, whoever reads it
  }

  std::string lines;
  {
    StderrCapture capture;
    ASSERT_NO_FATAL_FAILURE(start_at_once(*device, count));
    lines = capture.text();
  }

  {
    auto slot = device->state().client_slot.lock();
    EXPECT_EQ(slot->generation, count);
  }
  const StateSnapshot final_state = device->now();
  ASSERT_TRUE(device->wait_published());
  std::uint64_t newest_published = 0;
  for (const auto& shot : device->states()) {
    newest_published = std::max(newest_published, version_of(shot));
  }
  EXPECT_EQ(newest_published, final_state.version);

  if (key_before == KeyBefore::unreadable) {
    EXPECT_EQ(final_state.connection, ConnectionState::failed);
    EXPECT_EQ(final_state.version, 2 * count);  // connecting, then failed, once per start
    EXPECT_EQ(clients_.starts(), 0u);
    EXPECT_FALSE(client_handle(device->state()));
    EXPECT_TRUE(std::filesystem::is_directory(key));
    EXPECT_EQ(names_in(device->dir()), std::multiset<std::string>{"identity.key"});
    std::string line = "Ondrel: não deu para abrir a identidade em " + key.string() + ": " +
                       client::load_identity(key).error().full_text() + "\n";
    std::string each;
    for (std::size_t n = 0; n < count; ++n) each += line;
    EXPECT_EQ(lines, each);
    return;
  }

  // Every start got the identity, and all of them the one key that the file now holds.
  EXPECT_EQ(lines, "");
  EXPECT_EQ(final_state.connection, ConnectionState::connecting);
  EXPECT_EQ(final_state.version, count);  // one change per start, none of them a failure
  ASSERT_EQ(clients_.starts(), count);
  const std::string seed = file_bytes(key);
  ASSERT_EQ(seed.size(), client::kSeedSize);
  const auto stored =
      client::Identity::from_seed(
          std::span<const unsigned char, client::kSeedSize>(
              reinterpret_cast<const unsigned char*>(seed.data()), client::kSeedSize))
          .public_key();
  for (const auto& used : clients_.keys()) EXPECT_EQ(used, stored);
  if (key_before == KeyBefore::damaged) {
    EXPECT_EQ(names_in(device->dir()),
              (std::multiset<std::string>{"identity.key", "identity.key.corrompido-*"}));
    for (const auto& entry : std::filesystem::directory_iterator(device->dir())) {
      if (entry.path() != key) {
        EXPECT_EQ(file_bytes(entry.path()), damaged);
      }
    }
  } else {
    EXPECT_EQ(names_in(device->dir()), std::multiset<std::string>{"identity.key"});
  }

  // Only the newest start's client runs, and only its events count.
  auto handle = client_handle(device->state());
  ASSERT_TRUE(handle);
  auto newest = clients_.session(count);
  EXPECT_TRUE(newest->serves(*handle));
  EXPECT_FALSE(newest->stopped());
  for (std::size_t n = 1; n < count; ++n) {
    auto older = clients_.session(n);
    EXPECT_TRUE(older->stopped()) << "start " << n;
    EXPECT_TRUE(device->shell().wait_for([&] { return older->receiver_gone(); })) << "start " << n;
  }
  EXPECT_EQ(device->version(), final_state.version);
  newest->push(ev::Online{kOwnId});
  EXPECT_EQ(device->wait_online(), kOwnId);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SimultaneousStarts,
    ::testing::Values(
        SimultaneousStartsCase{"two_with_a_damaged_key", KeyBefore::damaged, 2},
        SimultaneousStartsCase{"ten_with_a_damaged_key", KeyBefore::damaged, 10},
        SimultaneousStartsCase{"two_without_a_key", KeyBefore::missing, 2},
        SimultaneousStartsCase{"ten_without_a_key", KeyBefore::missing, 10},
        SimultaneousStartsCase{"two_with_an_unreadable_key", KeyBefore::unreadable, 2},
        SimultaneousStartsCase{"ten_with_an_unreadable_key", KeyBefore::unreadable, 10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Controller, OldClientEventsAreNeitherEmittedNorAppliedOnceARestartHasBegun) {
  auto device = online_device();
  auto old_session = clients_.session(1);
  device->shell().clear_records();
  std::optional<Answer> answer;
  std::thread restart;
  {
    // Hold the client slot: the pump blocks at its first check with the event it took, and the
    // restart ends the requests but cannot stop the old client yet.
    auto slot = device->state().client_slot.lock();
    old_session->push(incoming("old-1"));
    old_session->push(ev::Hangup{"old-1", client::HangupReason::ended});
    old_session->push(ev::Offline{5});
    std::uint64_t before = device->version();
    restart = std::thread([&] { answer = device->invoke("reconnect"); });
    ASSERT_TRUE(device->wait_until([&](const CoreState& s) { return s.version == before + 1; }));
  }
  restart.join();
  ASSERT_EQ(answer, Answer::resolved("null"));
  ASSERT_TRUE(device->shell().wait_for([&] { return old_session->receiver_gone(); }));

  EXPECT_THAT(device->client_events(), IsEmpty());
  StateSnapshot after = device->now();
  EXPECT_EQ(after.connection, ConnectionState::connecting);
  EXPECT_FALSE(after.incoming);
  EXPECT_FALSE(after.incoming_end);
  EXPECT_FALSE(after.retry_in_secs);
  EXPECT_THAT(device->shell().window_calls(), IsEmpty());

  // The new generation's events are served.
  clients_.session(2)->push(ev::Online{kOwnId});
  EXPECT_EQ(device->wait_online(), kOwnId);
}

TEST_F(Controller, ExpiryEndsThePendingRequestAndSendsTimeoutOnce) {
  DeviceOptions options;
  options.controller.expiry_millisecond = 1us;  // 60000 ms last 60 ms
  auto device = online_device(std::move(options));
  clients_.session(1)->push(incoming("s-1"));
  ASSERT_TRUE(device->wait_until([](const CoreState& s) { return s.incoming_end.has_value(); }));

  StateSnapshot after = device->now();
  EXPECT_FALSE(after.incoming);
  EXPECT_EQ(after.incoming_end->cause, IncomingEndCause{incoming_end::Expired{}});
  auto command = clients_.session(1)->next_command();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->msg,
            client::ClientMsg(client::client_msg::Hangup{"s-1", client::HangupReason::timeout}));
  command->reply.send({});
  EXPECT_FALSE(clients_.session(1)->next_command(100ms));
  EXPECT_THAT(device->shell().window_calls(),
              ::testing::Contains(std::string("set_always_on_top(false)")));
}

// How the page ends the pending request "s-1", for the tables of ways a request ends.
void accept_request(Device& d, ScriptedSession&) {
  ASSERT_EQ(d.invoke("respond", R"({"sessionId":"s-1","accept":true})"), Answer::resolved("null"));
}
void decline_request(Device& d, ScriptedSession&) {
  ASSERT_EQ(d.invoke("respond", R"({"sessionId":"s-1","accept":false})"), Answer::resolved("null"));
}
void hang_up_request(Device& d, ScriptedSession&) {
  ASSERT_EQ(d.invoke("hangup", R"({"sessionId":"s-1"})"), Answer::resolved("null"));
}

// A timer that wakes for a request that is no longer pending changes nothing.
struct StaleTimerCase {
  const char* name;
  std::function<void(Device&, ScriptedSession&)> meanwhile;
};

class StaleExpiry : public Controller, public ::testing::WithParamInterface<StaleTimerCase> {};

TEST_P(StaleExpiry, ChangesAndPublishesNothing) {
  auto device = online_device();
  clients_.session(1)->push(incoming("s-1"));
  wait_pending(*device, "s-1");
  const std::uint64_t request =
      device->read([](const CoreState& s) { return s.incoming->request; });
  GetParam().meanwhile(*device, *clients_.session(1));
  std::uint64_t before = device->version();
  device->shell().clear_records();

  expire_incoming(device->app(), request);

  EXPECT_EQ(device->version(), before);
  EXPECT_THAT(device->states(), IsEmpty());
  EXPECT_THAT(device->shell().window_calls(), IsEmpty());
  EXPECT_FALSE(device->now().incoming_end &&
               device->now().incoming_end->cause == IncomingEndCause{incoming_end::Expired{}});
}

INSTANTIATE_TEST_SUITE_P(
    Answered, StaleExpiry,
    ::testing::Values(StaleTimerCase{"accepted", accept_request},
                      StaleTimerCase{"declined", decline_request},
                      StaleTimerCase{"hung_up", hang_up_request},
                      StaleTimerCase{"replaced",
                                     [](Device& d, ScriptedSession& client) {
                                       client.push(ev::Hangup{"s-1", client::HangupReason::ended});
                                       client.push(incoming("s-2"));
                                       ASSERT_TRUE(d.wait_until([](const CoreState& s) {
                                         return s.incoming && s.incoming->session_id == "s-2";
                                       }));
                                       ASSERT_TRUE(d.wait_published());
                                     }},
                      StaleTimerCase{"replaced_by_the_same_id",
                                     [](Device& d, ScriptedSession& client) {
                                       std::uint64_t first = d.read(
                                           [](const CoreState& s) { return s.incoming_requests; });
                                       client.push(ev::Hangup{"s-1", client::HangupReason::ended});
                                       client.push(incoming("s-1"));
                                       ASSERT_TRUE(d.wait_until([&](const CoreState& s) {
                                         return s.incoming && s.incoming->request == first + 1;
                                       }));
                                       ASSERT_TRUE(d.wait_published());
                                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Controller, ExpiryForAnotherRequestLeavesThePendingOneAlone) {
  auto device = online_device();
  clients_.session(1)->push(incoming("s-1"));
  wait_pending(*device, "s-1");
  std::uint64_t before = device->version();
  const std::uint64_t request =
      device->read([](const CoreState& s) { return s.incoming->request; });
  expire_incoming(device->app(), request - 1);
  expire_incoming(device->app(), request + 1);
  EXPECT_EQ(device->version(), before);
  EXPECT_TRUE(device->now().incoming);
}

TEST_F(Controller, OnlyTheStateSnapshotsMayBeMergedOnTheWayToThePage) {
  auto device = online_device();
  for (std::string_view event : {kStateEventName, kClientEventName}) {
    ASSERT_EQ(device->shell()
                  .invoke("plugin:event|listen", R"({"event":")" + std::string(event) +
                                                     R"(","target":{"kind":"Any"},"handler":1})")
                  .outcome,
              Answer::Outcome::resolved);
  }
  device->shell().clear_records();
  clients_.session(1)->push(incoming("s-1"));
  wait_pending(*device, "s-1");
  using Seen = std::set<std::pair<std::string, shell::Coalesce>>;
  auto seen = [&] {
    Seen kinds;
    for (const auto& d : device->shell().deliveries()) kinds.emplace(d.event, d.coalesce);
    return kinds;
  };
  const Seen expected = {{std::string(kClientEventName), shell::Coalesce::no},
                         {std::string(kStateEventName), shell::Coalesce::newest}};
  // The record of a delivery follows that of its emission.
  EXPECT_TRUE(device->shell().wait_for([&] { return seen() == expected; }));
  EXPECT_EQ(seen(), expected);
  // Snapshots of several tasks reach the shell in any order; the shell keeps the newest by the
  // number each carries, which is its version.
  for (const auto& d : device->shell().deliveries()) {
    if (d.event == kStateEventName) {
      EXPECT_EQ(d.order, version_of(d.payload)) << d.payload;
    }
  }
}

// Each way a pending request ends takes its expiry timer with it (the timers last the full
// 60 s here, so a timer left behind would still be waiting).
struct TimerEndCase {
  const char* name;
  std::function<void(Device&, ScriptedSession&)> end;
};

class ExpiryTimerEnds : public Controller, public ::testing::WithParamInterface<TimerEndCase> {};

TEST_P(ExpiryTimerEnds, WithItsRequest) {
  auto device = online_device();
  clients_.session(1)->push(incoming("s-1"));
  wait_pending(*device, "s-1");
  EXPECT_EQ(expiry_timers_waiting(device->state()), 1u);
  GetParam().end(*device, *clients_.session(1));
  EXPECT_TRUE(device->shell().wait_for([&] { return expiry_timers_waiting(device->state()) == 0; }))
      << expiry_timers_waiting(device->state()) << " timers still wait";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ExpiryTimerEnds,
    ::testing::Values(
        TimerEndCase{"accepted", accept_request}, TimerEndCase{"declined", decline_request},
        TimerEndCase{"hung_up_here", hang_up_request},
        TimerEndCase{"hung_up_by_the_caller",
                     [](Device&, ScriptedSession& client) {
                       client.push(ev::Hangup{"s-1", client::HangupReason::ended});
                     }},
        TimerEndCase{"server_error",
                     [](Device&, ScriptedSession& client) {
                       client.push(ev::Error{client::ErrorCode::internal, "s-1", "x"});
                     }},
        TimerEndCase{"offline",
                     [](Device&, ScriptedSession& client) { client.push(ev::Offline{3}); }},
        TimerEndCase{"client_restarted",
                     [](Device& d, ScriptedSession&) {
                       ASSERT_EQ(d.invoke("reconnect"), Answer::resolved("null"));
                     }},
        TimerEndCase{"exit", [](Device& d, ScriptedSession&) { d.shell().exit(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Controller, ARequestThatReusesAnEndedSessionIdGetsItsFullDeadline) {
  DeviceOptions options;
  options.controller.expiry_millisecond = 25us;  // 60000 ms last 1500 ms
  const std::uint64_t deadline_ms = 1500;
  auto device = online_device(std::move(options));
  auto& client = *clients_.session(1);
  client.push(incoming("s-1"));
  wait_pending(*device, "s-1");
  client.push(ev::Hangup{"s-1", client::HangupReason::ended});
  ASSERT_TRUE(device->wait_until([](const CoreState& s) { return !s.incoming; }));
  // Halfway through the first request's deadline the same ID comes again.
  std::this_thread::sleep_for(std::chrono::milliseconds(deadline_ms / 2));
  client.push(incoming("s-1"));
  wait_pending(*device, "s-1");
  const std::uint64_t since = device->read([](const CoreState& s) { return s.incoming->since_ms; });

  ASSERT_TRUE(device->wait_until([](const CoreState& s) { return !s.incoming; }));
  StateSnapshot after = device->now();
  ASSERT_TRUE(after.incoming_end);
  EXPECT_EQ(after.incoming_end->cause, IncomingEndCause{incoming_end::Expired{}});
  // A slow machine can only make the wait longer; the old request's timer would end it after
  // about half the time.
  EXPECT_GE(after.incoming_end->at_ms - since, deadline_ms - 20);
  auto command = client.next_command();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->msg,
            client::ClientMsg(client::client_msg::Hangup{"s-1", client::HangupReason::timeout}));
  command->reply.send({});
}

TEST_F(Controller, AFloodOfRequestsAndHangupsLeavesNoTimerBehind) {
  auto device = online_device();
  auto& client = *clients_.session(1);
  constexpr int kPairs = 3000;
  for (int i = 0; i < kPairs; ++i) {
    std::string id = "f-" + std::to_string(i);
    client.push(incoming(id));
    client.push(ev::Hangup{id, client::HangupReason::ended});
  }
  ASSERT_TRUE(client.flush(60s));
  ASSERT_TRUE(device->wait_until(
      [](const CoreState& s) { return s.incoming_requests >= kPairs && !s.incoming; }, 60s));
  EXPECT_TRUE(device->shell().wait_for([&] { return expiry_timers_waiting(device->state()) == 0; }))
      << expiry_timers_waiting(device->state()) << " timers still wait";
  EXPECT_FALSE(client.next_command(50ms));  // the caller's hangups need no answer

  // The next request is served as usual.
  client.push(incoming("s-next"));
  wait_pending(*device, "s-next");
  EXPECT_EQ(expiry_timers_waiting(device->state()), 1u);
  ASSERT_EQ(device->invoke("respond", R"({"sessionId":"s-next","accept":true})"),
            Answer::resolved("null"));
  EXPECT_TRUE(
      device->shell().wait_for([&] { return expiry_timers_waiting(device->state()) == 0; }));
}

// A brand-new client whose events are already queued when its start hands it to the pump: the
// pump runs them at once on a worker, and their effects start more tasks.
TEST_F(Controller, AStartWhoseClientHasEventsQueuedReturnsAndShowsThem) {
  clients_.queue_at_start({ev::Online{kOwnId}, incoming("s-1"), incoming("s-2")});
  auto device = make_device();
  auto started = std::async(std::launch::async, [&] { device->start(); });
  if (started.wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "the first start never returned\n");
    std::_Exit(1);  // its workers are stuck; nothing could end them
  }
  EXPECT_EQ(device->wait_online(), kOwnId);
  wait_pending(*device, "s-1");
  auto refusal = clients_.session(1)->next_command();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->msg,
            client::ClientMsg(client::client_msg::Hangup{"s-2", client::HangupReason::error}));
  refusal->reply.send({});

  // A restart from the page goes the same way: its new client finds the same events queued.
  auto restarted = std::async(std::launch::async, [&] { return device->invoke("reconnect"); });
  if (restarted.wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "the restart never returned\n");
    std::_Exit(1);
  }
  EXPECT_EQ(restarted.get(), Answer::resolved("null"));
  ASSERT_NE(clients_.session(2), nullptr);
  wait_pending(*device, "s-1");
  EXPECT_EQ(device->now().connection, ConnectionState::online);
  auto second = clients_.session(2)->next_command();
  ASSERT_TRUE(second);
  second->reply.send({});
}

TEST_F(Controller, FailedHangupOnlyWritesItsLine) {
  auto device = online_device();
  clients_.session(1)->push(incoming("s-1"));
  wait_pending(*device, "s-1");
  StderrCapture capture;
  ASSERT_EQ(device->invoke("respond", R"({"sessionId":"s-1","accept":false})"),
            Answer::resolved("null"));
  std::uint64_t after_decline = device->version();
  auto command = clients_.session(1)->next_command();
  ASSERT_TRUE(command);
  command->reply.send(std::unexpected(
      client::ClientError("falha ao enviar: x", {"conexão encerrada pelo servidor"})));
  const std::string line =
      "Ondrel: não deu para encerrar a sessão s-1: falha ao enviar: x: conexão encerrada pelo "
      "servidor\n";
  EXPECT_TRUE(device->shell().wait_for([&] { return capture.contains(line); })) << capture.text();
  EXPECT_EQ(device->version(), after_decline);
}

TEST_F(Controller, FailedHangupLineCutsTheSessionIdAndTheErrorText) {
  auto device = online_device();
  // The caller chose the ID; the error carries a long text from outside as its cause.
  const std::string id = "s-" + std::string(1000, 'x');
  clients_.session(1)->push(incoming(id));
  wait_pending(*device, id);
  StderrCapture capture;
  ASSERT_EQ(device->invoke("respond", R"({"sessionId":")" + id + R"(","accept":false})"),
            Answer::resolved("null"));
  auto command = clients_.session(1)->next_command();
  ASSERT_TRUE(command);
  // "falha ao enviar: " is 17 bytes; 238 more make 255, and the "é" after them crosses the bound.
  command->reply.send(std::unexpected(client::ClientError(
      "falha ao enviar", {std::string(238, 'y') + "é" + std::string(50, 'z')})));
  const std::string line = "Ondrel: não deu para encerrar a sessão s-" + std::string(254, 'x') +
                           "…(+746 bytes): falha ao enviar: " + std::string(238, 'y') +
                           "…(+52 bytes)\n";
  EXPECT_TRUE(device->shell().wait_for([&] { return capture.contains(line); })) << capture.text();
  EXPECT_EQ(capture.text().size(), line.size()) << "one line, nothing else";
}

TEST_F(Controller, HangupEffectWithoutAClientIsDropped) {
  auto device = online_device();
  device->shell().exit();  // takes the client out of its slot
  StderrCapture capture;
  run_effects(device->app(), {effect::SendHangup{"s-1", client::HangupReason::ended}});
  EXPECT_EQ(capture.text(), "");
  EXPECT_FALSE(clients_.session(1)->next_command(50ms));
}

TEST_F(Controller, ExitStopsTheClient) {
  auto device = online_device();
  device->shell().exit();
  EXPECT_TRUE(clients_.session(1)->stopped());
  EXPECT_FALSE(client_handle(device->state()));
}

TEST(ControllerWithoutState, RunEventsBeforeSetupDoNothing) {
  TestShell shell;
  on_run_event(shell.app(), shell::RunEvent::exit);
  on_run_event(shell.app(), shell::RunEvent::ready);
  emit_state(shell.app());
  start_client(shell.app());
  EXPECT_THAT(shell.emitted(), IsEmpty());
}

}  // namespace
}  // namespace ondrel::app
