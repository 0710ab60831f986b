#include "core/buffer_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace sb {

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = o.pool_;
    data_ = o.data_;
    o.pool_ = nullptr;
    o.data_ = nullptr;
  }
  return *this;
}

size_t PooledBuffer::size() const { return data_ && pool_ ? pool_->bufferSize() : 0; }

void PooledBuffer::release() {
  if (pool_ && data_) pool_->put(data_);
  data_ = nullptr;
  pool_ = nullptr;
}

namespace {
size_t PageSize() {
  static const size_t page = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return page;
}
}  // namespace

// Single pages stay on the heap: one mapping per page would cost more than it
// gives back.
BufferPool::BufferPool(size_t bufferSize, size_t maxFree)
    : size_(bufferSize), maxFree_(maxFree), mapped_(bufferSize > PageSize() && bufferSize % PageSize() == 0) {}

BufferPool::~BufferPool() {
  for (uint8_t* d : free_) free(d);
}

uint8_t* BufferPool::allocate() {
  if (!mapped_) return new uint8_t[size_];
  void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

void BufferPool::free(uint8_t* d) {
  if (mapped_) {
    ::munmap(d, size_);
  } else {
    delete[] d;
  }
}

PooledBuffer BufferPool::get() {
  inUse_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      uint8_t* d = free_.back();
      free_.pop_back();
      return PooledBuffer(this, d);
    }
  }
  return PooledBuffer(this, allocate());
}

void BufferPool::put(uint8_t* d) {
  inUse_.fetch_sub(1, std::memory_order_relaxed);
  {
    std::lock_guard lk(mu_);
    if (free_.size() < maxFree_) {
      free_.push_back(d);
      return;
    }
  }
  free(d);
}

size_t BufferPool::idle() const {
  std::lock_guard lk(mu_);
  return free_.size();
}

// The free lists cover the buffers of the flows that are moving data at one
// time; a burst beyond that is given back to the system when it ends.
BufferPool& SmallPool() {
  static BufferPool* p = new BufferPool(kSmallBufferSize, 256);  // lives for the process
  return *p;
}

BufferPool& BigPool() {
  static BufferPool* p = new BufferPool(kBigBufferSize, 64);
  return *p;
}

}  // namespace sb

namespace sb {

BufferPool& LargePool() {
  static BufferPool* p = new BufferPool(kLargeBufferSize, 32);
  return *p;
}

}  // namespace sb
