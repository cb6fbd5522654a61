#include "ondrel/platform/random.hpp"
#include "ondrel/platform/seams.hpp"

#include <sys/random.h>

#include <cerrno>

namespace ondrel::platform {
namespace {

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
  if (auto replaced = seam::replace_random(out)) return *replaced;
  return system_fill(out);
}

}  // namespace ondrel::platform
