#pragma once
// The client's face towards the application: its configuration, the handle through which it
// sends requests, the commands with their one-shot replies, and the session task's event outlet.
//
// Flow: ClientHandle --(command channel, 64)--> session task --EventSink queue (never waits;
// the task stops reading the server while it holds too much)--> (event channel, 256 events or
// kEventChannelBytes) --> application. See make_client_channels for the ends each side holds.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "ondrel/client/channel.hpp"
#include "ondrel/client/error.hpp"
#include "ondrel/client/events.hpp"
#include "ondrel/client/messages.hpp"

namespace ondrel::client {

inline constexpr std::size_t kCommandChannelCapacity = 64;
inline constexpr std::size_t kEventChannelCapacity = 256;
// The event channel is also full once its events hold this much memory (event_bytes): one server
// message can hold up to its size limit, so 256 of them could hold 64 MiB.
inline constexpr std::size_t kEventChannelBytes = std::size_t{4} << 20;

// What the application gives the client when it starts it.
struct ClientConfig {
  std::string server_url;   // WebSocket URL of the signaling server
  std::string app_version;  // sent in hello
  std::string device_name;  // sent in hello
  Platform platform = Platform::linux;
};

// What every handle shares with its session task.
struct ClientShared {
  StopSignal stop;
};

// The outcome of one request: sent, or why not.
using ClientReply = std::expected<void, ClientError>;

// One request in the command channel. The session task answers it exactly once through
// `reply`; dropping the command unanswered makes the requester fail with kConnectionEnded.
struct ClientCommand {
  ClientMsg msg;
  OneshotSender<ClientReply> reply;
};

using CommandSender = ChannelSender<ClientCommand>;
using CommandReceiver = ChannelReceiver<ClientCommand>;
using EventSender = ChannelSender<ClientEvent>;
using EventReceiver = ChannelReceiver<ClientEvent>;

// The application's handle on one running session task. Copies send into the same command
// channel and share the stop signal; when every copy is gone the task finds its channel closed.
// Usable from any thread or task at once.
class ClientHandle {
 public:
  ClientHandle(CommandSender commands, std::shared_ptr<ClientShared> shared)
      : commands_(std::move(commands)), shared_(std::move(shared)) {}

  // Asks the server to call `target` on behalf of `viewer_name` (trimmed of Unicode white
  // space); gives the new session ID once the message was sent.
  asio::awaitable<std::expected<std::string, ClientError>> connect(DeviceId target,
                                                                   std::string viewer_name) const;
  // Ends a session.
  asio::awaitable<ClientReply> hangup(std::string session_id, HangupReason reason) const;
  // Fires the stop signal and returns at once; calling it again changes nothing.
  void shutdown() const { shared_->stop.fire(); }

  const CommandSender& commands() const { return commands_; }
  const std::shared_ptr<ClientShared>& shared() const { return shared_; }

 private:
  CommandSender commands_;
  std::shared_ptr<ClientShared> shared_;
};

// Sends `msg` through the command channel (waiting for room) and waits for its answer, with no
// time limit. Fails with kConnectionEnded when the session task has ended before or meanwhile.
asio::awaitable<ClientReply> client_call(ClientHandle handle, ClientMsg msg);

enum class ForwardResult {
  forwarded,       // the oldest queued event went into the event channel
  channel_closed,  // the application's receiver is gone (then call mark_closed)
  nothing_queued   // the queue was empty: nothing to move
};

// The session task's event outlet: a queue in front of the bounded event channel, so the task
// never waits on the application; the task bounds it by reading no more from the server while
// it holds too many events or too much memory. Owned and used by the session task alone.
class EventSink {
 public:
  explicit EventSink(EventSender sender) : sender_(std::move(sender)) {}

  // Appends the event (dropped once closed). Never waits.
  void push(ClientEvent event);

  std::size_t queued() const { return queue_.size(); }
  // What the queued events hold in memory (event_bytes).
  std::size_t queued_bytes() const { return queued_bytes_; }
  bool empty() const { return queue_.empty(); }
  bool closed() const { return closed_; }

  // True when try_forward would not have to wait: the channel has room or is closed.
  bool forward_ready() const { return sender_.send_ready(); }
  // Moves the oldest queued event into the channel without waiting; std::nullopt when the
  // channel is full.
  std::optional<ForwardResult> try_forward();
  // Waits until the channel has a free place (no time limit), then moves the oldest queued
  // event there. Abandoning it while it waits loses nothing: an event
  // leaves the queue only together with its place in the channel.
  asio::awaitable<ForwardResult> forward_event();
  // The channel's receiver is gone: empty the queue and drop every later event.
  void mark_closed();

 private:
  struct Queued {
    ClientEvent event;
    std::size_t bytes;
  };
  std::deque<Queued> queue_;
  std::size_t queued_bytes_ = 0;
  EventSender sender_;
  bool closed_ = false;
};

// What the session task owns.
struct SessionEnds {
  CommandReceiver commands;
  EventSink events;
  std::shared_ptr<ClientShared> shared;
};

// Everything one client generation needs: the handle and the event receiver go to the
// application, `session` to the session task.
struct ClientChannels {
  ClientHandle handle;
  EventReceiver events;
  SessionEnds session;
};

// A command channel (64), an event channel (256 events, kEventChannelBytes), a fresh stop signal
// and an empty EventSink.
ClientChannels make_client_channels();

}  // namespace ondrel::client
