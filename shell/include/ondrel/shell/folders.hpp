#pragma once
// The application's per-user folders, resolved from the templates of the configuration.
#include <expected>
#include <filesystem>
#include <string_view>

#include "ondrel/platform/folders.hpp"
#include "ondrel/shell/context.hpp"
#include "ondrel/shell/error.hpp"

namespace ondrel::shell {

enum class FolderKind { config, data, local_data, cache, log };

// A set template gives its base folder joined with its relative part; an unset one gives the
// kind's base folder joined with the identifier (for the log, that folder's "logs"). On Linux the
// roaming and the local data folder are the same ($XDG_DATA_HOME).
std::expected<std::filesystem::path, ShellError> resolve_app_folder(
    FolderKind kind, const AppFolders& folders, std::string_view identifier,
    const platform::EnvLookup& env = platform::process_env);

}  // namespace ondrel::shell
