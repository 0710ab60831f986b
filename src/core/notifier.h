// A wake-up point for coroutines that any thread can signal: the async
// counterpart of a condition variable, without a lock held across the wait.
//
//   for (;;) {
//     uint64_t seen = n.epoch();
//     { std::lock_guard lk(mu); if (ready) break; }
//     co_await n.wait(seen);        // returns once notifyAll ran after `seen`
//   }
//
// Waiting is not cancellable through Asio's cancellation slots: end waits by
// changing the watched state and notifying (contexts do exactly that).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace sb {

template <class T>
using Task = boost::asio::awaitable<T>;

class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  uint64_t epoch() const;
  // Completes (on the waiting coroutine's executor) once the epoch differs
  // from `seen`; at once if it already does.
  Task<void> wait(uint64_t seen);
  // Advances the epoch and resumes every waiter.
  void notifyAll();

 private:
  struct Waiters;
  std::unique_ptr<Waiters> w_;
};

}  // namespace sb
