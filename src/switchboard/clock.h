// Time helpers of the switchboard and the brain: wall-clock milliseconds,
// and how long the computer slept since a moment.
#pragma once

#include <cstdint>

#include "core/time.h"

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

// The same for a moment known only on the monotonic clock (a pooled
// connection's creation time). The suspensions seen so far are kept with the
// moment each was first noticed; one noticed after `t` counts as after it,
// even when it may have begun a little before.
int64_t sleptSince(TimePoint t);

// Where instantNow reads the two clocks. Tests stage a suspension with a
// source that adds to the first clock; null restores the system clocks.
using InstantSource = Instant (*)();
void SetInstantSource(InstantSource src);
// The system clocks themselves.
Instant systemInstant();

}  // namespace sb::switchboard
