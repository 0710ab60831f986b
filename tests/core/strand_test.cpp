#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/runtime.h"

// Counts this thread's allocations while `counting` is set.
namespace {
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace sb {
namespace {

namespace asio = boost::asio;

// Allocations made by `fn` on this thread.
template <class Fn>
int AllocationsOf(Fn fn) {
  allocations = 0;
  counting = true;
  fn();
  counting = false;
  return allocations;
}

TEST(Strand, OverAnIoContextCopiesWithoutAllocating) {
  asio::io_context io;
  Executor s = NewStrand(io.get_executor());
  int n = AllocationsOf([&] {
    for (int i = 0; i < 8; ++i) {
      Executor copy = s;  // what each pending operation keeps
      Executor tracked = asio::prefer(copy, asio::execution::outstanding_work.tracked);
      Executor back = asio::prefer(tracked, asio::execution::outstanding_work.untracked);
      EXPECT_TRUE(back == copy);
    }
  });
  EXPECT_EQ(n, 0);
}

// Handlers posted from two threads never run at once, whatever the strand is built on.
TEST(Strand, RunsOneHandlerAtATime) {
  Runtime rt(2);
  asio::thread_pool pool(2);
  struct Case {
    const char* name;
    Executor under;
  };
  for (const Case& c : {Case{"io_context", rt.io().get_executor()}, Case{"any other executor", pool.get_executor()}}) {
    SCOPED_TRACE(c.name);
    Executor s = NewStrand(c.under);
    constexpr int kEach = 2000;
    std::atomic<int> inside{0}, overlaps{0}, ran{0};
    std::promise<void> done;
    auto handler = [&] {
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      inside.fetch_sub(1);
      if (ran.fetch_add(1) + 1 == 2 * kEach) done.set_value();
    };
    std::thread other([&] {
      for (int i = 0; i < kEach; ++i) asio::post(s, handler);
    });
    for (int i = 0; i < kEach; ++i) asio::post(s, handler);
    other.join();
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(overlaps.load(), 0);
  }
  pool.join();
}

// A Runtime's strands take its loops in turn and each loop is one thread:
// everything of one connection runs on one thread, the next connection's on
// the next thread.
TEST(Runtime, StrandsTakeTheLoopsInTurnEachRunByOneThread) {
  Runtime rt(2);
  Executor first = rt.strand(), second = rt.strand();
  constexpr int kEach = 500;
  std::mutex mu;
  std::set<std::thread::id> seen[2];
  std::atomic<int> ran{0};
  std::promise<void> done;
  for (int i = 0; i < kEach; ++i) {
    for (int k = 0; k < 2; ++k) {
      asio::post(k == 0 ? first : second, [&, k] {
        {
          std::lock_guard lk(mu);
          seen[k].insert(std::this_thread::get_id());
        }
        if (ran.fetch_add(1) + 1 == 2 * kEach) done.set_value();
      });
    }
  }
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::lock_guard lk(mu);
  ASSERT_EQ(seen[0].size(), 1u);
  ASSERT_EQ(seen[1].size(), 1u);
  EXPECT_NE(*seen[0].begin(), *seen[1].begin());
}

}  // namespace
}  // namespace sb
