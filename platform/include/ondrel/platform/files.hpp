#pragma once
// The few file operations whose exact system behaviour the key and settings files rely on:
// create-new, flush to the storage device, a hard link that never replaces, a rename that does,
// owner-only folders. Errors are the system's error codes.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

namespace ondrel::platform {

// Folders that hold the user's private files: owner only.
inline constexpr unsigned kPrivateFolderMode = 0700;

// What fstat tells about an open file.
struct FileStatus {
  bool regular = false;        // a regular file (not a FIFO, device, folder or socket)
  bool owned_by_user = false;  // its owner is the effective user
  unsigned permissions = 0;    // the low 12 bits of its mode
};

struct RegularFile;
struct OpenRefusal;

// An open file descriptor; closed when destroyed. Every descriptor is close-on-exec.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  // Reads what is available up to out.size() bytes; 0 at the end of the file.
  std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> out);
  // Reads until `out` is full or the file ends, whichever comes first; gives the bytes read.
  std::expected<std::size_t, std::error_code> read_up_to(std::span<std::byte> out);
  // Writes every byte (an interrupted write is retried; a write that takes none is an error).
  std::expected<void, std::error_code> write_all(std::span<const std::byte> data);
  // Returns once the data is on the storage device (fsync).
  std::expected<void, std::error_code> sync();
  // Closes now, reporting the error that close itself may give.
  std::expected<void, std::error_code> close();
  // The file's permission bits (the low 12 bits of its mode).
  std::expected<unsigned, std::error_code> permissions() const;
  std::expected<FileStatus, std::error_code> status() const;
  // Sets the file's permission bits.
  std::expected<void, std::error_code> set_permissions(unsigned mode);

 private:
  friend std::expected<RegularFile, OpenRefusal> open_regular_file(const std::filesystem::path&);
  friend std::expected<File, std::error_code> create_new_file(const std::filesystem::path&,
                                                              unsigned mode);
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

// An open regular file and what fstat told about it.
struct RegularFile {
  File file;
  FileStatus status;
};
// Why open_regular_file gave no file.
struct OpenRefusal {
  // Something stands at the name but leads to no regular file: a folder, FIFO, device or socket
  // there or where a link there leads, or a link that leads nowhere (dangling, through something
  // that is no folder, or round a loop).
  bool not_a_file = false;
  // Always set: EISDIR for a folder, not_a_regular_file_error() for a FIFO, device or socket,
  // the system's own error for a link to nowhere and for every other failure.
  std::error_code error{};

  // No file and no link at the name, or a folder on the way to it is missing.
  bool nothing_there() const {
    return !not_a_file && error == std::errc::no_such_file_or_directory;
  }
};
// The reason given for a FIFO, device or socket where a regular file was to be read.
std::error_code not_a_regular_file_error();
// Opens `path` for reading when it is a regular file, following links at its last name. Nothing
// else is ever opened for reading, so a FIFO never blocks and a device node never sees an open:
// the name is first resolved to a descriptor that reads nothing (O_PATH), checked with fstat,
// and only a regular file is then opened, as that same file, however the name changes meanwhile.
std::expected<RegularFile, OpenRefusal> open_regular_file(const std::filesystem::path& path);
// Creates `path` for writing with permission bits `mode`; fails if anything has that name, a
// symbolic link included (its target is never opened).
std::expected<File, std::error_code> create_new_file(const std::filesystem::path& path,
                                                     unsigned mode);
// Creates the folder and its missing parents, each new one owner-only (kPrivateFolderMode);
// success when it exists already.
std::expected<void, std::error_code> create_directories(const std::filesystem::path& path);
// The same for a folder that belongs to the program (its data folder, say): when `path` exists
// already as a real folder of this user, it also loses its group and other permission bits.
// Parents that exist already, a link at `path` and a folder of another user are left as they are.
std::expected<void, std::error_code> create_own_folder(const std::filesystem::path& path);
// Flushes the folder's entries (new names, renames) to the storage device. A file system that
// cannot flush a folder counts as success.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& path);
// Makes `link` a new name of `existing`; never replaces: fails with file_exists when taken.
std::expected<void, std::error_code> hard_link(const std::filesystem::path& existing,
                                               const std::filesystem::path& link);
// Renames `from` to `to`, replacing a file there.
std::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);
// Deletes a file; the outcome is not reported.
void remove_file(const std::filesystem::path& path) noexcept;

}  // namespace ondrel::platform
