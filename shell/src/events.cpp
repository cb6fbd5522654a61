#include "ondrel/shell/events.hpp"

#include <algorithm>

namespace ondrel::shell {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

std::uint64_t EventHub::listen(std::string window_label, std::string event, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  listeners_.push_back({id, std::move(window_label), std::move(event), handler});
  return id;
}

void EventHub::unlisten(std::string_view window_label, std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) {
    return l.id == id && l.window_label == window_label && l.event == event;
  });
}

void EventHub::forget_window(std::string_view window_label) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.window_label == window_label; });
}

std::vector<EventHub::Target> EventHub::targets(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<Target> out;
  for (const auto& l : listeners_) {
    if (l.event == event) out.push_back({l.window_label, l.handler});
  }
  return out;
}

}  // namespace ondrel::shell
