/*
 * Tests the client handle that applications use to send commands to a session task over a bounded
 * command channel, and the EventSink that carries events back. Each test builds both ends with
 * make_client_channels, keeps the session ends itself and plays the session task by hand: it
 * receives commands, answers their reply ends, and closes or drops ends. It then runs the
 * io_context with settle or run_to_end. The checks cover each request being answered exactly once
 * in every listed case, handle copies sharing one channel and stop signal, connect's name trimming
 * and session IDs, and events passing through a queue and then a channel bounded by count and by
 * bytes.
 */
#include "ondrel/client/handle.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "async_support.hpp"
#include "ondrel/client/texts.hpp"
#include "platform_seams.hpp"

namespace ondrel::client {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::run_to_end;
using testing::settle;

// A std::string copy of the connection-ended text, so it can be handed to failed() and compared
// with error messages.
const std::string kEnded(text::kConnectionEnded);

// -- Requests: each is answered exactly once --------------------------------------------------

struct CallCase {
  // Becomes the suffix of the parameterized test's name, through the generator passed to
  // INSTANTIATE_TEST_SUITE_P.
  const char* name;
  // What the stand-in session task does with the channel ends before and after the request.
  std::function<void(SessionEnds&)> before;
  // Runs after the first settle, when the request has either entered the channel or already been
  // answered; null means nothing is done.
  std::function<void(SessionEnds&, asio::io_context&)> after;
  // The reply the request must finish with once both steps have run.
  ClientReply expected;
};

// A value-initialized reply holds the success state, so it compares equal to a successful answer
// from the task.
ClientReply ok() {
  return {};
}
// Built by a function: GCC 12 destroys an aggregate temporary made inside a co_await
// expression twice, so such values are never spelled out there.
ClientMsg hangup_msg() {
  return client_msg::Hangup{"s-1", HangupReason::ended};
}
// Puts the message on the error side, so it compares equal to the ClientError the handle returns.
ClientReply failed(std::string message) {
  return std::unexpected(ClientError(std::move(message)));
}

// Takes the oldest command without waiting and answers it; the assertion fails the test when the
// channel was empty, and returns only from this helper.
void answer_next(SessionEnds& s, ClientReply reply) {
  auto command = s.commands.try_receive();
  ASSERT_TRUE(command);
  command->reply.send(std::move(reply));
}

// Sends exactly kCommandChannelCapacity Ping commands with empty reply ends through try_send, so
// the next request has to wait for room; the size check proves that all of them are buffered.
void fill_command_channel(SessionEnds& s, ClientHandle& handle) {
  for (std::size_t i = 0; i < kCommandChannelCapacity; ++i) {
    ClientCommand filler{client_msg::Ping{i}, {}};
    ASSERT_EQ(handle.commands().try_send(filler), SendStatus::sent);
  }
  ASSERT_EQ(s.commands.size(), kCommandChannelCapacity);
}

class ClientCallTest : public ::testing::TestWithParam<CallCase> {};

TEST_P(ClientCallTest, AnswersExactlyOnce) {
  const CallCase& c = GetParam();
  asio::io_context io;
  auto channels = make_client_channels();
  // The session ends live for the whole test, so the channel stays open unless a case closes it or
  // drops commands.
  auto session = std::make_unique<SessionEnds>(std::move(channels.session));
  if (c.before) c.before(*session);

  // Stays empty until the coroutine finishes; still empty after the last settle means the request
  // was left waiting.
  std::optional<ClientReply> reply;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        reply = co_await client_call(channels.handle, hangup_msg());
      },
      asio::detached);
  // Lets the request reach the channel, or fail at once when the before step already closed it.
  settle(io);
  if (c.after) c.after(*session, io);
  settle(io);
  ASSERT_TRUE(reply) << "the request must not be left waiting";
  EXPECT_EQ(*reply, c.expected);
}

// Five cases: answered with success, answered with the task's error, channel closed before
// sending, command taken but its reply end dropped, and channel closed with the command still
// inside.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientCallTest,
    ::testing::Values(CallCase{"Sent", nullptr, [](SessionEnds& s, auto&) { answer_next(s, ok()); },
                               ok()},
                      CallCase{"NotSent", nullptr,
                               [](SessionEnds& s, auto&) {
                                 // The task's own error must reach the caller unchanged, not be
                                 // replaced by the connection-ended text.
                                 answer_next(s, failed(std::string(text::kNotConnected)));
                               },
                               failed(std::string(text::kNotConnected))},
                      CallCase{"TaskEndedBefore", [](SessionEnds& s) { s.commands.close(); },
                               nullptr, failed(kEnded)},
                      CallCase{"CommandDroppedUnanswered", nullptr,
                               [](SessionEnds& s, auto&) { ASSERT_TRUE(s.commands.try_receive()); },
                               failed(kEnded)},
                      CallCase{"TaskEndsWhileCommandWaitsInChannel", nullptr,
                               [](SessionEnds& s, auto&) {
                                 // The request is still buffered and not yet taken when the task
                                 // closes the channel.
                                 ASSERT_EQ(s.commands.size(), 1u);
                                 // Closing with a command still inside must answer that command
                                 // with the ended error rather than strand the caller.
                                 s.commands.close();
                               },
                               failed(kEnded)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientCall, WaitsForRoomInAFullChannel) {
  // Both ways out of a wait for room are tried: the task ends, or the task frees slots.
  for (const bool task_ends : {false, true}) {
    SCOPED_TRACE(task_ends ? "task ends while the request waits" : "room appears");
    asio::io_context io;
    auto channels = make_client_channels();
    auto& session = channels.session;
    fill_command_channel(session, channels.handle);

    std::optional<ClientReply> reply;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          reply = co_await client_call(channels.handle, hangup_msg());
        },
        asio::detached);
    // With the channel full, the request must stay suspended, not fail.
    settle(io);
    EXPECT_FALSE(reply) << "the requester waits for room";

    if (task_ends) {
      // Closing while the requester waits for room must wake it with the ended error.
      session.commands.close();
      settle(io);
      ASSERT_TRUE(reply);
      EXPECT_EQ(*reply, failed(kEnded));
      continue;
    }
    // Room appears: the request enters behind the fillers and is answered in its turn.
    for (std::size_t i = 0; i < kCommandChannelCapacity; ++i) {
      // Each receive frees one slot, and the settle lets the waiting request take it; after the
      // first receive its command sits behind the remaining fillers.
      auto filler = session.commands.try_receive();
      ASSERT_TRUE(filler);
      EXPECT_TRUE(std::holds_alternative<client_msg::Ping>(filler->msg));
      settle(io);
    }
    // Taking the fillers answers nothing for this request; it still waits for its own reply.
    EXPECT_FALSE(reply);
    // All fillers are gone, so this takes the hangup command itself.
    answer_next(session, failed("answered"));
    settle(io);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, failed("answered"));
  }
}

TEST(ClientCall, RequestsFromManyThreadsGetTheirOwnAnswers) {
  asio::io_context io;
  auto channels = make_client_channels();
  // The test keeps the session ends, while channels.handle is copied into each caller below.
  SessionEnds session = std::move(channels.session);
  // Stand-in task: answers each hangup with an error naming its own session ID.
  asio::co_spawn(
      asio::make_strand(io),
      [&]() -> asio::awaitable<void> {
        // The loop ends when receive yields nothing, which happens once the channel is closed and
        // drained.
        while (auto command = co_await session.commands.receive()) {
          // std::get would throw on any other message; only hangups are sent in this test.
          const auto& hangup = std::get<client_msg::Hangup>(command->msg);
          command->reply.send(failed("answer " + hangup.session_id));
        }
      },
      asio::detached);
  // 16 callers times 100 requests makes 1600 replies, each one checked against its own ID.
  constexpr int kCallers = 16, kEach = 100;
  std::atomic<int> matched = 0;
  for (int c = 0; c < kCallers; ++c) {
    asio::co_spawn(
        asio::make_strand(io),
        [](ClientHandle handle, int c, std::atomic<int>& matched) -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            const std::string id = std::to_string(c) + "-" + std::to_string(i);
            auto reply = co_await handle.hangup(id, HangupReason::declined);
            // Counts only an error naming this caller's own ID, so a reply delivered to the wrong
            // request lowers the total.
            if (!reply && reply.error().message() == "answer " + id) ++matched;
          }
        }(channels.handle, c, matched),
        asio::detached);
  }
  { auto gone = std::move(channels.handle); }  // the task ends once every caller is done
  // Four threads run one io_context; each strand keeps its own coroutine's steps serial, while
  // different callers run in parallel.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  // 16 × 100 = 1600: every request got its own answer.
  EXPECT_EQ(matched.load(), kCallers * kEach);
  // finished shows that the last handle copy closed the channel and the task drained it.
  EXPECT_TRUE(session.commands.finished());
}

// -- Handles ----------------------------------------------------------------------------------

TEST(ClientHandle, CopiesShareTheChannelAndTheTaskSeesItClosedWhenAllAreGone) {
  auto channels = make_client_channels();
  // Kept in a unique_ptr so the copy can be destroyed at a chosen point with reset.
  auto copy = std::make_unique<ClientHandle>(channels.handle);
  // The copy points at the same shared state as the session ends.
  EXPECT_EQ(copy->shared(), channels.session.shared);
  ClientCommand command{client_msg::Ping{1}, {}};
  ASSERT_EQ(copy->commands().try_send(command), SendStatus::sent);
  EXPECT_EQ(channels.session.commands.size(), 1u);

  { auto gone = std::move(channels.handle); }
  // With the copy still alive, the channel must not yet look closed and drained.
  EXPECT_FALSE(channels.session.commands.ready() && channels.session.commands.finished());
  copy.reset();
  // After the last handle is gone, the channel reports ready because it is closed, though a
  // command is still buffered.
  EXPECT_TRUE(channels.session.commands.ready());
  EXPECT_FALSE(channels.session.commands.finished()) << "the buffered command comes first";
  EXPECT_TRUE(channels.session.commands.try_receive());
  // Only once the buffered command is taken does the channel report finished.
  EXPECT_TRUE(channels.session.commands.finished());
}

TEST(ClientHandle, ShutdownFiresTheSharedStopSignalOnceAndForAll) {
  asio::io_context io;
  auto channels = make_client_channels();
  bool stopped = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Waits on the stop signal held in the shared state that every handle copy points to.
        co_await channels.session.shared->stop.wait();
        stopped = true;
      },
      asio::detached);
  settle(io);
  EXPECT_FALSE(stopped);
  ClientHandle copy = channels.handle;
  // The second call must do no harm; the signal simply stays fired.
  copy.shutdown();
  copy.shutdown();
  settle(io);
  EXPECT_TRUE(stopped);
  // Read through the original handle: shutdown on a copy fired the one signal that both share.
  EXPECT_TRUE(channels.handle.shared()->stop.fired());
}

TEST(ClientHandle, HangupAfterTheTaskEndedFailsAtOnce) {
  asio::io_context io;
  auto channels = make_client_channels();
  { auto task_ends = std::move(channels.session); }
  // With the session ends dropped, no task exists, so run_to_end returns only because hangup fails
  // without waiting.
  auto reply = run_to_end(io, channels.handle.hangup("s-1", HangupReason::ended));
  EXPECT_EQ(reply, failed(kEnded));
}

// connect: the stand-in task answers every command with success and records what it got.
struct ConnectFixture : ::testing::Test {
  // Each connect call spawns its task on this context and runs it with run_to_end.
  asio::io_context io;
  ClientChannels channels = make_client_channels();
  // Every Connect message the task received, in order.
  std::vector<client_msg::Connect> sent;

  // Spawns a one-shot task that takes a single command, records it as a Connect and answers
  // success, then runs the handle's connect to completion; the trailing settle lets that task
  // finish. An empty command means the channel was closed.
  std::expected<std::string, ClientError> connect(std::string name) {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          auto command = co_await channels.session.commands.receive();
          if (!command) co_return;
          sent.push_back(std::get<client_msg::Connect>(command->msg));
          command->reply.send({});
        },
        asio::detached);
    // On success the value is the session ID that connect chose.
    auto result = run_to_end(io, channels.handle.connect(123456789, std::move(name)));
    settle(io);
    return result;
  }
};

TEST_F(ConnectFixture, SendsTheTrimmedNameAndAFreshVersion4SessionId) {
  // Each pair is the given name and the name expected in Connect: ASCII and Unicode spaces,
  // including no-break, em, ideographic and paragraph separator, are trimmed from both ends.
  const std::pair<std::string, std::string> names[] = {
      {"Ana", "Ana"},
      {"  Ana Maria  ", "Ana Maria"},
      {"\t\r\nJoão\n", "João"},
      {"\u00a0\u2003Zé\u3000\u2029", "Zé"},
      {"\u200bBia", "\u200bBia"},  // a zero-width space is not white space
  };
  // Lowercase hex with the version digit 4 and a variant digit of 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (const auto& [given, expected] : names) {
    auto id = connect(given);
    ASSERT_TRUE(id) << id.error().full_text();
    EXPECT_TRUE(std::regex_match(*id, uuid)) << *id;
    ids.insert(*id);
    ASSERT_FALSE(sent.empty());
    // The session ID in the message is the same one returned to the caller.
    EXPECT_EQ(sent.back(), (client_msg::Connect{*id, 123456789, expected}));
  }
  // Five names gave five distinct IDs, so each connect draws a fresh one.
  EXPECT_EQ(ids.size(), std::size(names));
}

TEST_F(ConnectFixture, AnEmptyNameSendsNothing) {
  // Names that are empty or made only of white space, ASCII or Unicode, are rejected before
  // anything is sent.
  for (std::string name : {"", " ", "\t\n\r\v\f", "\u0085\u00a0\u1680\u2028\u202f\u205f\u3000"}) {
    auto id = connect(name);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), ClientError(std::string(text::kEmptyViewerName)));
  }
  EXPECT_TRUE(sent.empty());
}

TEST_F(ConnectFixture, AFailingRandomGeneratorSendsNothing) {
  // The replaced generator always fails, so no session ID can be drawn for this scope.
  test::ScopedRandomSource failing(
      [](std::span<std::byte>) -> std::expected<void, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
      });
  auto id = connect("Ana");
  ASSERT_FALSE(id);
  // The error carries the generator's failure as its only cause, under the session-ID-unavailable
  // message.
  EXPECT_EQ(id.error().message(), text::kSessionIdUnavailable);
  EXPECT_EQ(id.error().causes(),
            std::vector<std::string>{
                std::make_error_code(std::errc::resource_unavailable_try_again).message()});
  EXPECT_TRUE(sent.empty());
}

TEST_F(ConnectFixture, AFailedSendGivesTheTasksError) {
  // The task answers the Connect with an error, which connect returns in place of an ID.
  asio::co_spawn(
      io,
      [this]() -> asio::awaitable<void> {
        auto command = co_await channels.session.commands.receive();
        command->reply.send(failed(std::string(text::kNotConnected)));
      },
      asio::detached);
  auto id = run_to_end(io, channels.handle.connect(123456789, "Ana"));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), ClientError(std::string(text::kNotConnected)));
}

// -- Events -----------------------------------------------------------------------------------

ClientEvent offline(std::uint64_t n) {
  // Numbered events let the tests check order and loss by index.
  return event::Offline{n};
}

TEST(EventSink, PushNeverWaitsAndEventsArriveInOrderThroughBothStages) {
  asio::io_context io;
  auto channels = make_client_channels();
  EventSink& sink = channels.session.events;
  constexpr std::uint64_t kCount = 1000;
  // push never waits, even for 1000 events against a channel of smaller capacity; all of them are
  // counted in the queue.
  for (std::uint64_t i = 0; i < kCount; ++i) sink.push(offline(i));
  EXPECT_EQ(sink.queued(), kCount);

  // Without a receiving application the channel takes 256 and the rest wait in the queue.
  std::size_t forwarded = 0;
  // forward_ready stays true while the channel has room, and try_forward moves one queued event
  // into it.
  while (sink.forward_ready()) {
    ASSERT_EQ(sink.try_forward(), ForwardResult::forwarded);
    ++forwarded;
  }
  EXPECT_EQ(forwarded, kEventChannelCapacity);
  // Once the channel is full, try_forward gives nullopt instead of waiting.
  EXPECT_EQ(sink.try_forward(), std::nullopt);
  EXPECT_EQ(sink.queued(), kCount - kEventChannelCapacity);

  // The application receives at its pace while the task forwards.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (!sink.empty()) EXPECT_EQ(co_await sink.forward_event(), ForwardResult::forwarded);
        // The session ends are dropped only after the queue is empty, so the receiver finds the
        // end after every event.
        auto task_ends = std::move(channels.session);
      },
      asio::detached);
  auto received = run_to_end(io, [&]() -> asio::awaitable<std::vector<ClientEvent>> {
    std::vector<ClientEvent> got;
    while (auto event = co_await channels.events.receive()) got.push_back(std::move(*event));
    co_return got;
  }());
  // Every event arrives before the end of the channel is seen.
  ASSERT_EQ(received.size(), kCount) << "the receiver gets every event before it finds the end";
  for (std::uint64_t i = 0; i < kCount; ++i) EXPECT_EQ(received[i], offline(i));
}

TEST(EventSink, AnAbandonedForwardLosesNoEvent) {
  asio::io_context io;
  auto channels = make_client_channels();
  EventSink& sink = channels.session.events;
  // Two more than the channel holds, so two stay queued after the loop.
  for (std::uint64_t i = 0; i < kEventChannelCapacity + 2; ++i) sink.push(offline(i));
  while (sink.forward_ready()) ASSERT_EQ(sink.try_forward(), ForwardResult::forwarded);

  // The channel is full: forwarding waits and loses to the timer, twice.
  for (int round = 0; round < 2; ++round) {
    // forward_event races a 1 ms timer through ||, which cancels the loser; the index says which
    // one finished, 0 for the forward and 1 for the timer.
    auto winner = run_to_end(io, [&]() -> asio::awaitable<std::size_t> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      auto r = co_await (sink.forward_event() || timer.async_wait(asio::use_awaitable));
      co_return r.index();
    }());
    // The timer wins because the channel stays full.
    EXPECT_EQ(winner, 1u);
    // Both queued events survive the cancelled forward, and nothing extra entered the channel.
    EXPECT_EQ(sink.queued(), 2u);
  }

  std::vector<ClientEvent> received;
  // Each receive frees one slot and a forward refills it at once, until all capacity + 2 events
  // have arrived.
  while (received.size() < kEventChannelCapacity + 2) {
    auto event = channels.events.try_receive();
    ASSERT_TRUE(event);
    received.push_back(std::move(*event));
    if (!sink.empty()) {
      EXPECT_EQ(run_to_end(io, sink.forward_event()), ForwardResult::forwarded);
    }
  }
  // The events arrive in push order, with none lost or duplicated by the abandoned forwards.
  for (std::uint64_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], offline(i));
  // Nothing is left over, so no event was forwarded twice.
  EXPECT_EQ(channels.events.try_receive(), std::nullopt);
}

ClientEvent ringing(std::size_t name_bytes, std::vector<IceServer> servers = {}) {
  // A Ringing event whose name is name_bytes copies of 'd', with the given ICE servers.
  return event::Ringing{"s", std::string(name_bytes, 'd'), std::move(servers)};
}

TEST(EventBytes, CountWhatTheTextsAndListsHold) {
  // The variant's own size is counted for every event, before any heap bytes.
  const std::size_t base = sizeof(ClientEvent);
  EXPECT_EQ(event_bytes(event::Connecting{}), base);
  // A three-byte name fits inside the string object itself and adds nothing.
  EXPECT_EQ(event_bytes(ringing(3)), base) << "a short text lives inside its string";
  const std::size_t long_name = event_bytes(ringing(100000));
  // A 100000-byte name adds at least its length, and less than 100 bytes more.
  EXPECT_GE(long_name, base + 100000);
  EXPECT_LT(long_name, base + 100100);
  // Sixteen servers of eight empty URLs: written in a few hundred bytes, held in several KiB.
  const std::vector<IceServer> servers(kMaxIceServers,
                                       IceServer{.urls = std::vector<std::string>(8)});
  // Each server is counted with its struct and eight string objects, even though the strings are
  // empty.
  EXPECT_GE(event_bytes(ringing(3, servers)),
            base + kMaxIceServers * (sizeof(IceServer) + 8 * sizeof(std::string)));
  const ClientEvent texts =
      event::Error{ErrorCode::internal, std::string(500, 's'), std::string(700, 'm')};
  // 500 + 700 bytes from the error's two texts.
  EXPECT_GE(event_bytes(texts), base + 1200);
  const ClientEvent signal = event::Signal{"s", signal::Offer{std::string(900, 'o')}};
  // The offer's 900-byte text is counted inside the nested signal.
  EXPECT_GE(event_bytes(signal), base + 900);
}

TEST(EventSink, TheChannelFillsByWhatItsEventsHoldAndTheQueueCountsTheRest) {
  auto channels = make_client_channels();
  EventSink& sink = channels.session.events;
  constexpr std::size_t kCount = 60;
  // About 100000 bytes plus the variant per event, so 60 of them far exceed the channel's byte
  // limit.
  const std::size_t each = event_bytes(ringing(100000));
  for (std::size_t i = 0; i < kCount; ++i) sink.push(ringing(100000));
  EXPECT_EQ(sink.queued_bytes(), kCount * each);

  std::size_t forwarded = 0;
  while (sink.forward_ready()) {
    ASSERT_EQ(sink.try_forward(), ForwardResult::forwarded);
    ++forwarded;
  }
  // The channel fills by bytes long before it reaches its count capacity.
  EXPECT_LT(forwarded, kEventChannelCapacity);
  // The channel ends at or past its byte limit, but dropping one event brings it under, so it
  // overshoots by less than one event.
  EXPECT_GE(channels.events.bytes(), kEventChannelBytes);
  EXPECT_LT(channels.events.bytes() - each, kEventChannelBytes);
  // Queued bytes track exactly the events not yet forwarded.
  EXPECT_EQ(sink.queued_bytes(), (kCount - forwarded) * each);

  // Taking one event makes room for the next.
  ASSERT_TRUE(channels.events.try_receive());
  EXPECT_TRUE(sink.forward_ready());
  EXPECT_EQ(sink.try_forward(), ForwardResult::forwarded);
  EXPECT_EQ(sink.queued_bytes(), (kCount - forwarded - 1) * each);
  // mark_closed drops the queue, and its byte count with it.
  sink.mark_closed();
  EXPECT_EQ(sink.queued_bytes(), 0u);
}

TEST(EventSink, ReceiverGoneReportsClosedAndMarkClosedDropsEverything) {
  asio::io_context io;
  auto channels = make_client_channels();
  EventSink& sink = channels.session.events;
  for (std::uint64_t i = 0; i < kEventChannelCapacity + 5; ++i) sink.push(offline(i));
  while (sink.forward_ready()) ASSERT_EQ(sink.try_forward(), ForwardResult::forwarded);

  // Stays empty while the forward waits for room.
  std::optional<ForwardResult> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await sink.forward_event(); },
      asio::detached);
  settle(io);
  EXPECT_FALSE(result) << "forwarding waits for room";
  // Closing the receiving side wakes the waiting forward with channel_closed, so it does not wait
  // forever.
  channels.events.close();
  settle(io);
  ASSERT_EQ(result, ForwardResult::channel_closed);

  // Drops what is queued; later pushes are discarded at once.
  sink.mark_closed();
  EXPECT_TRUE(sink.closed());
  EXPECT_TRUE(sink.empty());
  sink.push(event::Connecting{});
  EXPECT_TRUE(sink.empty()) << "later events are dropped at once";
}

}  // namespace
}  // namespace ondrel::client
