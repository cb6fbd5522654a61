#pragma once
// An advisory lock file held for the life of its owner (flock(2)): the per-user sign that a copy
// of the program runs. The kernel drops the lock when the process ends, also after a crash.
#include <expected>
#include <filesystem>
#include <system_error>

namespace ondrel::platform {

class InstanceLock {
 public:
  // Why no lock was taken: another open of the file holds it, or the file could not be used.
  enum class Failure { held, error };
  struct Error {
    Failure failure;
    std::error_code code;
  };

  // Opens (creating it, mode 0600) and locks `path` without waiting.
  static std::expected<InstanceLock, Error> acquire(const std::filesystem::path& path);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // Unlocks and closes the file (which stays in place: removing it would race with a new copy
  // that opened it already). Called by the destructor too.
  void release();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace ondrel::platform
