// Monotonic time used for deadlines throughout the process.
#pragma once

#include <chrono>

namespace sb {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// The zero time point means "no deadline".
inline constexpr TimePoint kNoDeadline{};

}  // namespace sb
