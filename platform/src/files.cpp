#include "ondrel/platform/files.hpp"
#include "ondrel/platform/seams.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

namespace ondrel::platform {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

FileStatus status_from(const struct stat& info) {
  return FileStatus{.regular = S_ISREG(info.st_mode),
                    .owned_by_user = info.st_uid == ::geteuid(),
                    .permissions = static_cast<unsigned>(info.st_mode & 07777)};
}

// Each entry leads to what this process's descriptor of that number refers to.
constexpr std::string_view kOwnDescriptors = "/proc/self/fd/";
// The text of not_a_regular_file_error(), in the language of the program's other messages.
constexpr std::string_view kNotARegularFileText = "não é um arquivo comum";

int open_retrying(const char* path, int flags) {
  for (;;) {
    const int fd = ::open(path, flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// No system error says "not a regular file", which is what the user needs to read.
class FileErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ondrel.files"; }
  std::string message(int) const override { return std::string(kNotARegularFileText); }
};

// Why a name that leads to something other than a regular file is not read.
std::error_code not_regular_reason(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return {EISDIR, std::system_category()};
  return not_a_regular_file_error();
}

// Whether resolving `path` failed with `error` because the link at its last name leads to no
// file: dangling, into something that is no folder, or round in a loop. A link whose target is
// only out of reach (no access) is not one of these.
bool is_link_to_nowhere(const std::filesystem::path& path, const std::error_code& error) {
  if (error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory &&
      error != std::errc::too_many_symbolic_link_levels) {
    return false;
  }
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

std::error_code not_a_regular_file_error() {
  static const FileErrorCategory category;
  return {1, category};
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::error_code> File::read_some(std::span<std::byte> out) {
  if (auto injected = seam::before_file_op(FileOp::read, path_)) return std::unexpected(*injected);
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<std::size_t, std::error_code> File::read_up_to(std::span<std::byte> out) {
  std::size_t size = 0;
  while (size < out.size()) {
    auto n = read_some(out.subspan(size));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    size += *n;
  }
  return size;
}

std::expected<void, std::error_code> File::write_all(std::span<const std::byte> data) {
  if (auto injected = seam::before_file_op(FileOp::write, path_)) return std::unexpected(*injected);
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> File::sync() {
  if (auto injected = seam::before_file_op(FileOp::sync, path_)) return std::unexpected(*injected);
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> File::close() {
  const int fd = std::exchange(fd_, -1);
  if (auto injected = seam::before_file_op(FileOp::close, path_)) {
    ::close(fd);
    return std::unexpected(*injected);
  }
  // Linux releases the descriptor even when close reports an error; never retry it.
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<unsigned, std::error_code> File::permissions() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return std::unexpected(last_error());
  return static_cast<unsigned>(info.st_mode & 07777);
}

std::expected<FileStatus, std::error_code> File::status() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return std::unexpected(last_error());
  return status_from(info);
}

std::expected<void, std::error_code> File::set_permissions(unsigned mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<RegularFile, OpenRefusal> open_regular_file(const std::filesystem::path& path) {
  if (auto injected = seam::before_file_op(FileOp::open, path)) {
    return std::unexpected(OpenRefusal{.error = *injected});
  }
  // Resolving the name, through its links, opens nothing: what it finds is only looked at.
  const int located_fd = open_retrying(path.c_str(), O_PATH | O_CLOEXEC);
  if (located_fd < 0) {
    const std::error_code error = last_error();
    return std::unexpected(
        OpenRefusal{.not_a_file = is_link_to_nowhere(path, error), .error = error});
  }
  const File located(located_fd, path);
  struct stat found {};
  if (::fstat(located.fd_, &found) != 0) return std::unexpected(OpenRefusal{.error = last_error()});
  if (!S_ISREG(found.st_mode)) {
    return std::unexpected(OpenRefusal{.not_a_file = true, .error = not_regular_reason(found)});
  }

  // Reopened through the descriptor, not the name: a link changed meanwhile cannot lead elsewhere.
  const std::string own_entry = std::string(kOwnDescriptors) + std::to_string(located.fd_);
  const int fd = open_retrying(own_entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    std::error_code error = last_error();
    // Only a missing /proc gets here without an entry; the file itself is there, and calling it
    // missing would have a new key made in its place.
    if (error == std::errc::no_such_file_or_directory) {
      error = std::make_error_code(std::errc::operation_not_supported);
    }
    return std::unexpected(OpenRefusal{.error = error});
  }
  File file(fd, path);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return std::unexpected(OpenRefusal{.error = last_error()});
  if (opened.st_dev != found.st_dev || opened.st_ino != found.st_ino) {
    // Not what was checked: whatever sits at /proc is no process file system.
    return std::unexpected(OpenRefusal{.error = std::error_code(ESTALE, std::system_category())});
  }
  return RegularFile{std::move(file), status_from(opened)};
}

std::expected<File, std::error_code> create_new_file(const std::filesystem::path& path,
                                                     unsigned mode) {
  if (auto injected = seam::before_file_op(FileOp::create_new, path))
    return std::unexpected(*injected);
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd >= 0) return File(fd, path);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<void, std::error_code> create_directories(const std::filesystem::path& path) {
  if (auto injected = seam::before_file_op(FileOp::create_directories, path)) {
    return std::unexpected(*injected);
  }
  // Each missing folder on the way is made owner-only; a name that exists is passed through.
  std::filesystem::path so_far;
  for (const auto& part : path.lexically_normal()) {
    if (part.empty()) continue;
    so_far /= part;
    if (so_far == so_far.root_path()) continue;
    if (::mkdir(so_far.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
      return std::unexpected(last_error());
    }
  }
  // The last name must be a folder, whatever led there.
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) {
    return std::unexpected(error ? error : std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

std::expected<void, std::error_code> create_own_folder(const std::filesystem::path& path) {
  if (auto made = platform::create_directories(path); !made) return made;
  // Tightened when it is a real folder of this user. A link there is the user's own choice and
  // is not followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const std::error_code error = last_error();
    std::error_code ignored;
    if (std::filesystem::is_symlink(path, ignored) &&
        std::filesystem::is_directory(path, ignored)) {
      return {};
    }
    return std::unexpected(error);
  }
  struct stat info {};
  std::expected<void, std::error_code> result;
  if (::fstat(fd, &info) != 0) {
    result = std::unexpected(last_error());
  } else if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0 &&
             ::fchmod(fd, info.st_mode & 07700) != 0) {
    result = std::unexpected(last_error());
  }
  ::close(fd);
  return result;
}

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& path) {
  if (auto injected = seam::before_file_op(FileOp::sync_directory, path))
    return std::unexpected(*injected);
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::expected<void, std::error_code> result;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Some file systems have nothing to flush for a folder and say so.
    if (errno != EINVAL && errno != EROFS && errno != ENOTSUP)
      result = std::unexpected(last_error());
    break;
  }
  ::close(fd);
  return result;
}

std::expected<void, std::error_code> hard_link(const std::filesystem::path& existing,
                                               const std::filesystem::path& link) {
  if (auto injected = seam::before_file_op(FileOp::link, existing, link))
    return std::unexpected(*injected);
  if (::link(existing.c_str(), link.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
  if (auto injected = seam::before_file_op(FileOp::rename, from, to))
    return std::unexpected(*injected);
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

void remove_file(const std::filesystem::path& path) noexcept {
  ::unlink(path.c_str());
}

}  // namespace ondrel::platform
