#pragma once
// The one user setting kept from one run to the next, the viewer name, in "settings.json" in the
// per-user data folder.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace ondrel::app {

inline constexpr const char* kSettingsFileName = "settings.json";
// The temporary file is the settings path with this extension in place of its own.
inline constexpr const char* kSettingsTempExtension = ".json.tmp";
// The file holds the viewer name and is the user's alone.
inline constexpr unsigned kSettingsFileMode = 0600;

struct Settings {
  std::optional<std::string> viewer_name{};  // already cleaned by valid_viewer_name
};

// The viewer name stored at `path`, cleaned, when the file is strict JSON of the expected form
// and the name is valid; otherwise none. Never fails, prints nothing, never rewrites the file.
std::optional<std::string> load_settings(const std::filesystem::path& path);

// Writes the record to a new owner-only temporary file beside `path` (never through a link left
// at that name), flushes it to stable storage, renames it over `path` and flushes the folder,
// creating the folder first (owner-only). The error is that of the first step that failed;
// `path` itself changes only by the rename.
std::expected<void, std::error_code> save_settings(const std::filesystem::path& path,
                                                   const Settings& settings);

}  // namespace ondrel::app
