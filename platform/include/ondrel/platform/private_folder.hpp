#pragma once
// A folder held open after checking that only this user can put anything in it: where the
// single-instance lock and socket live. Its entries are reached through the open folder, so a
// folder swapped for another one (or for a link) after the check is never used.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ondrel::platform {

class PrivateFolder {
 public:
  // Opens `path` when it is a real folder (a link at that name is refused, never followed),
  // owned by the effective user, with no permission bit for group or others (mode 0700).
  // Otherwise the error says why: too_many_symbolic_link_levels (a link), not_a_directory,
  // permission_denied (another owner or a wider mode), or the system's error.
  static std::expected<PrivateFolder, std::error_code> open(const std::filesystem::path& path);

  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();

  // A path to the entry `name` that goes through this open folder ("/proc/self/fd/N/name"): the
  // same wherever the folder was found, and short enough for a socket address.
  std::string entry(std::string_view name) const;

 private:
  explicit PrivateFolder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace ondrel::platform
