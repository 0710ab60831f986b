/*
 * Chunks view either a pooled buffer or an owned vector. The channel passes them through a queue
 * under one mutex, in shared state that context hooks can reach. Every push, pop and close
 * notifies all waiters, who check the queue again after waking.
 */
#include "wire/upload.h"

#include <cassert>

namespace sb::wire {

Chunk::Chunk(PooledBuffer buf, size_t len) : pooled_(std::move(buf)), len_(len) { assert(len_ <= pooled_.size()); }

Chunk::Chunk(std::vector<uint8_t> bytes) : owned_(std::move(bytes)), len_(owned_.size()) {}

std::span<const uint8_t> Chunk::bytes() const {
  if (pooled_) return {pooled_.data(), len_};
  return {owned_.data(), len_};
}

UploadChan::UploadChan(size_t capacity) : cap_(capacity), s_(std::make_shared<State>()) { assert(capacity > 0); }

Task<bool> UploadChan::send(Chunk c) {
  for (;;) {
    // The epoch is read before the check, so a change that lands after the check makes wait(seen)
    // return instead of sleeping.
    uint64_t seen = s_->changed.epoch();
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) co_return false;
      if (s_->q.size() < cap_) {
        s_->q.push(std::move(c));
        s_->changed.notifyAll();
        co_return true;
      }
    }
    co_await s_->changed.wait(seen);
  }
}

// c is moved from only on success, so after false the caller still holds the chunk.
bool UploadChan::trySend(Chunk& c) {
  std::lock_guard lk(s_->mu);
  if (s_->closed || s_->q.size() >= cap_) return false;
  s_->q.push(std::move(c));
  s_->changed.notifyAll();
  return true;
}

void UploadChan::close() {
  std::lock_guard lk(s_->mu);
  s_->closed = true;
  s_->changed.notifyAll();
}

bool UploadChan::closed() const {
  std::lock_guard lk(s_->mu);
  return s_->closed;
}

size_t UploadChan::size() const {
  std::lock_guard lk(s_->mu);
  return s_->q.size();
}

Task<Result<Chunk>> UploadChan::recv(const Ctx& ctx) {
  std::shared_ptr<State> s = s_;
  CancelHook hook;
  if (ctx) {
    std::weak_ptr<State> weak = s;
    // The hook holds only a weak reference, so it never keeps the state alive; waking the loop
    // lets it see that ctx has ended.
    hook = ctx->onCancel([weak] {
      if (auto st = weak.lock()) st->changed.notifyAll();
    });
  }
  for (;;) {
    uint64_t seen = s->changed.epoch();
    if (ctx && ctx->done()) co_return ctx->err();
    {
      std::lock_guard lk(s->mu);
      if (!s->q.empty()) {
        Chunk c = s->q.pop();
        s->changed.notifyAll();
        co_return c;
      }
      if (s->closed) co_return errs::kEOF;
    }
    co_await s->changed.wait(seen);
  }
}

}  // namespace sb::wire
