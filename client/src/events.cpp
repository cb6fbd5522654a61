#include "ondrel/client/events.hpp"

namespace ondrel::client {
namespace {

// What the allocator adds to every block it hands out, about.
constexpr std::size_t kBlockOverhead = 16;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Heap bytes of a text: none while it fits in the string's own buffer.
std::size_t heap_bytes(const std::string& text) {
  static const std::size_t kInline = std::string().capacity();
  return text.capacity() > kInline ? text.capacity() + 1 + kBlockOverhead : 0;
}

std::size_t heap_bytes(const std::optional<std::string>& text) {
  return text ? heap_bytes(*text) : 0;
}

template <class T>
std::size_t block_bytes(const std::vector<T>& list) {
  return list.capacity() == 0 ? 0 : list.capacity() * sizeof(T) + kBlockOverhead;
}

std::size_t heap_bytes(const IceServer& server) {
  std::size_t bytes =
      block_bytes(server.urls) + heap_bytes(server.username) + heap_bytes(server.credential);
  for (const auto& url : server.urls) bytes += heap_bytes(url);
  return bytes;
}

std::size_t heap_bytes(const std::vector<IceServer>& servers) {
  std::size_t bytes = block_bytes(servers);
  for (const auto& server : servers) bytes += heap_bytes(server);
  return bytes;
}

std::size_t heap_bytes(const SignalData& data) {
  return std::visit(Overloaded{
                        [](const signal::Offer& offer) { return heap_bytes(offer.sdp); },
                        [](const signal::Answer& answer) { return heap_bytes(answer.sdp); },
                        [](const signal::Candidate& candidate) {
                          return heap_bytes(candidate.candidate) + heap_bytes(candidate.sdp_mid);
                        },
                        [](const signal::EndOfCandidates&) -> std::size_t { return 0; },
                    },
                    data);
}

}  // namespace

std::size_t event_bytes(const ClientEvent& event) {
  const std::size_t held = std::visit(
      Overloaded{
          [](const event::Incoming& e) {
            return heap_bytes(e.session_id) + heap_bytes(e.viewer_name) + heap_bytes(e.ice_servers);
          },
          [](const event::Ringing& e) {
            return heap_bytes(e.session_id) + heap_bytes(e.device_name) + heap_bytes(e.ice_servers);
          },
          [](const event::Signal& e) { return heap_bytes(e.session_id) + heap_bytes(e.data); },
          [](const event::Hangup& e) { return heap_bytes(e.session_id); },
          [](const event::Error& e) { return heap_bytes(e.session_id) + heap_bytes(e.message); },
          [](const auto&) -> std::size_t { return 0; },
      },
      event);
  return sizeof(ClientEvent) + held;
}

}  // namespace ondrel::client
