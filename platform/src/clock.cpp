#include "ondrel/platform/clock.hpp"

#include <time.h>

#include <limits>

namespace ondrel::platform {

std::uint64_t epoch_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const auto secs = static_cast<std::uint64_t>(seconds);
  if (secs > kMax / 1000) return kMax;
  return secs * 1000 + static_cast<std::uint64_t>(nanoseconds / 1000000);
}

std::uint64_t wall_clock_ms() {
  timespec now{};
  // CLOCK_REALTIME cannot fail on Linux; a failure would leave the zero reading, i.e. 0.
  ::clock_gettime(CLOCK_REALTIME, &now);
  return epoch_ms(now.tv_sec, now.tv_nsec);
}

}  // namespace ondrel::platform
