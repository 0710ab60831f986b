// An adaptive read buffer: reads go into a 4096-byte buffer from the small
// pool; once a read fills that window, reads switch to a 32768-byte buffer
// from the big pool, and a short read gives the big one back. Read through
// readReady, an idle stream holds no buffer at all: the window's buffer is
// taken only once the reader has something.
//
// Use: read into window() (or readReady), deliver the bytes (or Take them),
// then Done(n).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/buffer_pool.h"
#include "wire/io.h"
#include "wire/upload.h"

namespace sb::wire {

class FlexBuf {
 public:
  // `maxRead` caps the window: 32768 for the download pump, 16384 for the
  // client reader.
  explicit FlexBuf(size_t maxRead);
  ~FlexBuf() { Release(); }
  FlexBuf(const FlexBuf&) = delete;
  FlexBuf& operator=(const FlexBuf&) = delete;

  // Where the next read goes: the small buffer's 4096 bytes, or the big
  // buffer up to the maximum while one is held. Buffers are taken from their
  // pools on demand.
  std::span<uint8_t> window();
  // Adapts the buffer to a read of `n` bytes.
  void Done(size_t n);
  // Hands the first `n` bytes of the current window over with their buffer,
  // without copying; the next window() takes a fresh buffer from the pool.
  Chunk Take(size_t n);
  // Returns both buffers to their pools.
  void Release();

  bool big() const { return bigMode_; }

 private:
  size_t max_;
  bool bigMode_ = false;
  PooledBuffer small_;
  PooledBuffer big_;
};

// Reads `r` into buf.window(), taking the window's buffer from its pool only
// once there is something to read: while nothing has come, both buffers are
// back in their pools and the reader waits for readability. Returns the count
// of bytes now at the start of window(). A reader that cannot wait without a
// buffer is read with the window held, as a plain read.
Task<Result<size_t>> readReady(Reader& r, FlexBuf& buf);

}  // namespace sb::wire
