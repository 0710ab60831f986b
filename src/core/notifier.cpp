/*
 * Puts coroutines to sleep until another thread advances a shared counter, without holding a lock
 * across the wait. A waiter reads the epoch, checks its own state, then calls wait with that
 * epoch. Under the mutex, wait either finds the epoch already moved or parks its handler.
 * notifyAll bumps the epoch and takes the parked list under the same mutex, so no wake-up falls
 * between check and park.
 */
#include "core/notifier.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sb {

namespace asio = boost::asio;

struct Notifier::Waiters {
  mutable std::mutex mu;
  uint64_t epoch = 0;
  struct Waiter {
    asio::any_io_executor ex;  // where the waiting coroutine resumes
    asio::any_completion_handler<void()> resume;
  };
  std::vector<Waiter> list;
};

Notifier::Notifier() : w_(std::make_unique<Waiters>()) {}
Notifier::~Notifier() = default;

uint64_t Notifier::epoch() const {
  std::lock_guard lk(w_->mu);
  return w_->epoch;
}

Task<void> Notifier::wait(uint64_t seen) {
  Waiters* w = w_.get();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [w, seen](auto handler) {
        std::unique_lock lk(w->mu);
        // If notifyAll already ran, the handler is posted rather than called inline, so the
        // coroutine still resumes through its own executor.
        if (w->epoch != seen) {
          lk.unlock();
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
          return;
        }
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        w->list.push_back(Waiters::Waiter{std::move(ex), std::move(handler)});
      },
      asio::use_awaitable);
}

void Notifier::notifyAll() {
  std::vector<Waiters::Waiter> ready;
  {
    std::lock_guard lk(w_->mu);
    ++w_->epoch;
    ready.swap(w_->list);
  }
  // Handlers are posted after the lock is released, so a resumed coroutine that calls epoch or
  // wait at once cannot deadlock on the mutex.
  for (auto& w : ready) {
    asio::post(w.ex, [h = std::move(w.resume)]() mutable { std::move(h)(); });
  }
}

}  // namespace sb
