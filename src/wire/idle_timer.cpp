/*
 * Cancels a stream once no activity has been touched within the time-out, using one alarm that
 * re-arms itself. touch writes a relaxed atomic offset from start_, and fire compares it with the
 * time-out under the mutex. stop, and the stopped_ flag it sets, keep cancel_ from being called
 * later.
 */
#include "wire/idle_timer.h"

#include <chrono>

namespace sb::wire {

idleTimer::idleTimer(Duration timeout, std::function<void()> cancel)
    : start_(Clock::now()), cancel_(std::move(cancel)), timeout_(timeout) {}

std::shared_ptr<idleTimer> newIdleTimer(Duration timeout, std::function<void()> cancel) {
  auto t = std::make_shared<idleTimer>(timeout, std::move(cancel));
  // arm needs weak_from_this, which works only once a shared_ptr owns the timer, so it runs here
  // and not in the constructor.
  std::lock_guard lk(t->mu_);
  t->arm(timeout);
  return t;
}

int64_t idleTimer::elapsed() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count();
}

void idleTimer::touch() { last_.store(elapsed(), std::memory_order_relaxed); }

Duration idleTimer::since() const {
  return std::chrono::nanoseconds(elapsed() - last_.load(std::memory_order_relaxed));
}

void idleTimer::arm(Duration d) {
  std::weak_ptr<idleTimer> weak = weak_from_this();
  // The alarm holds only a weak pointer, so a released timer is simply skipped when the alarm
  // fires.
  t_ = Alarm(Clock::now() + d, [weak] {
    if (auto self = weak.lock()) self->fire();
  });
}

void idleTimer::setTimeout(Duration d) {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  timeout_ = d;
  // The touch makes the new time-out count from now.
  touch();
  arm(d);
}

void idleTimer::stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  t_.cancel();
}

void idleTimer::fire() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    // With a 30 s time-out and the last touch 10 s ago, the timer re-arms for the remaining 20 s
    // instead of cancelling.
    auto remaining = timeout_ - since();
    if (remaining > Duration::zero()) {
      arm(remaining);
      return;
    }
    stopped_ = true;
  }
  // Outside the mutex: canceling runs the context's hooks, which must be free
  // to use this timer.
  cancel_();
}

}  // namespace sb::wire
