/*
 * Runs one flow's race. A RaceState held by shared_ptr collects dial results and stagger ticks
 * from tasks that may outlive Race, and it wakes the loop through its Wakeup. The loop takes
 * results first, then stagger ticks, and otherwise waits. The first session calls decide(), which
 * cancels raceCtx and closes any queued or later sessions.
 */
#include "switchboard/race.h"

#include <boost/asio/this_coro.hpp>
#include <deque>

#include "core/runtime.h"
#include "switchboard/wakeup.h"
#include "wire/errors.h"

namespace sb::switchboard {

namespace asio = boost::asio;

namespace {

// What the race waits on: dial results, the stagger timer, the flow's end.
struct RaceState {
  explicit RaceState(const Executor& ex) : wake(std::make_shared<Wakeup>(ex)) {}
  struct Done {
    std::shared_ptr<Attempt> a;
    std::shared_ptr<wire::Session> sess;
    Error err;
  };
  DialFn dial;
  std::deque<Done> results;
  bool stagger = false;
  bool decided = false;  // sessions made from now on are closed at once
  std::shared_ptr<Wakeup> wake;
};

Task<void> DialTask(std::shared_ptr<RaceState> st, Ctx rc, std::shared_ptr<Attempt> a) {
  auto r = co_await st->dial(rc, *a);
  // Once decided, a late session is closed here and never queued. The shared state stays alive
  // through st.
  if (st->decided) {
    if (r) (*r)->Close();
    co_return;
  }
  if (r) st->results.push_back(RaceState::Done{a, std::move(*r), Error()});
  else st->results.push_back(RaceState::Done{a, nullptr, r.error()});
  st->wake->notify();
}

Task<void> StaggerTask(std::shared_ptr<RaceState> st, std::shared_ptr<FlowClock> clock, Ctx sctx, int64_t atMs) {
  Error e = co_await clock->sleepUntil(sctx, atMs);
  // A sleep canceled by re-arming or by the end of the race sets nothing.
  if (e || st->decided) co_return;
  st->stagger = true;
  st->wake->notify();
}

}  // namespace

Task<RaceEnd> Race(Ctx ctx, std::shared_ptr<FlowClock> clock, RaceCalls calls, RacePlan& plan) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<RaceState>(ex);
  st->dial = calls.dial;
  auto raceCtx = Context::WithCancel(ctx);
  // The posted wake lets the loop notice ctx->done(). The hook lives as long as the race.
  auto hook = ctx->onCancel([w = st->wake] { w->post(); });
  auto& list = plan.list;

  std::vector<std::shared_ptr<Attempt>> launched;
  std::shared_ptr<Attempt> first;
  bool firstReported = false;
  size_t reported = 0;
  size_t next = 0;
  // A pinned plan counts the late white path as already tried, so it is never asked for.
  bool whiteTried = plan.pinned;
  Ctx staggerCtx;
  auto armStagger = [&] {
    // Canceling the previous timer leaves only the latest stagger able to fire.
    if (staggerCtx) staggerCtx->cancel();
    staggerCtx = Context::WithCancel(raceCtx);
    Spawn(ex, StaggerTask(st, clock, staggerCtx, clock->nowMs() + plan.staggerMs));
  };
  auto launch = [&](const std::string& path) {
    // Only the first attempt launched carries the plan's explore flag.
    auto a = calls.attempt(path, launched.empty() ? plan.explore : false);
    if (!first) first = a;
    launched.push_back(a);
    Spawn(ex, DialTask(st, raceCtx, a));
  };
  auto launchNext = [&]() -> bool {
    if (next < list.size()) {
      launch(list[next++]);
      return true;
    }
    if (!whiteTried) {
      whiteTried = true;
      std::string w = calls.lateWhite(list);  // may append held paths, which are skipped
      if (!w.empty()) {
        // next is moved past whatever lateWhite appended before w is pushed, so those held paths
        // are never dialed.
        next = list.size();
        list.push_back(w);
        launch(list[next++]);
        return true;
      }
    }
    return false;
  };
  auto exhausted = [&] { return next >= list.size() && whiteTried; };
  // Ends the race: dials still running are canceled and what they make is closed.
  auto decide = [&] {
    st->decided = true;
    raceCtx->cancel();
    for (auto& r : st->results) {
      if (r.sess) r.sess->Close();
    }
    st->results.clear();
  };

  launch(list[next++]);
  // A single pinned path has nothing to stagger to.
  if (!(plan.pinned && list.size() == 1)) armStagger();

  // The loop ends when every launched dial has reported and none of the failures launched another.
  while (reported < launched.size()) {
    if (ctx->done()) {
      decide();
      co_return RaceEnd(nullptr, nullptr, ctx->err());
    }
    if (!st->results.empty()) {
      RaceState::Done r = std::move(st->results.front());
      st->results.pop_front();
      ++reported;
      if (r.a == first) firstReported = true;
      if (r.sess) {
        decide();
        int64_t now = clock->nowMs();
        if (r.a == first) {
          calls.noteRace(first->path, false, first->startMs, now);
        } else if (!firstReported && first->dialAt != 0 && r.a->dialAt >= first->dialAt) {
          calls.noteRace(first->path, true, first->startMs, now);
        }
        co_return RaceEnd(std::move(r.sess), r.a, Error());
      }
      // Failures caused by the race's own cancel, and held handshakes, are not blamed on the path.
      if (!raceCtx->done() && !is(r.err, wire::kHandshakeHeld)) calls.dialFailed(*r.a, r.err);
      bool launchedOne = false;
      // With paths left, a failure launches the next one at once. The late white path comes only
      // after every launched dial has failed.
      if (next < list.size()) {
        launchedOne = launchNext();
      } else if (reported == launched.size() && !whiteTried) {
        launchedOne = launchNext();
      }
      if (launchedOne && !exhausted()) armStagger();
      continue;
    }
    if (st->stagger) {
      st->stagger = false;
      if (launchNext() && !exhausted()) armStagger();
      continue;
    }
    co_await st->wake->wait();
  }
  decide();
  co_return RaceEnd(nullptr, nullptr, Error::New("no path connected"));
}

}  // namespace sb::switchboard
