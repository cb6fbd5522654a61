#include "ondrel/client/backoff.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <system_error>

#include "platform_seams.hpp"

namespace ondrel::client {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::uint32_t kLowest = 0;
constexpr std::uint32_t kHighest = std::numeric_limits<std::uint32_t>::max();

struct PauseCase {
  std::uint32_t attempts;
  bool forced;
  // The pause and its rounded-up figure for the lowest and the highest random number.
  milliseconds shortest;
  std::uint64_t shortest_secs;
  milliseconds longest;
  std::uint64_t longest_secs;
};

class BackoffPauseTest : public ::testing::TestWithParam<PauseCase> {};

TEST_P(BackoffPauseTest, SpansTheMultiplierRangeOfItsBase) {
  const PauseCase& c = GetParam();
  const BackoffPause low = backoff_pause(c.attempts, c.forced, kLowest);
  const BackoffPause high = backoff_pause(c.attempts, c.forced, kHighest);
  // Whole nanoseconds from a double: allow one nanosecond either way.
  EXPECT_NEAR(static_cast<double>(low.delay.count()),
              static_cast<double>(nanoseconds(c.shortest).count()), 1);
  EXPECT_NEAR(static_cast<double>(high.delay.count()),
              static_cast<double>(nanoseconds(c.longest).count()), 1);
  EXPECT_EQ(low.retry_in_secs, c.shortest_secs);
  EXPECT_EQ(high.retry_in_secs, c.longest_secs);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BackoffPauseTest,
    ::testing::Values(PauseCase{0, false, milliseconds(800), 1, milliseconds(1200), 2},
                      PauseCase{1, false, milliseconds(1600), 2, milliseconds(2400), 3},
                      PauseCase{2, false, milliseconds(3200), 4, milliseconds(4800), 5},
                      PauseCase{3, false, milliseconds(6400), 7, milliseconds(9600), 10},
                      PauseCase{4, false, milliseconds(12800), 13, milliseconds(19200), 20},
                      // 2^5 = 32 is capped to a base of 30, and 1.2 x 30 to exactly 30.
                      PauseCase{5, false, milliseconds(24000), 24, milliseconds(30000), 30},
                      PauseCase{6, false, milliseconds(24000), 24, milliseconds(30000), 30},
                      PauseCase{kHighest, false, milliseconds(24000), 24, milliseconds(30000), 30},
                      PauseCase{0, true, milliseconds(24000), 24, milliseconds(30000), 30},
                      PauseCase{3, true, milliseconds(24000), 24, milliseconds(30000), 30}));

TEST(Backoff, FallbackRandomNumberGivesAMultiplierJustUnderOne) {
  const BackoffPause one = backoff_pause(0, false, kBackoffFallbackRandom);
  EXPECT_LT(one.delay, std::chrono::seconds(1));
  EXPECT_GT(one.delay, milliseconds(999));
  EXPECT_EQ(one.retry_in_secs, 1u);
  const BackoffPause thirty = backoff_pause(0, true, kBackoffFallbackRandom);
  EXPECT_LT(thirty.delay, std::chrono::seconds(30));
  EXPECT_EQ(thirty.retry_in_secs, 30u);
}

TEST(Backoff, FailingGeneratorFallsBackToTheFixedNumber) {
  test::ScopedRandomSource failing(
      [](std::span<std::byte>) -> std::expected<void, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::io_error));
      });
  EXPECT_EQ(backoff_random(), kBackoffFallbackRandom);
}

TEST(Backoff, DrawsItsNumberFromTheSystemGenerator) {
  test::ScopedRandomSource fixed(
      [](std::span<std::byte> out) -> std::expected<void, std::error_code> {
        const std::array<std::byte, 4> bytes{std::byte{0x78}, std::byte{0x56}, std::byte{0x34},
                                             std::byte{0x12}};
        std::copy_n(bytes.begin(), out.size(), out.begin());
        return {};
      });
  EXPECT_EQ(backoff_random(), 0x12345678u);
}

// The counter's path through failures, resets and forced pauses, as the session drives it.
TEST(Backoff, CounterGrowsResetsAndCountsForcedPauses) {
  struct Step {
    bool reset;
    bool forced;
    std::uint64_t longest_secs;  // with the highest random number
    std::uint32_t attempts_after;
  };
  const std::array<Step, 12> steps{{
      {false, false, 2, 1},   // 1st failure: base 1
      {false, false, 3, 2},   // base 2
      {false, false, 5, 3},   // base 4
      {false, false, 10, 4},  // base 8
      {false, false, 20, 5},  // base 16
      {false, false, 30, 6},  // base 30
      {false, false, 30, 7},
      {false, true, 30, 8},  // a coded login failure still counts
      {true, false, 2, 1},   // lost after login: reset, base 1
      {false, false, 3, 2},  // the next failure uses base 2
      {true, true, 30, 1},   // closed with 4001: reset and forced
      {false, false, 3, 2},
  }};
  Backoff backoff;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const BackoffPause pause = backoff.next(steps[i].reset, steps[i].forced, kHighest);
    EXPECT_EQ(pause.retry_in_secs, steps[i].longest_secs) << "step " << i;
    EXPECT_EQ(backoff.attempts(), steps[i].attempts_after) << "step " << i;
  }
}

TEST(Backoff, ScalesToTheUnitOfTheTimings) {
  EXPECT_EQ(scale_backoff(std::chrono::seconds(30), std::chrono::seconds(1)),
            std::chrono::seconds(30));
  EXPECT_EQ(scale_backoff(std::chrono::seconds(30), milliseconds(1)), milliseconds(30));
  EXPECT_EQ(scale_backoff(milliseconds(1500), milliseconds(10)), milliseconds(15));
}

}  // namespace
}  // namespace ondrel::client
