#include <gtest/gtest.h>

#include <algorithm>

#include "core/buffer_pool.h"
#include "core/chan.h"
#include "core/runtime.h"

namespace sb {
namespace {

TEST(Chan, BoundedThenClosedAndDrained) {
  Runtime rt(2);
  Chan<int> ch(2);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_FALSE(ch.trySend(3));  // full
  std::atomic<bool> third{false};
  Spawn(rt.strand(), [](Chan<int>& ch, std::atomic<bool>& third) -> Task<void> {
    EXPECT_TRUE(co_await ch.send(3));  // waits for room
    third = true;
    ch.close();
  }(ch, third));
  std::vector<int> got;
  RunSync(rt.strand(), [&]() -> Task<void> {
    for (;;) {
      auto v = co_await ch.recv();
      if (!v) break;
      got.push_back(*v);
    }
  }());
  EXPECT_TRUE(third.load());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  RunSync(rt.strand(), [&]() -> Task<void> { EXPECT_FALSE(co_await ch.send(4)); }());
}

// Small buffers come from the heap, page-multiple ones are mapped one by one;
// both are reused, bounded and counted while handed out.
TEST(BufferPool, ReusesAndBoundsIdleBuffers) {
  for (size_t size : {size_t(64), size_t(32768)}) {
    SCOPED_TRACE(size);
    BufferPool pool(size, 2);
    uint8_t* first;
    {
      auto b = pool.get();
      EXPECT_EQ(b.size(), size);
      EXPECT_EQ(pool.inUse(), 1u);
      std::fill(b.data(), b.data() + b.size(), 0xAB);  // all of it is writable
      first = b.data();
    }
    EXPECT_EQ(pool.inUse(), 0u);
    EXPECT_EQ(pool.idle(), 1u);
    auto again = pool.get();
    EXPECT_EQ(again.data(), first);
    {
      auto x = pool.get(), y = pool.get(), z = pool.get();
      EXPECT_EQ(pool.inUse(), 4u);
    }
    EXPECT_EQ(pool.idle(), 2u);  // the third one was freed
    PooledBuffer moved = std::move(again);
    EXPECT_FALSE(again);
    EXPECT_EQ(pool.inUse(), 1u) << "a move hands over, it does not count twice";
    moved.release();
    EXPECT_EQ(pool.inUse(), 0u);
    EXPECT_EQ(pool.idle(), 2u);
  }
  EXPECT_EQ(SmallPool().bufferSize(), 4096u);
  EXPECT_EQ(BigPool().bufferSize(), 32768u);
}

}  // namespace
}  // namespace sb
