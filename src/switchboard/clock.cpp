#include "switchboard/clock.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

namespace sb::switchboard {

namespace {
int64_t ClockMs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::atomic<InstantSource> source{nullptr};

// The offset of the suspending clock against the monotonic one grows only
// while the computer sleeps. Each growth is kept with the monotonic time it
// was noticed, so that a monotonic moment can be placed before or after it.
// The two clocks are read one after the other, so offsets wobble by a
// millisecond; growths under kNoticeMs are not suspensions worth keeping.
constexpr int64_t kNoticeMs = 20;
constexpr size_t kKept = 64;

struct Step {
  int64_t seenAwakeMs;  // monotonic time it was noticed
  int64_t before, after;
};

struct Suspensions {
  std::mutex mu;
  bool started = false;
  int64_t offset = 0;
  std::deque<Step> steps;
  std::atomic<int64_t> known{INT64_MIN};  // `offset`, read without the lock

  void note(const Instant& i) {
    int64_t off = i.wallMs - i.awakeMs;
    if (off < known.load(std::memory_order_relaxed) + kNoticeMs) return;
    std::lock_guard lk(mu);
    if (!started) {
      started = true;
      offset = off;
    } else if (off >= offset + kNoticeMs) {
      steps.push_back(Step{i.awakeMs, offset, off});
      if (steps.size() > kKept) steps.pop_front();
      offset = off;
    } else {
      return;
    }
    known.store(offset, std::memory_order_relaxed);
  }

  // The offset at monotonic time `awakeMs` (the current one when nothing was
  // noticed after it).
  int64_t at(int64_t awakeMs) {
    std::lock_guard lk(mu);
    for (const Step& s : steps) {
      if (s.seenAwakeMs > awakeMs) return s.before;
    }
    return offset;
  }
};

Suspensions& Seen() {
  static Suspensions* s = new Suspensions();  // process-wide, never destroyed
  return *s;
}
}  // namespace

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// On Linux CLOCK_MONOTONIC stops during suspend and CLOCK_BOOTTIME does not;
// their growing difference is the time slept. Measuring both monotonic
// clocks keeps wall-clock adjustments out of it.
Instant systemInstant() { return Instant{ClockMs(CLOCK_BOOTTIME), ClockMs(CLOCK_MONOTONIC)}; }

void SetInstantSource(InstantSource src) { source.store(src); }

Instant instantNow() {
  InstantSource src = source.load();
  Instant i = src ? src() : systemInstant();
  Seen().note(i);
  return i;
}

int64_t sleptMs(const Instant& start) {
  Instant now = instantNow();
  return std::max<int64_t>(0, (now.wallMs - start.wallMs) - (now.awakeMs - start.awakeMs));
}

int64_t sleptSince(TimePoint t) {
  // The steady clock is the monotonic one the awake readings come from.
  Instant now = instantNow();
  int64_t awake = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t then = Seen().at(awake);
  return std::max<int64_t>(0, (now.wallMs - now.awakeMs) - then);
}

}  // namespace sb::switchboard
