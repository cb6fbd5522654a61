#pragma once
// The one user setting kept from one run to the next, the viewer name, in "settings.json" in the
// per-user data folder.
#include <cstddef>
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
// Largest settings file read: the program writes a few hundred bytes at most (a name of 40
// characters, each escaped at worst), but a record may carry other keys, written by hand or by
// another tool, and any such record stays well below this.
inline constexpr std::size_t kSettingsMaxBytes = 64 * 1024;

struct Settings {
  std::optional<std::string> viewer_name{};  // already cleaned by valid_viewer_name
};

// The viewer name stored at `path`, cleaned, when the file is strict JSON of the expected form
// and the name is valid; otherwise none. Never fails, never rewrites the file and prints nothing.
// A link at the file's name is followed; only a regular file is opened, so nothing there can make
// it wait, and at most kSettingsMaxBytes is read: anything that is no regular file of at most that
// size gives no name.
std::optional<std::string> load_settings(const std::filesystem::path& path);

// Writes the record to a new owner-only temporary file beside `path` (never through a link left
// at that name), flushes it to stable storage, renames it over `path` and flushes the folder,
// creating the folder first (owner-only). The error is that of the first step that failed;
// `path` itself changes only by the rename, which replaces a link there with the new file and
// leaves what the link pointed at as it was.
std::expected<void, std::error_code> save_settings(const std::filesystem::path& path,
                                                   const Settings& settings);

}  // namespace ondrel::app
