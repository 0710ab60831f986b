/*
 * Implements the adaptive read buffer: window hands out the small or big pooled buffer, Done
 * switches modes from the length of the last read, and readReady waits for readability while both
 * buffers are back in their pools.
 */
#include "wire/flex_buf.h"

#include <algorithm>

namespace sb::wire {

FlexBuf::FlexBuf(size_t maxRead) : max_(maxRead) {}

std::span<uint8_t> FlexBuf::window() {
  if (bigMode_) {
    if (!big_) big_ = BigPool().get();
    return big_.span().first(std::min(max_, big_.size()));
  }
  if (!small_) small_ = SmallPool().get();
  return small_.span().first(std::min(max_, small_.size()));
}

void FlexBuf::Done(size_t n) {
  if (!bigMode_) {
    // Big mode starts only when a read filled the whole small window and the cap allows more than
    // that.
    if (n >= kSmallBufferSize && max_ > kSmallBufferSize) bigMode_ = true;
  } else if (n < kSmallBufferSize) {
    bigMode_ = false;
    big_.release();
  }
}

Chunk FlexBuf::Take(size_t n) {
  PooledBuffer& cur = bigMode_ ? big_ : small_;
  return Chunk(std::move(cur), n);
}

void FlexBuf::Release() {
  small_.release();
  big_.release();
}

Task<Result<size_t>> readReady(Reader& r, FlexBuf& buf) {
  for (;;) {
    std::span<uint8_t> win = buf.window();
    auto now = r.readNow(win);
    // No immediate answer: this reader cannot wait without a buffer, so it reads with the window
    // held.
    if (!now) co_return co_await r.read(win);
    if (!now->ok() || **now > 0) co_return std::move(*now);
    // Nothing ready yet: both buffers are returned before waiting, so an idle stream holds none.
    buf.Release();
    if (Error e = co_await r.waitReadable(); e) co_return e;
  }
}

}  // namespace sb::wire
