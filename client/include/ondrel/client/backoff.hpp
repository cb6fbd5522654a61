#pragma once
// The pause before the next connection attempt. Pure arithmetic; the random number is an input.
#include <chrono>
#include <cstdint>

namespace ondrel::client {

// Pauses grow to at most this many back-off units (seconds by default).
inline constexpr std::uint32_t kBackoffCapUnits = 30;
// The largest exponent: 2^5 = 32 units, capped to 30.
inline constexpr std::uint32_t kBackoffMaxExponent = 5;
// The random number used when the system generator fails: a multiplier just under 1.0.
inline constexpr std::uint32_t kBackoffFallbackRandom = 2147483647;

struct BackoffPause {
  // The pause in units, as whole nanoseconds of a one-second unit (0.8 to 30 seconds).
  std::chrono::nanoseconds delay{0};
  // The pause rounded up to whole units.
  std::uint64_t retry_in_secs = 0;
};

// The pause for `attempts` failures since the last reset (before it is counted), forced to the
// 30-unit base or growing, with the random number `r`.
BackoffPause backoff_pause(std::uint32_t attempts, bool forced, std::uint32_t r);

// The same pause scaled to real time for a unit of `unit`.
std::chrono::nanoseconds scale_backoff(std::chrono::nanoseconds delay,
                                       std::chrono::nanoseconds unit);

// A 32-bit number from the system generator, or kBackoffFallbackRandom when it fails.
std::uint32_t backoff_random();

// The back-off counter of one session task.
class Backoff {
 public:
  // One pause: resets the counter first if asked, then counts this failure (saturating).
  BackoffPause next(bool reset, bool forced, std::uint32_t r);
  std::uint32_t attempts() const { return attempts_; }

 private:
  std::uint32_t attempts_ = 0;
};

}  // namespace ondrel::client
