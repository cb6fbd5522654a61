// Command dispatch and the synchronous commands, called the way the page calls them, on a device
// whose client the test plays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app_support.hpp"
#include "commands/command_error.hpp"
#include "main/settings.hpp"

namespace ondrel::app {
namespace {

using namespace test_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The ID this device calls in the outgoing tests; it differs from kOwnId, so connecting to it
// never counts as calling oneself.
constexpr DeviceId kTargetId = 987654321;

// Each test gets one device with a scripted client that has already started once: the viewer name
// is "Ana", the first password is "048213", and replacement passwords come out as "777701",
// "777702" and so on.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceOptions options;
    options.viewer_name = "Ana";
    options.first_password = "048213";
    options.password_prefix = "7777";
    // Passing clients_ makes every client start hand back a ScriptedSession, so the test plays the
    // server side itself.
    options.scripted = &clients_;
    device_ = std::make_unique<Device>(std::move(options));
    device_->start();
    // Waits up to ten seconds for the session created by start(); every helper below talks to the
    // device through this session.
    client_ = clients_.session(1);
  }

  void go_online() {
    // A login event with kOwnId; wait_online returns only after the state is online with an ID and
    // that state has been published.
    client_->push(ev::Online{kOwnId});
    ASSERT_EQ(device_->wait_online(), kOwnId);
  }
  // Pushes an incoming request from kCallerId under the viewer name "Técnico" and waits until it
  // is both in the state and published. Waiting for the publish means a later mark() cannot clear
  // the records before the snapshot lands, which would leave a stray state in the test's checks.
  void receive(const std::string& session_id) {
    client_->push(ev::Incoming{session_id, kCallerId, "Técnico", {}});
    ASSERT_TRUE(device_->wait_until(
        [&](const CoreState& s) { return s.incoming && s.incoming->session_id == session_id; }));
    ASSERT_TRUE(device_->wait_published());
  }
  // An outgoing request that knows its session ID, recorded by a real connect.
  void call_out(const std::string& target, std::string& session_id) {
    // connect runs on another thread because invoke blocks until the command answers, and the
    // answer comes only after this thread replies to the Connect request below.
    auto answer = std::async(std::launch::async, [&] {
      return device_->invoke("connect", R"({"target":")" + target + R"("})");
    });
    auto command = client_->next_command();
    ASSERT_TRUE(command);
    // The device chooses the session ID itself, so it is read back from the Connect message that
    // was sent and handed to the caller.
    session_id = std::get<client::client_msg::Connect>(command->msg).session_id;
    // An empty reply counts as the server's acceptance; the answer must then resolve to that same
    // ID as a JSON string.
    command->reply.send({});
    ASSERT_EQ(answer.get(), Answer::resolved(json_str(session_id)));
    ASSERT_TRUE(device_->wait_published());
  }
  // Forgets what was recorded so far and remembers the version.
  std::uint64_t mark() {
    // Clears the shell's records, so emitted(), window_calls() and states() show only what happens
    // after this point; the returned version is the baseline for the "+1" and "unchanged" checks.
    device_->shell().clear_records();
    return device_->version();
  }
  StateSnapshot hang_up_own(const std::string& id);
  // Receives the next request and replies to it, so whoever sent it is not left waiting. Returns
  // nullopt if nothing arrives within `timeout`; a short timeout therefore checks that nothing was
  // sent.
  std::optional<client::ClientMsg> sent(std::chrono::milliseconds timeout = 10s) {
    auto command = client_->next_command(timeout);
    if (!command) return std::nullopt;
    command->reply.send({});
    return command->msg;
  }

  // Declared before device_, so it is destroyed after it: the Device destructor calls end_all() on
  // these clients, and they must still exist at that point.
  ScriptedClients clients_;
  // The session of the first start; it is shared with clients_, which also holds every session.
  std::shared_ptr<ScriptedSession> client_;
  std::unique_ptr<Device> device_;
};

// --- dispatch ---

class UnknownName : public Commands, public ::testing::WithParamInterface<const char*> {};

// The arguments would be valid for respond, so the rejection must come from the name alone, and
// neither the state, the events nor the window may change.
TEST_P(UnknownName, IsLeftToTheShell) {
  go_online();
  receive("s-1");
  std::uint64_t before = mark();
  Answer answer = device_->invoke(GetParam(), R"({"sessionId":"s-1","accept":true,"name":"X"})");
  EXPECT_EQ(answer.outcome, Answer::Outcome::rejected);
  auto error = json::parse(answer.json);
  ASSERT_TRUE(error && error->if_string());
  EXPECT_THAT(*error->if_string(), HasSubstr("unknown command"));
  EXPECT_EQ(device_->version(), before);
  EXPECT_THAT(device_->shell().emitted(), IsEmpty());
  EXPECT_THAT(device_->shell().window_calls(), IsEmpty());
}

// Each name differs from a real command only by case, a separator, a suffix, leading or trailing
// whitespace, a no-break space, or by being empty.
INSTANTIATE_TEST_SUITE_P(Names, UnknownName,
                         ::testing::Values("Respond", "RESPOND", "respond ", " respond",
                                           "new_password\n", "get-state", "getState", "connect2",
                                           "reconnect_", "", "respond\u00A0"));

// One named case: the command to invoke, its JSON arguments, and the name used as the test's
// suffix.
struct ArgumentCase {
  const char* name;
  const char* command;
  const char* args;
};

class BadArgument : public Commands, public ::testing::WithParamInterface<ArgumentCase> {};

// The rejected arguments must come back as a shell error, not as one of the command's own error
// codes. That shows the command body never ran: the request stays pending, the name stays "Ana",
// and nothing goes to the server within 20 ms.
TEST_P(BadArgument, IsAShellErrorAndTheCommandDoesNotRun) {
  go_online();
  receive("s-1");
  std::uint64_t before = mark();
  Answer answer = device_->invoke(GetParam().command, GetParam().args);

  EXPECT_EQ(answer.outcome, Answer::Outcome::rejected);
  auto error = json::parse(answer.json);
  ASSERT_TRUE(error && error->if_string());
  // Every command error code is listed, so an argument error can never be mistaken for a command
  // failure.
  for (auto code :
       {CommandError::invalid_id, CommandError::self_connect, CommandError::no_viewer_name,
        CommandError::invalid_name, CommandError::not_connected, CommandError::busy,
        CommandError::no_device_id, CommandError::session_not_found, CommandError::clipboard}) {
    EXPECT_NE(*error->if_string(), command_error_name(code));
  }
  EXPECT_EQ(device_->version(), before);
  EXPECT_THAT(device_->shell().emitted(), IsEmpty());
  EXPECT_THAT(device_->shell().window_calls(), IsEmpty());
  EXPECT_EQ(device_->now().incoming->stage, IncomingStage::pending);
  EXPECT_EQ(device_->now().viewer_name, "Ana");
  EXPECT_FALSE(sent(20ms));
}

// The cases cover missing keys, wrong JSON types, snake_case and other-case keys, and arguments
// that are an array instead of an object.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadArgument,
    ::testing::Values(
        ArgumentCase{"respond_without_accept", "respond", R"({"sessionId":"s-1"})"},
        ArgumentCase{"respond_accept_as_string", "respond",
                     R"({"sessionId":"s-1","accept":"true"})"},
        ArgumentCase{"respond_accept_null", "respond", R"({"sessionId":"s-1","accept":null})"},
        ArgumentCase{"respond_accept_as_number", "respond", R"({"sessionId":"s-1","accept":1})"},
        ArgumentCase{"respond_snake_case_key", "respond", R"({"session_id":"s-1","accept":false})"},
        ArgumentCase{"hangup_without_id", "hangup", R"({})"},
        ArgumentCase{"hangup_id_as_number", "hangup", R"({"sessionId":1})"},
        ArgumentCase{"hangup_id_as_array", "hangup", R"({"sessionId":["s-1"]})"},
        ArgumentCase{"set_viewer_name_null", "set_viewer_name", R"({"name":null})"},
        ArgumentCase{"set_viewer_name_object", "set_viewer_name", R"({"name":{"v":"Bia"}})"},
        ArgumentCase{"set_viewer_name_other_case", "set_viewer_name", R"({"Name":"Bia"})"},
        ArgumentCase{"connect_without_target", "connect", R"({})"},
        ArgumentCase{"connect_target_as_number", "connect", R"({"target":123456789})"},
        ArgumentCase{"arguments_not_an_object", "hangup", R"(["s-1"])"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- get_state, new_password, set_viewer_name, copy_credentials ---

TEST_F(Commands, GetStateIsTheSnapshotAndChangesNothing) {
  go_online();
  std::uint64_t before = mark();
  // Two calls in a row must return the same bytes, and that must be the current snapshot's JSON
  // with an unchanged version; reading the state publishes nothing.
  Answer first = device_->invoke("get_state");
  Answer second = device_->invoke("get_state");
  EXPECT_EQ(first, Answer::resolved(state_snapshot_to_json(device_->now())));
  EXPECT_EQ(first, second);
  EXPECT_EQ(version_of(first.json), before);
  EXPECT_THAT(device_->states(), IsEmpty());
}

TEST_F(Commands, NewPasswordIsWhatThePublishedStateShows) {
  // This runs without a login. With the prefix "7777", numbered_passwords gives "777701" first
  // (n=1 is below 10, so a "0" is added).
  receive("s-1");  // replaced even while a request is pending
  std::uint64_t before = mark();
  Answer answer = device_->invoke("new_password");
  EXPECT_EQ(answer, Answer::resolved(json_str("777701")));
  // Exactly one snapshot is published, carrying the new password and a version one higher than
  // before.
  ASSERT_EQ(device_->states().size(), 1u);
  auto shot = json::parse(device_->states()[0]);
  EXPECT_EQ(*shot->find("password")->if_string(), "777701");
  EXPECT_EQ(version_of(device_->states()[0]), before + 1);
  EXPECT_TRUE(device_->now().incoming);
}

TEST_F(Commands, SetViewerNameStoresSavesAndAnswersTheCleanedName) {
  std::uint64_t before = mark();
  // Leading and trailing whitespace is removed and inner runs of spaces, tabs and newlines become
  // one space; the cleaned name is the answer, the state and what is saved.
  EXPECT_EQ(device_->invoke("set_viewer_name", R"({"name":"  Bia \t  da   Silva \n"})"),
            Answer::resolved(json_str("Bia da Silva")));
  EXPECT_EQ(device_->now().viewer_name, "Bia da Silva");
  EXPECT_EQ(device_->version(), before + 1);
  ASSERT_EQ(device_->states().size(), 1u);
  // Reads the name back from the settings file in the device's folder, which shows it was written
  // to disk.
  EXPECT_EQ(load_settings(device_->state().settings_path), "Bia da Silva");
}

class InvalidViewerName : public Commands, public ::testing::WithParamInterface<std::string> {};

// A rejected name also leaves the settings file unwritten: the file must not exist at all, because
// nothing was saved before.
TEST_P(InvalidViewerName, FailsAndKeepsTheEarlierName) {
  std::uint64_t before = mark();
  std::string args = R"({"name":")" + GetParam() + R"("})";
  EXPECT_EQ(device_->invoke("set_viewer_name", args), Answer::rejected(json_str("invalid_name")));
  EXPECT_EQ(device_->now().viewer_name, "Ana");
  EXPECT_EQ(device_->version(), before);
  EXPECT_THAT(device_->states(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(device_->state().settings_path));
}

INSTANTIATE_TEST_SUITE_P(Names, InvalidViewerName,
                         ::testing::Values("", "   ", "\\t\\n", "\\u200b", std::string(41, 'a'),
                                           " " + std::string(20, 'b') + "  " +
                                               std::string(20, 'c')));

TEST_F(Commands, SetViewerNameSucceedsWhenTheSaveFails) {
  // The settings file's folder is taken by a plain file.
  std::filesystem::path settings = device_->state().settings_path;
  // Putting a plain file where the device's folder was makes any write under it fail, while the
  // command still has to answer normally.
  std::filesystem::remove_all(device_->dir());
  std::ofstream(device_->dir()) << "x";
  // Starts capturing after the folder is broken, so the only line caught is the one the command
  // writes.
  StderrCapture capture;
  EXPECT_EQ(device_->invoke("set_viewer_name", R"({"name":"Bia"})"),
            Answer::resolved(json_str("Bia")));
  // The same save fails the same way: the line carries its error's text.
  auto save_error = save_settings(settings, Settings{"Bia"});
  EXPECT_FALSE(save_error);
  if (!save_error) {
    EXPECT_EQ(capture.text(),
              "Ondrel: não deu para guardar o nome: " + save_error.error().message() + "\n");
  }
  EXPECT_EQ(device_->now().viewer_name, "Bia");
  // The new name is published even though it could not be saved.
  ASSERT_FALSE(device_->states().empty());
  EXPECT_THAT(device_->states().back(), HasSubstr(R"("viewer_name":"Bia")"));
  std::filesystem::remove(device_->dir());
  std::filesystem::create_directory(device_->dir());  // for the temporary folder's clean-up
}

TEST_F(Commands, CopyCredentialsNeedsALogin) {
  // Before any login there is no ID, so the command fails and nothing reaches the clipboard.
  EXPECT_EQ(device_->invoke("copy_credentials"), Answer::rejected(json_str("no_device_id")));
  EXPECT_THAT(device_->shell().clipboard_writes(), IsEmpty());

  go_online();
  std::uint64_t before = mark();
  EXPECT_EQ(device_->invoke("copy_credentials"), Answer::resolved("null"));
  // Both the ID and the password are split into groups of three digits, under the lines "Ondrel",
  // "ID:" and "Senha:".
  EXPECT_THAT(device_->shell().clipboard_writes(),
              ElementsAre("Ondrel\nID: 111 222 333\nSenha: 048 213"));
  // Copying changes no state and publishes nothing.
  EXPECT_EQ(device_->version(), before);
  EXPECT_THAT(device_->states(), IsEmpty());

  // The ID of the last login stays usable while offline.
  client_->push(ev::Offline{3});
  ASSERT_TRUE(device_->wait_until(
      [](const CoreState& s) { return s.connection == ConnectionState::offline; }));
  EXPECT_EQ(device_->invoke("copy_credentials"), Answer::resolved("null"));
}

TEST_F(Commands, CopyCredentialsReportsAClipboardFailure) {
  go_online();
  // From here on, every clipboard write fails with this text; the command rejects with "clipboard"
  // and logs the text to stderr.
  device_->shell().set_clipboard_error("área de transferência ocupada");
  StderrCapture capture;
  EXPECT_EQ(device_->invoke("copy_credentials"), Answer::rejected(json_str("clipboard")));
  EXPECT_EQ(capture.text(), "Ondrel: não deu para copiar: área de transferência ocupada\n");
}

// --- respond ---

TEST_F(Commands, AcceptingMakesTheSessionActiveAndReleasesTheWindow) {
  // Accepting clears the answer deadline and marks the request active. since_ms may be moved
  // forward but never back.
  go_online();
  receive("s-1");
  std::uint64_t arrived = device_->now().incoming->since_ms;
  std::uint64_t before = mark();
  EXPECT_EQ(device_->invoke("respond", R"({"sessionId":"s-1","accept":true})"),
            Answer::resolved("null"));
  StateSnapshot after = device_->now();
  EXPECT_EQ(after.incoming->stage, IncomingStage::active);
  EXPECT_EQ(after.incoming->deadline_ms, std::nullopt);
  EXPECT_GE(after.incoming->since_ms, arrived);
  EXPECT_EQ(after.version, before + 1);
  // The same two calls release the window that a pending request held on top and asking for
  // attention.
  EXPECT_THAT(device_->shell().window_calls(),
              ElementsAre("set_always_on_top(false)", "request_user_attention(none)"));
  EXPECT_FALSE(sent(50ms));  // accepting sends nothing
}

class RespondFails : public Commands, public ::testing::WithParamInterface<ArgumentCase> {};

// Once the request is active, answering it again, naming a different or partial ID, or hanging up
// an ID that differs only in case all fail without changing anything.
TEST_P(RespondFails, WithSessionNotFoundAndChangesNothing) {
  go_online();
  receive("s-1");
  ASSERT_EQ(device_->invoke("respond", R"({"sessionId":"s-1","accept":true})"),
            Answer::resolved("null"));
  std::uint64_t before = mark();
  EXPECT_EQ(device_->invoke(GetParam().command, GetParam().args),
            Answer::rejected(json_str("session_not_found")));
  EXPECT_EQ(device_->version(), before);
  EXPECT_THAT(device_->shell().emitted(), IsEmpty());
  EXPECT_THAT(device_->shell().window_calls(), IsEmpty());
  EXPECT_EQ(device_->now().incoming->stage, IncomingStage::active);
}

INSTANTIATE_TEST_SUITE_P(Cases, RespondFails,
                         ::testing::Values(ArgumentCase{"accept_the_active_session", "respond",
                                                        R"({"sessionId":"s-1","accept":true})"},
                                           ArgumentCase{"decline_the_active_session", "respond",
                                                        R"({"sessionId":"s-1","accept":false})"},
                                           ArgumentCase{"another_session", "respond",
                                                        R"({"sessionId":"s-2","accept":true})"},
                                           ArgumentCase{"prefix_of_the_id", "respond",
                                                        R"({"sessionId":"s-","accept":true})"},
                                           ArgumentCase{"hangup_unknown_session", "hangup",
                                                        R"({"sessionId":"S-1"})"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- ending requests: respond declining and hangup ---

struct EndCase {
  // The fields are: the test name; whether the request is accepted before it ends; the command
  // that ends it; its arguments; the end cause expected in the state; the reason expected in the
  // Hangup message; and the window calls expected after mark().
  const char* name;
  bool accept_first;
  const char* command;
  const char* args;
  IncomingEndCause cause;
  client::HangupReason reason;
  std::vector<std::string> window_calls;
};

class EndIncoming : public Commands, public ::testing::WithParamInterface<EndCase> {};

// Every path ends the request with one version bump and one snapshot. The caller's name is kept in
// the end record, and the Hangup with the expected reason reaches the server.
TEST_P(EndIncoming, EndsItSendsTheHangupAndReleasesAPendingWindow) {
  go_online();
  receive("s-1");
  if (GetParam().accept_first) {
    ASSERT_EQ(device_->invoke("respond", R"({"sessionId":"s-1","accept":true})"),
              Answer::resolved("null"));
  }
  std::uint64_t before = mark();
  EXPECT_EQ(device_->invoke(GetParam().command, GetParam().args), Answer::resolved("null"));

  StateSnapshot after = device_->now();
  EXPECT_FALSE(after.incoming);
  ASSERT_TRUE(after.incoming_end);
  EXPECT_EQ(after.incoming_end->cause, GetParam().cause);
  EXPECT_EQ(after.incoming_end->viewer_name, "Técnico");
  EXPECT_EQ(after.incoming_end->was_active, GetParam().accept_first);
  // The password is replaced only when an active session ends, so a request declined while pending
  // keeps "048213".
  EXPECT_EQ(after.incoming_end->password_changed, GetParam().accept_first);
  EXPECT_EQ(after.password, GetParam().accept_first ? "777701" : "048213");
  EXPECT_EQ(after.version, before + 1);
  // An active request already released the window when it was accepted, and mark() cleared those
  // calls, so the active case expects none.
  EXPECT_EQ(device_->shell().window_calls(), GetParam().window_calls);
  ASSERT_EQ(device_->states().size(), 1u);
  EXPECT_EQ(sent(), client::ClientMsg(client::client_msg::Hangup{"s-1", GetParam().reason}));
}

// The calls that release a pending request's window; accepting makes the same two calls.
const std::vector<std::string> kRelease = {"set_always_on_top(false)",
                                           "request_user_attention(none)"};

INSTANTIATE_TEST_SUITE_P(
    Cases, EndIncoming,
    ::testing::Values(EndCase{"decline", false, "respond", R"({"sessionId":"s-1","accept":false})",
                              incoming_end::DeclinedByYou{}, client::HangupReason::declined,
                              kRelease},
                      EndCase{"hangup_pending", false, "hangup", R"({"sessionId":"s-1"})",
                              incoming_end::DeclinedByYou{}, client::HangupReason::declined,
                              kRelease},
                      EndCase{"hangup_active",
                              true,
                              "hangup",
                              R"({"sessionId":"s-1"})",
                              incoming_end::EndedByYou{},
                              client::HangupReason::ended,
                              {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Hangs up this device's own request `id` to kTargetId: it ends as cancelled in one change and
// the reason ended goes to the server. Gives the state afterwards.
StateSnapshot Commands::hang_up_own(const std::string& id) {
  // Takes the baseline itself, so every check after it covers only the hangup.
  std::uint64_t before = mark();
  EXPECT_EQ(device_->invoke("hangup", R"({"sessionId":")" + id + R"("})"),
            Answer::resolved("null"));
  StateSnapshot after = device_->now();
  EXPECT_FALSE(after.outgoing);
  EXPECT_TRUE(after.outgoing_end);
  if (after.outgoing_end) {
    EXPECT_EQ(after.outgoing_end->reason, OutgoingEndReason{outgoing_end::Cancelled{}});
    EXPECT_EQ(after.outgoing_end->target, kTargetId);
  }
  EXPECT_EQ(after.version, before + 1);
  // The server is told "ended", even though the state records the end as cancelled.
  EXPECT_EQ(sent(), client::ClientMsg(client::client_msg::Hangup{id, client::HangupReason::ended}));
  return after;
}

TEST_F(Commands, HangupOfTheOwnRequestCancelsIt) {
  go_online();
  std::string id;
  call_out(std::to_string(kTargetId), id);
  // Moves the outgoing request to ringing, so the hangup ends a request the other side has already
  // seen.
  client_->push(ev::Ringing{id, "Sala 3", {}});
  ASSERT_TRUE(device_->wait_until([](const CoreState& s) {
    return s.outgoing && s.outgoing->stage == OutgoingStage::ringing;
  }));
  ASSERT_TRUE(device_->wait_published());
  hang_up_own(id);
}

TEST_F(Commands, HangupLooksAtTheOwnRequestFirst) {
  go_online();
  std::string id;
  call_out(std::to_string(kTargetId), id);
  // The incoming and outgoing requests now share one session ID, so hangup has to choose between
  // them.
  receive(id);  // the incoming request carries the same session ID

  // Only the outgoing request ends: the incoming one stays pending, and its window is not
  // released.
  StateSnapshot after = hang_up_own(id);
  ASSERT_TRUE(after.incoming);
  EXPECT_EQ(after.incoming->stage, IncomingStage::pending);
  EXPECT_THAT(device_->shell().window_calls(), IsEmpty());
}

}  // namespace
}  // namespace ondrel::app
