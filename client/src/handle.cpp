#include "ondrel/client/handle.hpp"

#include <utility>

#include "ondrel/client/texts.hpp"
#include "ondrel/client/unicode.hpp"
#include "ondrel/client/uuid.hpp"

namespace ondrel::client {
namespace {

ClientError connection_ended() {
  return ClientError(std::string(text::kConnectionEnded));
}

asio::awaitable<std::expected<std::string, ClientError>> connect_impl(ClientHandle handle,
                                                                      DeviceId target,
                                                                      std::string viewer_name) {
  const std::string_view trimmed = trim_unicode_white_space(viewer_name);
  if (trimmed.empty()) co_return std::unexpected(ClientError(std::string(text::kEmptyViewerName)));
  auto session_id = new_uuid_v4();
  if (!session_id) {
    co_return std::unexpected(
        ClientError::caused_by(std::string(text::kSessionIdUnavailable), session_id.error()));
  }
  ClientMsg msg = client_msg::Connect{*session_id, target, std::string(trimmed)};
  auto sent = co_await client_call(std::move(handle), std::move(msg));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::move(*session_id);
}

asio::awaitable<ClientReply> hangup_impl(ClientHandle handle, std::string session_id,
                                         HangupReason reason) {
  ClientMsg msg = client_msg::Hangup{std::move(session_id), reason};
  co_return co_await client_call(std::move(handle), std::move(msg));
}

}  // namespace

asio::awaitable<std::expected<std::string, ClientError>> ClientHandle::connect(
    DeviceId target, std::string viewer_name) const {
  return connect_impl(*this, target, std::move(viewer_name));
}

asio::awaitable<ClientReply> ClientHandle::hangup(std::string session_id,
                                                  HangupReason reason) const {
  return hangup_impl(*this, std::move(session_id), reason);
}

asio::awaitable<ClientReply> client_call(ClientHandle handle, ClientMsg msg) {
  auto [reply_sender, reply] = make_oneshot<ClientReply>();
  ClientCommand command{std::move(msg), std::move(reply_sender)};
  if (!co_await handle.commands().send(std::move(command))) {
    co_return std::unexpected(connection_ended());
  }
  auto answer = co_await reply.receive();
  if (!answer) co_return std::unexpected(connection_ended());
  co_return std::move(*answer);
}

void EventSink::push(ClientEvent event) {
  if (closed_) return;
  const std::size_t bytes = event_bytes(event);
  queue_.push_back({std::move(event), bytes});
  queued_bytes_ += bytes;
}

std::optional<ForwardResult> EventSink::try_forward() {
  if (queue_.empty()) return ForwardResult::nothing_queued;
  switch (sender_.try_send(queue_.front().event)) {
    case SendStatus::sent:
      queued_bytes_ -= queue_.front().bytes;
      queue_.pop_front();
      return ForwardResult::forwarded;
    case SendStatus::closed:
      return ForwardResult::channel_closed;
    case SendStatus::full:
      break;
  }
  return std::nullopt;
}

asio::awaitable<ForwardResult> EventSink::forward_event() {
  for (;;) {
    if (auto result = try_forward()) co_return *result;
    co_await sender_.wait_send_ready();
  }
}

void EventSink::mark_closed() {
  closed_ = true;
  queue_.clear();
  queued_bytes_ = 0;
}

ClientChannels make_client_channels() {
  auto [command_sender, command_receiver] = make_channel<ClientCommand>(kCommandChannelCapacity);
  auto [event_sender, event_receiver] =
      make_channel<ClientEvent>(kEventChannelCapacity, kEventChannelBytes, &event_bytes);
  auto shared = std::make_shared<ClientShared>();
  return ClientChannels{
      .handle = ClientHandle(std::move(command_sender), shared),
      .events = std::move(event_receiver),
      .session = SessionEnds{.commands = std::move(command_receiver),
                             .events = EventSink(std::move(event_sender)),
                             .shared = shared},
  };
}

}  // namespace ondrel::client
