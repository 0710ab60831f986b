// Time as the switchboard, its flows, their racing and watch see it: wall-clock
// milliseconds, how long the computer slept since a moment, and waits that
// run on the caller's executor. Production code reads the system clocks;
// tests pass a clock they advance by hand.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/notifier.h"
#include "core/time.h"

namespace sb::switchboard {

// Wall-clock milliseconds since 1970-01-01 UTC, from the system clock.
int64_t nowMs();

// A moment on the two clocks sleptMs compares.
struct Instant {
  int64_t wallMs = 0;   // a clock that keeps running while the computer is suspended
  int64_t awakeMs = 0;  // a clock that stops while the computer is suspended
};

// The suspensions noticed so far, each kept with the awake time it was first
// noticed, so that a moment known only on the awake clock can be placed
// before or after it. Thread-safe.
class SuspensionLog {
 public:
  // Records the offset between the two clocks at `i`.
  void note(const Instant& i);
  // Milliseconds slept since awake time `awakeMs`, as of `now`; a suspension
  // noticed after `awakeMs` counts as after it, even when it may have begun a
  // little before.
  int64_t since(int64_t awakeMs, const Instant& now);

 private:
  struct Step {
    int64_t seenAwakeMs;
    int64_t before, after;
  };
  std::mutex mu_;
  bool started_ = false;
  int64_t offset_ = 0;
  std::deque<Step> steps_;
};

// A one-shot call at a wall-clock time, on one executor (a flow's strand):
// what a periodic task needs without keeping a coroutine waiting.
class FlowTimer {
 public:
  virtual ~FlowTimer() = default;
  // Calls `fn` on the timer's executor at wall-clock millisecond `atMs`
  // (soon, when that has passed), instead of any call set before.
  virtual void at(int64_t atMs, std::function<void()> fn) = 0;
  // No call set before happens after this. Call it on the timer's executor.
  virtual void stop() = 0;
};

// The clock a switchboard and its flows read. Sleeps end early, with the
// context's error, when the context ends; they resume the caller on its own
// executor (a flow's strand).
class FlowClock {
 public:
  virtual ~FlowClock() = default;

  // Wall-clock milliseconds.
  virtual int64_t nowMs() = 0;
  // The two clocks now (and the suspension they show is noticed).
  virtual Instant instant() = 0;
  // Milliseconds slept since a moment known only on the monotonic clock (a
  // pooled connection's creation time).
  virtual int64_t sleptSince(TimePoint t) = 0;
  // Waits until wall-clock millisecond `atMs`.
  virtual Task<Error> sleepUntil(Ctx ctx, int64_t atMs) = 0;
  // A timer whose calls run on `ex`.
  virtual std::shared_ptr<FlowTimer> timer(const boost::asio::any_io_executor& ex) = 0;

  // Milliseconds the computer was suspended since `start`: wall-clock time
  // elapsed minus time elapsed on the clock that stops during sleep.
  int64_t sleptMs(const Instant& start);
  Task<Error> sleepFor(Ctx ctx, int64_t ms);
};

// The system clocks, with Asio timers on the caller's executor.
std::shared_ptr<FlowClock> SystemClock();

}  // namespace sb::switchboard
