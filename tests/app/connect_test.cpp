// The connect command with a scripted client: the typed ID, the checks and their order, the
// request's record, the client call and its failures, and the replay of early events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "app_support.hpp"
#include "commands/connect.hpp"

namespace ondrel::app {
namespace {

using namespace test_support;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr DeviceId kTarget = 123456789;

struct TypedCase {
  const char* name;
  std::string typed;
  std::optional<DeviceId> id;
};

class TypedTarget : public ::testing::TestWithParam<TypedCase> {};

TEST_P(TypedTarget, IsNormalisedAndChecked) {
  EXPECT_EQ(parse_target(normalize_target(GetParam().typed)), GetParam().id);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TypedTarget,
    ::testing::Values(
        TypedCase{"plain", "123456789", kTarget}, TypedCase{"spaces", "123 456 789", kTarget},
        TypedCase{"hyphens", "123-456-789", kTarget},
        TypedCase{"full_stops", "123.456.789", kTarget},
        TypedCase{"no_break_spaces", "123\u00A0456\u00A0789", kTarget},
        TypedCase{"mixed_around", " -123. 456\u00A0789- ", kTarget},
        TypedCase{"lowest", "100000000", 100000000}, TypedCase{"highest", "999 999 999", 999999999},
        TypedCase{"eight_digits", "12345678", std::nullopt},
        TypedCase{"ten_digits", "1234567890", std::nullopt},
        TypedCase{"leading_zero", "012345678", std::nullopt},
        TypedCase{"tab_between", "123\t456789", std::nullopt},
        TypedCase{"slash_between", "123/456/789", std::nullopt},
        TypedCase{"fullwidth_digits", "１２３４５６７８９", std::nullopt},
        TypedCase{"arabic_indic_digit", "12345678\u0669", std::nullopt},
        TypedCase{"other_space", "123\u2009456789", std::nullopt},
        TypedCase{"lone_c2_byte",
                  "123\xC2"
                  "456789",
                  std::nullopt},
        TypedCase{"sign", "+123456789", std::nullopt}, TypedCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class Connect : public ::testing::Test {
 protected:
  std::unique_ptr<Device> device(bool viewer, bool online) {
    DeviceOptions options;
    if (viewer) options.viewer_name = "Técnica Ana";
    options.scripted = &clients_;
    auto d = std::make_unique<Device>(std::move(options));
    d->start();
    client_ = clients_.session(1);
    if (online) {
      client_->push(ev::Online{kOwnId});
      EXPECT_EQ(d->wait_online(), kOwnId);
    }
    return d;
  }

  // Starts `connect` on the runtime, as the page's call does, and hands back its answer later.
  std::future<Answer> start_connect(Device& d, DeviceId target) {
    std::string args = R"({"target":")" + std::to_string(target) + R"("})";
    return std::async(std::launch::async, [&d, args] { return d.invoke("connect", args); });
  }

  // The connect message the scripted client receives.
  client::ClientCommand take_connect() {
    auto command = client_->next_command();
    EXPECT_TRUE(command);
    if (!command) throw std::runtime_error("no command");
    EXPECT_TRUE(std::holds_alternative<client::client_msg::Connect>(command->msg));
    return std::move(*command);
  }
  static std::string session_id_of(const client::ClientCommand& command) {
    return std::get<client::client_msg::Connect>(command.msg).session_id;
  }

  ScriptedClients clients_;
  std::shared_ptr<ScriptedSession> client_;
};

struct CheckCase {
  const char* name;
  std::string target;
  bool viewer;
  bool online;
  std::string error;
};

class ConnectChecks : public Connect, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(ConnectChecks, FailInOrderAndChangeNothing) {
  auto d = device(GetParam().viewer, GetParam().online);
  d->wait_published();
  std::uint64_t before = d->version();
  d->shell().clear_records();

  EXPECT_EQ(d->invoke("connect", R"({"target":")" + GetParam().target + R"("})"),
            Answer::rejected(json_str(GetParam().error)));
  EXPECT_EQ(d->version(), before);
  EXPECT_THAT(d->states(), IsEmpty());
  EXPECT_FALSE(client_->next_command(20ms));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectChecks,
    ::testing::Values(CheckCase{"bad_id_wins_over_everything", "12345", false, false, "invalid_id"},
                      CheckCase{"no_viewer_wins_over_offline", "123456789", false, false,
                                "no_viewer_name"},
                      CheckCase{"offline", "123456789", true, false, "not_connected"},
                      CheckCase{"own_id_while_offline", "111222333", true, false, "not_connected"},
                      CheckCase{"own_id_while_online", "111 222 333", true, true, "self_connect"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Connect, RingingBeforeTheClientAnswersIsReplayed) {
  auto d = device(true, true);
  std::uint64_t before = d->version();
  auto answer = start_connect(*d, kTarget);
  auto command = take_connect();
  std::string id = session_id_of(command);
  EXPECT_EQ(std::get<client::client_msg::Connect>(command.msg),
            (client::client_msg::Connect{id, kTarget, "Técnica Ana"}));

  // The server rings before the client has answered: the event waits for the session ID, with
  // one of another session that must be dropped.
  client_->push(ev::Ringing{"outra", "Outro PC", {}});
  client_->push(ev::Ringing{id, "Sala  3\n", {}});
  ASSERT_TRUE(d->wait_until([](const CoreState& s) { return s.early_events.size() == 2; }));
  EXPECT_EQ(d->version(), before + 3);  // the record and two events

  command.reply.send({});
  Answer done = answer.get();
  EXPECT_EQ(done, Answer::resolved(json_str(id)));
  StateSnapshot after = d->now();
  ASSERT_TRUE(after.outgoing);
  EXPECT_EQ(after.outgoing->session_id, id);
  EXPECT_EQ(after.outgoing->stage, OutgoingStage::ringing);
  EXPECT_EQ(after.outgoing->device_name, "Sala 3");
  EXPECT_EQ(after.version, before + 3 + 2);  // storing the ID, and the one replayed event
  EXPECT_TRUE(d->read([](const CoreState& s) { return s.early_events.empty(); }));
  EXPECT_TRUE(d->wait_published());
}

TEST_F(Connect, SuccessRecordsCallingThenStoresTheSessionId) {
  auto d = device(true, true);
  std::uint64_t before = d->version();
  auto answer = start_connect(*d, kTarget);
  auto command = take_connect();

  StateSnapshot calling = d->now();
  ASSERT_TRUE(calling.outgoing);
  EXPECT_EQ(calling.outgoing->session_id, std::nullopt);
  EXPECT_EQ(calling.outgoing->stage, OutgoingStage::calling);
  EXPECT_EQ(calling.version, before + 1);
  // Without its session ID the request cannot be hung up yet.
  EXPECT_EQ(d->invoke("hangup", R"({"sessionId":")" + session_id_of(command) + R"("})"),
            Answer::rejected(json_str("session_not_found")));
  // A second request while one is under way is busy.
  EXPECT_EQ(d->invoke("connect", R"({"target":"987654321"})"), Answer::rejected(json_str("busy")));

  command.reply.send({});
  EXPECT_EQ(answer.get(), Answer::resolved(json_str(session_id_of(command))));
  EXPECT_EQ(d->now().outgoing->session_id, session_id_of(command));
  EXPECT_EQ(d->version(), before + 2);
}

TEST_F(Connect, ClientFailureEndsTheRequestAndWritesTheLine) {
  auto d = device(true, true);
  std::uint64_t before = d->version();
  StderrCapture capture;
  auto answer = start_connect(*d, kTarget);
  auto command = take_connect();
  command.reply.send(std::unexpected(client::ClientError("sem conexão com o servidor do Ondrel")));

  EXPECT_EQ(answer.get(), Answer::rejected(json_str("not_connected")));
  EXPECT_TRUE(capture.contains(
      "Ondrel: não deu para pedir o acesso: sem conexão com o servidor do Ondrel\n"));
  StateSnapshot after = d->now();
  EXPECT_FALSE(after.outgoing);
  ASSERT_TRUE(after.outgoing_end);
  EXPECT_EQ(after.outgoing_end->target, kTarget);
  EXPECT_EQ(after.outgoing_end->reason, OutgoingEndReason{outgoing_end::Disconnected{}});
  EXPECT_EQ(after.version, before + 2);

  // The ended request does not block the next one, which clears its end.
  auto again = start_connect(*d, kTarget);
  auto second = take_connect();
  EXPECT_FALSE(d->now().outgoing_end);
  second.reply.send({});
  EXPECT_EQ(again.get().outcome, Answer::Outcome::resolved);
}

TEST_F(Connect, WithoutAClientEndsTheRequestSilently) {
  auto d = device(true, true);
  d->shell().exit();  // the client is gone while the state still says online
  std::uint64_t before = d->version();
  StderrCapture capture;
  EXPECT_EQ(d->invoke("connect", R"({"target":"123456789"})"),
            Answer::rejected(json_str("not_connected")));
  EXPECT_EQ(capture.text(), "");
  StateSnapshot after = d->now();
  EXPECT_FALSE(after.outgoing);
  EXPECT_EQ(after.outgoing_end->reason, OutgoingEndReason{outgoing_end::Disconnected{}});
  EXPECT_EQ(after.version, before + 2);
}

// While the client works on the first request, that request ends and a new one to the same
// target is recorded: the first call's outcome belongs to the first request only.
struct LateOutcomeCase {
  const char* name;
  bool first_succeeds;
};

class LateOutcome : public Connect, public ::testing::WithParamInterface<LateOutcomeCase> {};

TEST_P(LateOutcome, NeverReachesANewerRequestToTheSameTarget) {
  auto d = device(true, true);
  auto first = start_connect(*d, kTarget);
  auto first_command = take_connect();
  // The server refuses the request before the client has answered.
  client_->push(ev::Error{client::ErrorCode::target_offline, std::nullopt, std::nullopt});
  ASSERT_TRUE(d->wait_until([](const CoreState& s) { return !s.outgoing; }));

  auto second = start_connect(*d, kTarget);
  auto second_command = take_connect();
  std::uint64_t before = d->version();

  if (GetParam().first_succeeds) {
    first_command.reply.send({});
    EXPECT_EQ(first.get(), Answer::resolved(json_str(session_id_of(first_command))));
  } else {
    first_command.reply.send(
        std::unexpected(client::ClientError("a conexão com o servidor foi "
                                            "encerrada")));
    EXPECT_EQ(first.get(), Answer::rejected(json_str("not_connected")));
  }
  StateSnapshot between = d->now();
  ASSERT_TRUE(between.outgoing) << "the newer request was ended";
  EXPECT_EQ(between.outgoing->session_id, std::nullopt);
  EXPECT_EQ(between.outgoing->stage, OutgoingStage::calling);
  EXPECT_EQ(between.version, before + 1);

  second_command.reply.send({});
  EXPECT_EQ(second.get(), Answer::resolved(json_str(session_id_of(second_command))));
  EXPECT_EQ(d->now().outgoing->session_id, session_id_of(second_command));
}

INSTANTIATE_TEST_SUITE_P(Outcomes, LateOutcome,
                         ::testing::Values(LateOutcomeCase{"success", true},
                                           LateOutcomeCase{"failure", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Connect, RequestEndedWhileTheClientWorkedKeepsNothing) {
  auto d = device(true, true);
  auto answer = start_connect(*d, kTarget);
  auto command = take_connect();
  std::string id = session_id_of(command);
  client_->push(ev::Offline{2});  // the connection drops: the request ends as disconnected
  ASSERT_TRUE(d->wait_until([](const CoreState& s) { return !s.outgoing; }));
  std::uint64_t before = d->version();

  command.reply.send({});
  EXPECT_EQ(answer.get(), Answer::resolved(json_str(id)));  // the page only looks at success
  StateSnapshot after = d->now();
  EXPECT_FALSE(after.outgoing);
  EXPECT_EQ(after.outgoing_end->reason, OutgoingEndReason{outgoing_end::Disconnected{}});
  EXPECT_EQ(after.version, before + 1);
}

TEST_F(Connect, PendingIncomingDoesNotBlockARequest) {
  auto d = device(true, true);
  client_->push(ev::Incoming{"in-1", 444555666, "Zé", {}});
  ASSERT_TRUE(d->wait_until([](const CoreState& s) { return s.incoming.has_value(); }));
  auto answer = start_connect(*d, kTarget);
  auto command = take_connect();
  command.reply.send({});
  EXPECT_EQ(answer.get().outcome, Answer::Outcome::resolved);
  EXPECT_TRUE(d->now().incoming);
}

}  // namespace
}  // namespace ondrel::app
