#include "ondrel/platform/private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ondrel::platform {

std::expected<PrivateFolder, std::error_code> PrivateFolder::open(
    const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const std::error_code error(errno, std::system_category());
    // With O_DIRECTORY a link at the last name may be reported as ENOTDIR: say what it is.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    return std::unexpected(error);
  }
  PrivateFolder folder(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  if (!S_ISDIR(info.st_mode))
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  return folder;
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PrivateFolder::~PrivateFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string PrivateFolder::entry(std::string_view name) const {
  return "/proc/self/fd/" + std::to_string(fd_) + "/" + std::string(name);
}

}  // namespace ondrel::platform
