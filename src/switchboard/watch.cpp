// The flow watch: runs a wire session and, beside it, ticks over the meter
// to decide whether the path answered, stalls inside a record, leaves a
// request unanswered or is throttled, and when to give up on the attempt.
#include <boost/asio/this_coro.hpp>

#include "core/alarm.h"
#include "core/runtime.h"
#include "switchboard/flow.h"
#include "switchboard/switchboard.h"

namespace sb::switchboard {

namespace asio = boost::asio;

namespace {

constexpr int64_t kFastPeriodMs = 250;
constexpr int64_t kSlowPeriodMs = 1000;
constexpr int64_t kCalmSleptMs = 2000;

struct WatchState {
  std::mutex mu;
  std::optional<wire::RunEnd> end;
  bool tick = false;
  Notifier changed;
};

// The next wall-clock multiple of `period`, as a steady-clock alarm time.
TimePoint NextMultiple(int64_t period) {
  int64_t now = nowMs();
  int64_t next = (now / period + 1) * period;
  return Clock::now() + std::chrono::milliseconds(next - now);
}

}  // namespace

Task<Flow::RunResult> Flow::run(Ctx ctx, std::shared_ptr<wire::Session> sess, std::shared_ptr<Attempt> a,
                                std::vector<uint8_t> prelude) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  if (auto c = s_->carriedOf(a->path)) c->up.fetch_add(static_cast<int64_t>(prelude.size()));
  auto sctx = Context::WithCancel(ctx);
  if (sess->Framed()) a->m->setHeld([sess] { return sess->InRecord(); });
  auto st = std::make_shared<WatchState>();
  bool hadPrelude = !prelude.empty();

  Spawn(ex, [](std::shared_ptr<Flow> f, std::shared_ptr<wire::Session> sess, Ctx sctx, std::vector<uint8_t> prelude,
               std::shared_ptr<FlowMeter> m, std::shared_ptr<WatchState> st) -> Task<void> {
    wire::Target t = f->target_;
    wire::RunEnd e = co_await sess->Run(sctx, t, prelude, f->up_, f->clientIO_, m.get());
    {
      std::lock_guard lk(st->mu);
      st->end = e;
    }
    st->changed.notifyAll();
  }(self, sess, sctx, std::move(prelude), a->m, st));

  const int64_t deadline =
      fbDeadlineMs_ >= 1 ? fbDeadlineMs_
                         : std::chrono::duration_cast<std::chrono::milliseconds>(s_->cfg_.FirstByteTimeout).count();
  int64_t fbStart = hadPrelude ? nowMs() : 0;
  int64_t period = kFastPeriodMs;
  bool answered = false, fast = false, cut = false;
  int64_t wake = 0;
  int64_t lastSlept = 0;
  const bool pinned = !pin_.empty();
  Alarm alarm;
  auto arm = [&] {
    alarm = Alarm(NextMultiple(period), [w = std::weak_ptr<WatchState>(st)] {
      if (auto s = w.lock()) {
        {
          std::lock_guard lk(s->mu);
          s->tick = true;
        }
        s->changed.notifyAll();
      }
    });
  };
  arm();

  for (;;) {
    uint64_t seen = st->changed.epoch();
    bool ticked = false;
    {
      std::lock_guard lk(st->mu);
      if (st->end) break;
      if (st->tick) {
        st->tick = false;
        ticked = true;
      }
    }
    if (!ticked) {
      co_await st->changed.wait(seen);
      continue;
    }
    int64_t now = nowMs();
    arm();
    MeterSnap m = a->m->snap();
    if (fbStart == 0 && m.firstUpAt > 0) fbStart = m.firstUpAt;
    // A suspension of the computer shows as sleep that grew by 2 s or more
    // since the last tick; sleep spread over many ticks is not one.
    int64_t slept = sleptMs(a->start);
    if (slept - lastSlept >= kCalmSleptMs) wake = now;
    lastSlept = slept;
    bool calm = slept < kCalmSleptMs;

    if (m.firstDownAt == 0) {
      if (fbStart > 0 && now > fbStart + deadline && !cut) {
        cut = true;
        sctx->cancel();
      }
      continue;
    }
    if (!answered) {
      answered = true;
      period = kSlowPeriodMs;
      arm();
      if (calm) s_->noteAnswered(a->path, a->startMs);
    }
    // After a suspension, flows that do not survive it are ended.
    if (wake > 0 && m.asked > 0 && now - std::max(m.lastUpAt, wake) >= deadline) {
      {
        std::lock_guard lk(s_->lostMu_);
        s_->lostAt_[a->path] = now;
      }
      cut = true;
      sctx->cancel();
      continue;
    }
    if (wake > 0 && m.lastDownAt < wake) {
      int64_t lost = 0;
      {
        std::lock_guard lk(s_->lostMu_);
        auto it = s_->lostAt_.find(a->path);
        if (it != s_->lostAt_.end()) lost = it->second;
      }
      if (lost >= wake) {
        sctx->cancel();
        continue;
      }
    }

    a->m->tick(now, s_->cfg_.StallMs);
    m = a->m->snap();
    bool nowFast = m.cutQuiet >= 500 || (m.asked >= 128 && now - m.askedAt >= 500 && now - m.askedAt < 8000);
    if (nowFast != fast) {
      fast = nowFast;
      period = fast ? kFastPeriodMs : kSlowPeriodMs;
      arm();
    }
    if (calm && (a->m->stallOnce() || a->m->unansweredOnce(now, s_->cfg_.StallMs))) {
      s_->noteStall(a->path, a->startMs);
    }
    m = a->m->snap();
    if (m.inStall || (m.asked > 0 && now - m.askedAt >= deadline)) {
      if (s_->tripped(a->path, now)) {
        a->condemned = true;
        sctx->cancel();
        continue;
      }
    }
    if (!pinned && calm && a->m->askOnce(now)) s_->noteUnanswered(a->path, a->startMs);
    bool heldSlow = !pinned && m.heldMs >= 2000 && m.heldDown * 1000 < m.heldMs * 32768 && !s_->leaderHeld(now);
    int64_t lost = s_->probeLost(a->path);
    if ((heldSlow && lost > 0) ||
        (lost >= a->startMs && ((m.asked > 0 && now - m.askedAt >= 2000) || m.cutQuiet >= 2000 || heldSlow))) {
      a->condemned = true;
      sctx->cancel();
      continue;
    }
    if (a->m->noteOnce()) s_->noteGoodput(a->path, m.busyDown, m.busyMs, a->startMs);
    if (!pinned && calm && a->m->slowOnce()) s_->noteSlow(a->path, m.heldDown, m.heldMs, a->startMs);
  }
  alarm.cancel();
  sctx->cancel();
  wire::RunEnd end;
  {
    std::lock_guard lk(st->mu);
    end = *st->end;
  }
  MeterSnap fin = a->m->snap();
  co_return RunResult{end.outcome, end.err, cut, fin.firstDownAt > 0};
}

}  // namespace sb::switchboard
