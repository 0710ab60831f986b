#include "switchboard/clock.h"

#include <time.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "core/runtime.h"

namespace sb::switchboard {

namespace {

int64_t ClockMs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The two clocks are read one after the other, so their offset wobbles by a
// millisecond; growths under kNoticeMs are not suspensions worth keeping.
constexpr int64_t kNoticeMs = 20;
constexpr size_t kKept = 64;

namespace asio = boost::asio;

// An Asio timer on the steady clock. Each call set is numbered: a wait that
// was replaced or stopped, whose handler may already be queued, finds a
// newer number and does nothing.
class SystemTimer final : public FlowTimer, public std::enable_shared_from_this<SystemTimer> {
 public:
  explicit SystemTimer(const asio::any_io_executor& ex) : t_(ex) {}

  void at(int64_t atMs, std::function<void()> fn) override {
    fn_ = std::move(fn);
    uint64_t n = ++set_;
    t_.expires_after(std::chrono::milliseconds(std::max<int64_t>(0, atMs - nowMs())));
    t_.async_wait([w = weak_from_this(), n](const boost::system::error_code&) {
      auto self = w.lock();
      if (!self || self->set_ != n || !self->fn_) return;
      std::function<void()> fn = std::move(self->fn_);
      self->fn_ = nullptr;
      fn();
    });
  }

  void stop() override {
    ++set_;
    fn_ = nullptr;
    t_.cancel();
  }

 private:
  asio::steady_timer t_;
  uint64_t set_ = 0;
  std::function<void()> fn_;
};

class SystemFlowClock final : public FlowClock {
 public:
  int64_t nowMs() override { return switchboard::nowMs(); }

  // On Linux CLOCK_MONOTONIC stops during suspend and CLOCK_BOOTTIME does
  // not; their growing difference is the time slept. Measuring both
  // monotonic clocks keeps wall-clock adjustments out of it.
  Instant instant() override {
    Instant i{ClockMs(CLOCK_BOOTTIME), ClockMs(CLOCK_MONOTONIC)};
    seen_.note(i);
    return i;
  }

  int64_t sleptSince(TimePoint t) override {
    // The steady clock is the monotonic one the awake readings come from.
    int64_t awake = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return seen_.since(awake, instant());
  }

  Task<Error> sleepUntil(Ctx ctx, int64_t atMs) override {
    co_return co_await Sleep(ctx, std::chrono::milliseconds(std::max<int64_t>(0, atMs - nowMs())));
  }

  std::shared_ptr<FlowTimer> timer(const asio::any_io_executor& ex) override {
    return std::make_shared<SystemTimer>(ex);
  }

 private:
  SuspensionLog seen_;
};

}  // namespace

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The offset of the suspending clock against the awake one grows only while
// the computer sleeps.
void SuspensionLog::note(const Instant& i) {
  int64_t off = i.wallMs - i.awakeMs;
  std::lock_guard lk(mu_);
  if (!started_) {
    started_ = true;
    offset_ = off;
  } else if (off >= offset_ + kNoticeMs) {
    steps_.push_back(Step{i.awakeMs, offset_, off});
    if (steps_.size() > kKept) steps_.pop_front();
    offset_ = off;
  }
}

int64_t SuspensionLog::since(int64_t awakeMs, const Instant& now) {
  int64_t then;
  {
    std::lock_guard lk(mu_);
    then = offset_;
    for (const Step& s : steps_) {
      if (s.seenAwakeMs > awakeMs) {
        then = s.before;
        break;
      }
    }
  }
  return std::max<int64_t>(0, (now.wallMs - now.awakeMs) - then);
}

int64_t FlowClock::sleptMs(const Instant& start) {
  Instant now = instant();
  return std::max<int64_t>(0, (now.wallMs - start.wallMs) - (now.awakeMs - start.awakeMs));
}

Task<Error> FlowClock::sleepFor(Ctx ctx, int64_t ms) { return sleepUntil(std::move(ctx), nowMs() + ms); }

std::shared_ptr<FlowClock> SystemClock() {
  static auto* clock = new std::shared_ptr<FlowClock>(std::make_shared<SystemFlowClock>());  // lives for the process
  return *clock;
}

}  // namespace sb::switchboard
