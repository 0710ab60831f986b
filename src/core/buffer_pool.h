// Pools of fixed-size byte buffers shared by all flows. A buffer goes back to
// its pool when its handle is destroyed. The pools keep at most `maxFree`
// idle buffers; the rest are freed, so idle memory stays bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace sb {

class BufferPool;

class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& o) noexcept : pool_(o.pool_), data_(std::move(o.data_)) { o.pool_ = nullptr; }
  PooledBuffer& operator=(PooledBuffer&& o) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { release(); }

  uint8_t* data() const { return data_.get(); }
  size_t size() const;
  std::span<uint8_t> span() const { return {data_.get(), size()}; }
  explicit operator bool() const { return data_ != nullptr; }
  // Returns the buffer to its pool now.
  void release();

 private:
  friend class BufferPool;
  PooledBuffer(BufferPool* p, std::unique_ptr<uint8_t[]> d) : pool_(p), data_(std::move(d)) {}
  BufferPool* pool_ = nullptr;
  std::unique_ptr<uint8_t[]> data_;
};

class BufferPool {
 public:
  BufferPool(size_t bufferSize, size_t maxFree) : size_(bufferSize), maxFree_(maxFree) {}
  PooledBuffer get();
  size_t bufferSize() const { return size_; }
  size_t idle() const;

 private:
  friend class PooledBuffer;
  void put(std::unique_ptr<uint8_t[]> d);
  const size_t size_;
  const size_t maxFree_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

// The process-wide pools: 4096-byte and 32768-byte buffers.
BufferPool& SmallPool();
BufferPool& BigPool();

inline constexpr size_t kSmallBufferSize = 4096;
inline constexpr size_t kBigBufferSize = 32768;

}  // namespace sb
