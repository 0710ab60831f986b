/*
 * Runs timed callbacks on one shared background thread: an Alarm registers a callback and keeps
 * its id, cancel removes it if it has not fired, and the thread fires due entries in time order,
 * ties in id order.
 */
#include "core/alarm.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace sb {
namespace {

// One thread, a map ordered by (time, id). The thread is created on first use
// and detached: it lives as long as the process.
class AlarmThread {
 public:
  static AlarmThread& Get() {
    static AlarmThread* t = new AlarmThread();  // never destroyed: alarms may fire during exit
    return *t;
  }

  // The notify wakes the loop, so a new alarm that is earlier than the current one shortens the
  // wait.
  uint64_t add(TimePoint when, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    uint64_t id = ++next_;
    queue_.emplace(std::make_pair(when, id), std::move(fn));
    byId_.emplace(id, when);
    cv_.notify_one();
    return id;
  }

  void remove(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return;
    // byId_ supplies the time needed to rebuild the queue key; an id that has already fired or
    // been removed is ignored.
    queue_.erase(std::make_pair(it->second, id));
    byId_.erase(it);
  }

 private:
  AlarmThread() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      TimePoint when = first->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      // The entry is erased before its callback runs with the lock released, so the callback may
      // add or cancel alarms; a cancel that arrives at this point finds nothing, and the callback
      // still runs.
      auto fn = std::move(first->second);
      byId_.erase(first->first.second);
      queue_.erase(first);
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> queue_;
  std::map<uint64_t, TimePoint> byId_;
};

}  // namespace

Alarm::Alarm(TimePoint when, std::function<void()> fn) : id_(AlarmThread::Get().add(when, std::move(fn))) {}

Alarm& Alarm::operator=(Alarm&& o) noexcept {
  if (this != &o) {
    cancel();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Alarm::cancel() {
  if (id_ != 0) {
    AlarmThread::Get().remove(id_);
    id_ = 0;
  }
}

}  // namespace sb
