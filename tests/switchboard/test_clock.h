// A clock that tests move by hand. Sleepers are kept in time order and woken,
// each on its own executor (a strand), when the clock passes their time; a
// suspension moves only the wall clock on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "switchboard/clock.h"

namespace sb::switchboard::testing {

class TestClock final : public FlowClock {
 public:
  // Starts at the system's wall-clock time and the steady clock's now.
  TestClock();

  int64_t nowMs() override;
  Instant instant() override;
  int64_t sleptSince(TimePoint t) override;
  // Call from a coroutine on a strand.
  Task<Error> sleepUntil(Ctx ctx, int64_t atMs) override;
  // A set call counts as a sleeper (and a sleep begun) until it runs or is stopped.
  std::shared_ptr<FlowTimer> timer(const boost::asio::any_io_executor& ex) override;

  // Both clocks move on by `ms`; sleepers whose time came are woken in time order.
  void advance(int64_t ms);
  // The computer was suspended for `ms`: only the wall clock moves on.
  void suspend(int64_t ms);
  // The monotonic clock now, as a steady-clock time point.
  TimePoint steadyNow();

  size_t sleepers();
  // The earliest sleeper's wake-up time (0: none).
  int64_t nextWake();
  // Sleeps begun so far (a sleeper woken early that sleeps on counts again).
  uint64_t registered();

  // Each blocks the calling thread until its condition holds, false after `limit`.
  // Exactly `n` sleepers wait.
  bool waitSleepers(size_t n, std::chrono::milliseconds limit = kLimit);
  // `n` sleeps were begun so far.
  bool waitRegistered(uint64_t n, std::chrono::milliseconds limit = kLimit);
  // Waits for exactly `n` sleepers, then moves the clocks to the earliest one's time.
  bool step(size_t n = 1, std::chrono::milliseconds limit = kLimit);
  // One tick of a lone periodic sleeper: waits until it alone sleeps, moves
  // to its time, and waits until it sleeps again. False, at once, when
  // `stop` holds (checked again whenever wake() is called), or after `limit`.
  bool tick(std::function<bool()> stop = {}, std::chrono::milliseconds limit = kLimit);
  // Makes waits look at their conditions again (call it when what `stop`
  // reads has changed).
  void wake();

  static constexpr std::chrono::milliseconds kLimit{10000};

 private:
  class Timer;
  void moveTo(int64_t wallMs, int64_t awakeMs);
  void drop(uint64_t id);

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t wall_;
  int64_t awake_;
  uint64_t nextId_ = 0;
  std::multimap<int64_t, std::pair<uint64_t, std::function<void()>>> sleepers_;
  SuspensionLog seen_;
};

}  // namespace sb::switchboard::testing
