#pragma once
// The per-user base folders of the XDG base-directory rules: where user data lives and where the
// per-session runtime files (sockets, locks) go.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel::platform {

// Reads one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

enum class BaseFolder { data, config, cache, runtime };

// The folder of that kind: its XDG variable when it holds an absolute path, else the default
// below the home folder ($HOME, else the password database). The runtime folder has no default:
// without an absolute $XDG_RUNTIME_DIR it is an error. The error text is for diagnostics.
std::expected<std::filesystem::path, std::string> base_folder(BaseFolder kind,
                                                              const EnvLookup& env = process_env);

}  // namespace ondrel::platform
