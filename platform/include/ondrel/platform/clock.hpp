#pragma once
// The system's wall clock, as milliseconds since the Unix epoch.
#include <cstdint>

namespace ondrel::platform {

// Whole milliseconds since 1970-01-01 00:00:00 UTC of a clock reading given as seconds and
// nanoseconds (0 <= nanoseconds < 1e9), rounded down; 0 for a reading before that instant.
std::uint64_t epoch_ms(std::int64_t seconds, std::int64_t nanoseconds);

// The wall clock now (clock_gettime with CLOCK_REALTIME). It follows changes of the system time,
// so it is for time stamps only, never for measuring a wait.
std::uint64_t wall_clock_ms();

}  // namespace ondrel::platform
