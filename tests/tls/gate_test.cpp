// The handshake gate's timing rules, on a fake clock.
#include "wire/tls/gate.h"

#include <gtest/gtest.h>

#include "core/runtime.h"

namespace sb::wire {
namespace {

using namespace std::chrono_literals;

struct FakeTime {
  TimePoint now = TimePoint{} + 1000h;  // zero means "never" to the gate
  Duration jitter = 500ms;
  std::vector<TimePoint> slept;
};

// The hooks capture t by reference, so t must outlive the gate. sleepUntil logs the wake-up time
// it was asked for. If the context is already done it returns that context's error and leaves now
// alone. Otherwise it jumps now straight to until, so a waiting reserve costs no real time.
HsGate MakeGate(FakeTime& t) {
  HsGate::Hooks h;
  h.now = [&t] { return t.now; };
  h.jitter = [&t] { return t.jitter; };
  h.sleepUntil = [&t](const Ctx& ctx, TimePoint until) -> Task<Error> {
    t.slept.push_back(until);
    if (ctx->done()) co_return ctx->err();
    t.now = until;
    co_return Error{};
  };
  return HsGate(std::move(h));
}

const Ctx bg = Context::Background();

TEST(HsGate, SpacingAndTheTwoSecondRule) {
  struct Row {
    Duration jitter;
    bool thirdHeld;
  };
  // With jitter j the second slot is 1 s + j out and the third 2 s + 2j. For j = 0 the third lands
  // exactly 2 s out and is still granted, so the two-second limit is inclusive. For 500 ms (3 s)
  // and 999 ms (3.998 s) it is refused.
  for (Row r : {Row{0ms, false}, Row{500ms, true}, Row{999ms, true}}) {
    FakeTime t;
    t.jitter = r.jitter;
    HsGate g = MakeGate(t);
    // reserveSlot hands back a start time without sleeping, so t.now stays fixed across the three
    // calls and each offset is measured from the same instant.
    auto first = g.reserveSlot(bg, "a.example", "chrome");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, t.now) << "the first dial starts at once";
    auto second = g.reserveSlot(bg, "a.example", "chrome");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second - t.now, 1s + r.jitter) << "1 s plus jitter after the first";
    auto third = g.reserveSlot(bg, "a.example", "chrome");
    // Third: 2 s + 2 jitters after now; more than 2 s is refused.
    EXPECT_EQ(!third.ok(), r.thirdHeld);
    if (!third.ok()) {
      EXPECT_EQ(third.error().message(), "wire: handshake held back by pacing");
      EXPECT_TRUE(third.error().is(kHandshakeHeld));
    }
    // Another name is independent.
    EXPECT_TRUE(g.reserveSlot(bg, "b.example", "chrome").ok());
  }
}

TEST(HsGate, WindowOfFourPerMinute) {
  struct Row {
    Duration fifthAt;  // after the first slot
    bool held;
    Duration start;  // expected start, after the first slot
  };
  // The four slots sit at 0, 10, 20 and 30 s, so the window frees at 60 s, when the first leaves
  // it. A fifth asked at 40 s would wait 20 s, and at 57.9 s 2.1 s, so both are held. At 58 s
  // (exactly 2 s) and 58.5 s it is granted for 60 s. At 61 s the first slot is already out and the
  // fifth starts at once.
  for (Row r : {Row{40s, true, 0s}, Row{57900ms, true, 0s}, Row{58s, false, 60s}, Row{58500ms, false, 60s},
                Row{61s, false, 61s}}) {
    FakeTime t;
    t.jitter = 0ms;
    HsGate g = MakeGate(t);
    TimePoint t0 = t.now;
    for (auto at : {0s, 10s, 20s, 30s}) {
      t.now = t0 + at;
      ASSERT_TRUE(g.reserveSlot(bg, "n", "chrome").ok());
    }
    t.now = t0 + r.fifthAt;
    EXPECT_EQ(g.held("n", "chrome"), r.held) << "held() agrees with reserve";
    auto fifth = g.reserveSlot(bg, "n", "chrome");
    EXPECT_EQ(!fifth.ok(), r.held) << std::chrono::duration_cast<std::chrono::milliseconds>(r.fifthAt).count();
    if (fifth.ok()) {
      EXPECT_EQ(*fifth, t0 + r.start);
    }
  }
}

TEST(HsGate, AllowRaisesTheLimit) {
  FakeTime t;
  t.jitter = 0ms;
  HsGate g = MakeGate(t);
  // The second call asks for less than the current limit and leaves it at 12.
  g.allow("n", 12);
  g.allow("n", 3);  // never lowered
  TimePoint t0 = t.now;
  for (int i = 0; i < 12; i++) {
    t.now = t0 + std::chrono::seconds(2 * i);
    ASSERT_TRUE(g.reserveSlot(bg, "n", "chrome").ok()) << i;
  }
  // Twelve slots fill 0 to 22 s. At 30 s the oldest frees only at 60 s, 30 s away, far past the
  // two-second rule.
  t.now = t0 + 30s;
  EXPECT_TRUE(g.held("n", "chrome"));
  EXPECT_FALSE(g.reserveSlot(bg, "n", "chrome").ok());
}

TEST(HsGate, FingerprintLockAfterFailure) {
  struct Row {
    const char* failedWith;
    bool viaRelay;
    const char* next;
    Duration after;
    bool held;
  };
  const Error reset = Error::New("connection reset by peer");
  // A failure with one fingerprint holds other fingerprints for the name until 600 s have passed:
  // 599 s is still held, 600 s is free. The failed fingerprint itself is not held. An empty
  // fingerprint on either side locks nothing, and neither does a failure through a relay.
  for (Row r : {Row{"chrome", false, "firefox", 10s, true}, Row{"chrome", false, "chrome", 10s, false},
                Row{"", false, "Chrome", 10s, false}, Row{"Chrome", false, "", 10s, false},
                Row{"chrome", false, "firefox", 599s, true}, Row{"chrome", false, "firefox", 600s, false},
                Row{"chrome", true, "firefox", 10s, false}}) {
    FakeTime t;
    HsGate g = MakeGate(t);
    g.done(bg, "n", r.failedWith, r.viaRelay, reset);
    t.now += r.after;
    EXPECT_EQ(g.held("n", r.next), r.held) << r.failedWith << " -> " << r.next;
    EXPECT_EQ(!g.reserveSlot(bg, "n", r.next).ok(), r.held);
  }
}

TEST(HsGate, SuccessKeepsTheLockAndForgetClearsIt) {
  FakeTime t;
  t.jitter = 0ms;
  HsGate g = MakeGate(t);
  g.allow("n", 6);
  // chrome's failure sets the lock, and firefox's success right after must not lift it.
  g.done(bg, "n", "chrome", false, Error::New("tls: handshake failure"));
  g.done(bg, "n", "firefox", false, Error{});
  EXPECT_TRUE(g.held("n", "firefox")) << "a success does not clear the failure";
  // Being the failed fingerprint, chrome may still reserve. Six slots 2 s apart fill the raised
  // limit of six.
  for (int i = 0; i < 6; i++) {
    t.now += 2s;
    ASSERT_TRUE(g.reserveSlot(bg, "n", "chrome").ok());
  }
  EXPECT_TRUE(g.held("n", "chrome"));
  g.forget();
  EXPECT_FALSE(g.held("n", "firefox")) << "lock gone";
  EXPECT_FALSE(g.held("n", "chrome")) << "slots gone";
  // The raised limit stayed: six more in the window before the seventh is held.
  for (int i = 0; i < 6; i++) {
    t.now += 2s;
    ASSERT_TRUE(g.reserveSlot(bg, "n", "chrome").ok()) << i;
  }
  t.now += 2s;
  EXPECT_FALSE(g.reserveSlot(bg, "n", "chrome").ok());
}

TEST(HsGate, ContextDeadlineBeforeStartIsRefused) {
  FakeTime t;
  // The deadline is checked against the real clock, so the fake clock starts from it. With jitter
  // 0 the second slot starts 1 s out: past a 500 ms deadline, inside a 5 s one.
  t.now = Clock::now();  // the context's deadline is on the real clock
  t.jitter = 0ms;
  HsGate g = MakeGate(t);
  ASSERT_TRUE(g.reserveSlot(bg, "n", "chrome").ok());
  auto shortCtx = Context::WithDeadline(bg, t.now + 500ms);
  EXPECT_FALSE(g.reserveSlot(shortCtx, "n", "chrome").ok());
  auto longCtx = Context::WithDeadline(bg, t.now + 5s);
  EXPECT_TRUE(g.reserveSlot(longCtx, "n", "chrome").ok());
}

TEST(HsGate, BeginReportsTheGap) {
  FakeTime t;
  HsGate g = MakeGate(t);
  // The first begin for a name gives -1. Each later one gives the milliseconds since the previous
  // call: 1500 after the clock moves by 1.5 s, then 0 with no time passed.
  EXPECT_EQ(g.begin("n"), -1);
  t.now += 1500ms;
  EXPECT_EQ(g.begin("n"), 1500);
  EXPECT_EQ(g.begin("n"), 0);
}

TEST(HsGate, DoneTellsHowTheHandshakeCounts) {
  struct Row {
    Error err;
    bool ctxCanceled;
    int counts;  // -1: not counted, not to be reported
    bool locks;
  };
  // A clean finish counts as done. A plain error counts as failed. A wrapped timeout and an
  // exceeded deadline both count as timed out. These three errors all lock. A cancel error, or any
  // error while the context is canceled, yields no outcome and no lock.
  std::vector<Row> rows = {
      {Error{}, false, HandshakeDone, false},
      {Error::New("tls: bad record MAC"), false, HandshakeFailed, true},
      {Error::Wrap("dial", errs::kTimeout), false, HandshakeTimedOut, true},
      {errs::kDeadlineExceeded, false, HandshakeTimedOut, true},
      {errs::kCanceled, false, -1, false},
      {Error::New("use of closed connection"), true, -1, false},
  };
  for (auto& r : rows) {
    FakeTime t;
    HsGate g = MakeGate(t);
    auto ctx = Context::WithCancel(bg);
    if (r.ctxCanceled) ctx->cancel();
    auto end = g.done(ctx, "n", "chrome", false, r.err);
    if (r.counts < 0) {
      EXPECT_FALSE(end.has_value()) << r.err.message();
    } else {
      ASSERT_TRUE(end.has_value()) << r.err.message();
      EXPECT_EQ(*end, HandshakeEnd(r.counts)) << r.err.message();
    }
    // The failure is recorded under chrome, so asking about firefox shows whether the lock was
    // set.
    EXPECT_EQ(g.held("n", "firefox"), r.locks) << r.err.message();
  }
}

// The watcher of a slot is replaced while reports go through it: each report
// reaches the watcher installed at that moment, and none after removal.
TEST(HandshakeWatch, ReportsGoToTheCurrentWatcher) {
  HandshakeWatch w;
  w.report("p0", 1, HandshakeDone);  // nobody listens: nothing happens
  std::vector<std::string> first, second;
  w.set([&](const std::string& id, int64_t, HandshakeEnd) { first.push_back(id); });
  w.report("p1", 5, HandshakeFailed);
  w.set([&](const std::string& id, int64_t, HandshakeEnd) { second.push_back(id); });
  w.report("p2", 7, HandshakeTimedOut);
  // Removing the watcher means p3 reaches neither list.
  w.set(nullptr);
  w.report("p3", 9, HandshakeDone);
  EXPECT_EQ(first, std::vector<std::string>{"p1"});
  EXPECT_EQ(second, std::vector<std::string>{"p2"});
}

TEST(HsGate, ReserveWaitsAndGivesBackItsSlotWhenCanceled) {
  FakeTime t;
  t.jitter = 200ms;
  HsGate g = MakeGate(t);
  Runtime rt(1);
  TimePoint t0 = t.now;
  // RunSync drives the coroutine to completion on the one-thread runtime. The sleeps go through
  // the fake hook, so the waits finish at once but still move t.now.
  RunSync(rt.executor(), [&]() -> Task<void> {
    auto a = co_await g.reserve(bg, "n", "chrome");
    EXPECT_TRUE(a.ok());
    auto b = co_await g.reserve(bg, "n", "chrome");
    EXPECT_TRUE(b.ok());
    if (b.ok()) {
      // Jitter 200 ms puts b at 1 s + 200 ms after a, and reserve slept until then.
      EXPECT_EQ(*b, t0 + 1200ms);
    }
    EXPECT_EQ(t.now, t0 + 1200ms) << "waited for its turn";
    auto canceled = Context::WithCancel(bg);
    canceled->cancel();
    // The context is canceled before the call, so the sleep hook returns its cancel error instead
    // of advancing the clock.
    auto c = co_await g.reserve(canceled, "n", "chrome");
    EXPECT_FALSE(c.ok());
    if (!c.ok()) {
      EXPECT_TRUE(c.error().is(errs::kCanceled));
    }
    // The canceled slot was given back: the next dial gets the same start.
    auto d = co_await g.reserve(bg, "n", "chrome");
    EXPECT_TRUE(d.ok());
    if (d.ok()) {
      // 2400 ms is b's 1200 ms plus another 1.2 s. Had c kept its slot, d would start at 3600 ms.
      EXPECT_EQ(*d, t0 + 2400ms);
    }
  }());
}

}  // namespace
}  // namespace sb::wire
