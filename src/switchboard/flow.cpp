#include "switchboard/flow.h"

#include <boost/asio/this_coro.hpp>
#include <deque>

#include "core/format.h"
#include "core/runtime.h"
#include "switchboard/switchboard.h"
#include "wire/flex_buf.h"

namespace sb::switchboard {

namespace asio = boost::asio;

Flow::Flow(std::shared_ptr<Switchboard> s, ConnPtr client, wire::Target target, std::vector<uint8_t> prelude,
           std::string pin, std::shared_ptr<std::atomic<bool>> off)
    : s_(std::move(s)),
      client_(std::move(client)),
      clientIO_(*client_),
      target_(std::move(target)),
      class_(brain::DstClassOf(target_.Port)),
      pin_(std::move(pin)),
      off_(std::move(off)),
      prelude_(std::move(prelude)) {}

Flow::~Flow() = default;

// ---- Client side ----

Task<void> Flow::readLoop(std::shared_ptr<Flow> f) {
  // The buffer is taken only once the client has sent something, so a quiet
  // client holds none; each read travels on with its buffer.
  wire::FlexBuf buf(16384);
  for (;;) {
    auto r = co_await wire::readReady(f->clientIO_, buf);
    if (!r) break;
    size_t n = *r;
    wire::Chunk c = buf.Take(n);
    buf.Done(n);
    if (!co_await f->up_.send(std::move(c))) break;
  }
  buf.Release();
  f->up_.close();
}

void Flow::recordPrelude(std::span<const uint8_t> bytes) {
  std::lock_guard lk(pmu_);
  if (overflow_) return;
  if (prelude_.size() + bytes.size() > s_->cfg_.PreludeCap) {
    overflow_ = true;
    return;
  }
  prelude_.insert(prelude_.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> Flow::preludeCopy(bool* overflowed) {
  std::lock_guard lk(pmu_);
  *overflowed = overflow_;
  return prelude_;
}

// ---- Serving ----

Task<void> Flow::serve(Ctx ctx) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  brain::Choice choice;
  {
    std::lock_guard lk(s_->mu_);
    choice = pin_.empty() ? s_->brain_->Pick(nowMs(), target_.Host, class_) : s_->brain_->Pinned(pin_);
  }
  if (choice.Path.empty()) {
    client_->close();
    up_.close();
    co_return;
  }
  fbDeadlineMs_ = choice.DeadlineMs;
  std::vector<std::string> list{choice.Path};
  if (!choice.Escape.empty() && choice.Escape != choice.Path) list.push_back(choice.Escape);
  if (!choice.Extra.empty() && choice.Extra != choice.Path && choice.Extra != choice.Escape) {
    list.push_back(choice.Extra);
  }
  if (pin_.empty()) {
    for (auto& p : spares(list)) list.push_back(p);
  }

  Spawn(ex, readLoop(self));

  RaceEnd won = co_await dialRace(ctx, list, choice.StaggerMs, choice.Explore);
  if (won.err) {
    client_->close();
    up_.close();
    co_return;
  }
  std::vector<std::string> tried{won.a->path};
  auto sess = won.sess;
  auto a = won.a;
  for (;;) {
    bool overflowed = false;
    std::vector<uint8_t> prelude = preludeCopy(&overflowed);
    size_t preludeLen = prelude.size();
    RunResult rr = co_await run(ctx, sess, a, std::move(prelude));
    brain::Receipt rec = runReceipt(*a, preludeLen, rr.outcome, rr.err, rr.cut);
    if (off_ && off_->load()) break;
    s_->observe(rec);
    if (rr.cut) {
      if (auto w = s_->wireOf(a->path)) {
        w->Refresh(Clock::now() - std::chrono::milliseconds(nowMs() - a->startMs));
      }
    }
    bool retry = !rr.firstByte && (rr.outcome == wire::Outcome::Error || rr.outcome == wire::Outcome::Canceled) &&
                 !ctx->done();
    if (!retry) break;
    preludeCopy(&overflowed);
    if (overflowed) break;
    std::string next;
    for (const auto& p : list) {
      if (std::find(tried.begin(), tried.end(), p) == tried.end()) {
        next = p;
        break;
      }
    }
    if (next.empty()) break;
    tried.push_back(next);
    s_->n_.retries.fetch_add(1);
    a = newAttempt(next, false);
    auto d = co_await dialOne(ctx, a);
    if (!d) {
      if (!is(d.error(), wire::kHandshakeHeld)) s_->observe(dialFail(*a, d.error()));
      break;
    }
    sess = std::move(*d);
  }
  client_->close();
  up_.close();
}

// ---- Racing ----

std::shared_ptr<Attempt> Flow::newAttempt(const std::string& path, bool explore) {
  auto a = std::make_shared<Attempt>();
  a->path = path;
  a->explore = explore;
  a->start = instantNow();
  a->startMs = nowMs();
  std::weak_ptr<Flow> weak = weak_from_this();
  a->m = std::make_shared<FlowMeter>([] { return nowMs(); }, s_->carriedOf(path), [weak](std::span<const uint8_t> b) {
    if (auto f = weak.lock()) f->recordPrelude(b);
  });
  return a;
}

namespace {

// What the race waits on: dial results, the stagger timer, the flow's end.
struct RaceState {
  struct Result {
    std::shared_ptr<Attempt> a;
    std::shared_ptr<wire::Session> sess;
    Error err;
  };
  std::mutex mu;
  std::deque<Result> results;
  bool stagger = false;
  Notifier changed;
};

// Closes sessions of dials that finish after the race was decided.
Task<void> Drain(std::shared_ptr<RaceState> st, size_t remaining) {
  while (remaining > 0) {
    uint64_t seen = st->changed.epoch();
    std::deque<RaceState::Result> got;
    {
      std::lock_guard lk(st->mu);
      got.swap(st->results);
    }
    for (auto& r : got) {
      if (r.sess) r.sess->Close();
      --remaining;
    }
    if (remaining == 0) break;
    co_await st->changed.wait(seen);
  }
}

}  // namespace

Task<Flow::RaceEnd> Flow::dialRace(Ctx ctx, std::vector<std::string>& list, int64_t staggerMs, bool explore) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<RaceState>();
  auto raceCtx = Context::WithCancel(ctx);
  auto wake = ctx->onCancel([st] { st->changed.notifyAll(); });

  std::vector<std::shared_ptr<Attempt>> launched;
  std::shared_ptr<Attempt> first;
  bool firstReported = false;
  size_t reported = 0;
  size_t next = 0;
  bool whiteTried = !pin_.empty();
  Alarm staggerAlarm;
  auto armStagger = [&] {
    staggerAlarm = Alarm(Clock::now() + std::chrono::milliseconds(staggerMs), [w = std::weak_ptr<RaceState>(st)] {
      if (auto s = w.lock()) {
        {
          std::lock_guard lk(s->mu);
          s->stagger = true;
        }
        s->changed.notifyAll();
      }
    });
  };
  auto launch = [&](const std::string& path) {
    auto a = newAttempt(path, launched.empty() ? explore : false);
    if (!first) first = a;
    launched.push_back(a);
    Spawn(ex, [](std::shared_ptr<Flow> f, Ctx rc, std::shared_ptr<Attempt> a,
                 std::shared_ptr<RaceState> st) -> Task<void> {
      auto r = co_await f->dialOne(rc, a);
      {
        std::lock_guard lk(st->mu);
        if (r) st->results.push_back(RaceState::Result{a, std::move(*r), Error()});
        else st->results.push_back(RaceState::Result{a, nullptr, r.error()});
      }
      st->changed.notifyAll();
    }(self, raceCtx, a, st));
  };
  auto launchNext = [&]() -> bool {
    if (next < list.size()) {
      launch(list[next++]);
      return true;
    }
    if (!whiteTried) {
      whiteTried = true;
      std::string w = lateWhite(list);  // may append held paths, which are skipped
      if (!w.empty()) {
        next = list.size();
        list.push_back(w);
        launch(list[next++]);
        return true;
      }
    }
    return false;
  };
  auto exhausted = [&] { return next >= list.size() && whiteTried; };

  launch(list[next++]);
  if (!(!pin_.empty() && list.size() == 1)) armStagger();

  Error lastErr;
  while (reported < launched.size()) {
    uint64_t seen = st->changed.epoch();
    std::optional<RaceState::Result> r;
    bool fired = false;
    {
      std::lock_guard lk(st->mu);
      if (!st->results.empty()) {
        r = std::move(st->results.front());
        st->results.pop_front();
      } else if (st->stagger) {
        st->stagger = false;
        fired = true;
      }
    }
    if (ctx->done()) {
      raceCtx->cancel();
      if (r) {
        if (r->sess) r->sess->Close();
        ++reported;
      }
      Spawn(ex, Drain(st, launched.size() - reported));
      co_return RaceEnd{nullptr, nullptr, ctx->err()};
    }
    if (r) {
      ++reported;
      if (r->a == first) firstReported = true;
      if (r->sess) {
        raceCtx->cancel();
        Spawn(ex, Drain(st, launched.size() - reported));
        int64_t now = nowMs();
        std::lock_guard lk(s_->mu_);
        if (r->a == first) {
          s_->brain_->NoteRace(first->path, false, first->startMs, now);
        } else if (!firstReported && first->out.load() != 0 && r->a->out.load() >= first->out.load()) {
          s_->brain_->NoteRace(first->path, true, first->startMs, now);
        }
        co_return RaceEnd{r->sess, r->a, Error()};
      }
      lastErr = r->err;
      if (!raceCtx->done() && !is(r->err, wire::kHandshakeHeld)) s_->observe(dialFail(*r->a, r->err));
      bool launchedOne = false;
      if (next < list.size()) {
        launchedOne = launchNext();
      } else if (reported == launched.size() && !whiteTried) {
        launchedOne = launchNext();
      }
      if (launchedOne && !exhausted()) armStagger();
      continue;
    }
    if (fired) {
      if (launchNext() && !exhausted()) armStagger();
      continue;
    }
    co_await st->changed.wait(seen);
  }
  (void)lastErr;
  co_return RaceEnd{nullptr, nullptr, Error::New("no path connected")};
}

Task<Result<std::shared_ptr<wire::Session>>> Flow::dialOne(Ctx ctx, std::shared_ptr<Attempt> a) {
  auto w = s_->wireOf(a->path);
  if (!w) co_return Error::New("no wire");
  for (int tryNo = 0; tryNo < 2; ++tryNo) {
    if (Error e = co_await pace(ctx, a->path); e) co_return e;
    a->dialAt = nowMs();
    a->out.store(a->dialAt);
    // The dial ends with its time-out, the flow, or the network epoch.
    auto epoch = s_->epoch();
    auto dctx = Context::WithTimeout(ctx, s_->cfg_.DialTimeout);
    auto link = epoch->onCancel([dctx] { dctx->cancel(); });
    auto r = co_await w->Dial(dctx);
    link.release();
    dctx->cancel();
    if (r) {
      a->readyMs = nowMs();
      co_return std::move(*r);
    }
    bool epochEnded = epoch->done() && !ctx->done();
    if (tryNo == 0 && epochEnded) continue;
    co_return r.error();
  }
  co_return Error::New("no path connected");
}

Task<Error> Flow::pace(Ctx ctx, std::string path) {
  auto w = s_->wireOf(path);
  if (!w || !w->NeedsHandshake()) co_return Error();
  if (w->HandshakeHeld()) co_return wire::kHandshakeHeld;
  // A start slot per server name and address from the brain's governor.
  const brain::PathInfo& info = s_->infos_.at(path);
  int64_t now = nowMs();
  int64_t slot;
  {
    std::lock_guard lk(s_->mu_);
    slot = s_->brain_->Gov().Acquire(info.SNI, info.IP, now);
  }
  if (slot <= now) co_return Error();
  Error e = co_await Sleep(ctx, std::chrono::milliseconds(slot - now));
  int64_t waited = nowMs() - now;
  s_->n_.paced.fetch_add(1);
  s_->n_.pacedMs.fetch_add(waited);
  int64_t max = s_->n_.pacedMaxMs.load();
  while (waited > max && !s_->n_.pacedMaxMs.compare_exchange_weak(max, waited)) {
  }
  if (e) {
    std::lock_guard lk(s_->mu_);
    s_->brain_->Gov().Release(info.SNI, info.IP, slot);
    co_return e;
  }
  co_return Error();
}

bool Flow::held(const std::string& path) {
  auto w = s_->wireOf(path);
  if (!w || !w->NeedsHandshake()) return false;
  return w->HandshakeHeld();
}

std::vector<std::string> Flow::spares(const std::vector<std::string>& list) {
  size_t need = 0;
  for (const auto& p : list) need += held(p) ? 1 : 0;
  std::vector<std::string> out;
  if (need == 0) return out;
  std::vector<std::string> tried = list;
  while (out.size() < need) {
    std::string e;
    {
      std::lock_guard lk(s_->mu_);
      e = s_->brain_->Escape(nowMs(), tried);
    }
    if (e.empty()) break;
    tried.push_back(e);
    if (!held(e)) out.push_back(e);
  }
  return out;
}

std::string Flow::lateWhite(std::vector<std::string>& list) {
  // A held answer is put on the list (so it is not offered again) and the
  // brain is asked once more.
  for (;;) {
    std::string w;
    {
      std::lock_guard lk(s_->mu_);
      w = s_->brain_->LateWhite(nowMs(), list);
    }
    if (w.empty() || !held(w)) return w;
    list.push_back(w);
  }
}

// ---- Receipts ----

brain::Receipt Flow::base(const Attempt& a, int64_t now) const {
  brain::Receipt r;
  r.WireReadyMs = -1;
  r.FirstByteMs = -1;
  r.DownAtFail = -1;
  r.Path = a.path;
  r.AtMs = now;
  r.Dst = target_.Host;
  r.DstClass = class_;
  r.Explore = a.explore;
  r.DurMs = now - a.startMs;
  r.SleptMs = sleptMs(a.start);
  if (a.readyMs > 0) r.WireReadyMs = a.readyMs - a.startMs;
  return r;
}

brain::Receipt Flow::dialFail(const Attempt& a, const Error& err) const {
  brain::Receipt r = base(a, nowMs());
  bool deadline = is(err, errs::kDeadlineExceeded) || is(err, errs::kTimeout);
  r.End = deadline ? brain::End::Timeout : brain::End::WireReset;
  r.DownAtFail = r.Down;
  return r;
}

brain::Receipt Flow::runReceipt(const Attempt& a, size_t preludeLen, wire::Outcome o, const Error& err,
                                bool cut) const {
  int64_t now = nowMs();
  brain::Receipt r = base(a, now);
  MeterSnap m = a.m->snap();
  r.Up = static_cast<int64_t>(preludeLen) + m.up;
  r.Down = m.down;
  r.MaxGapMs = m.maxGap;
  r.BusyMs = m.busyMs;
  r.BusyDown = m.busyDown;
  r.GoodputNoted = m.noted;
  r.Stalls = m.stalls;
  r.StallNoted = m.stallNoted;
  if (m.firstDownAt > 0) {
    r.FirstByteMs = m.firstDownAt - a.startMs;
    if (preludeLen > 0 && a.dialAt > 0) {
      r.AnswerMs = m.firstDownAt - a.dialAt;
      if (r.AnswerMs < 2) r.AnswerMs = 1;
    }
  }
  bool unanswered = m.asked >= 1024 && now - m.askedAt > 7999;
  switch (o) {
    case wire::Outcome::RemoteFin:
      r.End = brain::End::RemoteFin;
      break;
    case wire::Outcome::ClientFin:
      r.End = (m.inStall || unanswered) ? brain::End::StallAbandon : brain::End::LocalClose;
      break;
    case wire::Outcome::Canceled:
      r.End = cut ? brain::End::Timeout
                  : (unanswered || a.condemned) ? brain::End::StallAbandon : brain::End::LocalClose;
      break;
    default:
      r.End = brain::End::WireReset;
      if (is(err, wire::kTransportDead)) r.WireReadyMs = -1;
  }
  if (r.End == brain::End::WireReset || r.End == brain::End::StallAbandon || r.End == brain::End::Timeout) {
    r.DownAtFail = r.Down;
  }
  r.DstRefused = is(err, wire::kTargetRefused);
  return r;
}

}  // namespace sb::switchboard
