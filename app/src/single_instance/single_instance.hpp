#pragma once
// The single-instance guard: one running copy of the program per user session. The first copy
// holds the lock file "{identifier}-sim" and listens on the Unix socket "{identifier}-siw", both
// in $XDG_RUNTIME_DIR when that folder is private to the user, else in
// "$XDG_CACHE_HOME/{identifier}" (created owner-only). A later copy finds the lock held, hands
// its working directory and arguments over the socket to a listener of the same user and ends
// with exit code 0; the first copy's callback brings its window forward. A copy that finds the
// lock held but no listener of its user runs unguarded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ondrel/platform/folders.hpp"
#include "ondrel/shell/app.hpp"
#include "single_instance/handover.hpp"

namespace ondrel::app {

inline constexpr std::string_view kSingleInstancePluginName = "single-instance";
inline constexpr std::string_view kLockSuffix = "-sim";
inline constexpr std::string_view kSocketSuffix = "-siw";
// How long a second copy waits for the first copy to take its hand-over.
inline constexpr std::chrono::milliseconds kHandoverTimeout{10000};
// A hand-over longer than this is refused (command lines are far shorter).
inline constexpr std::uint32_t kMaxHandoverBytes = 16u << 20;

// The first copy's callback: application handle, the second copy's arguments (beginning with its
// program path) and its working directory. Runs on the shell's UI thread.
using SecondInstanceCallback = std::function<void(
    const shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;

// Brings the window "main" forward: unminimize, show, focus; failures are ignored, and without
// the window nothing is done. The arguments and the folder are not used.
void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

struct SingleInstanceOptions {
  // Where $XDG_RUNTIME_DIR, $XDG_CACHE_HOME and $HOME come from.
  platform::EnvLookup env = platform::process_env;
  std::chrono::milliseconds handover_timeout = kHandoverTimeout;
};

// The guard as a plug-in of the shell: its setup runs during the build (and ends the process
// after a hand-over); its run-event handler cleans up on the exit event.
shell::Plugin single_instance(SecondInstanceCallback callback, SingleInstanceOptions options = {});

// Sends one hand-over message to the socket at `path` and waits, within `timeout` in all, for the
// answer. False when nobody listens there, or the listener is not of this user (then nothing is
// written); true once the message could be offered to this user's listener (whatever happens
// afterwards).
bool send_handover(const std::string& path, std::uint32_t kind, std::string_view payload,
                   std::chrono::milliseconds timeout);

}  // namespace ondrel::app
