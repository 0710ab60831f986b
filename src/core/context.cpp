/*
 * Implements the context tree. Child builds every non-root context: it clamps the deadline to the
 * parent's, registers a hook so the parent's end reaches the child, and arms an alarm for the
 * deadline. end is the single way a context finishes: under mu_ it records the error once, takes
 * the registered hooks and cancels the alarm, then runs the hooks outside the lock and wakes
 * waiters. CancelHook holds a weak pointer and an id, so dropping it unregisters only from a
 * context that still exists.
 */
#include "core/context.h"

namespace sb {

CancelHook& CancelHook::operator=(CancelHook&& o) noexcept {
  if (this != &o) {
    release();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelHook::release() {
  if (id_ != 0) {
    if (auto c = ctx_.lock()) c->unregister(id_);
    id_ = 0;
  }
  ctx_.reset();
}

Context::~Context() = default;

Ctx Context::Background() { return std::make_shared<Context>(); }

Ctx Context::Child(const Ctx& parent, TimePoint deadline) {
  auto c = std::make_shared<Context>();
  TimePoint pd = parent ? parent->deadline() : kNoDeadline;
  // The earlier deadline wins. A parent at 10s with a requested 20s gives 10s, and a request with
  // no deadline takes the parent's.
  if (pd != kNoDeadline && (deadline == kNoDeadline || pd < deadline)) deadline = pd;
  c->deadline_ = deadline;
  if (parent) {
    std::weak_ptr<Context> weak = c;
    std::weak_ptr<Context> wparent = parent;
    // The callback captures only weak pointers, so the parent's hook map never keeps the child
    // alive. A parent already gone by then ends the child with kCanceled.
    c->parentHook_ = parent->onCancel([weak, wparent] {
      auto child = weak.lock();
      auto p = wparent.lock();
      if (child) child->end(p ? p->err() : errs::kCanceled);
    });
  }
  if (deadline != kNoDeadline) {
    // The alarm may fire (on the alarm thread) before the assignment below
    // has finished, and the parent may end the child from another thread:
    // `alarm_` is only touched under `mu_`.
    std::lock_guard lk(c->mu_);
    // If the parent had already ended, onCancel ran the hook at once and the child is done, so no
    // alarm is armed.
    if (!c->done_.load(std::memory_order_relaxed)) {
      std::weak_ptr<Context> weak = c;
      c->alarm_ = Alarm(deadline, [weak] {
        if (auto child = weak.lock()) child->end(errs::kDeadlineExceeded);
      });
    }
  }
  return c;
}

Ctx Context::WithCancel(const Ctx& parent) { return Child(parent, kNoDeadline); }
Ctx Context::WithDeadline(const Ctx& parent, TimePoint when) { return Child(parent, when); }
Ctx Context::WithTimeout(const Ctx& parent, Duration d) { return Child(parent, Clock::now() + d); }

Error Context::err() const {
  std::lock_guard lk(mu_);
  return err_;
}

void Context::end(const Error& why) {
  std::map<uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard lk(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    err_ = why ? why : errs::kCanceled;
    done_.store(true, std::memory_order_release);
    hooks.swap(hooks_);
    alarm_.cancel();
  }
  // Hooks run after the lock is released, so a hook may call back into this or another context
  // without deadlocking on mu_.
  for (auto& [id, fn] : hooks) fn();
  ended_.notifyAll();
}

CancelHook Context::onCancel(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!done_.load(std::memory_order_relaxed)) {
      uint64_t id = ++nextId_;
      hooks_.emplace(id, std::move(fn));
      return CancelHook(weak_from_this(), id);
    }
  }
  fn();
  return CancelHook();
}

void Context::unregister(uint64_t id) {
  std::lock_guard lk(mu_);
  hooks_.erase(id);
}

Task<void> Context::wait() {
  for (;;) {
    uint64_t seen = ended_.epoch();
    if (done()) co_return;
    co_await ended_.wait(seen);
  }
}

}  // namespace sb
