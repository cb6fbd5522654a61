#include "main/settings.hpp"

#include <unistd.h>

#include <cerrno>
#include <span>
#include <string_view>

#include "app/names.hpp"
#include "ondrel/json/reader.hpp"
#include "ondrel/json/writer.hpp"
#include "ondrel/platform/files.hpp"

namespace ondrel::app {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

// The file's bytes, through a link at its name. Only a regular file is opened, so nothing there
// makes it wait, and no more than one byte past kSettingsMaxBytes is ever read.
std::optional<std::string> read_settings_file(const std::filesystem::path& path) {
  auto opened = platform::open_regular_file(path);
  if (!opened) return std::nullopt;
  // One byte past the bound tells a file that is too large.
  std::string bytes(kSettingsMaxBytes + 1, '\0');
  auto size = opened->file.read_up_to(std::as_writable_bytes(std::span(bytes)));
  if (!size || *size > kSettingsMaxBytes) return std::nullopt;
  bytes.resize(*size);
  return bytes;
}

// Writes `text` to `path` as a new owner-only file, flushes it to stable storage and closes it.
// Whatever has that name first (a file left by a failed save, or a link planted there) is
// removed, never written through.
std::expected<void, std::error_code> write_flushed(const std::filesystem::path& path,
                                                   std::string_view text) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  auto file = platform::create_new_file(path, kSettingsFileMode);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write_all(std::as_bytes(std::span(text))); !written) return written;
  // Without this a crash soon after the rename can leave an empty settings file behind.
  if (auto synced = file->sync(); !synced) return synced;
  return file->close();
}

// The stored name, present or not, when the text is a record of the expected form.
std::optional<std::optional<std::string>> stored_name(const json::Value& name) {
  if (name.is_null()) return std::optional<std::string>{};
  if (const std::string* text = name.if_string()) return std::optional<std::string>{*text};
  return std::nullopt;
}

std::optional<std::optional<std::string>> read_record(const json::Value& root) {
  if (const json::Object* members = root.if_object()) {
    const json::Value* name = nullptr;
    for (const auto& [key, value] : *members) {
      if (key != "viewer_name") continue;
      if (name) return std::nullopt;  // the name given twice
      name = &value;
    }
    if (!name) return std::optional<std::string>{};
    return stored_name(*name);
  }
  if (const json::Array* elements = root.if_array()) {
    if (elements->empty()) return std::optional<std::string>{};
    if (elements->size() > 1) return std::nullopt;
    return stored_name(elements->front());
  }
  return std::nullopt;
}

std::string record_text(const Settings& settings) {
  if (!settings.viewer_name) return "{}";
  std::string text = "{\n  \"viewer_name\": ";
  json::write_string(text, *settings.viewer_name);
  text += "\n}";
  return text;
}

}  // namespace

std::optional<std::string> load_settings(const std::filesystem::path& path) {
  auto bytes = read_settings_file(path);
  if (!bytes) return std::nullopt;
  auto root = json::parse(*bytes);
  if (!root) return std::nullopt;
  auto record = read_record(*root);
  if (!record || !*record) return std::nullopt;
  return valid_viewer_name(**record);
}

std::expected<void, std::error_code> save_settings(const std::filesystem::path& path,
                                                   const Settings& settings) {
  const auto folder = path.parent_path();
  if (!folder.empty()) {
    if (auto made = platform::create_own_folder(folder); !made) return made;
  }
  auto temp = path;
  temp.replace_extension(kSettingsTempExtension);
  if (auto written = write_flushed(temp, record_text(settings)); !written) return written;
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(last_error());
  // The new name, too, must survive a power cut.
  return platform::sync_directory(folder);
}

}  // namespace ondrel::app
