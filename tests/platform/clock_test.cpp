#include "ondrel/platform/clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ondrel::platform {
namespace {

TEST(Clock, EpochMsRoundsDownAndIsZeroBefore1970) {
  struct Case {
    std::int64_t seconds;
    std::int64_t nanoseconds;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {0, 0, 0},              // the epoch itself
      {0, 999'900, 0},        // 0.9999 ms later
      {0, 1'000'000, 1},      // 1 ms later
      {0, 999'999'999, 999},  // never rounded up
      {1, 0, 1000},           //
      {-1, 500'000'000, 0},   // half a second before 1970
      {-86'400 * 365, 0, 0},  // 1969
      {1'700'000'000, 123'456'789, 1'700'000'000'123},
      {std::numeric_limits<std::int64_t>::max(), 0, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(epoch_ms(c.seconds, c.nanoseconds), c.expected)
        << c.seconds << " s " << c.nanoseconds;
  }
}

TEST(Clock, WallClockIsAfter2020) {
  // 2020-01-01 in ms: a reading before it means the seconds were lost or scaled wrongly.
  EXPECT_GT(wall_clock_ms(), 1'577'836'800'000u);
}

}  // namespace
}  // namespace ondrel::platform
