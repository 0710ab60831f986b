// Context: carries cancellation and a deadline from a caller to everything it
// starts. Contexts form a tree: a child ends when its parent ends. Ending runs
// the registered callbacks once (on the thread that ended the context, or the
// alarm thread for a deadline), which is how a blocked read is ended: the
// callback closes the connection.
//
// Contexts are shared (`Ctx`); every operation is thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/alarm.h"
#include "core/error.h"
#include "core/notifier.h"
#include "core/time.h"

namespace sb {

class Context;
using Ctx = std::shared_ptr<Context>;

// Keeps a cancellation callback registered; unregisters on destruction. A
// callback that already started is not waited for, so callbacks must only
// touch objects they keep alive themselves (capture shared or weak pointers).
class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(CancelHook&& o) noexcept : ctx_(std::move(o.ctx_)), id_(o.id_) { o.id_ = 0; }
  CancelHook& operator=(CancelHook&& o) noexcept;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  ~CancelHook() { release(); }
  void release();

 private:
  friend class Context;
  CancelHook(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  std::weak_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A root that is never canceled by itself.
  static Ctx Background();
  static Ctx WithCancel(const Ctx& parent);
  // The earlier of `when` and the parent's deadline applies.
  static Ctx WithDeadline(const Ctx& parent, TimePoint when);
  static Ctx WithTimeout(const Ctx& parent, Duration d);

  // Ends the context (and its children) with errs::kCanceled. Idempotent.
  void cancel() { end(errs::kCanceled); }

  bool done() const { return done_.load(std::memory_order_acquire); }
  // errs::kCanceled or errs::kDeadlineExceeded once done; no error before.
  Error err() const;
  // kNoDeadline when there is none.
  TimePoint deadline() const { return deadline_; }

  // Runs `fn` when the context ends; at once (on this thread) if it already has.
  [[nodiscard]] CancelHook onCancel(std::function<void()> fn);

  // Suspends the calling coroutine until the context ends.
  Task<void> wait();

  Context() = default;  // use the factories
  ~Context();

 private:
  void end(const Error& why);
  static Ctx Child(const Ctx& parent, TimePoint deadline);
  friend class CancelHook;
  void unregister(uint64_t id);

  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  Error err_;
  TimePoint deadline_ = kNoDeadline;
  uint64_t nextId_ = 0;
  std::map<uint64_t, std::function<void()>> hooks_;
  CancelHook parentHook_;
  Alarm alarm_;  // guarded by mu_ (set while the alarm may already fire)
  Notifier ended_;
};

}  // namespace sb
