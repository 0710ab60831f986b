// A bounded channel between tasks. `send` waits while the channel is full;
// `recv` waits while it is empty. After `close`, sends fail and receivers
// still get what was queued, then std::nullopt. Safe from any thread.
#pragma once

#include <cassert>
#include <deque>
#include <mutex>
#include <optional>

#include "core/notifier.h"

namespace sb {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) { assert(capacity > 0); }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // False when the channel was closed (the value is dropped).
  Task<bool> send(T v) {
    for (;;) {
      uint64_t seen = changed_.epoch();
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return false;
        if (q_.size() < cap_) {
          q_.push_back(std::move(v));
          changed_.notifyAll();
          co_return true;
        }
      }
      co_await changed_.wait(seen);
    }
  }

  // Never waits: false when full or closed.
  bool trySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    changed_.notifyAll();
    return true;
  }

  Task<std::optional<T>> recv() {
    for (;;) {
      uint64_t seen = changed_.epoch();
      {
        std::lock_guard lk(mu_);
        if (!q_.empty()) {
          std::optional<T> v(std::move(q_.front()));
          q_.pop_front();
          changed_.notifyAll();
          co_return v;
        }
        if (closed_) co_return std::nullopt;
      }
      co_await changed_.wait(seen);
    }
  }

  std::optional<T> tryRecv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    changed_.notifyAll();
    return v;
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    changed_.notifyAll();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> q_;
  bool closed_ = false;
  Notifier changed_;
};

}  // namespace sb
