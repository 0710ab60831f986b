/*
 * Tests for Context trees. Cancellation flows from a parent to its descendants but never upward, a
 * deadline ends a context with kDeadlineExceeded, and a child's deadline never passes its
 * parent's. An onCancel hook runs once, runs at once when the context has already ended, or never
 * runs once released. Tests that must wait for an end run a coroutine on a Runtime through
 * RunSync, and some cancel from a second std::thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/runtime.h"

namespace sb {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto root = Context::Background();
  auto a = Context::WithCancel(root);
  auto b = Context::WithCancel(a);
  auto sibling = Context::WithCancel(root);
  int calls = 0;
  // Keeping the handle in hook keeps the registration alive until a is canceled; calls shows it
  // fired once although cancel runs twice.
  auto hook = b->onCancel([&] { ++calls; });
  a->cancel();
  EXPECT_TRUE(a->done());
  EXPECT_TRUE(b->done());
  EXPECT_FALSE(root->done());
  EXPECT_FALSE(sibling->done());
  EXPECT_TRUE(is(b->err(), errs::kCanceled));
  a->cancel();  // idempotent: hooks run once
  EXPECT_EQ(calls, 1);
}

TEST(Context, HookOnEndedContextRunsAtOnceAndReleasedHookNever) {
  auto c = Context::WithCancel(Context::Background());
  int late = 0, released = 0;
  auto keep = c->onCancel([&] { ++released; });
  // Releasing the handle withdraws the hook before the cancel, so released stays 0.
  keep.release();
  c->cancel();
  EXPECT_EQ(released, 0);
  // The context has already ended, so onCancel runs the callback itself before it returns.
  auto h = c->onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndChildTakesEarlier) {
  auto parent = Context::WithTimeout(Context::Background(), 50ms);
  auto child = Context::WithTimeout(parent, 10s);
  // The child asked for 10 s but inherits the parent's 50 ms deadline, the earlier of the two.
  EXPECT_EQ(child->deadline(), parent->deadline());
  Runtime rt(1);
  // wait() completes when the child ends, here from the parent's deadline about 50 ms in, so the
  // child's err names the deadline and not a cancel.
  RunSync(rt.executor(), [&]() -> Task<void> { co_await child->wait(); }());
  EXPECT_TRUE(is(child->err(), errs::kDeadlineExceeded));
  EXPECT_TRUE(is(parent->err(), errs::kDeadlineExceeded));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  // A deadline one second in the past still ends the context with kDeadlineExceeded.
  auto c = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  Runtime rt(1);
  RunSync(rt.executor(), [&]() -> Task<void> { co_await c->wait(); }());
  EXPECT_TRUE(is(c->err(), errs::kDeadlineExceeded));
}

TEST(Context, ChildOfEndedParentIsEnded) {
  auto p = Context::WithCancel(Context::Background());
  p->cancel();
  // Created after its parent ended, the child starts ended and carries the parent's kCanceled.
  auto c = Context::WithCancel(p);
  EXPECT_TRUE(c->done());
  EXPECT_TRUE(is(c->err(), errs::kCanceled));
}

TEST(Context, CancelFromAnotherThreadWakesWaiterAndSleep) {
  Runtime rt(2);
  auto c = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c->cancel();
  });
  Error slept;
  // Sleep asks for 30 s but returns the context's error once the other thread cancels, about 20 ms
  // in.
  RunSync(rt.executor(), [&]() -> Task<void> { slept = co_await Sleep(c, 30s); }());
  t.join();
  EXPECT_TRUE(is(slept, errs::kCanceled));
}

// A deadline that has already passed fires on the alarm thread while the
// child is still being built, and a parent ended from another thread ends
// children in the middle of theirs; both used to touch the child's alarm
// unguarded (ThreadSanitizer reports it).
TEST(Context, DeadlineAndParentEndRaceWithConstruction) {
  // A hundred rounds widen the window in which the cancel on the canceler thread overlaps the
  // building of children.
  for (int round = 0; round < 100; ++round) {
    auto parent = Context::WithCancel(Context::Background());
    std::vector<Ctx> kids;
    std::thread canceler([&] { parent->cancel(); });
    for (int i = 0; i < 20; ++i) {
      // Such a child may end from its own passed deadline or from the parent's cancel, whichever
      // comes first, hence the check below accepts either error.
      kids.push_back(Context::WithDeadline(parent, Clock::now() - 1ms));
      kids.push_back(Context::WithTimeout(parent, 1h));
    }
    canceler.join();
    for (auto& k : kids) {
      ASSERT_TRUE(k->done());
      EXPECT_TRUE(is(k->err(), errs::kCanceled) || is(k->err(), errs::kDeadlineExceeded)) << k->err().message();
    }
  }
}

TEST(Context, DroppedChildUnregistersFromParent) {
  auto p = Context::WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    // Each child dies at the end of its iteration and must take its hook on p with it, or the
    // cancel below would run hooks of 1000 freed contexts.
    auto c = Context::WithTimeout(p, 1h);
    (void)c;
  }
  p->cancel();  // no dangling child hooks to run
  SUCCEED();
}

}  // namespace
}  // namespace sb
