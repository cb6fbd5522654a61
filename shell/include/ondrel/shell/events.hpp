#pragma once
// The page's event listeners: which callback of which web view hears which event.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::shell {

// Event names hold only ASCII letters and digits, "-", "/", ":" and "_" ("ondrel://state").
bool valid_event_name(std::string_view name);

class EventHub {
 public:
  struct Target {
    std::string window_label;
    std::uint64_t handler = 0;  // the page's callback number
  };

  // Registers a listener and gives its id (counted from 1).
  std::uint64_t listen(std::string window_label, std::string event, std::uint64_t handler);
  // Removes the listener `id` of `event` in that window; an unknown one is ignored.
  void unlisten(std::string_view window_label, std::string_view event, std::uint64_t id);
  // Drops every listener of a window whose page went away (reload, close).
  void forget_window(std::string_view window_label);
  // The listeners of `event`, in the order they were registered.
  std::vector<Target> targets(std::string_view event) const;

 private:
  struct Listener {
    std::uint64_t id;
    std::string window_label;
    std::string event;
    std::uint64_t handler;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::vector<Listener> listeners_;
};

}  // namespace ondrel::shell
