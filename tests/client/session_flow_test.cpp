// Back-pressure between the server, the session task and an application that does not keep up.
#include "ondrel/client/session.hpp"

#include <gtest/gtest.h>

#include "session_support.hpp"

namespace ondrel::client {
namespace {

using namespace testing;
using test::ServerOptions;
using test::TestSignalingServer;

// The first connection gets no pongs but a WebSocket ping every 50 ms: it stays alive exactly as
// long as the client keeps reading.
Timings flow_timings() {
  Timings t = fast_timings();
  t.keepalive = 100ms;
  t.silence = 600ms;
  return t;
}

struct Flow {
  TestSignalingServer server;
  SpawnedSession session;
  DeviceId id = 0;
};

// By default the first connection lives only while the client reads (see flow_timings); with
// `lasting`, every connection outlives a reading paused for a while.
std::optional<Flow> start_flow(bool lasting = false) {
  auto server = TestSignalingServer::start(
      lasting ? ServerOptions{} : ServerOptions{.faults = {"1:no-pong", "1:ws-pings=0.05"}});
  EXPECT_TRUE(server) << server.error();
  if (!server) return std::nullopt;
  SessionOptions options;
  options.timings = lasting ? fast_timings() : flow_timings();
  Flow flow{std::move(*server), spawn_session(config_for(server->url()), test_identity(), options)};
  std::string seen_text;
  if (!next_as<event::Connecting>(flow.session.events, &seen_text)) return std::nullopt;
  auto on = next_as<event::Online>(flow.session.events, &seen_text);
  EXPECT_TRUE(on) << seen_text;
  if (!on) return std::nullopt;
  flow.id = on->device_id;
  return flow;
}

constexpr int kFloodPairs = 2000;

// Takes `count` events and checks the i-th with expect(event, i); stops at the first failure.
template <class Events, class Expect>
void expect_in_order(Events& events, int count, Expect expect) {
  for (int i = 0; i < count; ++i) {
    NextEvent next = next_event(events);
    ASSERT_TRUE(next.event) << i << ": " << describe(next);
    expect(*next.event, i);
    if (::testing::Test::HasFailure()) return;
  }
}

// Checks that `event` is the `index`-th event of the flood: incoming and hangup, pair after pair.
void expect_flood_event(const ClientEvent& event, int index) {
  const std::string session_id = "carga-" + std::to_string(index / 2);
  if (index % 2 == 0) {
    auto* e = std::get_if<event::Incoming>(&event);
    ASSERT_TRUE(e) << index << ": " << describe(event);
    EXPECT_EQ(e->session_id, session_id);
  } else {
    auto* e = std::get_if<event::Hangup>(&event);
    ASSERT_TRUE(e) << index << ": " << describe(event);
    EXPECT_EQ(e->session_id, session_id);
    EXPECT_EQ(e->reason, HangupReason::ended);
  }
}

TEST(SessionFlow, SlowApplicationStopsTheReadingAtTheThreshold) {
  auto flow = start_flow();
  ASSERT_TRUE(flow);
  auto& events = flow->session.events;
  ASSERT_TRUE(flow->server.command("flood " + std::to_string(flow->id) + " " +
                                   std::to_string(kFloodPairs)));
  // The channel fills up and stays full while the application does not receive.
  ASSERT_TRUE(eventually([&] { return events.size() == kEventChannelCapacity; }));
  // Requests are still answered.
  auto reply = call(flow->session.handle.hangup("carga-0", HangupReason::ended));
  EXPECT_TRUE(reply) << reply.error().full_text();
  // With the reading stopped, the server's pings go unread, so the connection falls silent and
  // ends; the client then reconnects (the second connection has no faults).
  ASSERT_TRUE(eventually([&] {
    auto connections = flow->server.connections();
    return connections && *connections == 2;
  }));
  EXPECT_EQ(events.size(), kEventChannelCapacity);

  // What was read: 256 events in the channel and 1024 in the task's queue, then nothing more.
  const int read = static_cast<int>(kEventChannelCapacity + kReadPauseQueuedEvents);
  expect_in_order(events, read, expect_flood_event);
  if (::testing::Test::HasFailure()) return;
  // Every pair was complete, so no session is left to hang up.
  ONDREL_ASSERT_NEXT(off, event::Offline, events);
  EXPECT_LE(off.retry_in_secs, 2u);
  ONDREL_ASSERT_NEXT(c, event::Connecting, events);
  ONDREL_ASSERT_NEXT(on, event::Online, events);
  flow->session.handle.shutdown();
}

TEST(SessionFlow, ApplicationThatKeepsUpGetsEveryEvent) {
  auto flow = start_flow();
  ASSERT_TRUE(flow);
  auto& events = flow->session.events;
  ASSERT_TRUE(flow->server.command("flood " + std::to_string(flow->id) + " " +
                                   std::to_string(kFloodPairs)));
  expect_in_order(events, 2 * kFloodPairs, expect_flood_event);
  if (::testing::Test::HasFailure()) return;
  auto connections = flow->server.connections();
  ASSERT_TRUE(connections);
  EXPECT_EQ(*connections, 1);
  flow->session.handle.shutdown();
}

// "ringing" messages of this many bytes, nearly all of it the device name that each event keeps:
// the flood holds several times what the event channel and the task's queue may hold together,
// and a small part of what their counts would let in.
constexpr std::size_t kLargeMessageBytes = 200000;
constexpr int kLargeFlood = 100;

std::string large_flood(DeviceId id) {
  return "flood-ringing " + std::to_string(id) + " " + std::to_string(kLargeFlood) + " " +
         std::to_string(kLargeMessageBytes) + " 1";
}

void expect_large_event(const ClientEvent& event, int index) {
  auto* e = std::get_if<event::Ringing>(&event);
  ASSERT_TRUE(e) << index << ": " << describe(event);
  EXPECT_EQ(e->session_id, "carga-" + std::to_string(index));
  EXPECT_GT(e->device_name.size(), kLargeMessageBytes - 100);
}

TEST(SessionFlow, LargeEventsStopTheReadingAtTheByteBudget) {
  auto flow = start_flow();
  ASSERT_TRUE(flow);
  auto& events = flow->session.events;
  ASSERT_TRUE(flow->server.command(large_flood(flow->id)));
  // The channel fills up by what its events hold, long before its count.
  ASSERT_TRUE(eventually([&] { return events.bytes() >= kEventChannelBytes; }));
  const std::size_t in_channel = events.size();
  EXPECT_LT(in_channel, kEventChannelCapacity);
  // The reading stops, so the server's pings go unread and the connection falls silent and ends.
  ASSERT_TRUE(eventually([&] {
    auto connections = flow->server.connections();
    return connections && *connections >= 2;
  }));
  EXPECT_EQ(events.size(), in_channel);

  // What was read: the channel's events, then events queued until they held more than the
  // budget, and nothing after that.
  std::size_t queued_bytes = 0;
  std::size_t last_bytes = 0;
  int read = 0;
  for (;; ++read) {
    NextEvent next = next_event(events);
    ASSERT_TRUE(next.event) << read << ": " << describe(next);
    if (std::holds_alternative<event::Offline>(*next.event)) break;
    expect_large_event(*next.event, read);
    if (::testing::Test::HasFailure()) return;
    if (static_cast<std::size_t>(read) >= in_channel) {
      last_bytes = event_bytes(*next.event);
      queued_bytes += last_bytes;
    }
  }
  EXPECT_GT(queued_bytes, kReadPauseQueuedBytes);
  EXPECT_LE(queued_bytes - last_bytes, kReadPauseQueuedBytes);
  EXPECT_LT(read, kLargeFlood);
  flow->session.handle.shutdown();
}

TEST(SessionFlow, ReadingResumesAsLargeEventsDrain) {
  auto flow = start_flow(/*lasting=*/true);
  ASSERT_TRUE(flow);
  auto& events = flow->session.events;
  ASSERT_TRUE(flow->server.command(large_flood(flow->id)));
  // The application is behind: the channel is full by what its events hold.
  ASSERT_TRUE(eventually([&] { return events.bytes() >= kEventChannelBytes; }));
  // As it takes events, the task reads again: every message arrives, in order, on the one
  // connection.
  expect_in_order(events, kLargeFlood, expect_large_event);
  if (::testing::Test::HasFailure()) return;
  auto connections = flow->server.connections();
  ASSERT_TRUE(connections);
  EXPECT_EQ(*connections, 1);
  flow->session.handle.shutdown();
}

TEST(SessionFlow, DroppedReceiverNeverStopsTheReading) {
  auto flow = start_flow();
  ASSERT_TRUE(flow);
  { auto dropped = std::move(flow->session.events); }
  // Twice as many events as would stop a reading blocked by its own queue.
  ASSERT_TRUE(flow->server.command("flood " + std::to_string(flow->id) + " " +
                                   std::to_string(kFloodPairs)));
  // Longer than the silence that a stopped reading would run into.
  std::this_thread::sleep_for(3 * flow_timings().silence);
  auto connections = flow->server.connections();
  ASSERT_TRUE(connections);
  EXPECT_EQ(*connections, 1);
  // The client still logs in, relays requests and keeps its connection.
  auto reply = call(flow->session.handle.hangup("carga-0", HangupReason::ended));
  EXPECT_TRUE(reply) << reply.error().full_text();
  auto online = flow->server.online();
  ASSERT_TRUE(online);
  EXPECT_EQ(*online, std::vector<std::uint32_t>{flow->id});
  flow->session.handle.shutdown();
}

}  // namespace
}  // namespace ondrel::client
