#pragma once
// The one user setting kept from one run to the next, the viewer name, in "settings.json" in the
// per-user data folder.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ondrel::app {

inline constexpr const char* kSettingsFileName = "settings.json";
// The temporary file is the settings path with this extension in place of its own.
inline constexpr const char* kSettingsTempExtension = ".json.tmp";
// The file holds the viewer name and is the user's alone.
inline constexpr unsigned kSettingsFileMode = 0600;
// Largest settings file read: the record the program writes is a few hundred bytes at most
// (a name of 40 characters, each escaped at worst), with room for a file edited by hand.
inline constexpr std::size_t kSettingsMaxBytes = 4096;
// Notices of load_settings, each followed by the settings path.
inline constexpr std::string_view kSettingsNotAFileText =
    "as configurações não são um arquivo comum e foram ignoradas: ";
inline constexpr std::string_view kSettingsTooLargeText =
    "as configurações são grandes demais e foram ignoradas: ";

struct Settings {
  std::optional<std::string> viewer_name{};  // already cleaned by valid_viewer_name
};

// Why the bytes of the settings file were not read.
enum class SettingsRefusal {
  unreadable,  // missing, no access, a read error
  not_a_file,  // a folder, FIFO, device or socket at the name or behind a link, a dangling link
  too_large    // more than kSettingsMaxBytes
};

// Gets one line of text for the user about a settings file that was set aside.
using SettingsNotice = std::function<void(std::string_view text)>;

// The viewer name stored at `path`, cleaned, when the file is strict JSON of the expected form
// and the name is valid; otherwise none. Never fails and never rewrites the file. A link at the
// file's name is followed; only a regular file is opened, so nothing there can make it wait, and
// at most kSettingsMaxBytes is read: anything that is no regular file of at most that size gives
// no name, and `notice` is told.
std::optional<std::string> load_settings(const std::filesystem::path& path,
                                         const SettingsNotice& notice = {});

// Writes the record to a new owner-only temporary file beside `path` (never through a link left
// at that name), flushes it to stable storage, renames it over `path` and flushes the folder,
// creating the folder first (owner-only). The error is that of the first step that failed;
// `path` itself changes only by the rename, which replaces a link there with the new file and
// leaves what the link pointed at as it was.
std::expected<void, std::error_code> save_settings(const std::filesystem::path& path,
                                                   const Settings& settings);

}  // namespace ondrel::app
