// Pools of fixed-size byte buffers shared by all flows. A buffer goes back to
// its pool when its handle is destroyed. The pools keep at most `maxFree`
// idle buffers; the rest are freed, so idle memory stays bounded.
//
// Buffers of a page multiple are mapped from the system one by one rather
// than taken from the heap: a burst of many flows leaves nothing resident
// behind once its buffers are freed (heap memory freed between long-lived
// objects mostly stays with the process).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace sb {

class BufferPool;

class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& o) noexcept : pool_(o.pool_), data_(o.data_) {
    o.pool_ = nullptr;
    o.data_ = nullptr;
  }
  PooledBuffer& operator=(PooledBuffer&& o) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { release(); }

  uint8_t* data() const { return data_; }
  size_t size() const;
  std::span<uint8_t> span() const { return {data_, size()}; }
  explicit operator bool() const { return data_ != nullptr; }
  // Returns the buffer to its pool now.
  void release();

 private:
  friend class BufferPool;
  PooledBuffer(BufferPool* p, uint8_t* d) : pool_(p), data_(d) {}
  BufferPool* pool_ = nullptr;
  uint8_t* data_ = nullptr;
};

class BufferPool {
 public:
  BufferPool(size_t bufferSize, size_t maxFree);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  PooledBuffer get();
  size_t bufferSize() const { return size_; }
  // Buffers waiting in the pool.
  size_t idle() const;
  // Buffers handed out and not yet back.
  size_t inUse() const { return inUse_.load(std::memory_order_relaxed); }

 private:
  friend class PooledBuffer;
  void put(uint8_t* d);
  uint8_t* allocate();
  void free(uint8_t* d);

  const size_t size_;
  const size_t maxFree_;
  const bool mapped_;  // page-sized buffers come straight from the system
  std::atomic<size_t> inUse_{0};
  mutable std::mutex mu_;
  std::vector<uint8_t*> free_;
};

// The process-wide pools: 4096-byte and 32768-byte buffers, and the large
// buffers that a decoding reader fills with several records at a time.
BufferPool& SmallPool();
BufferPool& BigPool();
BufferPool& LargePool();

inline constexpr size_t kSmallBufferSize = 4096;
inline constexpr size_t kBigBufferSize = 32768;
inline constexpr size_t kLargeBufferSize = 131072;

}  // namespace sb
