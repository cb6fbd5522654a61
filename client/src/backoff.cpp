#include "ondrel/client/backoff.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "ondrel/platform/random.hpp"

namespace ondrel::client {
namespace {

constexpr std::chrono::nanoseconds kUnitNs = std::chrono::seconds(1);
constexpr double kMultiplierSpan = 0.4;
constexpr double kMultiplierLow = 0.8;

}  // namespace

BackoffPause backoff_pause(std::uint32_t attempts, bool forced, std::uint32_t r) {
  const std::uint32_t n = std::min(attempts, kBackoffMaxExponent);
  const std::uint32_t base = forced ? kBackoffCapUnits : std::min(1u << n, kBackoffCapUnits);
  const double multiplier =
      (static_cast<double>(r) * kMultiplierSpan) / 4294967295.0 + kMultiplierLow;
  const double seconds = multiplier * static_cast<double>(base);
  auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
  const auto cap = std::chrono::nanoseconds(kUnitNs * kBackoffCapUnits);
  if (delay > cap) delay = cap;
  const auto unit = kUnitNs.count();
  const auto whole = static_cast<std::uint64_t>((delay.count() + unit - 1) / unit);
  return {delay, whole};
}

std::chrono::nanoseconds scale_backoff(std::chrono::nanoseconds delay,
                                       std::chrono::nanoseconds unit) {
  if (unit == kUnitNs) return delay;
  const double scaled = static_cast<double>(delay.count()) * static_cast<double>(unit.count()) /
                        static_cast<double>(kUnitNs.count());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(scaled));
}

std::uint32_t backoff_random() {
  std::array<std::byte, 4> bytes{};
  if (!platform::fill_random(bytes)) return kBackoffFallbackRandom;
  std::uint32_t r = 0;
  std::memcpy(&r, bytes.data(), bytes.size());
  return r;
}

BackoffPause Backoff::next(bool reset, bool forced, std::uint32_t r) {
  if (reset) attempts_ = 0;
  const BackoffPause pause = backoff_pause(attempts_, forced, r);
  if (attempts_ < std::numeric_limits<std::uint32_t>::max()) ++attempts_;
  return pause;
}

}  // namespace ondrel::client
