#include "ondrel/platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace ondrel::platform {
namespace {

std::mutex source_mutex;
RandomSource installed_source;  // empty: the system generator

std::expected<void, std::error_code> system_fill(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> fill_random(std::span<std::byte> out) {
  RandomSource source;
  {
    std::lock_guard lock(source_mutex);
    source = installed_source;
  }
  return source ? source(out) : system_fill(out);
}

ScopedRandomSource::ScopedRandomSource(RandomSource source) {
  std::lock_guard lock(source_mutex);
  previous_ = std::exchange(installed_source, std::move(source));
}

ScopedRandomSource::~ScopedRandomSource() {
  std::lock_guard lock(source_mutex);
  installed_source = std::move(previous_);
}

}  // namespace ondrel::platform
