// A wake-up point for one coroutine on a strand: tasks on the same strand
// call notify(); the waiting coroutine resumes. A notify with nobody waiting
// is kept for the next wait. Other threads reach it through post().
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "core/notifier.h"

namespace sb::switchboard {

class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& ex) : t_(ex) {}

  // On the strand.
  void notify() {
    pending_ = true;
    t_.cancel();
  }
  // From any thread: notifies on the strand (if the wake-up still exists).
  void post() {
    boost::asio::post(t_.get_executor(), [w = weak_from_this()] {
      if (auto s = w.lock()) s->notify();
    });
  }
  // On the strand, by one coroutine at a time.
  Task<void> wait() {
    if (!pending_) {
      t_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await t_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    pending_ = false;
  }

 private:
  boost::asio::steady_timer t_;
  bool pending_ = false;
};

}  // namespace sb::switchboard
