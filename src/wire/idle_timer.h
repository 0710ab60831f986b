// The idle timer of a stream: calls its cancel function once no activity was
// recorded for the time-out. Both pumps touch it for every chunk, so `touch`
// is one atomic store; re-arming and changing the time-out take its mutex.
// The one-shot timer is the process-wide alarm; it re-arms itself for the
// remaining time instead of being pushed back on every touch.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/alarm.h"
#include "core/time.h"

namespace sb::wire {

class idleTimer : public std::enable_shared_from_this<idleTimer> {
 public:
  // Use newIdleTimer.
  idleTimer(Duration timeout, std::function<void()> cancel);
  ~idleTimer() { stop(); }

  // Records activity now.
  void touch();
  // A new time-out, counted from now.
  void setTimeout(Duration d);
  // Time since the last activity.
  Duration since() const;
  // Disarms the timer; the cancel function will not be called afterwards
  // (unless it is running at this moment on the alarm thread).
  void stop();

 private:
  friend std::shared_ptr<idleTimer> newIdleTimer(Duration, std::function<void()>);
  void arm(Duration d);  // under mu
  void fire();
  int64_t elapsed() const;

  const TimePoint start_;
  std::atomic<int64_t> last_{0};  // ns since start_ of the last activity
  std::function<void()> cancel_;
  std::mutex mu_;
  Duration timeout_;
  Alarm t_;
  bool stopped_ = false;
};

// A started timer. It is shared because the alarm thread may still hold it
// for a moment after its owner let go.
std::shared_ptr<idleTimer> newIdleTimer(Duration timeout, std::function<void()> cancel);

}  // namespace sb::wire
