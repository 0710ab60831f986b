#include "switchboard/clock.h"

#include <time.h>

#include <algorithm>
#include <chrono>

namespace sb::switchboard {

namespace {
int64_t ClockMs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// On Linux CLOCK_MONOTONIC stops during suspend and CLOCK_BOOTTIME does not;
// their growing difference is the time slept. Measuring both monotonic
// clocks keeps wall-clock adjustments out of it.
Instant instantNow() { return Instant{ClockMs(CLOCK_BOOTTIME), ClockMs(CLOCK_MONOTONIC)}; }

int64_t sleptMs(const Instant& start) {
  Instant now = instantNow();
  return std::max<int64_t>(0, (now.wallMs - start.wallMs) - (now.awakeMs - start.awakeMs));
}

}  // namespace sb::switchboard
