// Time helpers of the switchboard and the brain: wall-clock milliseconds,
// and how long the computer slept since a moment.
#pragma once

#include <cstdint>

namespace sb::switchboard {

// Wall-clock milliseconds since 1970-01-01 UTC.
int64_t nowMs();

// A moment on the two clocks sleptMs compares.
struct Instant {
  int64_t wallMs = 0;
  int64_t awakeMs = 0;  // a clock that stops while the computer is suspended
};
Instant instantNow();

// Milliseconds the computer was suspended since `start`: wall-clock time
// elapsed minus time elapsed on a clock that does not advance during sleep.
int64_t sleptMs(const Instant& start);

}  // namespace sb::switchboard
