/*
 * A manually driven clock for tests, in which wall time and awake time move only through moveTo,
 * advance or suspend. Coroutines in sleepUntil and FlowTimer calls register as sleepers keyed by
 * wake time, each with a number taken from nextId_ under mu_. moveTo removes every sleeper whose
 * time has come and runs its wake-up after releasing the lock. Tests pace the code under test with
 * waitSleepers, waitRegistered, step and tick, which block on cv_ until the expected sleepers or
 * registrations exist before moving time.
 */
#include "test_clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace sb::switchboard::testing {

namespace asio = boost::asio;

namespace {
int64_t SteadyMs(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
}  // namespace

// The clock starts from the real wall time and real steady milliseconds, and that first instant is
// noted in seen_.
TestClock::TestClock() : wall_(switchboard::nowMs()), awake_(SteadyMs(Clock::now())) {
  seen_.note(Instant{wall_, awake_});
}

int64_t TestClock::nowMs() {
  std::lock_guard lk(mu_);
  return wall_;
}

Instant TestClock::instant() {
  std::lock_guard lk(mu_);
  return Instant{wall_, awake_};
}

int64_t TestClock::sleptSince(TimePoint t) { return seen_.since(SteadyMs(t), instant()); }

TimePoint TestClock::steadyNow() {
  std::lock_guard lk(mu_);
  // The steady time point is rebuilt from awake_ as milliseconds since the epoch, matching
  // SteadyMs.
  return TimePoint(std::chrono::milliseconds(awake_));
}

Task<Error> TestClock::sleepUntil(Ctx ctx, int64_t atMs) {
  auto ex = co_await asio::this_coro::executor;
  struct Waiter {
    // The timer is set to the farthest time point, so a wait on it ends only when it is cancelled.
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool fired = false;  // touched on the sleeper's strand only
  };
  auto w = std::make_shared<Waiter>(ex);
  // wake may be called from any thread, either the one moving time or the cancel hook. Posting it
  // keeps fired and the timer on the sleeper's executor.
  auto wake = [w, ex] {
    asio::post(ex, [w] {
      w->fired = true;
      w->timer.cancel();
    });
  };
  // The number is shared with the cancel hook so that the hook drops whichever entry is current,
  // even after the loop has registered again.
  auto id = std::make_shared<uint64_t>(0);  // the current sleep's entry, under mu_
  CancelHook hook;
  if (ctx) {
    // An ended sleep leaves the list at once, not when its strand gets to it:
    // tests that wait for "exactly one sleeper" must not see it.
    hook = ctx->onCancel([this, id, wake] {
      drop(*id);
      wake();
    });
  }
  for (;;) {
    if (ctx && ctx->done()) co_return ctx->err();
    {
      std::lock_guard lk(mu_);
      // The check and the registration happen under one lock, so a moveTo cannot slip between them
      // and leave the sleep unwoken.
      if (wall_ >= atMs) co_return Error();
      *id = ++nextId_;
      sleepers_.emplace(atMs, std::make_pair(*id, wake));
    }
    cv_.notify_all();
    while (!w->fired) co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // After a wake from moveTo the entry is already gone and drop does nothing. The loop then
    // checks the time and the cancellation again.
    w->fired = false;
    drop(*id);
  }
}

// A set call is a sleeper whose wake-up posts the call to the timer's
// executor; a call replaced or stopped in between finds a newer number there.
class TestClock::Timer final : public FlowTimer, public std::enable_shared_from_this<Timer> {
 public:
  Timer(TestClock& c, const asio::any_io_executor& ex) : c_(c), ex_(ex) {}
  ~Timer() override { c_.drop(id_); }

  void at(int64_t atMs, std::function<void()> fn) override {
    // Setting a new call first drops the sleeper of the previous one.
    c_.drop(id_);
    fn_ = std::move(fn);
    // Bumping set_ makes any run already posted for an older call find a different number and do
    // nothing.
    uint64_t n = ++set_;
    // The weak pointer skips the call if the timer has been destroyed. Moving fn_ out means each
    // set call runs at most once.
    auto run = [w = weak_from_this(), n] {
      auto self = w.lock();
      if (!self || self->set_ != n || !self->fn_) return;
      std::function<void()> fn = std::move(self->fn_);
      self->fn_ = nullptr;
      fn();
    };
    bool due;
    {
      std::lock_guard lk(c_.mu_);
      // A time already reached is posted at once without registering, so nextId_ does not grow.
      due = c_.wall_ >= atMs;
      if (!due) {
        id_ = ++c_.nextId_;
        c_.sleepers_.emplace(atMs, std::make_pair(id_, [ex = ex_, run] { asio::post(ex, run); }));
      }
    }
    if (due) {
      asio::post(ex_, run);
    } else {
      c_.cv_.notify_all();
    }
  }

  void stop() override {
    // The bump makes a run that is already posted return without calling anything.
    ++set_;
    fn_ = nullptr;
    c_.drop(id_);
  }

 private:
  TestClock& c_;
  asio::any_io_executor ex_;
  uint64_t id_ = 0;  // the sleeper of the call set last
  uint64_t set_ = 0;
  std::function<void()> fn_;
};

std::shared_ptr<FlowTimer> TestClock::timer(const asio::any_io_executor& ex) {
  return std::make_shared<Timer>(*this, ex);
}

void TestClock::drop(uint64_t id) {
  {
    std::lock_guard lk(mu_);
    // The search is linear by number, and an unknown number or 0 removes nothing.
    for (auto it = sleepers_.begin(); it != sleepers_.end(); ++it) {
      if (it->second.first == id) {
        sleepers_.erase(it);
        break;
      }
    }
  }
  // Waiters counting sleepers are woken to check again.
  cv_.notify_all();
}

void TestClock::moveTo(int64_t wallMs, int64_t awakeMs) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lk(mu_);
    wall_ = wallMs;
    awake_ = awakeMs;
    while (!sleepers_.empty() && sleepers_.begin()->first <= wall_) {
      due.push_back(std::move(sleepers_.begin()->second.second));
      sleepers_.erase(sleepers_.begin());
    }
  }
  seen_.note(Instant{wallMs, awakeMs});
  cv_.notify_all();
  // Due wake-ups run only after mu_ is released.
  for (auto& f : due) f();
}

void TestClock::advance(int64_t ms) {
  Instant now = instant();
  moveTo(now.wallMs + ms, now.awakeMs + ms);
}

void TestClock::suspend(int64_t ms) {
  Instant now = instant();
  // Only wall time moves here, while awake time stands still.
  moveTo(now.wallMs + ms, now.awakeMs);
}

size_t TestClock::sleepers() {
  std::lock_guard lk(mu_);
  return sleepers_.size();
}

int64_t TestClock::nextWake() {
  std::lock_guard lk(mu_);
  // With no sleepers this returns 0.
  return sleepers_.empty() ? 0 : sleepers_.begin()->first;
}

uint64_t TestClock::registered() {
  std::lock_guard lk(mu_);
  return nextId_;
}

bool TestClock::waitSleepers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return sleepers_.size() == n; });
}

bool TestClock::waitRegistered(uint64_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return nextId_ >= n; });
}

bool TestClock::tick(std::function<bool()> stop, std::chrono::milliseconds limit) {
  auto stopped = [&] { return stop && stop(); };
  uint64_t seq;
  int64_t at;
  {
    std::unique_lock lk(mu_);
    // It waits for exactly one sleeper and notes nextId_. For example, a sleeper at now+300 makes
    // the clock advance 300 ms.
    if (!cv_.wait_for(lk, limit, [&] { return sleepers_.size() == 1 || stopped(); }) || stopped()) return false;
    seq = nextId_;
    at = sleepers_.begin()->first;
  }
  int64_t now = nowMs();
  advance(at > now ? at - now : 0);
  std::unique_lock lk(mu_);
  // Success means something registered again after the wake, so the code reacted and went back to
  // sleep. A timeout or the stop predicate returns false.
  return cv_.wait_for(lk, limit, [&] { return nextId_ > seq || stopped(); }) && nextId_ > seq;
}

void TestClock::wake() {
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

bool TestClock::step(size_t n, std::chrono::milliseconds limit) {
  if (!waitSleepers(n, limit)) return false;
  int64_t at = nextWake();
  int64_t now = nowMs();
  if (at > now) advance(at - now);
  else advance(0);
  return true;
}

}  // namespace sb::switchboard::testing
