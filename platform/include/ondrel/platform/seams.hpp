#pragma once
// Two points where a test program may step in: before each file operation of files.hpp, and in
// place of the system's random generator. The library's own definitions are weak and change
// nothing, so the program users run has no way in; a test program links strong definitions of
// its own in their place.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

namespace ondrel::platform {

// The file operations of files.hpp, as a test sees them.
enum class FileOp {
  open,
  create_new,
  read,
  write,
  sync,
  close,
  create_directories,
  link,
  rename,
  sync_directory
};

namespace seam {

// Runs before each file operation; an error given fails the operation with it. `first` is the
// operation's path (for link: the existing file; for rename: the source; for read, write, sync
// and close: the open file's path; for sync_directory: the folder); `second` the link name or
// rename target (empty for the others).
std::optional<std::error_code> before_file_op(FileOp op, const std::filesystem::path& first,
                                              const std::filesystem::path& second = {});

// Fills `out` in place of the system's generator and gives the outcome, or gives nothing to leave
// it to the system's generator.
std::optional<std::expected<void, std::error_code>> replace_random(std::span<std::byte> out);

}  // namespace seam
}  // namespace ondrel::platform
