// A process-wide alarm clock: runs a function at a monotonic time on one
// background thread. Used for context deadlines and connection deadlines, so
// that neither needs an executor of its own. Functions must be short and
// thread-safe (they typically set a flag and wake a waiter).
//
// An Alarm object itself is not thread-safe: when its function may run (and
// reach the owner) while the owner assigns or cancels it, the owner guards
// the Alarm with its own lock, as contexts and connections do.
#pragma once

#include <cstdint>
#include <functional>

#include "core/time.h"

namespace sb {

class Alarm {
 public:
  Alarm() = default;
  // Schedules `fn` at `when` (at once if it has passed).
  Alarm(TimePoint when, std::function<void()> fn);
  Alarm(Alarm&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  Alarm& operator=(Alarm&& o) noexcept;
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm() { cancel(); }

  // Unschedules the function. It may already be running on the alarm thread;
  // cancel does not wait for it.
  void cancel();
  bool armed() const { return id_ != 0; }

 private:
  uint64_t id_ = 0;
};

}  // namespace sb
