#include "core/buffer_pool.h"

namespace sb {

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = o.pool_;
    data_ = std::move(o.data_);
    o.pool_ = nullptr;
  }
  return *this;
}

size_t PooledBuffer::size() const { return data_ && pool_ ? pool_->bufferSize() : 0; }

void PooledBuffer::release() {
  if (pool_ && data_) pool_->put(std::move(data_));
  data_.reset();
  pool_ = nullptr;
}

PooledBuffer BufferPool::get() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      auto d = std::move(free_.back());
      free_.pop_back();
      return PooledBuffer(this, std::move(d));
    }
  }
  return PooledBuffer(this, std::make_unique_for_overwrite<uint8_t[]>(size_));
}

void BufferPool::put(std::unique_ptr<uint8_t[]> d) {
  std::lock_guard lk(mu_);
  if (free_.size() < maxFree_) free_.push_back(std::move(d));
}

size_t BufferPool::idle() const {
  std::lock_guard lk(mu_);
  return free_.size();
}

BufferPool& SmallPool() {
  static BufferPool* p = new BufferPool(kSmallBufferSize, 4096);  // lives for the process
  return *p;
}

BufferPool& BigPool() {
  static BufferPool* p = new BufferPool(kBigBufferSize, 512);
  return *p;
}

}  // namespace sb
